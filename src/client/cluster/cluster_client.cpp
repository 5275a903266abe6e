#include "client/cluster/cluster_client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "client/core/commands.hpp"
#include "client/core/errors.hpp"
#include "client/core/replies.hpp"
#include "client/core/retry.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {

const ClientOptions& checked_for_cluster(const ClientOptions& options) {
    checked(options);
    if (options.db != 0) {
        throw std::invalid_argument(msg::kClusterDbNotZero);
    }
    if (!options.unix_socket.empty()) {
        throw std::invalid_argument(msg::kClusterUnixSocket);
    }
    if (options.sentinels) {
        throw std::invalid_argument(msg::kSentinelsWithCluster);
    }
    return options;
}

namespace {

void append_cluster_slots(redisContext& connection) {
    require_appended(redisAppendCommand(&connection, "CLUSTER SLOTS"));
}

// The slot map in a CLUSTER SLOTS reply, or a failure saying why there is none.
SlotMap slot_map_of(const Exchange& sent, const NodeAddress& queried) {
    const redisReply* reply = sent.reply.get();
    if (reply == nullptr) {
        throw CommandFailure(msg::kClusterSlotsNoReply);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        throw CommandFailure(fmt::format(msg::kClusterSlotsError, std::string_view(reply->str, reply->len)));
    }
    return SlotMap::from_cluster_slots(reply, queried);
}

// Reads the seed's slot map on a connection of its own, for construction:
// failures are connection failures.
SlotMap read_seed(const Endpoint& endpoint, const NodeAddress& seed) {
    ContextPtr connection = connect(endpoint);
    append_cluster_slots(*connection);
    const Exchange sent = exchange(*connection, endpoint.timeout_ms, nullptr);
    if (!sent.reply) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, connection->errstr), false, FailureKind::connect);
    }
    return slot_map_of(sent, seed);
}

[[noreturn]] void fail_final(std::string message) {
    log::error(msg::kNotRetriedFinal, message);
    throw FinalFailure(message, false, FailureKind::cluster);  // nothing ran
}

}  // namespace

ClusterClient::ClusterClient(ClientOptions options)
    : options_(std::move(checked_for_cluster(options))),
      pool_size_(static_cast<std::size_t>(options_.pool_size)),
      seed_{options_.host, options_.port} {
    set_up_log(options_);
    if (options_.enable_console_logging) {
        log::debug(msg::kInitializingClusterClient, pool_size_, seed_.name());
    }
    SlotMap map = read_seed(endpoint_for(options_, seed_.host, seed_.port), seed_);
    std::vector<std::shared_ptr<Node>> masters;
    for (const NodeAddress& master : map.masters()) {
        masters.push_back(make_node(master));
    }
    // Every master's connections are opened now, so that an unreachable one
    // fails the construction.
    for (const std::shared_ptr<Node>& master : masters) {
        master->pool.open(pool_size_);
    }
    Retired retired;
    install(std::move(map), std::move(masters), 1, seed_, retired);
}

ClusterClient::~ClusterClient() { close(); }

void ClusterClient::close() noexcept {
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    closed_ = true;
    for (auto& entry : nodes_) {
        entry.second->pool.close();
    }
}

std::shared_ptr<const ClusterClient::Routing> ClusterClient::routing() const {
    std::lock_guard<ForkSafeMutex> lock(routing_mutex_);
    return routing_;
}

std::uint64_t ClusterClient::epoch() const {
    std::lock_guard<ForkSafeMutex> lock(routing_mutex_);
    return routing_->epoch;
}

bool ClusterClient::closed() {
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    return closed_;
}

std::shared_ptr<ClusterClient::Node> ClusterClient::make_node(const NodeAddress& address) {
    auto made = std::make_shared<Node>(address, endpoint_for(options_, address.host, address.port));
    made->pool.open_lazily(pool_size_);
    if (closed()) {
        made->pool.close();  // its leases fail as every other pool's do
    }
    return made;
}

std::vector<std::shared_ptr<ClusterClient::Node>> ClusterClient::known_nodes(
    const std::vector<NodeAddress>& addresses) {
    std::vector<std::string> names;
    names.reserve(addresses.size());
    for (const NodeAddress& address : addresses) {
        names.push_back(address.name());
    }
    std::vector<std::shared_ptr<Node>> found(addresses.size());
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (const auto known = nodes_.find(names[i]); known != nodes_.end()) {
            found[i] = known->second;
        }
    }
    return found;
}

