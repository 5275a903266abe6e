#include "module/loop_driver.hpp"

#include <utility>

#include "client/async_connection.hpp"
#include "client/fork_safe.hpp"

namespace velk_py {
namespace {

// Runs `step`, dropping a Python error: used where nothing can be done
// about one (a loop closed before the client).
template <typename Step>
void quietly(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

AsyncioDriver::~AsyncioDriver() {
    for (auto& [fd, watch] : watches_) {
        if (watch.readable) {
            quietly([&] { remove_reader_(fd); });
        }
        if (watch.writable) {
            quietly([&] { remove_writer_(fd); });
        }
    }
    for (auto& [id, handle] : timers_) {
        quietly([&] { handle.attr("cancel")(); });
    }
}

void AsyncioDriver::bind(py::handle loop) {
    generation_ = velk::process_generation();
    loop_ = py::reinterpret_borrow<py::object>(loop);
    add_reader_ = loop_.attr("add_reader");
    remove_reader_ = loop_.attr("remove_reader");
    add_writer_ = loop_.attr("add_writer");
    remove_writer_ = loop_.attr("remove_writer");
    call_later_ = loop_.attr("call_later");
    create_future_ = loop_.attr("create_future");
}

bool AsyncioDriver::bound_in_parent() const noexcept {
    return loop_ && generation_ != velk::process_generation();
}

void AsyncioDriver::rebind_after_fork(py::handle loop) {
    watches_.clear();
    timers_.clear();  // the parent's calls wait on them, not the child's
    bind(loop);
}

py::object AsyncioDriver::new_future() const { return create_future_(); }

void AsyncioDriver::watch(velk::AsyncConnection& connection, int fd, bool readable, bool writable) {
    Watch& watch = watches_[fd];
    if (readable != watch.readable) {
        if (readable) {
            if (!watch.on_readable) {
                velk::AsyncConnection* target = &connection;
                watch.on_readable = py::cpp_function([target] { target->on_ready(true, false); });
            }
            add_reader_(fd, watch.on_readable);
        } else {
            remove_reader_(fd);
        }
        watch.readable = readable;
    }
    if (writable != watch.writable) {
        if (writable) {
            if (!watch.on_writable) {
                velk::AsyncConnection* target = &connection;
                watch.on_writable = py::cpp_function([target] { target->on_ready(false, true); });
            }
            add_writer_(fd, watch.on_writable);
        } else {
            remove_writer_(fd);
        }
        watch.writable = writable;
    }
    if (!readable && !writable) {
        watches_.erase(fd);  // the socket is about to close; its number may come back for another
    }
}

std::uint64_t AsyncioDriver::call_later(int delay_ms, std::function<void()> callback) {
    const std::uint64_t id = ++next_timer_;
    py::cpp_function fire([this, id, callback = std::move(callback)] {
        timers_.erase(id);
        callback();
    });
    timers_[id] = call_later_(static_cast<double>(delay_ms) / 1000.0, fire);
    return id;
}

void AsyncioDriver::cancel(std::uint64_t timer) noexcept {
    const auto found = timers_.find(timer);
    if (found == timers_.end()) {
        return;
    }
    const py::object handle = std::move(found->second);
    timers_.erase(found);
    quietly([&] { handle.attr("cancel")(); });
}

}  // namespace velk_py
