/*
 * Runs Redis commands against a cluster, keeping one connection pool per node and an immutable
 * routing snapshot: a slot map, its masters and an epoch. The constructor reads the map from a
 * seed node, opens the masters' pools and installs epoch 1. Calls copy the current snapshot, pick
 * a master from it and send through a leased connection. Failures and MOVED redirections lead to
 * refresh, which reads the map from a node that answers and installs it under the next epoch. The
 * nodes table, the snapshot pointer and the refresh itself are guarded separately, so network
 * waits during a refresh don't block calls that only need the snapshot.
 */
#include "client/cluster_client.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "client/commands.hpp"
#include "client/errors.hpp"
#include "client/replies.hpp"
#include "client/retry.hpp"
#include "logging/log.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// Called from the constructor's initializer list, so options a cluster can't honour are refused
// before logging is set up or a socket is opened. Redis Cluster serves database 0, and the seed is
// identified by host and port, which a socket path lacks.
const ClientOptions& checked_for_cluster(const ClientOptions& options) {
    checked(options);
    if (options.db != 0) {
        throw std::invalid_argument(msg::kClusterDbNotZero);
    }
    if (!options.unix_socket.empty()) {
        throw std::invalid_argument(msg::kClusterUnixSocket);
    }
    return options;
}

void append_cluster_slots(redisContext& connection) {
    require_appended(redisAppendCommand(&connection, "CLUSTER SLOTS"));
}

// The slot map in a CLUSTER SLOTS reply, or a failure saying why there is none.
SlotMap slot_map_of(const Exchange& sent, const NodeAddress& queried) {
    // The reply stays owned by `sent`; this pointer is only borrowed while the map is built.
    const redisReply* reply = sent.reply.get();
    if (reply == nullptr) {
        throw CommandFailure(msg::kClusterSlotsNoReply);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        // The text is taken with its explicit length rather than up to a NUL byte.
        throw CommandFailure(fmt::format(msg::kClusterSlotsError, std::string_view(reply->str, reply->len)));
    }
    return SlotMap::from_cluster_slots(reply, queried);
}

// Reads the seed's slot map on a connection of its own, for construction:
// failures are connection failures.
SlotMap read_seed(const Endpoint& endpoint, const NodeAddress& seed) {
    ContextPtr connection = connect(endpoint);
    append_cluster_slots(*connection);
    // The null interrupt check means a signal doesn't abandon this wait; only the timeout, when
    // one is set, bounds it.
    const Exchange sent = exchange(*connection, endpoint.timeout_ms, nullptr);
    // Tested ahead of slot_map_of so that the message carries the connection's own error text
    // instead of the generic no-reply one.
    if (!sent.reply) {
        throw CommandFailure(fmt::format(msg::kConnectionFailed, connection->errstr));
    }
    return slot_map_of(sent, seed);
}

// For failures that another attempt would only repeat, such as keys in different slots. It logs
// before throwing.
[[noreturn]] void fail_final(std::string message) {
    log::error(msg::kNotRetriedFinal, message);
    throw FinalFailure(message);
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
    // Every master's connections are opened now, so that an unreachable one
    // fails the construction.
    for (const NodeAddress& master : map.masters()) {
        node(master)->pool.open(pool_size_);
    }
    // The map is moved only here, after the loop over its masters has finished. install finds the
    // same Node objects through node(), so the pools opened above are the ones calls will use.
    install(std::move(map), 1, seed_);
}

ClusterClient::~ClusterClient() { close(); }

// Setting closed_ and closing the pools happen under the same lock that node() takes, so a node is
// either in the table and closed here, or made later and closed by node() itself.
void ClusterClient::close() noexcept {
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    closed_ = true;
    for (auto& entry : nodes_) {
        entry.second->pool.close();
    }
}

// The lock covers just the pointer copy. The caller's snapshot stays whole and alive even if
// install swaps in another one while a command is under way.
std::shared_ptr<const ClusterClient::Routing> ClusterClient::routing() const {
    std::lock_guard<ForkSafeMutex> lock(routing_mutex_);
    return routing_;
}

// Returns the one Node kept for an address, making it on first use. Lookup and insertion share one
// lock, so two threads asking for the same new address get the same object; refresh relies on this
// when it compares pointers to drop duplicates.
std::shared_ptr<ClusterClient::Node> ClusterClient::node(const NodeAddress& address) {
    std::string name = address.name();
    std::lock_guard<ForkSafeMutex> lock(nodes_mutex_);
    auto found = nodes_.find(name);
    if (found != nodes_.end()) {
        return found->second;
    }
    auto made = std::make_shared<Node>(address, endpoint_for(options_, address.host, address.port));
    made->pool.open_lazily(pool_size_);
    if (closed_) {
        made->pool.close();  // its leases fail as every other pool's do
    }
    nodes_.emplace(std::move(name), made);
    return made;
}

