// The engine of the asyncio client: many calls in flight on a few
// non-blocking connections per node, driven by an event loop's readiness
// callbacks and timers. It has no threads and no locks: everything here
// runs on the loop's thread, one callback at a time. In cluster mode each
// call goes to the master serving its first key's slot, by the slot map the
// blocking cluster client reads too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/core/options.hpp"
#include "client/core/retry.hpp"
#include "client/cluster/slot_map.hpp"
#include "client/pipeline/batch.hpp"

namespace velk {

class AsyncConnection;

// What the engine asks of the event loop. watch() and cancel() never throw:
// the engine's destructors call them, and a loop that refuses (closed, or
// torn down at interpreter exit) is the driver's to deal with.
class LoopDriver {
public:
    virtual ~LoopDriver() = default;
    // Sets what `connection`'s socket `fd` is watched for; (false, false)
    // stops watching it. Readiness comes back as connection.on_ready().
    virtual void watch(AsyncConnection& connection, int fd, bool readable, bool writable) = 0;
    // Forgets `fd`'s watch without touching the loop: a forked child's copy
    // of its parent's socket (the loop's watches are the parent's).
    virtual void forget(int fd) noexcept = 0;
    // Runs `callback` once, `delay_ms` from now; the id cancels it.
    virtual std::uint64_t call_later(int delay_ms, std::function<void()> callback) = 0;
    virtual void cancel(std::uint64_t timer) noexcept = 0;
};

// One caller's call as the binding hands it over: where its outcome goes.
// Exactly one of the outcomes arrives, once; none throws.
class AsyncCall {
public:
    virtual ~AsyncCall() = default;
    // The caller no longer waits (its task was cancelled): the call is not
    // tried again, and its reply is read and dropped when it comes.
    virtual bool abandoned() const noexcept = 0;
    virtual void succeed(std::vector<std::int64_t> values) noexcept = 0;
    virtual void succeed(ReplyPtr reply) noexcept = 0;
    virtual void succeed(std::string text) noexcept = 0;
    // A pipeline's: one outcome per call, in the order they were queued.
    virtual void succeed(std::vector<PipelineOutcome> outcomes) noexcept = 0;
    virtual void fail(const CommandFailure& failure) noexcept = 0;
};

// The connections to one node.
class NodePool {
public:
    NodePool(class AsyncClient& client, NodeAddress address, Endpoint endpoint, std::size_t size);
    ~NodePool();

    const NodeAddress address;
    const Endpoint endpoint;

    // The connection with the fewest calls on it, taking turns among equals.
    AsyncConnection& least_loaded();
    // Opens every connection; `opened` gets null once all are ready, or the
    // first reason one could not be opened.
    void open(std::function<void(const char* why)> opened);
    std::size_t load() const noexcept;
    void close(const char* why);
    // Closes the open connections with nothing on them; true when every
    // connection is closed then.
    bool close_idle(const char* why);
    void abandon();

private:
    std::vector<std::unique_ptr<AsyncConnection>> connections_;
    std::size_t next_ = 0;
};

// One call on its way: the command it sends on every attempt and how its
// reply is read.
struct AsyncJob {
    // The engine's own questions (a slot map, a Sentinel's) come after the
    // callers' kinds: they have no caller.
    enum class Kind { ping, load_script, eval_sha, cluster_slots, sentinel_master, sentinel_role };

    Kind kind = Kind::ping;
    bool raw = false;             // eval_sha: the reply as it is
    std::string command;          // RESP text, sent whole on every attempt
    int slot = -1;                // cluster: the first key's slot (none: keyless); a map or
                                  // Sentinel question: which candidate it asks
    std::string script;           // eval_script: stored again when the server lost it
    bool may_reload = false;      // eval_script, not yet stored again
    bool reloaded = false;        // eval_script, its script stored again once
    bool pipelined = false;       // one call of a pipeline
    std::size_t key_count = 0;    // eval_script: for the record of its second run
    std::size_t arg_count = 0;
    std::string sha;
    int failed = 0;               // failed attempts so far
    int redirections = 0;         // cluster redirections followed
    NodePool* pinned = nullptr;   // runs on this node only (a script stored on one node, a map read)
    NodePool* redirected = nullptr;  // the next attempt goes here (MOVED, ASK), once
    bool asking = false;          // ...preceded by ASKING
    NodePool* sent_to = nullptr;  // the node of the attempt in flight
    AsyncConnection* sent_on = nullptr;  // ...and its connection
    AsyncConnection* next_on = nullptr;  // the next attempt goes on this connection, once
    // Who hears the outcome (for a SCRIPT LOAD run for eval_script calls:
    // those calls, which run again once it is stored).
    std::unique_ptr<AsyncCall> call;

