// Locks that a child made by fork() can use whatever the parent's other
// threads were doing at the fork. Pre-forking servers (gunicorn with threads,
// multiprocessing's fork start method) fork while calls are in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk {

// Ties an object to fork() for the registration's life: `prepare` runs in the
// forking thread before the fork, in the order of registration; `parent` and
// `child` run after it, in each process, in the reverse order.
class ForkRegistration {
public:
    using Hook = void (*)(void* object) noexcept;

    ForkRegistration(void* object, Hook prepare, Hook parent, Hook child);
    ~ForkRegistration();
    ForkRegistration(const ForkRegistration&) = delete;
    ForkRegistration& operator=(const ForkRegistration&) = delete;

private:
    friend struct ForkRegistry;

    void* object_;
    Hook prepare_;
    Hook parent_;
    Hook child_;
    ForkRegistration* previous_ = nullptr;
    ForkRegistration* next_ = nullptr;
};

// A mutex taken before fork() and released after it in parent and child, so
// that no thread of the parent holds it at the fork. For short sections only:
// a holder never waits for the network, the interpreter lock, or a lock of
// this kind registered before it (the fork takes them oldest first), and
// never makes or destroys one.
class ForkSafeMutex {
public:
    ForkSafeMutex() : registration_(this, &hold, &release, &release) {}

    void lock() { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    // For std::condition_variable, which waits on a std::mutex.
    std::mutex& native() noexcept { return mutex_; }

private:
    static void hold(void* self) noexcept { static_cast<ForkSafeMutex*>(self)->mutex_.lock(); }
    static void release(void* self) noexcept { static_cast<ForkSafeMutex*>(self)->mutex_.unlock(); }

    std::mutex mutex_;
    ForkRegistration registration_;  // after the mutex: registered once it exists
};

// A condition variable made anew in the child: the parent's waiters do not
// exist there, and must not take its wake-ups.
class ForkSafeCondition {
public:
    ForkSafeCondition() : registration_(this, &nothing, &nothing, &renew) {}

    std::condition_variable& native() noexcept { return condition_; }

private:
    static void nothing(void*) noexcept {}
    static void renew(void* self) noexcept;

    std::condition_variable condition_;
    ForkRegistration registration_;
};

// Serialises work that waits on the network (a slot map read). It cannot be
// held across fork() (the fork would wait for the network): the child gets it
// anew, free. The thread inside must never wait for itself (a call from a
// signal handler run during its own section): it asks held_by_this_thread()
// first.
class NetworkSection {
public:
    NetworkSection() : registration_(this, &nothing, &nothing, &renew) {}

    bool try_lock();
    // Waits at most `limit`; false when another thread still holds it.
    bool try_lock_for(std::chrono::milliseconds limit);
    void unlock() noexcept;
    bool held_by_this_thread() const noexcept;

private:
    static void nothing(void*) noexcept {}
    static void renew(void* self) noexcept;

    // A flag under a plain mutex rather than a timed mutex, whose clock-based
    // lock the thread sanitizer does not see.
    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;
    std::atomic<std::thread::id> owner_{};
    ForkRegistration registration_;
};

// Counts the forks this process descends from: a forked child sees a new
// value, so whatever holds connections knows they are its parent's.
unsigned process_generation() noexcept;

}  // namespace velk
