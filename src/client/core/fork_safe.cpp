#include "client/core/fork_safe.hpp"

#include <pthread.h>

#include <atomic>
#include <new>

namespace velk {

// Every registration, oldest first, under one lock of its own. The lock is
// itself held across fork(), so the list is whole in the child. Never
// destroyed: objects may unregister while the process exits.
struct ForkRegistry {
    std::mutex mutex;
    ForkRegistration* first = nullptr;
    ForkRegistration* last = nullptr;

    static ForkRegistry& instance() noexcept {
        static ForkRegistry* const shared = [] {
            auto* made = new ForkRegistry;
            pthread_atfork(&prepare, &parent, &child);
            return made;
        }();
        return *shared;
    }

    static void prepare() noexcept {
        ForkRegistry& registry = instance();
        registry.mutex.lock();
        for (ForkRegistration* r = registry.first; r != nullptr; r = r->next_) {
            r->prepare_(r->object_);
        }
    }
    static void parent() noexcept {
        ForkRegistry& registry = instance();
        for (ForkRegistration* r = registry.last; r != nullptr; r = r->previous_) {
            r->parent_(r->object_);
        }
        registry.mutex.unlock();
    }
    static void child() noexcept {
        ForkRegistry& registry = instance();
        for (ForkRegistration* r = registry.last; r != nullptr; r = r->previous_) {
            r->child_(r->object_);
        }
        registry.mutex.unlock();
    }
};

ForkRegistration::ForkRegistration(void* object, Hook prepare, Hook parent, Hook child)
    : object_(object), prepare_(prepare), parent_(parent), child_(child) {
    ForkRegistry& registry = ForkRegistry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    previous_ = registry.last;
    if (previous_ != nullptr) {
        previous_->next_ = this;
    } else {
        registry.first = this;
    }
    registry.last = this;
}

ForkRegistration::~ForkRegistration() {
    ForkRegistry& registry = ForkRegistry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    (previous_ != nullptr ? previous_->next_ : registry.first) = next_;
    (next_ != nullptr ? next_->previous_ : registry.last) = previous_;
}

void ForkSafeCondition::renew(void* self) noexcept {
    // The child's only thread: nobody waits on it here.
    new (&static_cast<ForkSafeCondition*>(self)->condition_) std::condition_variable;
}

bool NetworkSection::try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }

bool NetworkSection::try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!released_.wait_for(lock, limit, [this] { return !busy_; })) {
        return false;
    }
    busy_ = true;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void NetworkSection::unlock() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    released_.notify_one();
}

bool NetworkSection::held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void NetworkSection::renew(void* self) noexcept {
    // The child's only thread: the parent's holder and waiters do not exist
    // here. A fork from a handler run inside the section keeps it held by
    // that frame, which leaves it when done.
    auto* section = static_cast<NetworkSection*>(self);
    const bool forker_inside = section->held_by_this_thread();
    new (&section->mutex_) std::mutex;
    new (&section->released_) std::condition_variable;
    section->busy_ = forker_inside;
    if (!forker_inside) {
        section->owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
}

namespace {

// Counts the forks this process descends from: a child sees a new value.
std::atomic<unsigned> fork_count{0};

void count_fork_in_child() noexcept { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned process_generation() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)registered;
    return fork_count.load(std::memory_order_relaxed);
}

}  // namespace velk
