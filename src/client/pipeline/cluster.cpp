// The cluster client's pipeline: calls grouped by the master serving their
// first key's slot, every group written before any reply is read, and MOVED
// and ASK followed per call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/cluster/cluster_client.hpp"
#include "client/cluster/slot_map.hpp"
#include "client/pipeline/run.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

class ClusterPipelineRouter {
public:
    using Node = ClusterClient::Node;

    ClusterPipelineRouter(ClusterClient& client, const PipelineBatch& batch)
        : client_(client), batch_(batch), calls_(batch.size()) {}

    void begin_attempt() {
        if (refresh_first_) {
            refresh_first_ = false;
            client_.refresh(seen_epoch_, nullptr);
        }
        current_ = client_.routing();
        seen_epoch_ = current_->epoch;
        held_.clear();
    }

    ConnectionPool* route(std::size_t call, std::optional<CommandFailure>& unroutable) {
        CallRoute& route = calls_[call];
        std::shared_ptr<Node> target;
        route.asking = false;
        if (route.redirected) {
            // A redirection names the node for the next attempt only.
            target = std::move(route.redirected);
            route.asking = route.ask_next;
        } else if (const int slot = batch_.call(call).slot; slot < 0) {
            const std::size_t any = client_.next_keyless_.fetch_add(1, std::memory_order_relaxed);
            target = current_->masters[any % current_->masters.size()];
        } else if (const std::uint16_t owner = current_->map.owner(static_cast<std::uint16_t>(slot));
                   owner != SlotMap::kNoOwner) {
            target = current_->masters[owner];
        } else {
            refresh_first_ = true;
            unroutable.emplace(fmt::format(msg::kSlotUnserved, slot), false, FailureKind::cluster);  // nothing ran
            return nullptr;
        }
        ConnectionPool* const pool = &target->pool;
        hold(std::move(target));
        return pool;
    }

    bool asking(std::size_t call) const noexcept { return calls_[call].asking; }

    Rerouting reroute(std::size_t call, ConnectionPool& from, std::string_view error,
                      std::optional<CommandFailure>& final) {
        const std::shared_ptr<Node>& source = node_of(from);
        if (const std::optional<Redirect> redirect = redirect_of(error, source->address)) {
            CallRoute& route = calls_[call];
            if (++route.redirections > ClusterClient::kMaxRedirections) {
                return fail_final(fmt::format(msg::kTooManyRedirections, ClusterClient::kMaxRedirections, error),
                                  final);
            }
            log::debug(msg::kRedirected, source->address.name(), error);
            route.redirected = client_.node(redirect->target);
            route.ask_next = redirect->kind == Redirect::Kind::ask;
            if (!route.ask_next && !refreshed_for_.count(redirect->target.name())) {
                // The slot has a new master for good: read the map again (asking
                // the new master first), once per new master, for the calls to come.
                refreshed_for_.insert(redirect->target.name());
                client_.refresh(seen_epoch_, route.redirected);
                seen_epoch_ = client_.epoch();
            }
            return Rerouting::follow;
        }
        if (is_cross_slot(error)) {
            return fail_final(fmt::format(msg::kCrossSlot, error), final);
        }
        if (error.rfind("CLUSTERDOWN", 0) == 0) {
            refresh_first_ = true;
        }
        return Rerouting::none;
    }

    void lost(ConnectionPool&) noexcept { refresh_first_ = true; }  // its slots may have a new master

    void store_warning(ConnectionPool& on) { log::warn(msg::kNoScriptReloadingOn, node_of(on)->address.name()); }

private:
    struct CallRoute {
        std::shared_ptr<Node> redirected;  // the next attempt goes here
        bool ask_next = false;             // ...preceded by ASKING
        bool asking = false;               // this attempt is preceded by ASKING
        int redirections = 0;
    };

    static Rerouting fail_final(std::string message, std::optional<CommandFailure>& final) {
        log::error(msg::kNotRetriedFinal, message);
        final.emplace(message, false, FailureKind::cluster);  // nothing ran
        return Rerouting::final;
    }

    // The nodes of this attempt stay alive until its end (their pools with them).
    void hold(std::shared_ptr<Node> node) {
        for (const std::shared_ptr<Node>& held : held_) {
            if (held == node) {
                return;
            }
        }
        held_.push_back(std::move(node));
    }

    const std::shared_ptr<Node>& node_of(const ConnectionPool& pool) const {
        for (const std::shared_ptr<Node>& held : held_) {
            if (&held->pool == &pool) {
                return held;
            }
        }
        return held_.front();  // every pool routed to is held
    }

    ClusterClient& client_;
    const PipelineBatch& batch_;
    std::vector<CallRoute> calls_;
    std::shared_ptr<const ClusterClient::Routing> current_;
    std::uint64_t seen_epoch_ = 0;
    bool refresh_first_ = false;
    std::vector<std::shared_ptr<Node>> held_;
    std::unordered_set<std::string> refreshed_for_;
};

std::vector<PipelineOutcome> ClusterClient::run_pipeline(const PipelineBatch& batch) {
    if (batch.empty()) {
        if (closed()) {
            throw ClientClosed(msg::kShuttingDown);
        }
        return {};
    }
    ClusterPipelineRouter router(*this, batch);
    return PipelineRun<ClusterPipelineRouter>(batch, router, options_.timeout_ms, options_.interrupt_check).run();
}

}  // namespace velk
