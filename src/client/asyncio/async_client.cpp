/*
 * Sends Redis commands from an event loop to pools of connections, one pool per node, for a single
 * server, a cluster or a master found through Sentinel. Each command becomes a job that passes
 * through submit and route to a connection; its outcome comes back to attempt_done or
 * attempt_refused, which answer the caller or hand the job to attempt_failed. From there it may
 * wait out a back-off, wait for its script to be stored again, or fail for good. Jobs whose target
 * is not known yet are parked until the slot map or the master is. Callbacks can re-enter the
 * client, so several queues are moved to a local before they are walked.
 */
#include "client/asyncio/async_client.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "client/asyncio/async_connection.hpp"
#include "client/cluster/cluster_client.hpp"
#include "client/core/commands.hpp"
#include "client/core/fork_safe.hpp"
#include "client/core/key_hash.hpp"
#include "client/core/replies.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// SCRIPT LOAD with the script as one binary-safe argument, in RESP.
std::string script_load_command(std::string_view script) {
    // The last length comes from script.size(), so it counts bytes: the script `return 1` goes out
    // as $8 followed by those 8 bytes.
    return fmt::format("*3\r\n$6\r\nSCRIPT\r\n$4\r\nLOAD\r\n${}\r\n{}\r\n", script.size(), script);
}

// The lengths are written by hand: each $n must equal the byte count of the word after it, such as
// $7 for CLUSTER and $5 for SLOTS, or the server misreads what follows.
constexpr std::string_view kPingCommand = "*1\r\n$4\r\nPING\r\n";
constexpr std::string_view kClusterSlotsCommand = "*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n";

// The failure of an attempt that got no reply and was never sent.
CommandFailure unsent(AsyncJob::Kind kind) {
    // Only the message differs by kind; kinds without a case of their own share the EVALSHA one.
    switch (kind) {
        case AsyncJob::Kind::ping:
            return CommandFailure(msg::kPingNetworkError, false, FailureKind::network);
        case AsyncJob::Kind::load_script:
            return CommandFailure(msg::kScriptLoadNetworkError, false, FailureKind::network);
        default:
            return CommandFailure(msg::kEvalShaNetworkError, false, FailureKind::network);
    }
}

// Serves both connect() and calls refused for want of a connection; the connect kind tells it
// apart from the network kind of unsent().
CommandFailure connect_failure(const char* why) {
    return CommandFailure(fmt::format(msg::kConnectionFailed, why), false, FailureKind::connect);
}

// The calls of one ping or load_script in cluster mode, one per master: the
// caller hears once every master answered, or at the first failure.
struct FanOut {
    // Held here rather than by one job because several parts share it; `done` keeps it from being
    // answered twice.
    std::unique_ptr<AsyncCall> caller;
    AsyncJob::Kind kind;
    // One entry per master, by its index in the fan-out, so the answers may arrive in any order.
    std::vector<std::string> texts;
    // Masters still to answer. It reaches zero only if none of them failed.
    std::size_t pending;
    bool done = false;
};

// Stands in as the caller of one master's job. The parts share the FanOut, which therefore lives
// until the last part is destroyed, even if the real caller was told long before.
class FanOutPart final : public AsyncCall {
public:
    FanOutPart(std::shared_ptr<FanOut> whole, std::size_t index) : whole_(std::move(whole)), index_(index) {}

    // Once the whole is decided, the parts still under way count as abandoned, so their retries
    // are dropped instead of sent.
    bool abandoned() const noexcept override { return whole_->done || whole_->caller->abandoned(); }
    // Pings and script loads yield text, so the other result forms do nothing.
    void succeed(std::vector<std::int64_t>) noexcept override {}
    void succeed(ReplyPtr) noexcept override {}
    void succeed(std::vector<PipelineOutcome>) noexcept override {}
    void succeed(std::string text) noexcept override {
        whole_->texts[index_] = std::move(text);
        // The text is kept first, then only the last part goes on: with three masters `pending`
        // runs 3, 2, 1, 0 and the third answer continues. After a failure `done` stops the count
        // altogether.
        if (whole_->done || --whole_->pending > 0) {
            return;
        }
        whole_->done = true;
        std::string result = whole_->texts.front();  // the digest: the same on every master
        if (whole_->kind == AsyncJob::Kind::ping) {
            // One odd answer decides a ping: PONG, hello, PONG gives hello, while three times PONG
            // gives PONG.
            const auto other = std::find_if(whole_->texts.begin(), whole_->texts.end(),
                                            [](const std::string& text) { return text != "PONG"; });
            result = other == whole_->texts.end() ? std::string("PONG") : *other;
        }
        whole_->caller->succeed(std::move(result));
    }
    void fail(const CommandFailure& failure) noexcept override {
        if (!whole_->done) {
            whole_->done = true;
            whole_->caller->fail(failure);
        }
    }

private:
    std::shared_ptr<FanOut> whole_;
    std::size_t index_;
};

}  // namespace