    AsyncCall& caller() const noexcept { return *call; }
    // The engine's own question, with no caller.
    bool internal() const noexcept { return kind > Kind::eval_sha; }
    // Nobody waits for the outcome any more (the engine's own questions
    // have no caller, and are never abandoned).
    bool abandoned() const noexcept { return !internal() && caller().abandoned(); }
    RetryRule rule() const noexcept {
        return kind == Kind::eval_sha ? RetryRule::unless_server_may_have_run : RetryRule::every_failure;
    }
};

class AsyncClient {
public:
    // Checks the options (std::invalid_argument, as the blocking clients)
    // and sets up the process-wide log; opens nothing. With `cluster`,
    // host and port name a seed node of a Redis Cluster.
    AsyncClient(ClientOptions options, bool cluster, LoopDriver& loop);
    ~AsyncClient();
    AsyncClient(const AsyncClient&) = delete;
    AsyncClient& operator=(const AsyncClient&) = delete;

    // Opens every connection now (in cluster mode: reads the slot map, then
    // opens every master's): succeeds with an empty text once all are ready,
    // fails with the first failure (FailureKind::connect).
    void connect(std::unique_ptr<AsyncCall> call);
    // Cluster mode: on every master ("PONG" when all answer so, else the
    // first other answer; the digest).
    void ping(std::unique_ptr<AsyncCall> call);
    void load_script(std::string_view script, std::unique_ptr<AsyncCall> call);
    // `Args` holds std::int64_t or std::string_view elements. With `raw` the
    // reply comes back as it is, else as integers.
    template <typename Args>
    void eval_sha(std::string_view sha, const std::vector<std::string>& keys, const Args& args, bool raw,
                  std::unique_ptr<AsyncCall> call);
    template <typename Args>
    void eval_script(std::string_view script_sha, std::string_view script_content,
                     const std::vector<std::string>& keys, const Args& args, std::string_view key_prefix,
                     bool raw, std::unique_ptr<AsyncCall> call);
    // New calls fail with "Client is shutting down" from now on; calls in
    // back-off fail so at once. `done` succeeds once the calls in flight have
    // their replies (or their connections fail) and every connection is closed.
    void close(std::unique_ptr<AsyncCall> done);
    // Runs every call of `batch` as a call of its own (retries, redirections,
    // cancellation and the at-most-once rule of a single call), the calls for
    // one node together on one of its connections: `call` gets one outcome
    // per call once all are in. An empty batch sends nothing. Defined with
    // the pipeline's other code.
    void run_pipeline(const PipelineBatch& batch, std::unique_ptr<AsyncCall> call);

    bool cluster() const noexcept { return cluster_; }

    // For the connections.
    LoopDriver& loop() noexcept { return loop_; }
    // An attempt ended: `reply` is null when none came; `written` tells
    // whether the whole command had been sent.
    // `why`, when no reply came: the connection's reason.
    void attempt_done(std::unique_ptr<AsyncJob> job, ReplyPtr reply, bool written, const char* why = nullptr);
    // A connection could not be set up: the server refused its AUTH or
    // SELECT with `why`. The job was never sent.
    void attempt_refused(std::unique_ptr<AsyncJob> job, const char* why);
    // A connection has nothing in flight any more.
    void connection_idle();

private:
    class ScriptStore;

