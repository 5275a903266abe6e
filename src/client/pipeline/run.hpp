// Runs a pipeline's calls on the blocking clients: each attempt writes every
// call still to run (grouped by the node that serves it) and reads every
// reply in one round trip; each call then ends with its result or its
// failure, or runs again by the retry policy of a single script call. A
// call runs at most once: only calls the server certainly did not run (an
// error reply saying so, or a command that never reached the socket whole)
// are sent again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "client/blocking/pool.hpp"
#include "client/core/errors.hpp"
#include "client/core/replies.hpp"
#include "client/core/retry.hpp"
#include "client/core/script_client.hpp"
#include "client/pipeline/batch.hpp"
#include "client/pipeline/lanes.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

// What an error reply means to the router: nothing for it (an ordinary
// failure), a redirection followed (the call runs again at once), or a
// failure no later attempt can mend (`final` holds it).
enum class Rerouting { none, follow, final };

// The ASKING that lets the next command alone run on a slot being imported.
inline constexpr std::string_view kAskingCommand = "*1\r\n$6\r\nASKING\r\n";

// `Router` places each call of an attempt on a node:
//   void begin_attempt();
//   ConnectionPool* route(std::size_t call, std::optional<CommandFailure>& unroutable);
//       // null, with the failure (nothing ran), when no node serves the call
//   bool asking(std::size_t call);  // precede the call with ASKING
//   Rerouting reroute(std::size_t call, ConnectionPool& from, std::string_view error,
//                     std::optional<CommandFailure>& final);
//   void lost(ConnectionPool& from);   // no reply came from that node
//   void store_warning(ConnectionPool& on);  // the warning record before storing a script there
template <typename Router>
class PipelineRun {
public:
    PipelineRun(const PipelineBatch& batch, Router& router, int timeout_ms, InterruptCheck check)
        : batch_(batch), router_(router), timeout_ms_(timeout_ms), check_(check), outcomes_(batch.size()),
          stored_(batch.size(), false) {}

    std::vector<PipelineOutcome> run() {
        log::debug(msg::kPipelineExecuting, batch_.size());
        std::vector<std::size_t> now(batch_.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            now[i] = i;
        }
        int failed = 0;
        while (!now.empty() || !later_.empty()) {
            if (now.empty()) {
                // The calls that met a failure saying nothing ran go again
                // together, after the back-off, by the single call's table.
                const int delay_ms =
                    next_attempt_delay(RetryRule::unless_server_may_have_run, failed, *later_failure_);
                if (delay_ms < 0) {
                    break;  // each keeps its own failure
                }
                if (check_ != nullptr && check_()) {
                    throw Interrupted{};
                }
                back_off(delay_ms, check_);
                now.swap(later_);
                later_.clear();
                later_failure_.reset();
            }
            now = attempt(now);
        }
        return std::move(outcomes_);
    }

private:
    struct Group {
        ConnectionPool* pool;
        std::vector<std::size_t> calls;
    };

    // One attempt of `calls`; the calls to run again at once.
    std::vector<std::size_t> attempt(const std::vector<std::size_t>& calls) {
        router_.begin_attempt();
        std::vector<Group> groups;
        for (const std::size_t call : calls) {
            ConnectionPool* const pool = router_.route(call, outcomes_[call].failure);
            if (pool == nullptr) {
                run_later(call);
                continue;
            }
            auto group = std::find_if(groups.begin(), groups.end(), [pool](const Group& g) { return g.pool == pool; });
            if (group == groups.end()) {
                groups.push_back(Group{pool, {}});
                group = groups.end() - 1;
                group->calls.reserve(calls.size());
            }
            group->calls.push_back(call);
        }
        // Every thread takes its pools' connections in one order, so that two
        // pipelines never wait for each other's.
        std::sort(groups.begin(), groups.end(),
                  [](const Group& a, const Group& b) { return std::less<ConnectionPool*>()(a.pool, b.pool); });

        std::vector<std::size_t> again;
        std::vector<std::pair<ConnectionPool*, std::size_t>> lost_scripts;  // (node, call)
        {
            std::vector<ConnectionPool::Lease> leases;
            std::deque<PipelineLane> lanes;
            std::vector<Group*> sent;
            leases.reserve(groups.size());
            for (Group& group : groups) {
                try {
                    leases.push_back(group.pool->lease(check_));
                } catch (const CommandFailure& failure) {
                    if (dynamic_cast<const ClientClosed*>(&failure) != nullptr && !anything_sent_) {
                        throw;  // the client was closed before the pipeline sent anything
                    }
                    const bool final = dynamic_cast<const FinalFailure*>(&failure) != nullptr;
                    for (const std::size_t call : group.calls) {
                        outcomes_[call].failure = failure;
                        if (!final) {
                            run_later(call);
                        }
                    }
                    continue;
                }
                buffer_group(lanes.emplace_back(leases.back().connection()), group.calls);
                sent.push_back(&group);
            }
            if (lanes.empty()) {
                return again;
            }
            anything_sent_ = true;
            exchange_lanes(lanes, deadline_after(timeout_ms_), check_);
            for (std::size_t l = 0; l < sent.size(); ++l) {
                PipelineLane& lane = lanes[l];
                std::size_t position = 0;
                for (const std::size_t call : sent[l]->calls) {
                    if (router_.asking(call)) {
                        ++position;  // ASKING's own reply
                    }
                    ReplyPtr reply;
                    if (position < lane.replies().size()) {
                        reply = std::move(lane.replies()[position]);
                    }
                    settle(call, *sent[l]->pool, std::move(reply), lane.written_whole(position), again,
                           lost_scripts);
                    ++position;
                }
            }
        }  // the connections go back before any script is stored
        store_lost_scripts(lost_scripts, again);
        return again;
    }

