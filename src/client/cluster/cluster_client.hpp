// The client for a Redis Cluster: one pool of connections per master, each
// command sent to the master serving its first key's hash slot, and the
// cluster's redirections followed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/core/fork_safe.hpp"
#include "client/core/options.hpp"
#include "client/blocking/pool.hpp"
#include "client/core/replies.hpp"
#include "client/core/script_client.hpp"
#include "client/cluster/slot_map.hpp"

namespace velk {

// The checks of every client, and those of cluster mode (db 0, no
// unix_socket): std::invalid_argument.
const ClientOptions& checked_for_cluster(const ClientOptions& options);

class ClusterClient final : public ScriptClient {
public:
    // At most this many MOVED and ASK answers are followed in one call.
    static constexpr int kMaxRedirections = 5;

    // `options.host` and `options.port` name a seed node. Checks the options
    // as RedisClient does (and refuses a db other than 0 or a Unix socket),
    // sets up the process-wide log, reads the slot map from the seed and
    // opens `pool_size` connections to every master, each with every
    // connection option. Throws CommandFailure "Redis Connection Failed: ..."
    // when the seed or a master cannot be reached.
    explicit ClusterClient(ClientOptions options);
    ~ClusterClient() override;

    void close() noexcept override;

    // PING on every master: "PONG" when all answer it, else the first other
    // answer.
    std::string ping() override;
    // SCRIPT LOAD on every master; the digest.
    std::string load_script(std::string_view script) override;
    std::vector<std::int64_t> eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                       const std::vector<std::int64_t>& args) override;
    std::vector<std::int64_t> eval_script(std::string_view script_sha, std::string_view script_content,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::int64_t>& args,
                                          std::string_view key_prefix) override;
    // Defined with the pipeline's other code.
    std::vector<PipelineOutcome> run_pipeline(const PipelineBatch& batch) override;
    ReplyPtr eval_sha_reply(std::string_view sha, const std::vector<std::string>& keys,
                            const std::vector<std::string_view>& args) override;
    ReplyPtr eval_script_reply(std::string_view script_sha, std::string_view script_content,
                               const std::vector<std::string>& keys, const std::vector<std::string_view>& args,
                               std::string_view key_prefix) override;

private:
    friend class ClusterPipelineRouter;

    struct Node {
        Node(NodeAddress address, Endpoint endpoint) : address(std::move(address)), pool(std::move(endpoint)) {}
        const NodeAddress address;
        ConnectionPool pool;
    };

    // One slot map and the nodes of its masters. Immutable: a new map
    // replaces the whole routing.
    struct Routing {
        std::uint64_t epoch;
        SlotMap map;
        std::vector<std::shared_ptr<Node>> masters;  // by the map's master index
    };

    // What a new routing leaves unreferenced by the client: it must die only
    // once no mutex of the client is held, so whoever holds one when
    // installing keeps this beyond its lock. Calls in flight may still hold
    // these nodes; a node's connections close when its last holder lets go.
    struct Retired {
        std::shared_ptr<const Routing> routing;
        std::unordered_map<std::string, std::shared_ptr<Node>> nodes;
        std::vector<std::shared_ptr<Node>> spares;  // made for a map, found known meanwhile
    };

    std::shared_ptr<const Routing> routing() const;
    std::uint64_t epoch() const;
    bool closed();
    // A new node (its pool opened lazily), not yet known to the client:
    // made with no mutex held.
    std::shared_ptr<Node> make_node(const NodeAddress& address);
    // The known node at each address, none where unknown.
    std::vector<std::shared_ptr<Node>> known_nodes(const std::vector<NodeAddress>& addresses);
    // The node at `address` (a redirection's target), made and known from
    // now on when first seen.
    std::shared_ptr<Node> node(const NodeAddress& address);
    // Makes `map`, whose masters are `masters` (by index), the current
    // routing; the known nodes become exactly those masters (a master known
    // meanwhile is used instead of the one made for it).
    void install(SlotMap map, std::vector<std::shared_ptr<Node>> masters, std::uint64_t epoch,
                 const NodeAddress& source, Retired& retired);
    // Reads the slot map again, unless another call has replaced map
    // `seen_epoch` meanwhile: from `preferred` first, then the masters, the
    // replicas and the seed. When no node answers, the map is kept. A call
    // made on this thread during its own map read (from a signal handler)
    // does not read it again.
    void refresh(std::uint64_t seen_epoch, const std::shared_ptr<Node>& preferred);
    // Takes the one-at-a-time map read, waiting for another thread's while
    // running the interrupt check; false, at once, when it is taken and this
    // thread's own call holds a connection (a call from a signal handler).
    bool enter_map_read(std::unique_lock<NetworkSection>& lock);

    // Sends one command on a connection of `node` (preceded by ASKING when
    // `asking`) and waits for its reply.
    template <typename Append>
    Exchange send(Node& node, bool asking, Append&& append);

    // EVALSHA routed by the first key's slot, under the retry policy. With
    // `lacked_script` (eval_script), a node that lacks the script ends the
    // call at once and is named there. `read` turns the reply into the
    // result.
    template <typename Keys, typename Args, typename Read>
    ResultOf<Read> run_eval_sha(std::string_view sha, const Keys& keys, const Args& args,
                      std::shared_ptr<Node>* lacked_script, Read read);
    // The same with hashed keys, storing the script on a node that lacks it.
    template <typename Args, typename Read>
    ResultOf<Read> run_eval_script(std::string_view script_sha, std::string_view script_content,
                         const std::vector<std::string>& keys, const Args& args, std::string_view key_prefix,
                         Read read);

    // Runs a harmless command on every master of the current map under the
    // retry policy; `read` takes each reply (or throws). A failed attempt
    // repeats only the masters not yet done.
    template <typename Append, typename Read>
    void on_every_master(Append&& append, Read&& read);

    const ClientOptions options_;
    const std::size_t pool_size_;
    const NodeAddress seed_;

    // Held only for a moment, never across the network: safe across fork.
    // nodes_mutex_ comes first: a pool's lock is taken under it.
    mutable ForkSafeMutex nodes_mutex_;
    mutable ForkSafeMutex routing_mutex_;
    std::shared_ptr<const Routing> routing_;
    NetworkSection refresh_section_;  // one map read at a time

    // By "host:port": the current map's masters, and redirection targets
    // seen since it was read. A new map drops every node it does not name as
    // a master, so nodes that leave the cluster let go of their connections.
    std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;
    bool closed_ = false;

    std::atomic<std::size_t> next_keyless_{0};  // spreads keyless calls over the masters
};

}  // namespace velk