std::shared_ptr<ClusterClient::Node> ClusterClient::node(const NodeAddress& address) {
    std::string name = address.name();
    {
        std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
        if (const auto known = nodes_.find(name); known != nodes_.end()) {
            return known->second;
        }
    }
    const std::shared_ptr<Node> made = make_node(address);  // dies after unlocking if another call made it too
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    const auto entry = nodes_.try_emplace(std::move(name), made).first;
    if (closed_) {
        entry->second->pool.close();  // closed after make_node looked
    }
    return entry->second;
}

void ClusterClient::install(SlotMap map, std::vector<std::shared_ptr<Node>> masters, std::uint64_t epoch,
                            const NodeAddress& source, Retired& retired) {
    std::unordered_map<std::string, std::shared_ptr<Node>> kept;
    kept.reserve(masters.size());
    retired.spares.reserve(masters.size());  // no allocation (nor a node's death) under the lock
    {
        std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
        for (std::shared_ptr<Node>& master : masters) {
            std::string name = master->address.name();
            const auto found = nodes_.find(name);
            if (found != nodes_.end() && found->second != master) {
                // A redirection made it meanwhile: that one may hold connections already.
                retired.spares.push_back(std::exchange(master, found->second));
            } else if (closed_) {
                master->pool.close();
            }
            kept.emplace(std::move(name), master);
        }
        nodes_.swap(kept);
    }
    retired.nodes = std::move(kept);
    log::debug(msg::kClusterMapRead, source.name(), masters.size(), epoch);
    auto next = std::make_shared<const Routing>(Routing{epoch, std::move(map), std::move(masters)});
    std::lock_guard<ForkSafeMutex> lock(routing_mutex_);
    retired.routing = std::exchange(routing_, std::move(next));
}

bool ClusterClient::enter_map_read(std::unique_lock<NetworkSection>& lock) {
    if (ConnectionPool::this_thread_holds_a_lease()) {
        // A call from a signal handler, its own thread's call holding a
        // connection: another thread's map read may be waiting for that very
        // connection, so the map is left to that read.
        return lock.try_lock();
    }
    while (!lock.try_lock_for(std::chrono::milliseconds(kInterruptCheckMs))) {
        if (options_.interrupt_check != nullptr && options_.interrupt_check()) {
            throw Interrupted{};
        }
    }
    return true;
}

void ClusterClient::refresh(std::uint64_t seen_epoch, const std::shared_ptr<Node>& preferred) {
    // Whatever may hold the last reference to a node or a routing is declared
    // before the lock, so that it dies after unlocking; nodes are made with
    // the lock released.
    if (refresh_section_.held_by_this_thread()) {
        return;  // this thread is reading it already, in the frame a signal interrupted
    }
    const std::shared_ptr<const Routing> current = routing();
    if (current->epoch != seen_epoch) {
        return;  // read again by another call meanwhile
    }
    // Each node to ask, in order. Replicas and the seed serve map reads only,
    // and only once no master answered: their nodes are made when reached and
    // last for this read alone.
    struct Candidate {
        NodeAddress address;
        std::shared_ptr<Node> node;  // none until reached, for a replica or the seed
    };
    std::vector<Candidate> candidates;
    const auto add = [&](const NodeAddress& address, std::shared_ptr<Node> node) {
        const auto same = [&](const Candidate& added) { return added.address == address; };
        if (std::none_of(candidates.begin(), candidates.end(), same)) {
            candidates.push_back(Candidate{address, std::move(node)});
        }
    };
    if (preferred) {
        add(preferred->address, preferred);
    }
    for (const std::shared_ptr<Node>& master : current->masters) {
        add(master->address, master);
    }
    for (const NodeAddress& replica : current->map.replicas()) {
        add(replica, nullptr);
    }
    add(seed_, nullptr);
    std::vector<std::shared_ptr<Node>> masters;
    Retired retired;

    // Calls to healthy nodes never wait for this lock: they only copy the
    // current routing.
    std::unique_lock<NetworkSection> lock(refresh_section_, std::defer_lock);
    if (!enter_map_read(lock) || epoch() != seen_epoch) {
        return;
    }
    std::optional<SlotMap> map;
    const NodeAddress* source = nullptr;
    for (Candidate& candidate : candidates) {
        try {
            if (!candidate.node) {
                candidate.node = make_node(candidate.address);
            }
            map = slot_map_of(send(*candidate.node, false, append_cluster_slots), candidate.address);
            source = &candidate.address;
            break;
        } catch (const std::exception& failure) {
            log::warn(msg::kClusterMapUnreadable, candidate.address.name(), failure.what());
        }
    }
    if (!map) {
        log::warn(msg::kClusterMapKept, seen_epoch);
        return;
    }
    masters = known_nodes(map->masters());
    if (std::find(masters.begin(), masters.end(), nullptr) != masters.end()) {
        // A master never seen: its node is made with the lock released. A
        // call that reads the map meanwhile only repeats this read.
        lock.unlock();
        for (std::size_t i = 0; i < masters.size(); ++i) {
            if (!masters[i]) {
                masters[i] = make_node(map->masters()[i]);
            }
        }
        if (!enter_map_read(lock) || epoch() != seen_epoch) {
            return;  // another call installed a map meanwhile, or is reading one
        }
    }
    install(std::move(*map), std::move(masters), seen_epoch + 1, *source, retired);
}