// The calls waiting for one SCRIPT LOAD on one node, as that load's caller:
// they run again once it is stored, or fail with its failure; the load is
// abandoned once all of them are.
class AsyncClient::ScriptStore final : public AsyncCall {
public:
    // Registers the store under its node and script, which is how attempt_failed() finds a running
    // one and adds calls to it. An entry_ equal to end() means this store is not registered.
    ScriptStore(AsyncClient& client, const NodePool& node, const std::string& script)
        : client_(client), entry_(client.storing_.end()) {
        const auto [entry, made] = client.storing_.emplace(std::make_pair(&node, script), this);
        if (made) {
            entry_ = entry;  // else another store is found there, and leaves it itself
        }
    }
    // Covers a load that is dropped without an answer: storing_ holds a plain pointer, which must
    // not outlive the store.
    ~ScriptStore() override { leave(); }
    ScriptStore(const ScriptStore&) = delete;
    ScriptStore& operator=(const ScriptStore&) = delete;

    void add(std::unique_ptr<AsyncJob> job) { waiting_.push_back(std::move(job)); }

    // With no job waiting this is true, so a job has to be added before the load is submitted, as
    // attempt_failed() does.
    bool abandoned() const noexcept override {
        return std::all_of(waiting_.begin(), waiting_.end(),
                           [](const std::unique_ptr<AsyncJob>& job) { return job->abandoned(); });
    }
    void succeed(std::vector<std::int64_t>) noexcept override {}
    void succeed(ReplyPtr) noexcept override {}
    void succeed(std::vector<PipelineOutcome>) noexcept override {}
    void succeed(std::string) noexcept override {
        leave();  // a call meeting NOSCRIPT from now on needs a store of its own
        client_.script_stored(std::move(waiting_));
    }
    void fail(const CommandFailure& failure) noexcept override {
        leave();
        // The store gives up its jobs before any caller hears of the failure, so nothing done in a
        // callback can touch the list being walked.
        std::vector<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_);
        for (const std::unique_ptr<AsyncJob>& job : waiting) {
            job->caller().fail(failure);  // as a single call: the store's own failure
        }
    }

private:
    // May run twice: the first call erases the entry and resets entry_ to end(), so the destructor
    // that follows succeed() or fail() finds nothing to do.
    void leave() noexcept {
        if (entry_ != client_.storing_.end()) {
            client_.storing_.erase(entry_);
            entry_ = client_.storing_.end();
        }
    }

    AsyncClient& client_;
    decltype(AsyncClient::storing_)::iterator entry_;
    std::vector<std::unique_ptr<AsyncJob>> waiting_;
};

// ---- NodePool -----------------------------------------------------------------

NodePool::NodePool(AsyncClient& client, NodeAddress address, Endpoint endpoint, std::size_t size)
    : address(std::move(address)), endpoint(std::move(endpoint)) {
    for (std::size_t i = 0; i < size; ++i) {
        // The member is named through `this` because the parameter of the same name has already
        // been moved from.
        connections_.push_back(std::make_unique<AsyncConnection>(client, this->endpoint));
    }
}

// Defaulted here, where AsyncConnection is a complete type, as destroying the unique_ptrs
// requires.
NodePool::~NodePool() = default;

// Scans round from the connection after the last pick, so equal loads take turns. With loads 2, 1,
// 1 and next_ at 0, connection 1 beats 0, connection 2 is no lower, so 1 is picked and next_
// becomes 2. A connection with load 0 ends the scan at once. The pool must not be empty, since the
// count is a divisor.
AsyncConnection& NodePool::least_loaded() {
    const std::size_t count = connections_.size();
    std::size_t best = next_ % count;
    for (std::size_t i = 1; i < count && connections_[best]->load() > 0; ++i) {
        const std::size_t candidate = (next_ + i) % count;
        if (connections_[candidate]->load() < connections_[best]->load()) {
            best = candidate;
        }
    }
    next_ = best + 1;
    return *connections_[best];
}

// Opens all connections at once and tells `opened` a single time: with the reason at the first
// failure, or with null once the last one is open.
void NodePool::open(std::function<void(const char* why)> opened) {
    struct Opening {
        std::function<void(const char*)> opened;
        std::size_t pending;
    };
    // Shared by the callbacks, which may run after this function has returned.
    auto opening = std::make_shared<Opening>(Opening{std::move(opened), connections_.size()});
    for (const std::unique_ptr<AsyncConnection>& connection : connections_) {
        connection->open([opening](const char* why) {
            if (!opening->opened) {
                return;  // already told
            }
            if (why != nullptr || --opening->pending == 0) {
                // An empty function marks the answer as given, so it is emptied before the call,
                // in case the call leads back here. The explicit null is needed because a
                // moved-from std::function has no specified content.
                const std::function<void(const char*)> tell = std::move(opening->opened);
                opening->opened = nullptr;
                tell(why);
            }
        });
    }
}

// Zero is what check_closed() and map_read() take as leave to close the pool.
std::size_t NodePool::load() const noexcept {
    std::size_t total = 0;
    for (const std::unique_ptr<AsyncConnection>& connection : connections_) {
        total += connection->load();
    }
    return total;
}

void NodePool::close(const char* why) {
    for (const std::unique_ptr<AsyncConnection>& connection : connections_) {
        connection->close(why);
    }
}

// Closes what it can now and returns true only when no connection is left open; a pool with busy
// connections has to be asked again later.
bool NodePool::close_idle(const char* why) {
    bool all_closed = true;
    for (const std::unique_ptr<AsyncConnection>& connection : connections_) {
        // Closing reports the connection idle, which may come back here: a
        // closed one is skipped.
        if (!connection->closed() && connection->load() == 0) {
            connection->close(why);
        }
        all_closed = all_closed && connection->closed();
    }
    return all_closed;
}