// Builds the complete snapshot first and publishes it with a single pointer swap, so readers see
// either the old routing or the new one. node() is called before routing_mutex_ is taken, so the
// two locks are never nested here.
void ClusterClient::install(SlotMap map, std::uint64_t epoch, const NodeAddress& source) {
    std::vector<std::shared_ptr<Node>> masters;
    masters.reserve(map.masters().size());
    // The order must match map.masters(): run_eval_sha uses the index from map.owner() directly on
    // this vector.
    for (const NodeAddress& master : map.masters()) {
        masters.push_back(node(master));
    }
    log::debug(msg::kClusterMapRead, source.name(), masters.size(), epoch);
    auto next = std::make_shared<const Routing>(Routing{epoch, std::move(map), std::move(masters)});
    std::lock_guard<ForkSafeMutex> lock(routing_mutex_);
    routing_ = std::move(next);
}

// Reads the slot map again unless that has been done since the caller took its snapshot. For
// example, two calls fail under epoch 4: the first installs epoch 5, and the second, once it gets
// in, sees 5 instead of 4 and returns without network traffic.
void ClusterClient::refresh(std::uint64_t seen_epoch, const Node* preferred) {
    // Calls to healthy nodes never wait for this lock: they only copy the
    // current routing.
    const NetworkSectionEntry one_at_a_time(refresh_section_);
    if (!one_at_a_time.entered()) {
        return;  // this thread is reading it already, in the frame a signal interrupted
    }
    const std::shared_ptr<const Routing> current = routing();
    if (current->epoch != seen_epoch) {
        return;  // read again by another call meanwhile
    }
    std::vector<std::shared_ptr<Node>> candidates;
    // Keeps the order of first insertion, so a preferred node that is also a listed master is
    // asked once, at the front.
    const auto add = [&](std::shared_ptr<Node> candidate) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(std::move(candidate));
        }
    };
    if (preferred != nullptr) {
        add(node(preferred->address));
    }
    for (const std::shared_ptr<Node>& master : current->masters) {
        add(master);
    }
    for (const NodeAddress& replica : current->map.replicas()) {
        add(node(replica));
    }
    // The seed comes last, as a way back in when none of the nodes in the current map answers.
    add(node(seed_));
    for (const std::shared_ptr<Node>& candidate : candidates) {
        try {
            const Exchange sent = send(*candidate, false, append_cluster_slots);
            // A missing reply or an error reply makes slot_map_of throw, which moves on to the
            // next candidate. Adding one to the epoch can't collide with another refresh, since
            // this section admits one at a time.
            install(slot_map_of(sent, candidate->address), current->epoch + 1, candidate->address);
            return;
        } catch (const std::exception& failure) {
            log::warn(msg::kClusterMapUnreadable, candidate->address.name(), failure.what());
        }
    }
    // With the epoch unchanged, the next call that reports it will try the whole list again.
    log::warn(msg::kClusterMapKept, current->epoch);
}

// Sends one command on a leased connection and returns its reply, or an Exchange without one on a
// network failure. The lease must span both exchanges, because ASKING affects only the connection
// it was sent on.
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
    // Each exchange yields one reply, and the first belongs to ASKING. Each also starts its own
    // deadline, so a 200 ms timeout allows about 400 ms here. Without a first reply the empty
    // result is returned as it is.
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
        // Answers of PONG, X, Y give X: PONG fills the empty string, X replaces it, and Y finds an
        // answer that is no longer PONG.
        if (answer.empty() || (answer == "PONG" && text != "PONG")) {
            answer = std::move(text);  // the first answer other than PONG wins
        }
    });
    return answer;
}

// Every master gets the script because each node has its own script cache. The digest depends only
// on the script's bytes, so the first one stands for them all.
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
    // Kept outside the attempt, so a retry skips the masters that have already answered, even if a
    // refresh changed the routing in between.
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
            // Recorded only after `read` returns: a master whose reply made it throw is asked
            // again on the next attempt.
            done.push_back(master->address);
        }
        return 0;
    });
}

std::vector<std::int64_t> ClusterClient::eval_sha(std::string_view sha, const std::vector<std::string>& keys,
                                                  const std::vector<std::int64_t>& args) {
    return run_eval_sha(sha, keys, args, nullptr);
}

