// The single-node client's pipeline: every call on one connection.
#include <optional>
#include <string_view>

#include "client/blocking/redis_client.hpp"
#include "client/pipeline/run.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

class SingleNodeRouter {
public:
    explicit SingleNodeRouter(ConnectionPool& pool) noexcept : pool_(pool) {}

    void begin_attempt() noexcept {}
    ConnectionPool* route(std::size_t, std::optional<CommandFailure>&) noexcept { return &pool_; }
    bool asking(std::size_t) const noexcept { return false; }
    Rerouting reroute(std::size_t, ConnectionPool&, std::string_view, std::optional<CommandFailure>&) noexcept {
        return Rerouting::none;
    }
    void lost(ConnectionPool&) noexcept {}
    void store_warning(ConnectionPool&) { log::warn(msg::kNoScriptReloading); }

private:
    ConnectionPool& pool_;
};

}  // namespace

std::vector<PipelineOutcome> RedisClient::run_pipeline(const PipelineBatch& batch) {
    if (batch.empty()) {
        if (pool_.closed()) {
            throw ClientClosed(msg::kShuttingDown);
        }
        return {};
    }
    SingleNodeRouter router(pool_);
    return PipelineRun<SingleNodeRouter>(batch, router, timeout_ms_, interrupt_check_).run();
}

}  // namespace velk