void NodePool::abandon() {
    for (const std::unique_ptr<AsyncConnection>& connection : connections_) {
        connection->abandon();
    }
}

// ---- AsyncClient ----------------------------------------------------------------

AsyncClient::AsyncClient(ClientOptions options, bool cluster, LoopDriver& loop)
    : options_(std::move(cluster ? checked_for_cluster(options) : checked(options))),
      cluster_(cluster),
      loop_(loop),
      seed_{options_.host, options_.port},
      generation_(process_generation()),
      sentinel_(options_.sentinels.has_value()) {
    set_up_log(options_);
    if (options_.enable_console_logging) {
        if (cluster_) {
            log::debug(msg::kInitializingClusterClient, options_.pool_size, seed_.name());
        } else {
            log::debug(msg::kInitializingClient, options_.pool_size);
        }
    }
    // With Sentinel no address is known yet: route() parks calls, and connect() waits, while
    // single_ is null.
    if (!sentinel_) {
        single_ = &node(seed_);  // in cluster mode, where the slot map is read first
    }
}

AsyncClient::~AsyncClient() {
    // In a forked child, whatever waits is the parent's, and so are the
    // loop's watches: left alone.
    leave_parent_connections();
    // Whoever still waits hears that the client is gone, before the
    // connections (and the calls on them) are.
    closing_ = true;
    // The timer callbacks capture `this`, so each is cancelled before the client goes away.
    for (auto& [key, waiting] : backing_off_) {
        loop_.cancel(waiting.timer);
        waiting.job->caller().fail(ClientClosed(msg::kShuttingDown));
    }
    backing_off_.clear();
    for (std::unique_ptr<AsyncJob>& job : waiting_for_map_) {
        job->caller().fail(ClientClosed(msg::kShuttingDown));
    }
    waiting_for_map_.clear();
    std::vector<std::function<void(const char*)>> map_waiters = std::move(map_waiters_);
    map_waiters_.clear();
    // They get a reason rather than null, so a connect() waiting for the slot map fails instead of
    // going on to open the masters.
    for (const auto& tell : map_waiters) {
        tell(msg::kShuttingDown);
    }
    std::vector<std::unique_ptr<AsyncCall>> waiters = std::move(close_waiters_);
    close_waiters_.clear();
    for (auto& [name, pool] : nodes_) {
        pool->close(msg::kShuttingDown);
    }
    // Answered last, once the pools are closed, so that close() reports success only when it is
    // true.
    for (std::unique_ptr<AsyncCall>& done : waiters) {
        done->succeed(std::string());
    }
}

// Makes the pool on first use. It sits behind a unique_ptr, so its address stays the same as
// nodes_ grows; masters_, storing_ and the jobs keep plain pointers to it.
NodePool& AsyncClient::node(const NodeAddress& address) {
    std::unique_ptr<NodePool>& pool = nodes_[address.name()];
    if (!pool) {
        pool = std::make_unique<NodePool>(*this, address, endpoint_for(options_, address.host, address.port),
                                          static_cast<std::size_t>(options_.pool_size));
    }
    return *pool;
}

void AsyncClient::connect(std::unique_ptr<AsyncCall> call) {
    if (closing_) {
        call->fail(ClientClosed(msg::kShuttingDown));
        return;
    }
    leave_parent_connections();
    // Shared because the callbacks below are stored in std::function, which must be copyable, and
    // a captured unique_ptr is not.
    std::shared_ptr<AsyncCall> caller(std::move(call));
    if (!cluster_) {
        const auto open_single = [caller](NodePool& pool) {
            pool.open([caller](const char* why) {
                if (why != nullptr) {
                    caller->fail(connect_failure(why));
                } else {
                    caller->succeed(std::string());
                }
            });
        };
        if (single_ != nullptr) {
            open_single(*single_);
            return;
        }
        // Sentinel mode: the master first.
        map_waiters_.push_back([this, caller, open_single](const char* failure) {
            // The client may have been closed during the search, so this is checked before the
            // outcome of the search is.
            if (closing_) {
                caller->fail(ClientClosed(msg::kShuttingDown));
            } else if (failure != nullptr) {
                caller->fail(CommandFailure(failure, false, FailureKind::connect));
            } else {
                // single_ is read when the waiter runs, not when it is queued: it was still null
                // then.
                open_single(*single_);
            }
        });
        // The waiter is queued first, so a search that ends at once still finds it.
        find_master();
        return;
    }
    // The masters of the map, each with all its connections.
    const auto open_masters = [this, caller] {
        // Counts masters, not connections, as each pool reports once for all of its own. `told`
        // silences the pools that report after a failure.
        auto pending = std::make_shared<std::size_t>(masters_.size());
        auto told = std::make_shared<bool>(false);
        for (NodePool* master : masters_) {
            master->open([caller, pending, told](const char* why) {
                if (*told) {
                    return;
                }
                if (why != nullptr || --*pending == 0) {
                    *told = true;
                    if (why != nullptr) {
                        caller->fail(connect_failure(why));
                    } else {
                        caller->succeed(std::string());
                    }
                }
            });
        }
    };
    if (map_) {
        open_masters();
        return;
    }
    // The seed first: its own failure is a connection failure; then its map.
    single_->open([this, caller, open_masters](const char* why) {
        if (why != nullptr) {
            caller->fail(connect_failure(why));
            return;
        }
        map_waiters_.push_back([caller, open_masters](const char* map_failure) {
            if (map_failure != nullptr) {
                caller->fail(CommandFailure(map_failure, false, FailureKind::connect));
            } else {
                open_masters();
            }
        });
        // If a read is already running this returns at once, and the waiter queued above hears the
        // outcome of that one.
        read_map(nullptr);
    });
}

