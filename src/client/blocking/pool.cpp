#include "client/blocking/pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "client/core/errors.hpp"
#include "client/core/fork_safe.hpp"
#include "logging/messages.hpp"

namespace velk {
namespace {

// How often a wait for a free connection stops to run the interrupt check.
constexpr std::chrono::milliseconds kCheckInterval{kInterruptCheckMs};

// The pools this thread holds leases of, one entry a lease (a thread holds
// one at a time, two in a call from a signal handler). Past the room here a
// lease is not counted, which only costs that call its early refusal.
constexpr unsigned kHeldRoom = 8;
thread_local const ConnectionPool* t_held[kHeldRoom];
thread_local unsigned t_held_count;

void count_held(const ConnectionPool* pool) noexcept {
    if (t_held_count < kHeldRoom) {
        t_held[t_held_count] = pool;
    }
    ++t_held_count;
}

void uncount_held(const ConnectionPool* pool) noexcept {
    const unsigned counted = t_held_count < kHeldRoom ? t_held_count : kHeldRoom;
    for (unsigned i = counted; i-- > 0;) {
        if (t_held[i] == pool) {
            t_held[i] = t_held[counted - 1];
            break;
        }
    }
    --t_held_count;
}

bool held_by_this_thread(const ConnectionPool* pool) noexcept {
    const unsigned counted = t_held_count < kHeldRoom ? t_held_count : kHeldRoom;
    for (unsigned i = 0; i < counted; ++i) {
        if (t_held[i] == pool) {
            return true;
        }
    }
    return false;
}

}  // namespace

ConnectionPool::Lease::Lease(ConnectionPool& pool, ContextPtr context, unsigned generation, unsigned target) noexcept
    : pool_(&pool), context_(std::move(context)), generation_(generation), target_(target) {
    count_held(pool_);
}

ConnectionPool::Lease::~Lease() {
    // Given back even empty (a slot whose opening failed): the slot is opened
    // again by a later lease rather than lost.
    if (pool_ != nullptr) {
        uncount_held(pool_);
        pool_->give_back(std::move(context_), generation_, target_);
    }
}

bool ConnectionPool::closed() {
    const std::lock_guard<std::mutex> lock(mutex_.native());
    return shutting_down_;
}

bool ConnectionPool::this_thread_holds_a_lease() noexcept { return t_held_count > 0; }

ConnectionPool::ConnectionPool(Endpoint endpoint) : targets_{std::move(endpoint)}, endpoint_(&targets_.back()) {}

bool ConnectionPool::retarget(Endpoint endpoint) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    if (endpoint.host == endpoint_->host && endpoint.port == endpoint_->port &&
        endpoint.unix_socket == endpoint_->unix_socket) {
        return false;
    }
    targets_.push_back(std::move(endpoint));
    endpoint_ = &targets_.back();
    ++target_;
    for (std::size_t i = 0; i < idle_; ++i) {
        slots_[(head_ + i) % slots_.size()].reset();  // opened at the new address by its next lease
    }
    return true;
}

std::pair<std::string, int> ConnectionPool::address() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return {endpoint_->host, endpoint_->port};
}

ConnectionPool::~ConnectionPool() { close(); }

void ConnectionPool::close() noexcept {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    shutting_down_ = true;
    while (idle_ > 0) {
        pop_front();  // the returned pointer closes the connection
    }
    returned_.native().notify_all();
}

void ConnectionPool::open(std::size_t size) {
    const unsigned generation = process_generation();
    std::vector<ContextPtr> opened;
    opened.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        opened.push_back(connect(*endpoint_));  // on failure `opened` closes them all
    }
    fill(std::move(opened), generation);
}

void ConnectionPool::open_lazily(std::size_t size) {
    fill(std::vector<ContextPtr>(size), process_generation());  // empty slots open at their first lease
}

void ConnectionPool::fill(std::vector<ContextPtr> slots, unsigned generation) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    slots_ = std::move(slots);
    head_ = 0;
    idle_ = slots_.size();
    generation_ = generation;
}

ConnectionPool::Lease ConnectionPool::lease(InterruptCheck check) {
    const unsigned generation = process_generation();
    ContextPtr context;
    const Endpoint* endpoint = nullptr;
    unsigned target = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_.native());
        if (generation != generation_) {
            leave_parent_connections();
            generation_ = generation;
        }
        std::chrono::steady_clock::time_point next_check{};  // set when a wait begins
        while (idle_ == 0 && !shutting_down_) {
            if (held_by_this_thread(this)) {
                throw FinalFailure(msg::kOwnCallHoldsConnection);  // it would wait for itself
            }
            if (check == nullptr) {
                returned_.native().wait(lock);
                continue;
            }
            // Checked on time even when wake-ups keep coming (connections
            // given back and taken by others first).
            if (next_check == std::chrono::steady_clock::time_point{}) {
                next_check = std::chrono::steady_clock::now() + kCheckInterval;
            }
            returned_.native().wait_until(lock, next_check);
            if (idle_ > 0 || shutting_down_ || std::chrono::steady_clock::now() < next_check) {
                continue;
            }
            next_check = std::chrono::steady_clock::now() + kCheckInterval;
            // The check may run Python code (a signal handler that calls this
            // pool): never under the pool lock.
            lock.unlock();
            const bool stop = check();
            lock.lock();
            if (stop) {
                throw Interrupted{};
            }
        }
        if (shutting_down_) {
            throw ClientClosed(msg::kShuttingDown);
        }
        context = pop_front();
        endpoint = endpoint_;
        target = target_;
    }
    // From here the lease owns the connection and gives it back on every path;
    // re-opening it happens outside the pool lock.
    Lease lease(*this, std::move(context), generation, target);
    make_usable(lease.context_, *endpoint);
    return lease;
}

void ConnectionPool::leave_parent_connections() noexcept {
    // Idle ones are re-opened before their next use; closing the inherited
    // socket in this process leaves the parent's connection untouched.
    for (std::size_t i = 0; i < idle_; ++i) {
        ContextPtr& context = slots_[(head_ + i) % slots_.size()];
        if (context) {
            mark_failed(*context, msg::kOtherProcess);
        }
    }
    // Those leased by the parent's other threads never come back here: empty
    // slots take their place and are opened on first use.
    while (idle_ < slots_.size()) {
        push_back(nullptr);
    }
}

void ConnectionPool::make_usable(ContextPtr& context, const Endpoint& endpoint) {
    if (context && is_reusable(*context)) {
        return;
    }
    // A failed re-open is kept as well: its command fails at once with the
    // command's own network error, and the next lease tries again.
    if (ContextPtr fresh = open_connection(endpoint)) {
        context = std::move(fresh);
    } else if (context) {
        mark_failed(*context, msg::kConnectionLost);
    } else {
        throw std::bad_alloc();  // no context at all: nothing to fail on
    }
}

std::size_t ConnectionPool::idle_count() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return idle_;
}

void ConnectionPool::give_back(ContextPtr context, unsigned generation, unsigned target) noexcept {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    if (generation != generation_ || shutting_down_) {
        return;  // leased before a fork (its slot was refilled) or the pool is closed: `context` closes here
    }
    if (target != target_) {
        context.reset();  // a connection to the old address: its slot opens at the new one
    }
    push_back(std::move(context));
    returned_.native().notify_one();
}

void ConnectionPool::push_back(ContextPtr context) noexcept {
    slots_[(head_ + idle_) % slots_.size()] = std::move(context);
    ++idle_;
}

ContextPtr ConnectionPool::pop_front() noexcept {
    ContextPtr context = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --idle_;
    return context;
}

}  // namespace velk