    void submit(std::unique_ptr<AsyncJob> job);
    // Jobs made together leave together: those for one node on one of its
    // connections, in one write.
    void submit_together(std::vector<std::unique_ptr<AsyncJob>> jobs);
    // The node for the job's next attempt; null when the job went elsewhere
    // (failed, waiting for the slot map, fanned out to every master).
    NodePool* route(std::unique_ptr<AsyncJob>& job);
    // Submits a job that waited (a back-off, a slot map, a redirection)
    // unless its caller stopped waiting meanwhile: a call cancelled before
    // it was written is never written.
    void resubmit(std::unique_ptr<AsyncJob> job);
    void attempt_failed(std::unique_ptr<AsyncJob> job, const CommandFailure& failure);
    // Cluster mode: a redirection or routing failure in an EVALSHA's error
    // reply, handled; false for any other reply.
    bool rerouted(std::unique_ptr<AsyncJob>& job, const redisReply* reply);
    // The calls that waited for their script to be stored run again.
    void script_stored(std::vector<std::unique_ptr<AsyncJob>> waiting);
    void fan_out(std::unique_ptr<AsyncJob> job);
    void check_closed();
    void leave_parent_connections();
    NodePool& node(const NodeAddress& address);
    // Reads the slot map (one read at a time): from `preferred` first, then
    // the masters, the replicas and the seed.
    void read_map(NodePool* preferred);
    void read_map_from(std::size_t candidate);
    void map_read(SlotMap map, const NodeAddress& source);
    void map_unread();
    // The slot map or the master is known: connect()s waiting for it hear
    // so, and the calls that waited go (unless their callers stopped waiting).
    void release_waiting();
    // Sentinel mode (defined in sentinel/async_discovery.cpp). Asks the
    // Sentinels in order for the master (one search at a time); calls wait
    // in waiting_for_map_ meanwhile.
    void find_master();
    void ask_sentinel(std::size_t index);
    void sentinel_answered(std::unique_ptr<AsyncJob> job, ReplyPtr reply, const char* why);
    void master_found(NodePool& master);
    void master_not_found();
    // A call's attempt on the master ended so: the Sentinels are asked again
    // when it says the master is gone.
    void check_master(const AsyncJob& job, const redisReply* reply);
    NodePool& sentinel_node(std::size_t index);
    // Former masters' connections close as soon as nothing is in flight on them.
    void close_retired();

    const ClientOptions options_;
    const bool cluster_;
    LoopDriver& loop_;
    const NodeAddress seed_;
    // The SCRIPT LOADs in flight for eval_script calls, one per node and
    // script: a call that meets NOSCRIPT meanwhile waits for that one. Kept
    // before the jobs (declared first, destroyed last): a store leaves it
    // when its job ends, however that job ends.
    std::map<std::pair<const NodePool*, std::string>, ScriptStore*> storing_;
    std::unordered_map<std::string, std::unique_ptr<NodePool>> nodes_;  // every node reached, by name
    // Single-node mode: where calls go. Sentinel mode: null while the master
    // is being looked for.
    NodePool* single_ = nullptr;
    unsigned generation_;
    // Cluster mode.
    std::optional<SlotMap> map_;
    std::vector<NodePool*> masters_;  // by the map's master index
    std::uint64_t epoch_ = 0;
    std::size_t next_keyless_ = 0;
    bool map_reading_ = false;
    std::vector<NodeAddress> map_candidates_;
    std::string map_failure_;  // why the last map read found no map
    // Calls and connect()s waiting for a slot map (cluster) or for the
    // master (Sentinel); a waiter gets null, or why there is none.
    std::deque<std::unique_ptr<AsyncJob>> waiting_for_map_;
    std::vector<std::function<void(const char* why)>> map_waiters_;
    // Sentinel mode.
    const bool sentinel_;
    bool finding_master_ = false;
    NodePool* master_ = nullptr;       // the master last found
    std::string master_failure_;       // why the Sentinel last asked named none
    bool sentinel_replied_ = false;    // a Sentinel answered during the search
    std::vector<NodePool*> retired_;   // former masters with connections still open
    bool closing_retired_ = false;
    // Calls waiting out a back-off.
    struct BackingOff {
        std::unique_ptr<AsyncJob> job;
        std::uint64_t timer = 0;
    };
    std::unordered_map<std::uint64_t, BackingOff> backing_off_;
    std::uint64_t backoff_keys_ = 0;
    bool closing_ = false;
    std::vector<std::unique_ptr<AsyncCall>> close_waiters_;
};

}  // namespace velk
