#include "module/loop_driver.hpp"

#include <utility>

#include "client/asyncio/async_connection.hpp"
#include "client/core/fork_safe.hpp"

namespace velk_py {
namespace {

// A loop call that raised is made again, up to this many times in all: a
// signal handler's exception is not raised again by the next attempt, while
// a loop that refuses (closed, or torn down at exit) refuses every time.
constexpr int kLoopCallAttempts = 8;

// An interrupt (KeyboardInterrupt, SystemExit), as opposed to an Exception.
bool is_interrupt(PyObject* error) noexcept { return PyErr_GivenExceptionMatches(error, PyExc_Exception) == 0; }

// Whether `error` is `chain` or one of its contexts (looked for a long way
// back, not without end: a chain may have been made into a loop).
bool in_context_chain(PyObject* chain, PyObject* error) noexcept {
    for (int depth = 0; chain != nullptr && depth < 100; ++depth) {
        if (chain == error) {
            return true;
        }
        PyObject* context = PyException_GetContext(chain);
        Py_XDECREF(context);  // kept alive by `chain`
        chain = context;
    }
    return false;
}

// A pending call: raises `error` where the interpreter next checks for
// signals, as the signal handler that raised it would have.
int raise_pending(void* error) noexcept {
    PyErr_SetRaisedException(static_cast<PyObject*>(error));
    return -1;
}

}  // namespace

AsyncioDriver::~AsyncioDriver() {
    while (!watches_.empty()) {
        end_watch(watches_.begin());
    }
    for (auto& [id, timer] : timers_) {
        end_timer(timer);
    }
    timers_.clear();
    release_held();
}

void AsyncioDriver::bind(py::handle loop) {
    generation_ = velk::process_generation();
    loop_ = py::reinterpret_borrow<py::object>(loop);
    add_reader_ = loop_.attr("add_reader");
    remove_reader_ = loop_.attr("remove_reader");
    add_writer_ = loop_.attr("add_writer");
    remove_writer_ = loop_.attr("remove_writer");
    call_later_ = loop_.attr("call_later");
    call_soon_ = loop_.attr("call_soon");
    create_future_ = loop_.attr("create_future");
    PyObject* keyword = PyUnicode_InternFromString("context");
    if (keyword == nullptr) {
        throw py::error_already_set();
    }
    context_keyword_ = py::make_tuple(py::reinterpret_steal<py::object>(keyword));
}

bool AsyncioDriver::bound_in_parent() const noexcept {
    return loop_ && generation_ != velk::process_generation();
}

void AsyncioDriver::rebind_after_fork(py::handle loop) {
    for (auto& [fd, watch] : watches_) {
        watch.target->connection = nullptr;
    }
    watches_.clear();
    for (auto& [id, timer] : timers_) {
        timer.target->driver = nullptr;
        timer.target->callback = nullptr;
    }
    timers_.clear();  // the parent's calls wait on them, not the child's
    bind(loop);
}

py::object AsyncioDriver::new_future() const { return create_future_(); }

template <typename Call>
PyObject* AsyncioDriver::retried(Call&& call) noexcept {
    for (int attempt = 0; attempt < kLoopCallAttempts; ++attempt) {
        if (PyObject* result = call()) {
            return result;
        }
        hold_error();
    }
    return nullptr;
}

void AsyncioDriver::hold_error() noexcept {
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr) {
        return;
    }
    if (held_ == nullptr) {
        held_ = error;
    } else if (is_interrupt(error) && !in_context_chain(held_, error)) {
        PyException_SetContext(error, held_);  // as Python chains one raised while another is handled
        held_ = error;
    } else {
        Py_DECREF(error);  // the loop refusing once more
    }
}

void AsyncioDriver::release_held() noexcept {
    PyObject* error = std::exchange(held_, nullptr);
    if (error == nullptr) {
        return;
    }
    if (!is_interrupt(error)) {
        Py_DECREF(error);  // the loop refused: it is closed, or torn down at interpreter exit
        return;
    }
    // Not ours to drop. Signal handlers run in the main interpreter only.
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || Py_AddPendingCall(raise_pending, error) != 0) {
        PyErr_SetRaisedException(error);
        PyErr_WriteUnraisable(nullptr);
    }
}

py::object AsyncioDriver::ready_callback(const std::shared_ptr<WatchTarget>& target, bool readable) const {
    return py::cpp_function([target, readable] {
        velk::AsyncConnection* connection = target->connection;
        if (connection == nullptr) {
            return;  // the watch has ended, but the loop would not remove it
        }
        AsyncioDriver* driver = target->driver;
        connection->on_ready(readable, !readable);
        driver->raise_held();
    });
}