template <typename Append>
Exchange ClusterClient::send(Node& node, bool asking, Append&& append) {
    const auto lease = node.pool.lease(options_.interrupt_check);
    redisContext& connection = lease.connection();
    if (asking) {
        // Both go in one write; ASKING lets the next command alone run on
        // the slot this node is importing.
        require_appended(redisAppendCommand(&connection, "ASKING"));
    }
    append(connection);
    Exchange sent = exchange(connection, options_.timeout_ms, options_.interrupt_check);
    if (asking && sent.reply) {
        sent = exchange(connection, options_.timeout_ms, options_.interrupt_check);  // the command's own reply
    }
    return sent;
}

std::string ClusterClient::ping() {
    log::debug(msg::kExecutingPing);
    std::string answer;
    on_every_master(append_ping, [&](const Exchange& sent, const Node&) {
        std::string text = ping_result(sent.reply.get());
        if (answer.empty() || (answer == "PONG" && text != "PONG")) {
            answer = std::move(text);  // the first answer other than PONG wins
        }
    });
    return answer;
}

std::string ClusterClient::load_script(std::string_view script) {
    log::debug(msg::kLoadScript, script.size());
    std::string digest;
    on_every_master([script](redisContext& connection) { append_script_load(connection, script); },
                    [&](const Exchange& sent, const Node&) {
                        std::string sha = script_load_result(sent.reply.get());
                        log::debug(msg::kScriptCached, sha);
                        if (digest.empty()) {
                            digest = std::move(sha);
                        }
                    });
    return digest;
}

template <typename Append, typename Read>
void ClusterClient::on_every_master(Append&& append, Read&& read) {
    std::vector<NodeAddress> done;
    bool refresh_first = false;
    std::uint64_t seen_epoch = 0;
    retry(RetryRule::every_failure, options_.interrupt_check, [&] {
        if (refresh_first) {
            refresh_first = false;
            refresh(seen_epoch, nullptr);
        }
        const std::shared_ptr<const Routing> current = routing();
        seen_epoch = current->epoch;
        for (const std::shared_ptr<Node>& master : current->masters) {
            if (std::find(done.begin(), done.end(), master->address) != done.end()) {
                continue;
            }
            const Exchange sent = send(*master, false, append);
            if (!sent.reply) {
                refresh_first = true;  // unreachable: it may have been replaced
            }
            read(sent, *master);
            done.push_back(master->address);
        }
        return 0;
    });
}

std::vector<std::int64_t> ClusterClient::eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                                  const std::vector<std::int64_t>& args) {
    return run_eval_sha(sha, keys, args, nullptr, IntegerResult{});
}

ReplyPtr ClusterClient::eval_sha_reply(std::string_view sha, const std::vector<std::string>& keys,
                                       const std::vector<std::string_view>& args) {
    return run_eval_sha(sha, keys, args, nullptr, AnyReply{});
}

