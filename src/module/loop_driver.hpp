// The engine's event loop: a running asyncio loop (the default one or
// uvloop), reached through its own methods.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "module/binding.hpp"

#include "client/async_client.hpp"

namespace velk_py {

class AsyncioDriver final : public velk::LoopDriver {
public:
    AsyncioDriver() = default;
    // Stops every watch and timer left (a closed loop's refusal is ignored).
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
    void forget(int fd) noexcept override { watches_.erase(fd); }
    std::uint64_t call_later(int delay_ms, std::function<void()> callback) override;
    void cancel(std::uint64_t timer) noexcept override;

    // Makes a future of the loop.
    py::object new_future() const;

private:
    struct Watch {
        bool readable = false;
        bool writable = false;
        py::object on_readable;
        py::object on_writable;
    };

    py::object loop_;
    py::object add_reader_, remove_reader_, add_writer_, remove_writer_, call_later_, create_future_;
    std::unordered_map<int, Watch> watches_;
    std::unordered_map<std::uint64_t, py::object> timers_;  // TimerHandle by id
    std::uint64_t next_timer_ = 0;
    unsigned generation_ = 0;  // the process's, when bound
};

}  // namespace velk_py
