// The single-node client's pipeline: every call on one connection.
#include <optional>
#include <string_view>

#include "client/blocking/redis_client.hpp"
#include "client/core/server_errors.hpp"
#include "client/pipeline/run.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// Gives a pipeline run its routing when every call goes to one server. begin_attempt lets the
// watch, if there is one, look for the master and keeps the failure when that throws; route then
// answers with either the pool or that failure. Error replies and lost connections only tell the
// watch that the master is suspect, and no call is sent elsewhere. run_pipeline builds one router
// per batch.
class SingleNodeRouter {
public:
    SingleNodeRouter(ConnectionPool& pool, MasterWatch* watch, InterruptCheck check) noexcept
        : pool_(pool), watch_(watch), check_(check) {}

    // With a master that can move, each attempt may first find where it
    // went; when that fails, nothing of the attempt is sent.
    void begin_attempt() {
        // A failure kept from the attempt before would make route refuse this one too, even with
        // the master found.
        unreachable_.reset();
        if (watch_ == nullptr) {
            return;
        }
        try {
            watch_->before_attempt(check_);
        } catch (const CommandFailure& failure) {
            watch_->attempt_failed(failure);
            unreachable_ = failure;
        }
    }
    ConnectionPool* route(std::size_t, std::optional<CommandFailure>& unroutable) {
        if (unreachable_) {
            // Copied, not moved: each call routed in this attempt needs the same failure.
            unroutable = *unreachable_;
            return nullptr;
        }
        return &pool_;
    }
    bool asking(std::size_t) const noexcept { return false; }
    Rerouting reroute(std::size_t, ConnectionPool&, std::string_view error, std::optional<CommandFailure>&) noexcept {
        if (watch_ != nullptr && error_means_not_master(error)) {
            watch_->master_suspect();
        }
        return Rerouting::none;
    }
    void lost(ConnectionPool&) noexcept {
        if (watch_ != nullptr) {
            watch_->master_suspect();
        }
    }
    void store_warning(ConnectionPool&) { log::warn(msg::kNoScriptReloading); }

private:
    ConnectionPool& pool_;
    MasterWatch* const watch_;
    const InterruptCheck check_;
    std::optional<CommandFailure> unreachable_;
};

}  // namespace

std::vector<PipelineOutcome> RedisClient::run_pipeline(const PipelineBatch& batch) {
    // An empty batch never asks the pool for a connection, so a closed client must be noticed
    // here.
    if (batch.empty()) {
        if (pool_.closed()) {
            throw ClientClosed(msg::kShuttingDown);
        }
        return {};
    }
    SingleNodeRouter router(pool_, follower_.get(), interrupt_check_);
    return PipelineRun<SingleNodeRouter>(batch, router, timeout_ms_, interrupt_check_).run();
}

}  // namespace velk
