// The engine's event loop: a running asyncio loop (the default one or
// uvloop), reached through its own methods.
//
// The default loop's methods are Python code, and a signal handler can raise
// (KeyboardInterrupt) at any point inside one, before or after it took
// effect. The engine cannot unwind through its own state, so none of the
// engine's loop calls throws here: a call that raised is made again (each is
// harmless twice), and its error is held until control is back in Python -
// the end of the loop callback, or of the call being started - and raised
// there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "module/binding.hpp"

#include "client/asyncio/async_client.hpp"

namespace velk_py {

class AsyncioDriver final : public velk::LoopDriver {
public:
    AsyncioDriver() = default;
    // Stops every watch and timer left. Errors of the loop are dropped (it is
    // closed, or torn down at interpreter exit); an interrupt held is raised
    // again as soon as Python runs code.
    ~AsyncioDriver() override;
    AsyncioDriver(const AsyncioDriver&) = delete;
    AsyncioDriver& operator=(const AsyncioDriver&) = delete;

    // The loop this driver works on, from the first call on; null before.
    PyObject* loop() const noexcept { return loop_.ptr(); }
    void bind(py::handle loop);
    // Bound to a loop of the process this one was forked from.
    bool bound_in_parent() const noexcept;
    // Drops the parent loop's watches and timers without touching that loop
    // (its epoll set is shared with the parent), then binds to `loop`.
    void rebind_after_fork(py::handle loop);

    void watch(velk::AsyncConnection& connection, int fd, bool readable, bool writable) override;
    void forget(int fd) noexcept override;
    std::uint64_t call_later(int delay_ms, std::function<void()> callback) override;
    void cancel(std::uint64_t timer) noexcept override;

    // Makes a future of the loop.
    py::object new_future() const;
    // loop.call_soon(callback, context=context), made again while it raises:
    // `callback` must do nothing when run a second time.
    void call_soon(PyObject* callback, PyObject* context) noexcept;

    // Holds the Python error now set (cleared) until raise_held(). An
    // interrupt (KeyboardInterrupt, SystemExit) takes the place of an error
    // held before it, which becomes its context; another error is dropped
    // once one is held (the loop refusing again).
    void hold_error() noexcept;
    // Raises the error held, if any (py::error_already_set).
    void raise_held() {
        if (held_ != nullptr) {
            PyErr_SetRaisedException(std::exchange(held_, nullptr));
            throw py::error_already_set();
        }
    }

private:
    // What a watch's callbacks reach; cleared when the watch ends, as a loop
    // that refused to remove them may still run them.
    struct WatchTarget {
        velk::AsyncConnection* connection;
        AsyncioDriver* driver;
    };
    struct Watch {
        bool readable = false;
        bool writable = false;
        std::shared_ptr<WatchTarget> target;
        py::object on_readable;
        py::object on_writable;
    };
    // A timer's callback, until it runs or is cancelled; a retried call_later
    // may have left a second handle on the loop, which then finds it gone.
    struct TimerTarget {
        AsyncioDriver* driver;
        std::function<void()> callback;
    };
    struct Timer {
        py::object handle;  // null when the loop refused every call_later
        std::shared_ptr<TimerTarget> target;
    };

    // Makes a loop call (a new reference, or null with an error set) until it
    // succeeds, holding its errors; its result, or null when it never did.
    template <typename Call>
    PyObject* retried(Call&& call) noexcept;
    py::object ready_callback(const std::shared_ptr<WatchTarget>& target, bool readable) const;
    void set_interest(int fd, bool on, const py::object& add, const py::object& remove,
                      const py::object& callback) noexcept;
    void end_watch(std::unordered_map<int, Watch>::iterator found) noexcept;
    void end_timer(Timer& timer) noexcept;
    void release_held() noexcept;

    py::object loop_;
    py::object add_reader_, remove_reader_, add_writer_, remove_writer_, call_later_, call_soon_, create_future_;
    py::object context_keyword_;  // ("context",): call_soon's keyword
    std::unordered_map<int, Watch> watches_;
    std::unordered_map<std::uint64_t, Timer> timers_;
    std::uint64_t next_timer_ = 0;
    unsigned generation_ = 0;  // the process's, when bound
    PyObject* held_ = nullptr;  // the error held, owned
};

}  // namespace velk_py
