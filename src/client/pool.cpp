#include "client/pool.hpp"

#include <utility>

#include "client/errors.hpp"
#include "logging/messages.hpp"

namespace velk {

ConnectionPool::Lease::~Lease() {
    if (context_) {
        pool_->give_back(std::move(context_));
    }
}

ConnectionPool::ConnectionPool(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

ConnectionPool::~ConnectionPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutting_down_ = true;
    while (idle_ > 0) {
        pop_front();  // the returned pointer closes the connection
    }
}

void ConnectionPool::open(std::size_t size) {
    std::vector<ContextPtr> opened;
    opened.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        opened.push_back(connect(endpoint_));  // on failure `opened` closes them all
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slots_ = std::move(opened);
    head_ = 0;
    idle_ = slots_.size();
}

ConnectionPool::Lease ConnectionPool::lease() {
    ContextPtr context;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        returned_.wait(lock, [this] { return idle_ > 0 || shutting_down_; });
        if (shutting_down_) {
            throw CommandFailure(msg::kShuttingDown);
        }
        context = pop_front();
    }
    // From here the lease owns the connection and gives it back on every path;
    // re-opening it happens outside the pool lock.
    Lease lease(*this, std::move(context));
    make_usable(lease.context_);
    return lease;
}

void ConnectionPool::make_usable(ContextPtr& context) const {
    if (is_reusable(*context)) {
        return;
    }
    // A failed re-open is kept as well: its command fails at once with the
    // command's own network error, and the next lease tries again.
    if (ContextPtr fresh = open_connection(endpoint_)) {
        context = std::move(fresh);
    } else {
        mark_failed(*context);
    }
}

std::size_t ConnectionPool::idle_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

void ConnectionPool::give_back(ContextPtr context) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    push_back(std::move(context));
    returned_.notify_one();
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