// Routes by the first key, follows redirections within an attempt and leaves other failures to
// retry. A non-null `lacked_script` asks for the node that answered NOSCRIPT to be stored there;
// with null, that failure is handled like the rest.
template <typename Keys>
std::vector<std::int64_t> ClusterClient::run_eval_sha(std::string_view sha, const Keys& keys,
                                                      const std::vector<std::int64_t>& args,
                                                      std::shared_ptr<Node>* lacked_script) {
    log::debug(msg::kEvalSha, keys.size(), args.size(), sha);
    const int slot = keys.size() == 0 ? -1 : key_slot(std::string_view(keys[0]));
    // Encoded once, with the bytes copied into its own buffer, so each attempt and redirection
    // sends the same text.
    const EvalShaCommand command(sha, keys, args);
    // Counted across all attempts of the call, not per attempt, so retries don't renew the
    // allowance.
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
        Node* target = nullptr;
        if (slot < 0) {
            // Keyless calls take turns: counter value 7 with 3 masters picks index 1. Relaxed
            // order is enough because the counter guards no other data.
            const std::size_t any = next_keyless_.fetch_add(1, std::memory_order_relaxed);
            target = current->masters[any % current->masters.size()].get();
        } else if (const std::uint16_t owner = current->map.owner(static_cast<std::uint16_t>(slot));
                   owner != SlotMap::kNoOwner) {
            target = current->masters[owner].get();
        } else {
            refresh_first = true;
            throw CommandFailure(fmt::format(msg::kSlotUnserved, slot));  // nothing ran
        }
        // `target` is a raw pointer. A mapped master is kept alive by `current`, but a
        // redirection's node may be in no snapshot, and `current` itself is replaced after a
        // MOVED.
        std::shared_ptr<Node> redirected;  // keeps a redirection's target alive
        bool asking = false;
        for (;;) {
            Exchange sent =
                send(*target, asking, [&](redisContext& connection) { append_evalsha(connection, command); });
            if (!sent.reply) {
                refresh_first = true;  // unreachable: its slots may have a new master
            } else if (sent.reply->type == REDIS_REPLY_ERROR) {
                const std::string_view text(sent.reply->str, sent.reply->len);
                if (const std::optional<Redirect> redirect = redirect_of(text, target->address)) {
                    // Nothing ran: follow it without counting a failed attempt.
                    if (++redirections > kMaxRedirections) {
                        fail_final(fmt::format(msg::kTooManyRedirections, kMaxRedirections, text));
                    }
                    log::debug(msg::kRedirected, target->address.name(), text);
                    redirected = node(redirect->target);
                    target = redirected.get();
                    // Set anew at each redirection, so a MOVED that follows an ASK is sent without
                    // ASKING. An ASK leaves the map alone, since the slot still belongs to the old
                    // node while it migrates.
                    asking = redirect->kind == Redirect::Kind::ask;
                    if (!asking) {
                        // The slot has a new master for good: read the map again
                        // (asking the new master first) for the calls to come.
                        refresh(seen_epoch, target);
                        current = routing();
                        seen_epoch = current->epoch;
                    }
                    // Goes straight to the node named in the redirection, whether or not the
                    // refresh managed to read a new map.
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
                return evalsha_result(sent.reply.get(), sent.written);
            } catch (const CommandFailure& failure) {
                if (lacked_script == nullptr || !script_was_lost(failure)) {
                    throw;
                }
                // Another attempt on that node would only meet the same
                // NOSCRIPT: eval_script stores the script there at once.
                *lacked_script = redirected ? redirected : node(target->address);
                throw FinalFailure(failure.what());
            }
        }
    });
}

std::vector<std::int64_t> ClusterClient::eval_script(std::string_view script_sha, std::string_view script_content,
                                                     const std::vector<std::string>& keys,
                                                     const std::vector<std::int64_t>& args,
                                                     std::string_view key_prefix) {
    const HashedKeys hashed(keys, key_prefix);
    // Stays null unless the failure was a missing script, which is how the handler below tells it
    // from the failures it passes on.
    std::shared_ptr<Node> lacked_script;
    try {
        return run_eval_sha(script_sha, hashed, args, &lacked_script);
    } catch (const CommandFailure& failure) {
        if (!lacked_script) {
            throw;
        }
    }
    // That node lacks the script (a promoted replica, a new master): store it
    // there and run the call once more.
    log::warn(msg::kNoScriptReloadingOn, lacked_script->address.name());
    store_script(lacked_script->pool, script_content, options_.timeout_ms, options_.interrupt_check);
    // Passing null prevents a second reload: if the script is missing again, that failure goes to
    // the caller.
    return run_eval_sha(script_sha, hashed, args, nullptr);
}

}  // namespace velk
