// The asyncio client's Sentinel mode: the master found by asking the
// Sentinels, on the loop like any other call, and found again when it stops
// answering as the master. Calls wait for the search in the queue that
// cluster mode's calls wait in for a slot map.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "client/asyncio/async_client.hpp"
#include "client/core/server_errors.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

constexpr std::string_view kRoleCommand = "*1\r\n$4\r\nROLE\r\n";

std::string get_master_command(std::string_view service) {
    return fmt::format("*3\r\n$8\r\nSENTINEL\r\n$23\r\nget-master-addr-by-name\r\n${}\r\n{}\r\n", service.size(),
                       service);
}

std::string_view text_of(const redisReply* reply) noexcept {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
               ? std::string_view(reply->str, reply->len)
               : std::string_view();
}

}  // namespace

NodePool& AsyncClient::sentinel_node(std::size_t index) {
    const SentinelAddress& sentinel = (*options_.sentinels)[index];
    // Kept apart from the data nodes' pools: another endpoint (the Sentinel
    // credentials, database 0), and one connection is enough.
    std::unique_ptr<NodePool>& pool = nodes_["sentinel " + NodeAddress{sentinel.host, sentinel.port}.name()];
    if (!pool) {
        ClientOptions at_sentinel = options_;
        at_sentinel.username = options_.sentinel_username;
        at_sentinel.password = options_.sentinel_password;
        at_sentinel.db = 0;
        pool = std::make_unique<NodePool>(*this, NodeAddress{sentinel.host, sentinel.port},
                                          endpoint_for(at_sentinel, sentinel.host, sentinel.port), 1);
    }
    return *pool;
}

void AsyncClient::find_master() {
    if (finding_master_ || closing_) {
        return;
    }
    finding_master_ = true;
    log::debug(msg::kSentinelAsking, *options_.service_name);
    single_ = nullptr;  // calls wait for the search
    master_failure_ = msg::kSentinelNoneAnswered;
    sentinel_replied_ = false;
    ask_sentinel(0);
}

void AsyncClient::ask_sentinel(std::size_t index) {
    if (index >= options_.sentinels->size()) {
        master_not_found();
        return;
    }
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::sentinel_master;
    job->command = get_master_command(*options_.service_name);
    job->pinned = &sentinel_node(index);
    job->slot = static_cast<int>(index);
    submit(std::move(job));
}

void AsyncClient::sentinel_answered(std::unique_ptr<AsyncJob> job, ReplyPtr reply, const char* why) {
    if (closing_) {
        // The search ends with the client; whoever waited for it hears so.
        finding_master_ = false;
        std::vector<std::function<void(const char*)>> waiters = std::move(map_waiters_);
        map_waiters_.clear();
        for (const auto& tell : waiters) {
            tell(msg::kShuttingDown);
        }
        return;
    }
    const auto index = static_cast<std::size_t>(job->slot);
    const SentinelAddress& sentinel = (*options_.sentinels)[index];
    if (!reply) {
        master_failure_ = why != nullptr ? why : msg::kConnectionLost;
        ask_sentinel(index + 1);
        return;
    }
    if (job->kind == AsyncJob::Kind::sentinel_master) {
        sentinel_replied_ = true;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        master_failure_.assign(reply->str, reply->len);
        ask_sentinel(index + 1);
        return;
    }
    if (job->kind == AsyncJob::Kind::sentinel_master) {
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            master_failure_ = fmt::format(msg::kSentinelUnknownService, sentinel.host, sentinel.port);
            ask_sentinel(index + 1);
            return;
        }
        const std::string host(text_of(reply->element[0]));
        const std::string port_text(text_of(reply->element[1]));
        const long port = std::strtol(port_text.c_str(), nullptr, 10);
        if (host.empty() || port < 1 || port > 65535) {
            master_failure_ = fmt::format(msg::kSentinelBadAnswer, sentinel.host, sentinel.port);
            ask_sentinel(index + 1);
            return;
        }
        // A Sentinel that has not yet seen a failover names the old master:
        // the server itself says whether it is one, on the pool the calls
        // would use.
        auto role = std::make_unique<AsyncJob>();
        role->kind = AsyncJob::Kind::sentinel_role;
        role->command = kRoleCommand;
        role->pinned = &node(NodeAddress{host, static_cast<int>(port)});
        role->slot = job->slot;
        submit(std::move(role));
        return;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 || text_of(reply->element[0]) != "master") {
        const NodeAddress& named = job->pinned->address;
        master_failure_ =
            fmt::format(msg::kSentinelNamedNotMaster, sentinel.host, sentinel.port, named.host, named.port);
        ask_sentinel(index + 1);
        return;
    }
    master_found(*job->pinned);
}

void AsyncClient::master_found(NodePool& master) {
    finding_master_ = false;
    if (master_ != &master) {
        if (master_ != nullptr) {
            log::warn(msg::kSentinelMasterMoved, *options_.service_name, master_->address.host,
                      master_->address.port, master.address.host, master.address.port);
            // Calls in flight there end as they would have; nothing new goes
            // there, and its connections close as they fall idle.
            retired_.push_back(master_);
        } else {
            log::info(msg::kSentinelMasterFound, *options_.service_name, master.address.host, master.address.port);
        }
        retired_.erase(std::remove(retired_.begin(), retired_.end(), &master), retired_.end());
        master_ = &master;
    }
    single_ = &master;
    release_waiting();
    if (!retired_.empty()) {
        close_retired();
    }
}

void AsyncClient::master_not_found() {
    finding_master_ = false;
    const std::string message = fmt::format(msg::kSentinelNoMaster, *options_.service_name, master_failure_);
    // Sentinels that answer but name no master that says it is one: calls
    // wait for the next search, and nothing goes to the old address (a
    // master that came back there empty would take writes its demotion then
    // discards). None answered: the last master found stays where calls go,
    // so that an outage of the Sentinels alone stops nothing; a call that
    // fails there asks them again.
    single_ = sentinel_replied_ ? nullptr : master_;
    if (single_ != nullptr) {
        log::warn(msg::kSentinelMasterKept, message, master_->address.name());
    }
    std::vector<std::function<void(const char*)>> waiters = std::move(map_waiters_);
    map_waiters_.clear();
    for (const auto& tell : waiters) {
        tell(message.c_str());
    }
    // The calls that waited fail an attempt (nothing ran) and try again
    // after their back-off.
    const CommandFailure failure(message, false, FailureKind::connect);
    std::deque<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_for_map_);
    waiting_for_map_.clear();
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        attempt_failed(std::move(job), failure);
    }
}

void AsyncClient::check_master(const AsyncJob& job, const redisReply* reply) {
    // Only a failure on the master of now counts: one on a former master,
    // met by a call sent before the move, says nothing new.
    if (job.sent_to != master_ || finding_master_) {
        return;
    }
    if (reply == nullptr ||
        (reply->type == REDIS_REPLY_ERROR && error_means_not_master(std::string_view(reply->str, reply->len)))) {
        find_master();
    }
}

void AsyncClient::close_retired() {
    if (closing_retired_) {
        return;  // closing a connection reports it idle, which comes back here
    }
    closing_retired_ = true;
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](NodePool* pool) { return pool->close_idle(msg::kSentinelFormerMaster); }),
                   retired_.end());
    closing_retired_ = false;
}

}  // namespace velk