// The job has neither slot nor pin, so in cluster mode route() splits it into one ping per master.
void AsyncClient::ping(std::unique_ptr<AsyncCall> call) {
    log::debug(msg::kExecutingPing);
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::ping;
    job->command = kPingCommand;
    job->call = std::move(call);
    submit(std::move(job));
}

// In cluster mode the script goes to each master, so that a later EVALSHA finds it whichever of
// them owns its key.
void AsyncClient::load_script(std::string_view script, std::unique_ptr<AsyncCall> call) {
    log::debug(msg::kLoadScript, script.size());
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::load_script;
    job->command = script_load_command(script);
    job->call = std::move(call);
    submit(std::move(job));
}

// Runs a script by digest alone. No text is kept and may_reload is not set here, so a NOSCRIPT
// reply takes the ordinary failure path in attempt_failed(). In cluster mode the first key alone
// decides the slot; keys in different slots are left for the server to refuse.
template <typename Args>
void AsyncClient::eval_sha(std::string_view sha, const std::vector<std::string>& keys, const Args& args, bool raw,
                           std::unique_ptr<AsyncCall> call) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    const EvalShaCommand command(sha, keys, args);
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::eval_sha;
    job->raw = raw;
    // Copied, since `command` ends with this function while the job may be sent again after a
    // back-off or a redirect.
    job->command.assign(command.data(), command.size());
    if (cluster_ && !keys.empty()) {
        job->slot = key_slot(keys.front());
    }
    job->call = std::move(call);
    submit(std::move(job));
}

// Like eval_sha(), but the job also carries the script's text and digest, so that attempt_failed()
// can store a script the node has lost and run the call again.
template <typename Args>
void AsyncClient::eval_script(std::string_view script_sha, std::string_view script_content,
                              const std::vector<std::string>& keys, const Args& args, std::string_view key_prefix,
                              bool raw, std::unique_ptr<AsyncCall> call) {
    // The server sees these keys, not the caller's, so the command and the slot must both be made
    // from `hashed`. A slot computed from `keys` could name the wrong master.
    const HashedKeys hashed(keys, key_prefix);
    log::debug(msg::kEvalSha, hashed.size(), args.size(), script_sha);
    const EvalShaCommand command(script_sha, hashed, args);
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::eval_sha;
    job->raw = raw;
    job->command.assign(command.data(), command.size());
    if (cluster_ && hashed.size() > 0) {
        job->slot = key_slot(hashed[0]);
    }
    job->script = script_content;
    // Allows one reload. attempt_failed() clears it before storing, so a script that is lost again
    // cannot cause an endless cycle of stores.
    job->may_reload = true;
    // The counts and the digest are kept for the log line that script_stored() writes when the
    // call runs again.
    job->key_count = hashed.size();
    job->arg_count = args.size();
    job->sha = script_sha;
    job->call = std::move(call);
    submit(std::move(job));
}

// The templates are defined in this source file, so each argument type used elsewhere must be
// instantiated here, or the link fails. Integers and string views are covered.
template void AsyncClient::eval_sha(std::string_view, const std::vector<std::string>&,
                                    const std::vector<std::int64_t>&, bool, std::unique_ptr<AsyncCall>);
template void AsyncClient::eval_sha(std::string_view, const std::vector<std::string>&,
                                    const std::vector<std::string_view>&, bool, std::unique_ptr<AsyncCall>);
template void AsyncClient::eval_script(std::string_view, std::string_view, const std::vector<std::string>&,
                                       const std::vector<std::int64_t>&, std::string_view, bool,
                                       std::unique_ptr<AsyncCall>);
template void AsyncClient::eval_script(std::string_view, std::string_view, const std::vector<std::string>&,
                                       const std::vector<std::string_view>&, std::string_view, bool,
                                       std::unique_ptr<AsyncCall>);

// Calls already sent still get their replies; only those that wait unsent are failed now. A second
// close() adds one more waiter and fails nothing. `done` may be answered before this returns, if
// no connection is busy.
void AsyncClient::close(std::unique_ptr<AsyncCall> done) {
    close_waiters_.push_back(std::move(done));
    if (!closing_) {
        closing_ = true;
        // Calls waiting out a back-off or for a slot map would only meet the
        // closed client.
        auto backing_off = std::move(backing_off_);
        // A moved-from container has no specified content, so it is cleared before callbacks run:
        // check_closed() depends on it being empty.
        backing_off_.clear();
        for (auto& [key, waiting] : backing_off) {
            loop_.cancel(waiting.timer);
            waiting.job->caller().fail(ClientClosed(msg::kShuttingDown));
        }
        auto waiting_for_map = std::move(waiting_for_map_);
        waiting_for_map_.clear();
        for (std::unique_ptr<AsyncJob>& job : waiting_for_map) {
            job->caller().fail(ClientClosed(msg::kShuttingDown));
        }
    }
    check_closed();
}