template <typename Keys, typename Args, typename Read>
ResultOf<Read> ClusterClient::run_eval_sha(std::string_view sha, const Keys& keys, const Args& args,
                                 std::shared_ptr<Node>* lacked_script, Read read) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    const int slot = keys.size() == 0 ? -1 : key_slot(std::string_view(keys[0]));
    const EvalShaCommand command(sha, keys, args);
    int redirections = 0;
    bool refresh_first = false;
    std::uint64_t seen_epoch = 0;
    return retry(RetryRule::unless_server_may_have_run, options_.interrupt_check, [&] {
        if (refresh_first) {
            refresh_first = false;
            refresh(seen_epoch, nullptr);
        }
        std::shared_ptr<const Routing> current = routing();
        seen_epoch = current->epoch;
        // Points into `current` or at `redirected`, which keep the node (and
        // so its pool, which every lease needs) alive.
        const std::shared_ptr<Node>* target = nullptr;
        if (slot < 0) {
            const std::size_t any = next_keyless_.fetch_add(1, std::memory_order_relaxed);
            target = &current->masters[any % current->masters.size()];
        } else if (const std::uint16_t owner = current->map.owner(static_cast<std::uint16_t>(slot));
                   owner != SlotMap::kNoOwner) {
            target = &current->masters[owner];
        } else {
            refresh_first = true;
            throw CommandFailure(fmt::format(msg::kSlotUnserved, slot), false, FailureKind::cluster);  // nothing ran
        }
        std::shared_ptr<Node> redirected;
        bool asking = false;
        for (;;) {
            Exchange sent =
                send(**target, asking, [&](redisContext& connection) { append_evalsha(connection, command); });
            if (!sent.reply) {
                refresh_first = true;  // unreachable: its slots may have a new master
            } else if (sent.reply->type == REDIS_REPLY_ERROR) {
                const std::string_view text(sent.reply->str, sent.reply->len);
                if (const std::optional<Redirect> redirect = redirect_of(text, (*target)->address)) {
                    // Nothing ran: follow it without counting a failed attempt.
                    if (++redirections > kMaxRedirections) {
                        fail_final(fmt::format(msg::kTooManyRedirections, kMaxRedirections, text));
                    }
                    log::debug(msg::kRedirected, (*target)->address.name(), text);
                    redirected = node(redirect->target);
                    target = &redirected;
                    asking = redirect->kind == Redirect::Kind::ask;
                    if (!asking) {
                        // The slot has a new master for good: read the map again
                        // (asking the new master first) for the calls to come.
                        refresh(seen_epoch, redirected);
                        current = routing();
                        seen_epoch = current->epoch;
                    }
                    continue;
                }
                if (is_cross_slot(text)) {
                    fail_final(fmt::format(msg::kCrossSlot, text));
                }
                if (text.rfind("CLUSTERDOWN", 0) == 0) {
                    refresh_first = true;
                }
            }
            try {
                return read(sent);
            } catch (const CommandFailure& failure) {
                if (lacked_script == nullptr || !script_was_lost(failure)) {
                    throw;
                }
                // Another attempt on that node would only meet the same
                // NOSCRIPT: eval_script stores the script there at once.
                *lacked_script = *target;
                throw FinalFailure(failure);
            }
        }
    });
}

std::vector<std::int64_t> ClusterClient::eval_script(std::string_view script_sha, std::string_view script_content,
                                                     const std::vector<std::string>& keys,
                                                     const std::vector<std::int64_t>& args,
                                                     std::string_view key_prefix) {
    return run_eval_script(script_sha, script_content, keys, args, key_prefix, IntegerResult{});
}

ReplyPtr ClusterClient::eval_script_reply(std::string_view script_sha, std::string_view script_content,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::string_view>& args,
                                          std::string_view key_prefix) {
    return run_eval_script(script_sha, script_content, keys, args, key_prefix, AnyReply{});
}

template <typename Args, typename Read>
ResultOf<Read> ClusterClient::run_eval_script(std::string_view script_sha, std::string_view script_content,
                                    const std::vector<std::string>& keys, const Args& args,
                                    std::string_view key_prefix, Read read) {
    const HashedKeys hashed(keys, key_prefix);
    std::shared_ptr<Node> lacked_script;
    try {
        return run_eval_sha(script_sha, hashed, args, &lacked_script, read);
    } catch (const CommandFailure& failure) {
        if (!lacked_script) {
            throw;
        }
    }
    // That node lacks the script (a promoted replica, a new master): store it
    // there and run the call once more.
    log::warn(msg::kNoScriptReloadingOn, lacked_script->address.name());
    store_script(lacked_script->pool, script_content, options_.timeout_ms, options_.interrupt_check);
    return run_eval_sha(script_sha, hashed, args, nullptr, read);
}

}  // namespace velk