void AsyncioDriver::watch(velk::AsyncConnection& connection, int fd, bool readable, bool writable) {
    if (!readable && !writable) {
        const auto found = watches_.find(fd);
        if (found != watches_.end()) {
            end_watch(found);  // the socket is about to close; its number may come back for another
        }
        return;
    }
    Watch& watch = watches_[fd];
    if (!watch.target) {
        watch.target = std::make_shared<WatchTarget>(WatchTarget{&connection, this});
    }
    if (readable != watch.readable) {
        if (readable && !watch.on_readable) {
            watch.on_readable = ready_callback(watch.target, true);
        }
        set_interest(fd, readable, add_reader_, remove_reader_, watch.on_readable);
        watch.readable = readable;
    }
    if (writable != watch.writable) {
        if (writable && !watch.on_writable) {
            watch.on_writable = ready_callback(watch.target, false);
        }
        set_interest(fd, writable, add_writer_, remove_writer_, watch.on_writable);
        watch.writable = writable;
    }
}

void AsyncioDriver::set_interest(int fd, bool on, const py::object& add, const py::object& remove,
                                 const py::object& callback) noexcept {
    PyObject* number = PyLong_FromLong(fd);
    if (number == nullptr) {
        hold_error();
        return;
    }
    // Adding the same callback again, or removing one already removed, is
    // harmless: either is repeated until the loop takes it.
    PyObject* result = retried([&] {
        PyObject* args[] = {number, callback.ptr()};
        return PyObject_Vectorcall((on ? add : remove).ptr(), args, on ? 2 : 1, nullptr);
    });
    Py_XDECREF(result);
    Py_DECREF(number);
}

void AsyncioDriver::end_watch(std::unordered_map<int, Watch>::iterator found) noexcept {
    Watch& watch = found->second;
    const int fd = found->first;
    if (watch.readable) {
        set_interest(fd, false, add_reader_, remove_reader_, watch.on_readable);
    }
    if (watch.writable) {
        set_interest(fd, false, add_writer_, remove_writer_, watch.on_writable);
    }
    watch.target->connection = nullptr;
    watches_.erase(found);
}

void AsyncioDriver::forget(int fd) noexcept {
    const auto found = watches_.find(fd);
    if (found != watches_.end()) {
        found->second.target->connection = nullptr;
        watches_.erase(found);
    }
}

std::uint64_t AsyncioDriver::call_later(int delay_ms, std::function<void()> callback) {
    const std::uint64_t id = ++next_timer_;
    auto target = std::make_shared<TimerTarget>(TimerTarget{this, std::move(callback)});
    const py::cpp_function fire([target, id] {
        AsyncioDriver* driver = target->driver;
        if (driver == nullptr) {
            return;  // cancelled, or run already from another handle
        }
        const std::function<void()> run = std::move(target->callback);
        target->driver = nullptr;
        driver->timers_.erase(id);
        run();
        driver->raise_held();
    });
    Timer& timer = timers_[id];
    timer.target = std::move(target);
    PyObject* delay = PyFloat_FromDouble(static_cast<double>(delay_ms) / 1000.0);
    if (delay == nullptr) {
        hold_error();
        return id;
    }
    timer.handle = py::reinterpret_steal<py::object>(retried([&] {
        PyObject* args[] = {delay, fire.ptr()};
        return PyObject_Vectorcall(call_later_.ptr(), args, 2, nullptr);
    }));
    Py_DECREF(delay);
    return id;
}

void AsyncioDriver::cancel(std::uint64_t timer) noexcept {
    const auto found = timers_.find(timer);
    if (found == timers_.end()) {
        return;
    }
    Timer ended = std::move(found->second);
    timers_.erase(found);
    end_timer(ended);
}

void AsyncioDriver::end_timer(Timer& timer) noexcept {
    timer.target->driver = nullptr;
    timer.target->callback = nullptr;
    if (timer.handle) {
        Py_XDECREF(retried([&] { return PyObject_CallMethod(timer.handle.ptr(), "cancel", nullptr); }));
    }
}

void AsyncioDriver::call_soon(PyObject* callback, PyObject* context) noexcept {
    Py_XDECREF(retried([&] {
        PyObject* args[] = {callback, context};
        return PyObject_Vectorcall(call_soon_.ptr(), args, 1, context_keyword_.ptr());
    }));
}

}  // namespace velk_py