// Finishes a close() once nothing is pending. It is asked again at each idle report and after each
// back-off, and does nothing until the load of the last pool has fallen to zero.
void AsyncClient::check_closed() {
    if (!closing_ || close_waiters_.empty() || !backing_off_.empty()) {
        return;
    }
    for (const auto& [name, pool] : nodes_) {
        if (pool->load() > 0) {
            return;  // calls sent before close() still have their replies to come
        }
    }
    // Taken first: closing a connection reports it idle, which comes back here.
    std::vector<std::unique_ptr<AsyncCall>> waiters = std::move(close_waiters_);
    close_waiters_.clear();
    for (const auto& [name, pool] : nodes_) {
        pool->close(msg::kShuttingDown);
    }
    for (std::unique_ptr<AsyncCall>& done : waiters) {
        done->succeed(std::string());
    }
}

void AsyncClient::connection_idle() {
    if (!retired_.empty()) {
        close_retired();
    }
    // A pending close() may have been waiting for just this connection.
    check_closed();
}

// route() takes the job by reference and may park it, split it or fail it. Null means it has been
// dealt with, so the job must not be used after that.
void AsyncClient::submit(std::unique_ptr<AsyncJob> job) {
    NodePool* const target = route(job);
    if (target == nullptr) {
        return;
    }
    // next_on holds for one sending: the exchange clears it, so a retry goes to the least loaded
    // connection again.
    AsyncConnection& connection =
        job->next_on != nullptr ? *std::exchange(job->next_on, nullptr) : target->least_loaded();
    connection.send(std::move(job));
}

// Routes all jobs first, then sends those of one node as a batch on one connection. Jobs for nodes
// A, B, A become a batch of two for A and one for B, with the order within a node kept.
void AsyncClient::submit_together(std::vector<std::unique_ptr<AsyncJob>> jobs) {
    std::vector<std::pair<NodePool*, std::vector<std::unique_ptr<AsyncJob>>>> groups;
    for (std::unique_ptr<AsyncJob>& job : jobs) {
        NodePool* const target = route(job);
        if (target == nullptr) {
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [target](const auto& g) { return g.first == target; });
        if (group == groups.end()) {
            group = groups.emplace(groups.end(), target, std::vector<std::unique_ptr<AsyncJob>>());
        }
        group->second.push_back(std::move(job));
    }
    for (auto& [target, group] : groups) {
        target->least_loaded().send(std::move(group));
    }
}

// Chooses the node: a redirect comes before a pin, a pin before the single node, and the slot map
// last. When it returns a node, sent_to records it for rerouted() and attempt_failed(), which need
// to know who answered.
NodePool* AsyncClient::route(std::unique_ptr<AsyncJob>& job) {
    if (closing_) {
        // The client's own jobs have no user to tell; only the flag that says a search is running
        // is reset.
        if (job->kind == AsyncJob::Kind::cluster_slots) {
            map_reading_ = false;  // a map read stops with the client
        } else if (job->internal()) {
            finding_master_ = false;  // so does the search for a master
        } else {
            job->caller().fail(ClientClosed(msg::kShuttingDown));
        }
        return nullptr;
    }
    // Done before a pool is chosen, so that a forked child does not write on the connections it
    // shares with its parent.
    leave_parent_connections();
    NodePool* target = job->redirected != nullptr ? job->redirected : job->pinned;
    if (target == nullptr && !cluster_) {
        target = single_;
        if (target == nullptr) {  // Sentinel mode, the master not known yet
            waiting_for_map_.push_back(std::move(job));
            find_master();
            return nullptr;
        }
    }
    if (target == nullptr) {
        if (!map_) {
            // Parked before the read starts, so that the end of the read finds the job in the
            // queue.
            waiting_for_map_.push_back(std::move(job));
            read_map(nullptr);
            return nullptr;
        }
        // The parts made by fan_out() are pinned and so do not get here, which keeps them from
        // being split again.
        if (job->kind != AsyncJob::Kind::eval_sha) {
            fan_out(std::move(job));
            return nullptr;
        }
        if (job->slot < 0) {
            // Calls without keys can run on any master and take them in turn: with three masters,
            // counts 0, 1, 2, 3 pick 0, 1, 2, 0.
            target = masters_[next_keyless_++ % masters_.size()];
        } else if (const std::uint16_t owner = map_->owner(static_cast<std::uint16_t>(job->slot));
                   owner != SlotMap::kNoOwner) {
            target = masters_[owner];
        } else {
            // The map has a gap at this slot. A new read starts while the job takes the usual
            // retry path, so a later attempt may find an owner.
            read_map(nullptr);
            const CommandFailure failure(fmt::format(msg::kSlotUnserved, job->slot), false, FailureKind::cluster);
            attempt_failed(std::move(job), failure);  // nothing ran
            return nullptr;
        }
    }
    // A redirect holds for one sending; a later attempt is routed from scratch.
    job->redirected = nullptr;
    job->sent_to = target;
    return target;
}

// A cancelled job is destroyed here without an answer, since nobody waits for one.
void AsyncClient::resubmit(std::unique_ptr<AsyncJob> job) {
    if (!job->abandoned()) {
        submit(std::move(job));
    }
}

