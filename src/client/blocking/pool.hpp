// A fixed set of connections handed out first-in, first-out, one lease at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/core/fork_safe.hpp"

namespace velk {

class ConnectionPool {
public:
    // Scoped hold of one connection; gives it back to the end of the pool
    // when it goes out of scope, on every path.
    class Lease {
    public:
        Lease(ConnectionPool& pool, ContextPtr context, unsigned generation, unsigned target) noexcept;
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), context_(std::move(other.context_)),
              generation_(other.generation_), target_(other.target_) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        redisContext& connection() const noexcept { return *context_; }

    private:
        friend class ConnectionPool;

        ConnectionPool* pool_;  // null once moved from
        ContextPtr context_;    // null while an empty slot waits to be opened
        unsigned generation_;  // the process generation the connection belongs to
        unsigned target_;      // the address it was leased for (see retarget)
    };

    explicit ConnectionPool(Endpoint endpoint);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Opens `size` connections one after another. If one fails, those opened
    // so far are closed and the connection failure is thrown.
    void open(std::size_t size);

    // Makes room for `size` connections without opening any: each is opened
    // when a lease first needs it (a node first seen in a cluster's slot map).
    void open_lazily(std::size_t size);

    // Waits for an idle connection; throws "Client is shutting down" once
    // destruction has begun. A connection that broke in an earlier command,
    // that the server closed while it sat idle, or that a forked child
    // inherited from its parent, is re-opened first. While it waits, `check`
    // runs every few tens of milliseconds and may end the call (Interrupted).
    // A thread whose own earlier call holds a connection of this pool (a call
    // from a signal handler) never waits: with none idle it fails at once.
    Lease lease(InterruptCheck check = nullptr);

    // Closes every idle connection now and refuses every later lease with
    // "Client is shutting down"; leased connections are closed when they come
    // back, and callers waiting for one are woken to fail. Idempotent.
    void close() noexcept;

    // Whether this thread holds a lease of any pool: a call made from a
    // signal handler during its own thread's call, which must not wait for
    // anything that may wait for that call's connection.
    static bool this_thread_holds_a_lease() noexcept;

    // Whether close() has run.
    bool closed();

    // Points the pool at another server (the master moved): connections are
    // opened there from now on, idle ones to the old address are closed now
    // and leased ones when they come back. False, changing nothing, when
    // `endpoint` names the server the pool already uses.
    bool retarget(Endpoint endpoint);

    // Where connections are opened now: host and port.
    std::pair<std::string, int> address();
    std::size_t size() const noexcept { return slots_.size(); }
    std::size_t idle_count();

private:
    void give_back(ContextPtr context, unsigned generation, unsigned target) noexcept;
    static void make_usable(ContextPtr& context, const Endpoint& endpoint);
    void leave_parent_connections() noexcept;
    // Makes `slots` the pool's connections, every one idle.
    void fill(std::vector<ContextPtr> slots, unsigned generation);

    // Idle connections live in a ring over `slots_`: never more than the pool
    // size, so returning one never allocates and cannot fail.
    void push_back(ContextPtr context) noexcept;
    ContextPtr pop_front() noexcept;

    // Every address the pool was pointed at, the last one current: a lease
    // opens its connection outside the lock by the one it was given, which
    // thus stays put (a deque never moves its elements; failovers are few).
    std::deque<Endpoint> targets_;
    const Endpoint* endpoint_;
    unsigned target_ = 0;  // counts retarget()s
    std::vector<ContextPtr> slots_;
    std::size_t head_ = 0;
    std::size_t idle_ = 0;
    ForkSafeMutex mutex_;
    ForkSafeCondition returned_;
    bool shutting_down_ = false;
    // Which process the connections belong to: a forked child shares its
    // parent's sockets, and must never read the other process's replies.
    unsigned generation_ = 0;
};

}  // namespace velk