    // Buffers the commands of `calls` on `lane`, each run of calls that lie
    // side by side in the batch in one piece.
    void buffer_group(PipelineLane& lane, const std::vector<std::size_t>& calls) {
        const std::string_view bytes = batch_.bytes();
        std::size_t run_begin = 0;
        std::size_t run_end = 0;
        lane.reserve(calls.size());
        for (const std::size_t call : calls) {
            const PipelineBatch::Call& queued = batch_.call(call);
            const bool asking = router_.asking(call);
            if (run_end != run_begin && (asking || queued.begin != run_end)) {
                lane.buffer(bytes.substr(run_begin, run_end - run_begin));
                run_begin = run_end;
            }
            if (asking) {
                lane.buffer(kAskingCommand);
                lane.command(kAskingCommand.size());
            }
            if (run_end == run_begin) {
                run_begin = queued.begin;
            }
            run_end = queued.end;
            lane.command(queued.end - queued.begin);
        }
        if (run_end != run_begin) {
            lane.buffer(bytes.substr(run_begin, run_end - run_begin));
        }
    }

    // Takes call `call`'s reply (null: none came) from `from`.
    void settle(std::size_t call, ConnectionPool& from, ReplyPtr reply, bool written, std::vector<std::size_t>& again,
                std::vector<std::pair<ConnectionPool*, std::size_t>>& lost_scripts) {
        PipelineOutcome& outcome = outcomes_[call];
        if (reply && reply->type == REDIS_REPLY_ERROR) {
            const std::string_view text(reply->str, reply->len);
            switch (router_.reroute(call, from, text, outcome.failure)) {
                case Rerouting::follow:
                    again.push_back(call);
                    return;
                case Rerouting::final:
                    return;
                case Rerouting::none:
                    break;
            }
        }
        if (!reply) {
            router_.lost(from);
        }
        try {
            if (batch_.call(call).raw) {
                outcome.reply = evalsha_reply(std::move(reply), written);
            } else {
                outcome.values = evalsha_result(reply.get(), written);
            }
            outcome.failure.reset();
        } catch (const CommandFailure& failure) {
            outcome.failure = failure;
            if (failure.server_may_have_run()) {
                log::error(msg::kNotRetried, failure.what());
            } else if (script_was_lost(failure) && batch_.call(call).script != PipelineBatch::kNoScript) {
                if (!stored_[call]) {
                    lost_scripts.emplace_back(&from, call);
                }
                // Lost again right after it was stored: the call fails as it is.
            } else {
                run_later(call);
            }
        }
    }

    // Stores each lost script once on each node that lacked it; its calls
    // then run again at once.
    void store_lost_scripts(std::vector<std::pair<ConnectionPool*, std::size_t>>& lost,
                            std::vector<std::size_t>& again) {
        for (std::size_t i = 0; i < lost.size(); ++i) {
            ConnectionPool* const pool = lost[i].first;
            if (pool == nullptr) {
                continue;  // stored with an earlier one
            }
            const std::uint32_t script = batch_.call(lost[i].second).script;
            std::optional<CommandFailure> failure;
            router_.store_warning(*pool);
            try {
                store_script(*pool, batch_.script(script), timeout_ms_, check_);
            } catch (const CommandFailure& stored) {
                failure = stored;
            }
            for (std::size_t j = i; j < lost.size(); ++j) {
                const std::size_t call = lost[j].second;
                if (lost[j].first != pool || batch_.call(call).script != script) {
                    continue;
                }
                lost[j].first = nullptr;
                stored_[call] = true;
                if (failure) {
                    outcomes_[call].failure = failure;  // as the single call: the store's own failure
                } else {
                    again.push_back(call);
                }
            }
        }
    }

    void run_later(std::size_t call) {
        if (!later_failure_) {
            later_failure_ = outcomes_[call].failure;
        }
        later_.push_back(call);
    }

    const PipelineBatch& batch_;
    Router& router_;
    const int timeout_ms_;
    const InterruptCheck check_;
    std::vector<PipelineOutcome> outcomes_;
    std::vector<bool> stored_;  // the call's script was stored again once
    std::vector<std::size_t> later_;
    std::optional<CommandFailure> later_failure_;  // the first of those failures, for the records
    bool anything_sent_ = false;
};

}  // namespace velk