void AsyncClient::fan_out(std::unique_ptr<AsyncJob> job) {
    auto whole = std::make_shared<FanOut>();
    whole->caller = std::move(job->call);
    whole->kind = job->kind;
    whole->texts.resize(masters_.size());
    whole->pending = masters_.size();
    // A copy, because submit() can lead to a new slot map that replaces masters_ during the loop,
    // while the size of `texts` and `pending` are already fixed for this set.
    const std::vector<NodePool*> masters = masters_;
    for (std::size_t i = 0; i < masters.size(); ++i) {
        auto part = std::make_unique<AsyncJob>();
        part->kind = job->kind;
        part->command = job->command;
        part->pinned = masters[i];
        part->call = std::make_unique<FanOutPart>(whole, i);
        submit(std::move(part));
    }
}

// Does nothing as long as the process is the one recorded in generation_. In a forked child the
// number differs; it is recorded at once, so the clean-up runs once per fork.
void AsyncClient::leave_parent_connections() {
    const unsigned generation = process_generation();
    if (generation == generation_) {
        return;
    }
    generation_ = generation;
    // Everything that waits belongs to the parent: its calls, sent again
    // from here, would run twice, and their futures wait on the parent's
    // loop. Dropped unanswered, with the parent's connections and timers.
    for (const auto& [name, pool] : nodes_) {
        pool->abandon();
    }
    backing_off_.clear();
    waiting_for_map_.clear();
    map_waiters_.clear();
    close_waiters_.clear();
    map_reading_ = false;
    if (finding_master_) {
        finding_master_ = false;
        single_ = master_;  // the search was the parent's; a call here starts its own
    }
    retired_.clear();
}

// No connection could be had. Ordinary jobs go on to the retry rules as connect failures, while
// the client's own searches are passed to attempt_done() without a reply.
void AsyncClient::attempt_refused(std::unique_ptr<AsyncJob> job, const char* why) {
    if (job->internal()) {
        attempt_done(std::move(job), nullptr, false, why);  // the next candidate
        return;
    }
    if (cluster_) {
        read_map(nullptr);  // as for a node out of reach
    }
    attempt_failed(std::move(job), connect_failure(why));
}

// Takes the outcome of an attempt; `reply` is null if none came. The client's own jobs branch off
// first, then cluster redirects are followed, and only what is left is turned into a result for
// the caller.
void AsyncClient::attempt_done(std::unique_ptr<AsyncJob> job, ReplyPtr reply, bool written, const char* why) {
    // Depends on the order of the enum: kinds from sentinel_master onwards are handled as Sentinel
    // jobs, so a new ordinary kind must be placed before it.
    if (job->kind >= AsyncJob::Kind::sentinel_master) {
        sentinel_answered(std::move(job), std::move(reply), why);
        return;
    }
    if (job->kind == AsyncJob::Kind::cluster_slots) {
        const NodeAddress source = job->pinned->address;
        // In a map read `slot` is the index of the candidate asked, as set by read_map_from(), not
        // a hash slot.
        const auto candidate = static_cast<std::size_t>(job->slot);
        try {
            if (!reply) {
                throw CommandFailure(msg::kClusterSlotsNoReply);
            }
            if (reply->type == REDIS_REPLY_ERROR) {
                throw CommandFailure(
                    fmt::format(msg::kClusterSlotsError, std::string_view(reply->str, reply->len)));
            }
            SlotMap map = SlotMap::from_cluster_slots(reply.get(), source);
            map_read(std::move(map), source);
        } catch (const CommandFailure& failure) {
            log::warn(msg::kClusterMapUnreadable, source.name(), failure.what());
            // No reply, an error reply and an unusable map all end here. The latest reason is kept
            // for map_unread(), in case no candidate is left.
            map_failure_ = failure.what();
            read_map_from(candidate + 1);
        }
        return;
    }
    if (cluster_ && job->kind == AsyncJob::Kind::eval_sha) {
        if (!reply) {
            read_map(nullptr);  // unreachable: its slots may have a new master
        } else if (reply->type == REDIS_REPLY_ERROR && rerouted(job, reply.get())) {
            // The job has been moved on or answered, and may be null by now.
            return;
        }
    } else if (sentinel_) {
        check_master(*job, reply.get());
    }
    try {
        // The result functions report a bad reply by throwing, so one catch puts all kinds under
        // the same retry rules.
        switch (job->kind) {
            case AsyncJob::Kind::ping:
                job->call->succeed(ping_result(reply.get()));
                return;
            case AsyncJob::Kind::load_script: {
                std::string sha = script_load_result(reply.get());
                log::debug(msg::kScriptCached, sha);
                job->call->succeed(std::move(sha));
                return;
            }
            case AsyncJob::Kind::eval_sha:
                if (job->raw) {
                    // A raw call takes over the reply itself, so it is moved; the other form only
                    // reads it to build a list of integers.
                    job->call->succeed(evalsha_reply(std::move(reply), written));
                } else {
                    job->call->succeed(evalsha_result(reply.get(), written));
                }
                return;
            case AsyncJob::Kind::cluster_slots:
                return;
        }
    } catch (const CommandFailure& failure) {
        attempt_failed(std::move(job), failure);
    }
}

