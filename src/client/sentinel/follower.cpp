#include "client/sentinel/follower.hpp"

#include <string_view>

#include <spdlog/fmt/fmt.h>
#include <utility>

#include "client/core/fork_safe.hpp"
#include "client/core/server_errors.hpp"
#include "client/sentinel/discovery.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

SentinelFollower::SentinelFollower(ClientOptions options, ConnectionPool& pool)
    : options_(std::move(options)), pool_(pool) {}

void SentinelFollower::find_master(InterruptCheck check, bool* answered) {
    log::debug(msg::kSentinelAsking, *options_.service_name);
    Endpoint master = discover_master(options_, check, answered);
    const std::string host = master.host;
    const int port = master.port;
    auto [old_host, old_port] = pool_.address();
    if (pool_.retarget(std::move(master))) {
        if (old_host.empty()) {
            log::info(msg::kSentinelMasterFound, *options_.service_name, host, port);
        } else {
            log::warn(msg::kSentinelMasterMoved, *options_.service_name, old_host, old_port, host, port);
        }
    }
}

void SentinelFollower::before_attempt(InterruptCheck check) {
    if (!stale_.load(std::memory_order_acquire)) {
        return;
    }
    const unsigned me = process_generation() + 1;
    unsigned held = asker_.load(std::memory_order_acquire);
    if (held == me || !asker_.compare_exchange_strong(held, me, std::memory_order_acq_rel)) {
        return;  // another thread (or this one, below a signal handler) is asking
    }
    struct Done {
        std::atomic<unsigned>& asker;
        ~Done() { asker.store(0, std::memory_order_release); }
    } done{asker_};
    if (!stale_.exchange(false, std::memory_order_acq_rel)) {
        return;  // asked by another thread meanwhile
    }
    bool answered = false;
    try {
        find_master(check, &answered);
    } catch (const CommandFailure& failure) {
        if (answered) {
            // The Sentinels name no master that says it is one (the old one is
            // still named, or the one named is down): nothing goes to the old
            // address until they do, or a master that came back there empty
            // would take writes its demotion then discards.
            stale_.store(true, std::memory_order_release);
            throw;
        }
        // No Sentinel answered at all: the master found last stays where
        // calls go, so that an outage of the Sentinels alone stops nothing.
        // A call that fails there asks again.
        auto [host, port] = pool_.address();
        log::warn(msg::kSentinelMasterKept, failure.what(), fmt::format("{}:{}", host, port));
    } catch (...) {
        stale_.store(true, std::memory_order_release);  // interrupted: the next attempt asks
        throw;
    }
}

void SentinelFollower::attempt_failed(const CommandFailure& failure) noexcept {
    if (master_may_have_moved(failure)) {
        master_suspect();
    }
}

void SentinelFollower::master_suspect() noexcept { stale_.store(true, std::memory_order_release); }

bool master_may_have_moved(const CommandFailure& failure) noexcept {
    switch (failure.kind()) {
        case FailureKind::connect:
        case FailureKind::network:
            return true;
        case FailureKind::script_error: {
            std::string_view text(failure.what());
            const std::string_view prefix(msg::kLuaErrorPrefix);
            if (failure.server_may_have_run() || text.substr(0, prefix.size()) != prefix) {
                return false;
            }
            return error_means_not_master(text.substr(prefix.size()));
        }
        default:
            return false;
    }
}

}  // namespace velk