// Returns true if the job was sent elsewhere or failed for good, and false if it is untouched and
// the reply should be handled as an ordinary error.
bool AsyncClient::rerouted(std::unique_ptr<AsyncJob>& job, const redisReply* reply) {
    const std::string_view text(reply->str, reply->len);
    const NodePool& from = *job->sent_to;
    if (const std::optional<Redirect> redirect = redirect_of(text, from.address)) {
        // Nothing ran: follow it without counting a failed attempt.
        if (++job->redirections > ClusterClient::kMaxRedirections) {
            const std::string message =
                fmt::format(msg::kTooManyRedirections, ClusterClient::kMaxRedirections, text);
            log::error(msg::kNotRetriedFinal, message);
            job->caller().fail(FinalFailure(message, false, FailureKind::cluster));
            return true;
        }
        log::debug(msg::kRedirected, from.address.name(), text);
        // The target may be a node the map does not list yet; its pool is then made here.
        NodePool& target = node(redirect->target);
        job->redirected = &target;
        // ASK concerns this one sending and leaves the map alone. Otherwise the map is out of
        // date, and the new owner is the first to be asked for a fresh one.
        job->asking = redirect->kind == Redirect::Kind::ask;
        if (!job->asking) {
            read_map(&target);  // the slot has a new master for good
        }
        resubmit(std::move(job));
        return true;
    }
    // The keys decide this answer, so sending the same call again would only repeat it.
    if (is_cross_slot(text)) {
        const std::string message = fmt::format(msg::kCrossSlot, text);
        log::error(msg::kNotRetriedFinal, message);
        job->caller().fail(FinalFailure(message, false, FailureKind::cluster));
        return true;
    }
    // The map is read again, but the call itself still counts as failed and follows the retry
    // rules.
    if (text.rfind("CLUSTERDOWN", 0) == 0) {
        read_map(nullptr);
    }
    return false;
}

// Decides what follows a failed attempt. A lost script is stored again first, without using up a
// retry; otherwise the retry rule either ends the call or gives a delay, after which it is
// submitted anew.
void AsyncClient::attempt_failed(std::unique_ptr<AsyncJob> job, const CommandFailure& failure) {
    if (job->may_reload && script_was_lost(failure)) {
        if (job->caller().abandoned()) {
            return;  // cancelled: running it once more would run a call nobody made any more
        }
        // Waiting cannot bring the script back: store it now, on the node
        // that lacks it, and run the call once more. Calls that meet NOSCRIPT
        // there while it is being stored wait for the same store.
        job->may_reload = false;
        NodePool& node = *job->sent_to;
        // Stores are shared per node and script: two calls that miss the same script on one node
        // wait for one load, while on two nodes each node gets its own.
        if (const auto found = storing_.find(std::make_pair(&node, job->script)); found != storing_.end()) {
            found->second->add(std::move(job));
            return;
        }
        if (cluster_) {
            log::warn(msg::kNoScriptReloadingOn, node.address.name());
        } else {
            log::warn(msg::kNoScriptReloading);
        }
        log::debug(msg::kLoadScript, job->script.size());
        auto load = std::make_unique<AsyncJob>();
        load->kind = AsyncJob::Kind::load_script;
        load->command = script_load_command(job->script);
        load->pinned = &node;
        // On the connection that answered NOSCRIPT: the store's reply comes
        // after the replies to every command written there before it, so the
        // calls written together with this one all find it in flight.
        load->next_on = job->sent_on;
        // The script is read from the job before add() takes the job away. The load then owns the
        // store as its caller, so the outcome of the load reaches the waiting calls through it.
        auto store = std::make_unique<ScriptStore>(*this, node, job->script);
        store->add(std::move(job));
        load->call = std::move(store);
        submit(std::move(load));
        return;
    }
    if (job->pipelined && job->reloaded && script_was_lost(failure)) {
        // Lost again right after it was stored: waiting would not bring it
        // back either.
        log::error(msg::kNotRetriedFinal, failure.what());
        job->caller().fail(failure);
        return;
    }
    // A negative delay means that the rule allows no further attempt.
    const int delay_ms = next_attempt_delay(job->rule(), job->failed, failure);
    if (delay_ms < 0) {
        job->caller().fail(failure);
        return;
    }
    if (job->caller().abandoned()) {
        return;  // nobody waits for another attempt
    }
    if (closing_) {
        job->caller().fail(ClientClosed(msg::kShuttingDown));  // another attempt would meet the closed client
        return;
    }
    // The redirect may be out of date after the wait, so the next attempt is routed by the map as
    // it is then.
    job->redirected = nullptr;
    job->asking = false;
    // The timer knows its job only by this number. If the entry is gone when it fires, it finds
    // nothing and returns, where a pointer would dangle.
    const std::uint64_t key = ++backoff_keys_;
    BackingOff& waiting = backing_off_[key];
    waiting.job = std::move(job);
    waiting.timer = loop_.call_later(delay_ms, [this, key] {
        const auto found = backing_off_.find(key);
        if (found == backing_off_.end()) {
            return;
        }
        // Taken out and erased before it is sent, as resubmit() may fail at once and add a new
        // back-off to the same map.
        std::unique_ptr<AsyncJob> job = std::move(found->second.job);
        backing_off_.erase(found);
        resubmit(std::move(job));
        check_closed();
    });
}

void AsyncClient::script_stored(std::vector<std::unique_ptr<AsyncJob>> waiting) {
    std::vector<std::unique_ptr<AsyncJob>> again;
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        if (job->caller().abandoned()) {
            continue;  // cancelled while its script was stored: not run after all
        }
        // Gives the new run its full number of attempts. may_reload stays false, so it does not
        // store the script a second time.
        job->failed = 0;  // a run of its own, as the first
        job->reloaded = true;
        if (!job->pipelined) {
            log::debug(msg::kEvalSha, job->key_count, job->arg_count, job->sha);
        }
        again.push_back(std::move(job));
    }
    submit_together(std::move(again));
}

// ---- The slot map ---------------------------------------------------------------

void AsyncClient::read_map(NodePool* preferred) {
    // One read runs at a time. Further requests return here, and what they parked is released when
    // the running read ends.
    if (!cluster_ || map_reading_ || closing_) {
        return;
    }
    map_reading_ = true;
    map_candidates_.clear();
    // Candidates are asked in the order they are added: the preferred node, the masters, the
    // replicas, the seed. Duplicates are skipped, so a seed that is also a master is asked once.
    const auto add = [this](const NodeAddress& address) {
        if (std::find(map_candidates_.begin(), map_candidates_.end(), address) == map_candidates_.end()) {
            map_candidates_.push_back(address);
        }
    };
    if (preferred != nullptr) {
        add(preferred->address);
    }
    for (const NodePool* master : masters_) {
        add(master->address);
    }
    if (map_) {
        for (const NodeAddress& replica : map_->replicas()) {
            add(replica);
        }
    }
    // Added without a condition, so the list is not empty even before the first map, when there
    // are no masters or replicas to ask.
    add(seed_);
    read_map_from(0);
}

// Asks one candidate; attempt_done() calls again with the next index if that fails. With two
// candidates the indices run 0, 1, and index 2 ends in map_unread().
void AsyncClient::read_map_from(std::size_t candidate) {
    if (candidate >= map_candidates_.size()) {
        map_unread();
        return;
    }
    auto job = std::make_unique<AsyncJob>();
    job->kind = AsyncJob::Kind::cluster_slots;
    job->command = kClusterSlotsCommand;
    // The pin lets route() send this without a map; otherwise the read would be parked to wait for
    // itself.
    job->pinned = &node(map_candidates_[candidate]);
    job->slot = static_cast<int>(candidate);  // which candidate it asks
    submit(std::move(job));
}

void AsyncClient::map_read(SlotMap map, const NodeAddress& source) {
    std::vector<NodePool*> masters;
    // Keeps the order of map.masters(), because route() uses the number from map_->owner() as an
    // index into masters_. The two must be replaced together.
    for (const NodeAddress& master : map.masters()) {
        masters.push_back(&node(master));
    }
    masters_ = std::move(masters);
    map_ = std::move(map);
    ++epoch_;
    log::debug(msg::kClusterMapRead, source.name(), masters_.size(), epoch_);
    // Reset before release_waiting(), so that a released job which needs yet another map can start
    // a read.
    map_reading_ = false;
    map_failure_.clear();
    // A node that serves no slot any more keeps no idle connection.
    for (const auto& [name, pool] : nodes_) {
        const bool master = std::find(masters_.begin(), masters_.end(), pool.get()) != masters_.end();
        // The seed's pool is spared, and a pool with calls under way is left alone so that their
        // replies can still arrive.
        if (!master && pool.get() != single_ && pool->load() == 0) {
            pool->close(msg::kShuttingDown);
        }
    }
    release_waiting();
}

// Tells the waiting connect() callers first, then sends the parked calls, grouped by node.
void AsyncClient::release_waiting() {
    std::vector<std::function<void(const char*)>> waiters = std::move(map_waiters_);
    map_waiters_.clear();
    for (const auto& tell : waiters) {
        tell(nullptr);
    }
    std::deque<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_for_map_);
    waiting_for_map_.clear();
    std::vector<std::unique_ptr<AsyncJob>> going;
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        if (!job->abandoned()) {  // cancelled while it waited: never sent
            going.push_back(std::move(job));
        }
    }
    submit_together(std::move(going));
}

void AsyncClient::map_unread() {
    map_reading_ = false;
    // A map read earlier stays in use: an old one still serves the slots that have not moved.
    if (map_) {
        log::warn(msg::kClusterMapKept, epoch_);
    }
    // A copy, because a waiter may start another read, which can change map_failure_ while its
    // text is in use.
    const std::string why = map_failure_;
    std::vector<std::function<void(const char*)>> waiters = std::move(map_waiters_);
    map_waiters_.clear();
    for (const auto& tell : waiters) {
        tell(why.c_str());
    }
    // Calls that waited for a first map fail an attempt, as with no
    // connection: they try again after their back-off.
    std::deque<std::unique_ptr<AsyncJob>> waiting = std::move(waiting_for_map_);
    waiting_for_map_.clear();
    for (std::unique_ptr<AsyncJob>& job : waiting) {
        // Built in a statement of its own: in a single call the job could be moved from before its
        // kind is read.
        const CommandFailure failure = unsent(job->kind);
        attempt_failed(std::move(job), failure);
    }
}

}  // namespace velk
