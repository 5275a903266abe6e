// The Python face of the engine: converts arguments, forwards to the client
// and lets pybind11 translate native failures. No behaviour lives here.
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

// The import check can only refuse a mismatched interpreter if the loader gets
// as far as calling the module entry. These interpreter functions exist in only
// one of the supported versions; referenced weakly, a missing one no longer
// stops the library from loading, and nothing calls them before the check.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak Py_IsFinalizing
#pragma weak _Py_IsFinalizing

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <spdlog/fmt/fmt.h>

#include "client/cluster_client.hpp"
#include "client/errors.hpp"
#include "client/redis_client.hpp"
#include "logging/messages.hpp"

namespace py = pybind11;

namespace velk_py {

// A text argument for the length of one call. `str` and `bytes` are immutable
// and referenced by the call, so they are viewed in place; a `bytearray` can
// change under the call (a generator converted later may resize it), so its
// bytes are copied when it is converted.
class Text {
public:
    std::string_view view() const noexcept { return owned_ ? std::string_view(copy_) : view_; }
    std::string str() const { return std::string(view()); }

    void refer(const char* data, std::size_t size) noexcept {
        owned_ = false;
        view_ = std::string_view(data, size);
    }
    void copy(const char* data, std::size_t size) {
        owned_ = true;
        copy_.assign(data, size);
    }

private:
    std::string_view view_;
    std::string copy_;
    bool owned_ = false;
};

// Integers as `int` or through `__index__` only: a float, a Decimal or a
// Fraction is refused rather than truncated.
struct Int32 {
    int value = 0;
};
struct Int64 {
    std::int64_t value = 0;
};
struct Int64List {
    std::vector<std::int64_t> values;
};
// A script call's arguments as given: converted once the call knows whether
// it is raw (the object is referenced by the call).
struct ArgList {
    py::handle object;
};
// A script call's result: a list of integers, or any value with raw=True.
struct ScriptResult {
    py::object value;
};
// A file system path: str, bytes or an os.PathLike.
struct PathText {
    std::string value;
};

// The engine's client as Python holds it (single-node or cluster), with the
// one setting that only the binding acts on.
class Client {
public:
    Client(velk::ClientOptions options, bool cluster, bool release_gil)
        : engine(cluster ? std::unique_ptr<velk::ScriptClient>(new velk::ClusterClient(std::move(options)))
                         : std::unique_ptr<velk::ScriptClient>(new velk::RedisClient(std::move(options)))),
          release_gil(release_gil) {}

    velk::ScriptClient* operator->() const noexcept { return engine.get(); }

    const std::unique_ptr<velk::ScriptClient> engine;
    // Whether calls let other Python threads run while they wait.
    const bool release_gil;
};

// The client behind `self`, refused when `__init__` never ran (an instance
// made with __new__ alone has storage but no client in it).
struct Self {
    Client* client = nullptr;
};

inline bool strict_int64(PyObject* object, std::int64_t& out) {
    if (PyFloat_Check(object) || !PyIndex_Check(object)) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) {
        return false;
    }
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

}  // namespace velk_py

namespace pybind11::detail {

template <>
struct type_caster<velk_py::Text> {
    PYBIND11_TYPE_CASTER(velk_py::Text, const_name("str"));

    bool load(handle src, bool) {
        PyObject* object = src.ptr();
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) {
                PyErr_Clear();  // no UTF-8 form (a lone surrogate): does not convert
                return false;
            }
            value.refer(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(object)) {
            value.refer(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
            return true;
        }
        if (PyByteArray_Check(object)) {
            value.copy(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            return true;
        }
        return false;
    }
};

template <>
struct type_caster<velk_py::PathText> {
    PYBIND11_TYPE_CASTER(velk_py::PathText, io_name("str | bytes | os.PathLike[str]", "str"));

    bool load(handle src, bool convert) {
        // os.PathLike objects (pathlib.Path) give their str or bytes form.
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) &&
            PyObject_HasAttrString(src.ptr(), "__fspath__")) {
            path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
            if (!path) {
                PyErr_Clear();
                return false;
            }
        }
        make_caster<velk_py::Text> text;
        if (!text.load(path, convert)) {
            return false;
        }
        value.value = cast_op<const velk_py::Text&>(text).str();
        return true;
    }
};

template <>
struct type_caster<velk_py::Int32> {
    PYBIND11_TYPE_CASTER(velk_py::Int32, io_name("typing.SupportsIndex", "int"));

    bool load(handle src, bool) {
        std::int64_t wide = 0;
        if (!velk_py::strict_int64(src.ptr(), wide) || wide < INT_MIN || wide > INT_MAX) {
            return false;
        }
        value.value = static_cast<int>(wide);
        return true;
    }
};

template <>
struct type_caster<velk_py::Int64> {
    PYBIND11_TYPE_CASTER(velk_py::Int64, io_name("typing.SupportsIndex", "int"));

    bool load(handle src, bool) { return velk_py::strict_int64(src.ptr(), value.value); }
};

template <>
struct type_caster<velk_py::Int64List> {
    PYBIND11_TYPE_CASTER(velk_py::Int64List,
                         io_name("collections.abc.Sequence", "list") + const_name("[")
                             + make_caster<velk_py::Int64>::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (load_exact_ints(src.ptr())) {
            return true;
        }
        // Every other accepted sequence (and any element that needs __index__,
        // which may run Python code) goes through the general list conversion.
        list_caster<std::vector<velk_py::Int64>, velk_py::Int64> general;
        if (!general.load(src, convert)) {
            return false;
        }
        const std::vector<velk_py::Int64>& items = general;
        value.values.clear();
        value.values.reserve(items.size());
        for (const velk_py::Int64& item : items) {
            value.values.push_back(item.value);
        }
        return true;
    }

private:
    // The common case: a list or tuple of plain ints, read without running
    // any Python code.
    bool load_exact_ints(PyObject* object) {
        const bool is_list = PyList_CheckExact(object);
        if (!is_list && !PyTuple_CheckExact(object)) {
            return false;
        }
        const Py_ssize_t size = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
        value.values.resize(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
            if (!PyLong_CheckExact(item)) {
                return false;
            }
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) {
                return false;  // the general path refuses it with the usual TypeError
            }
            value.values[static_cast<std::size_t>(i)] = number;
        }
        return true;
    }
};

template <>
struct type_caster<velk_py::ArgList> {
    PYBIND11_TYPE_CASTER(velk_py::ArgList,
                         const_name("collections.abc.Sequence[typing.SupportsIndex | float | str | bytes]"));

    bool load(handle src, bool) {
        value.object = src;
        return true;
    }
};

template <>
struct type_caster<velk_py::ScriptResult> {
    PYBIND11_TYPE_CASTER(velk_py::ScriptResult, const_name("list[int] | typing.Any"));

    bool load(handle, bool) { return false; }  // a result only
    static handle cast(velk_py::ScriptResult result, return_value_policy, handle) {
        return result.value.release();
    }
};

template <>
struct type_caster<velk_py::Self> {
    PYBIND11_TYPE_CASTER(velk_py::Self, const_name("_velk_core.RedisClient"));

    bool load(handle src, bool) {
        static const type_info* const client_type = get_type_info(typeid(velk_py::Client));
        if (client_type == nullptr || !PyObject_TypeCheck(src.ptr(), client_type->type)) {
            return false;
        }
        auto* inst = reinterpret_cast<instance*>(src.ptr());
        const value_and_holder v_h = inst->get_value_and_holder(client_type, false);
        if (!v_h || !v_h.holder_constructed()) {
            throw type_error(velk::msg::kNotInitialised);
        }
        value.client = v_h.value_ptr<velk_py::Client>();
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

constexpr char kModuleDoc[] = "Velk Core: High-performance C++ Rate Limiter Engine";
constexpr char kInitDoc[] =
    "Initialize Redis Connection Pool\n\n"
    "release_gil: let other Python threads run while a call waits on the network, on a free\n"
    "pooled connection or between retries; use it in threaded servers and with asyncio.to_thread.\n"
    "cluster: host and port name a seed node of a Redis Cluster; each call goes to the master\n"
    "serving its first key's hash slot.";
constexpr char kPingDoc[] = "Thread-safe PING";
constexpr char kCloseDoc[] =
    "Close every pooled connection now. Later calls raise RuntimeError(\"Client is shutting down\"); "
    "closing again does nothing. The client is also a context manager that closes on exit.";
constexpr char kLoadScriptDoc[] = "Cache Lua script on Redis. Returns SHA1.";
constexpr char kEvalShaDoc[] =
    "Execute cached script by SHA1.\n\n"
    "Returns the script's integer, or its list of integers. With raw=True any reply comes back as\n"
    "Python values (int, bytes, None for nil and Lua false, str for a status, nested lists, a\n"
    "ScriptError instance for an error inside a list), and args may also hold floats (sent as\n"
    "repr(x)), str (UTF-8), bytes and bytearray.\n"
    "Failures raise VelkError subclasses; e.may_have_run tells whether the script ran or may have.";
constexpr char kEvalScriptDoc[] =
    "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed "
    "internally.\n\n"
    "raw=True: results and arguments as for eval_sha(raw=True).";

// The failure classes' texts.
constexpr char kVelkErrorDoc[] =
    "Base of every failure the client raises; a RuntimeError.\n\n"
    "may_have_run: True when the script ran or may have run (sending it again could run it twice),\n"
    "False when it certainly did not (and for ping and load_script).";
constexpr char kConnectErrorDoc[] =
    "The client could not be built: a connection could not be opened, secured, authenticated or set up.";
constexpr char kNetworkErrorDoc[] =
    "A command got no reply: the connection was lost or the server did not answer in time.\n"
    "may_have_run is True when the command had reached the server whole.";
constexpr char kScriptErrorDoc[] =
    "The server answered with an error: a script that failed (it may have written before), or a\n"
    "script that does not compile. In a raw=True result, an error inside a list.";
constexpr char kNoScriptErrorDoc[] = "The server does not hold the script (NOSCRIPT); it did not run.";
constexpr char kUnexpectedReplyDoc[] =
    "The script ran and returned a value the call cannot return (without raw=True: anything but an\n"
    "integer or a list).";
constexpr char kClientClosedDoc[] = "The client was closed before the call; nothing ran.";
constexpr char kClusterErrorDoc[] =
    "Cluster mode: the call could not be routed (keys in different hash slots, too many\n"
    "redirections, a slot no master serves); nothing ran.";

using velk_py::Int32;
using velk_py::Int64List;
using velk_py::ScriptResult;
using velk_py::Self;
using velk_py::Text;
// Key lists are copied: a generator's items live only as long as the conversion.
using Keys = std::vector<std::string>;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread that runs Python's signal handlers (threading.main_thread(); in
// a forked child, the thread that forked). Waits on other threads have no
// handler to run, and do not take the interpreter lock to find that out.
std::atomic<unsigned long> g_main_thread{0};
void main_thread_forked() noexcept {
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

// Runs Python's signal handlers; true when one raised (KeyboardInterrupt, for
// example), which then ends the call. The second form is for calls that run
// without the interpreter lock. Neither is noexcept: at interpreter exit,
// taking the lock back ends a daemon thread by unwinding its stack
// (pthread_exit), and that unwind must meet no noexcept frame.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }
bool python_signal_raised_unlocked() {
    if (PyThread_get_thread_ident() != g_main_thread.load(std::memory_order_relaxed)) {
        return false;
    }
    if (interpreter_finalizing()) {
        return false;  // no handler runs any more: keep waiting without the lock
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// Runs `call` without the interpreter lock. The lock is taken back by a plain
// call, not by a destructor (destructors are noexcept): at interpreter exit
// that call ends a daemon thread by unwinding it, which must not reach
// std::terminate.
template <typename Call>
auto run_unlocked(Call& call) -> decltype(call()) {
    using Result = decltype(call());
    PyThreadState* const saved = PyEval_SaveThread();
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(call());
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it go
#endif
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// Runs one engine call, without the interpreter lock when the client asks
// for it: every argument has been converted into values the call owns or
// into immutable objects the caller keeps alive, and no Python object is
// touched until the lock is back. The engine stops a call for a signal
// handler's exception by throwing Interrupted; that exception is already set
// in Python.
template <typename Call>
auto run(bool release_gil, Call&& call) -> decltype(call()) {
    try {
        if (release_gil) {
            return run_unlocked(call);
        }
        return call();
    } catch (const velk::Interrupted&) {
        throw py::error_already_set();
    }
}

// The failure classes, made at import and alive for the process. Every
// failure a call raises is a VelkError (a RuntimeError); the engine's kind
// of failure picks the subclass.
struct FailureClasses {
    PyObject* velk = nullptr;
    PyObject* connect = nullptr;
    PyObject* network = nullptr;
    PyObject* script = nullptr;
    PyObject* no_script = nullptr;
    PyObject* unexpected_reply = nullptr;
    PyObject* closed = nullptr;
    PyObject* cluster = nullptr;
};
FailureClasses g_failures;

PyObject* failure_class(velk::FailureKind kind) noexcept {
    switch (kind) {
        case velk::FailureKind::connect:
            return g_failures.connect;
        case velk::FailureKind::network:
            return g_failures.network;
        case velk::FailureKind::script_error:
            return g_failures.script;
        case velk::FailureKind::no_script:
            return g_failures.no_script;
        case velk::FailureKind::unexpected_reply:
            return g_failures.unexpected_reply;
        case velk::FailureKind::closed:
            return g_failures.closed;
        case velk::FailureKind::cluster:
            return g_failures.cluster;
        case velk::FailureKind::other:
            break;
    }
    return g_failures.velk;
}

// A new `type(message)` with its `may_have_run`; null with a Python error
// set when it cannot be made. A message may carry a server's bytes that are
// not UTF-8: they are shown escaped (\xff) rather than turning the failure
// into a UnicodeDecodeError.
PyObject* new_failure(PyObject* type, std::string_view message, bool may_have_run) {
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (text == nullptr) {
        return nullptr;
    }
    PyObject* failure = PyObject_CallOneArg(type, text);
    Py_DECREF(text);
    if (failure != nullptr &&
        PyObject_SetAttrString(failure, "may_have_run", may_have_run ? Py_True : Py_False) != 0) {
        Py_CLEAR(failure);
    }
    return failure;
}

// Sets `type(message)` as the Python error (or the error met making it).
void set_failure(PyObject* type, std::string_view message, bool may_have_run) {
    PyObject* failure = new_failure(type, message, may_have_run);
    if (failure != nullptr) {
        PyErr_SetObject(type, failure);
        Py_DECREF(failure);
    }
}

void set_python_error(PyObject* type, const char* message) {
    const auto size = static_cast<Py_ssize_t>(std::char_traits<char>::length(message));
    PyObject* text = PyUnicode_DecodeUTF8(message, size, "backslashreplace");
    if (text == nullptr) {
        return;  // the decoding's own error (memory) stands
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void translate_engine_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const py::builtin_exception&) {
        throw;  // pybind11's own (TypeError and the like): translated as usual
    } catch (const std::invalid_argument& e) {
        set_python_error(PyExc_ValueError, e.what());
    } catch (const velk::CommandFailure& e) {
        set_failure(failure_class(e.kind()), e.what(), e.server_may_have_run());
    } catch (const std::runtime_error& e) {
        set_failure(g_failures.velk, e.what(), false);
    }
}

// Instances whose __init__ is running: a second __init__ on one of them
// (from another thread, while the first waits without the interpreter lock)
// is refused rather than building a second engine into the same storage.
// The interpreter lock guards the set.
class Initialising {
public:
    explicit Initialising(const void* instance) : instance_(instance) {
        if (!instances().insert(instance_).second) {
            throw std::runtime_error(velk::msg::kAlreadyInitialising);
        }
    }
    ~Initialising() {
        // Without the lock only when the thread is being ended at exit: the
        // entry is then left behind with the instance.
        if (PyGILState_Check()) {
            instances().erase(instance_);
        }
    }
    Initialising(const Initialising&) = delete;
    Initialising& operator=(const Initialising&) = delete;

private:
    static std::unordered_set<const void*>& instances() {
        static auto* const shared = new std::unordered_set<const void*>;  // never destroyed
        return *shared;
    }
    const void* instance_;
};

std::optional<std::string> text_or_none(const std::optional<Text>& text) {
    return text ? std::optional<std::string>(text->str()) : std::nullopt;
}
std::optional<std::string> path_or_none(const std::optional<velk_py::PathText>& path) {
    return path ? std::optional<std::string>(path->value) : std::nullopt;
}

std::unique_ptr<velk_py::Client> make_client(
    const Text& host, Int32 port, Int32 pool_size, Int32 timeout_ms, const Text& log_file,
    bool enable_console_logging, bool release_gil, const std::optional<Text>& username,
    const std::optional<Text>& password, Int32 db, const std::optional<velk_py::PathText>& unix_socket,
    bool tls, const std::optional<velk_py::PathText>& tls_ca_file,
    const std::optional<velk_py::PathText>& tls_cert_file, const std::optional<velk_py::PathText>& tls_key_file,
    const std::optional<Text>& tls_server_name, const Text& log_level, bool cluster) {
    velk::ClientOptions options;
    options.host = host.str();
    options.port = port.value;
    options.pool_size = pool_size.value;
    options.timeout_ms = timeout_ms.value;
    options.log_file = log_file.str();
    options.enable_console_logging = enable_console_logging;
    options.interrupt_check = release_gil ? python_signal_raised_unlocked : python_signal_raised;
    options.username = text_or_none(username);
    options.password = text_or_none(password);
    options.db = db.value;
    options.unix_socket = unix_socket ? unix_socket->value : std::string();
    options.tls = tls;
    options.tls_options.ca_file = path_or_none(tls_ca_file);
    options.tls_options.cert_file = path_or_none(tls_cert_file);
    options.tls_options.key_file = path_or_none(tls_key_file);
    options.tls_options.server_name = text_or_none(tls_server_name);
    options.log_level = log_level.str();
    try {
        return run(release_gil,
                   [&] { return std::make_unique<velk_py::Client>(std::move(options), cluster, release_gil); });
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const velk::CommandFailure& failure) {
        if (failure.kind() == velk::FailureKind::connect) {
            throw;
        }
        throw velk::CommandFailure(failure.what(), false, velk::FailureKind::connect);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::runtime_error& failure) {
        // Whatever else stops construction (TLS set-up, a seed that serves no
        // slot map) leaves the client unable to connect.
        throw velk::CommandFailure(failure.what(), false, velk::FailureKind::connect);
    }
}

// __init__ over a factory, refusing an instance that another thread is
// building: each instance gets one engine, or none. (pybind11 itself skips
// an __init__ on an instance that is already built.)
template <typename... Args>
auto guarded_init(std::unique_ptr<velk_py::Client> (*factory)(Args...)) {
    return [factory](py::detail::value_and_holder& v_h, Args... args) {
        const Initialising running(v_h.inst);
        std::unique_ptr<velk_py::Client> client = factory(std::forward<Args>(args)...);
        py::detail::initimpl::construct<py::class_<velk_py::Client>>(v_h, std::move(client), false);
    };
}

// ---- Script calls ----------------------------------------------------------

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// The arguments of a raw=True call as byte strings, copied: a list can
// change under a call that runs without the interpreter lock.
class RawArgs {
public:
    explicit RawArgs(py::handle args) {
        if (!py::detail::object_is_convertible_to_std_vector(args)) {
            throw py::type_error(fmt::format(velk::msg::kArgsNotSequence, type_name(args.ptr())));
        }
        // A generator or other iterable is read once, whole, first.
        const py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(args.ptr(), ""));
        if (!items) {
            throw py::error_already_set();
        }
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
        PyObject** const item = PySequence_Fast_ITEMS(items.ptr());
        ends_.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            append(item[i], i);
            ends_.push_back(bytes_.size());
        }
        views_.reserve(ends_.size());
        std::size_t start = 0;
        for (const std::size_t end : ends_) {
            views_.emplace_back(bytes_.data() + start, end - start);
            start = end;
        }
    }

    const std::vector<std::string_view>& views() const noexcept { return views_; }

private:
    void append(PyObject* value, Py_ssize_t index) {
        if (PyFloat_Check(value)) {
            const double number = PyFloat_AS_DOUBLE(value);
            if (!std::isfinite(number)) {
                throw py::value_error(fmt::format(velk::msg::kRawArgNotFinite, index, number));
            }
            // Python's own shortest round-trip text: repr(number).
            char* text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) {
                throw py::error_already_set();
            }
            bytes_.append(text);
            PyMem_Free(text);
            return;
        }
        if (PyUnicode_Check(value)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(value, &size);
            if (data == nullptr) {
                throw py::error_already_set();  // no UTF-8 form (a lone surrogate)
            }
            bytes_.append(data, static_cast<std::size_t>(size));
            return;
        }
        if (PyBytes_Check(value)) {
            bytes_.append(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
            return;
        }
        if (PyByteArray_Check(value)) {
            bytes_.append(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value)));
            return;
        }
        if (PyIndex_Check(value)) {
            std::int64_t number = 0;
            if (!velk_py::strict_int64(value, number)) {
                throw py::type_error(fmt::format(velk::msg::kRawArgOutOfRange, index));
            }
            char digits[24];
            const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
            bytes_.append(digits, static_cast<std::size_t>(end - digits));
            return;
        }
        throw py::type_error(fmt::format(velk::msg::kRawArgType, index, type_name(value)));
    }

    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::vector<std::string_view> views_;
};

// The integer arguments of a default call, by the usual integer rule.
velk_py::Int64List integer_args(py::handle args) {
    py::detail::make_caster<Int64List> caster;
    if (!caster.load(args, true)) {
        throw py::type_error(velk::msg::kArgsNotIntegers);
    }
    return std::move(py::detail::cast_op<Int64List&>(caster));
}

py::object int_list(const std::vector<std::int64_t>& values) {
    py::list result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* number = PyLong_FromLongLong(values[i]);
        if (number == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), number);
    }
    return std::move(result);
}

// A script's reply as Python values: integer -> int, bulk string -> bytes,
// nil -> None, status -> str, array -> list, and an error inside an array ->
// a ScriptError instance (the script ran: it is a value, not a failure).
PyObject* python_value(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_INTEGER:
            return PyLong_FromLongLong(reply->integer);
        case REDIS_REPLY_STRING:
            return PyBytes_FromStringAndSize(reply->str, static_cast<Py_ssize_t>(reply->len));
        case REDIS_REPLY_NIL:
            Py_RETURN_NONE;
        case REDIS_REPLY_STATUS:
            // Any bytes a script put there come back: undecodable ones as
            // lone surrogates (bytes(..., errors="surrogateescape") restores them).
            return PyUnicode_DecodeUTF8(reply->str, static_cast<Py_ssize_t>(reply->len), "surrogateescape");
        case REDIS_REPLY_ERROR:
            return new_failure(g_failures.script, std::string_view(reply->str, reply->len), true);
        case REDIS_REPLY_ARRAY: {
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(reply->elements));
            if (list == nullptr) {
                return nullptr;
            }
            for (std::size_t i = 0; i < reply->elements; ++i) {
                PyObject* element = python_value(reply->element[i]);
                if (element == nullptr) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), element);
            }
            return list;
        }
        default:
            set_failure(g_failures.unexpected_reply, velk::msg::kUnexpectedReply, true);  // it ran
            return nullptr;
    }
}

py::object python_result(const velk::ReplyPtr& reply) {
    PyObject* value = python_value(reply.get());
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

ScriptResult eval_sha(Self self, const Text& sha, const Keys& keys, velk_py::ArgList args, bool raw) {
    velk_py::Client& client = *self.client;
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        return {int_list(run(client.release_gil, [&] { return client->eval_sha(sha.view(), keys, ints.values); }))};
    }
    const RawArgs texts(args.object);
    return {python_result(
        run(client.release_gil, [&] { return client->eval_sha_reply(sha.view(), keys, texts.views()); }))};
}

ScriptResult eval_script(Self self, const Text& script_sha, const Text& script_content, const Keys& keys,
                         velk_py::ArgList args, const Text& key_prefix, bool raw) {
    velk_py::Client& client = *self.client;
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        return {int_list(run(client.release_gil, [&] {
            return client->eval_script(script_sha.view(), script_content.view(), keys, ints.values,
                                       key_prefix.view());
        }))};
    }
    const RawArgs texts(args.object);
    return {python_result(run(client.release_gil, [&] {
        return client->eval_script_reply(script_sha.view(), script_content.view(), keys, texts.views(),
                                         key_prefix.view());
    }))};
}

// pybind11 looks each parameter name up afresh (making an interned string)
// whenever a call passes keywords, which costs a script call several thousand
// instructions when its caller writes key_prefix=... or raw=True. A front,
// installed as the method, turns every call whose keywords name parameters
// not yet given into a positional call of a twin of the method that takes
// every parameter by position, filling the defaults itself; every other call
// (unknown names, a name given twice, a required parameter missing, too many
// positional arguments) goes to the method as declared, errors included.
namespace fast_call {

constexpr Py_ssize_t kMaxParameters = 6;

// What a parameter left out stands for.
enum class Default { required, empty_text, false_flag };

struct Parameter {
    const char* name;
    bool keyword;  // may be given by keyword
    Default fallback;
};

struct Front {
    const char* method;
    Parameter parameters[kMaxParameters];
    Py_ssize_t count;
    Py_ssize_t positional;  // how many may be given by position
    PyObject* names[kMaxParameters] = {};     // interned, alive for the process
    PyObject* defaults[kMaxParameters] = {};  // null: required
    PyObject* twin = nullptr;                 // every parameter by position
    PyObject* declared = nullptr;             // the method as declared
    std::string doc;
    PyMethodDef def{};
};

template <Front& F>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs <= F.positional) {
        PyObject* stack[1 + kMaxParameters] = {self};
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            stack[1 + i] = args[i];
        }
        bool placed = true;
        for (Py_ssize_t k = 0; k < nkw && placed; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t at = 0;
            while (at < F.count && F.names[at] != name) {
                ++at;
            }
            placed = at < F.count && at >= nargs && stack[1 + at] == nullptr;
            if (placed) {
                stack[1 + at] = args[nargs + k];
            }
        }
        for (Py_ssize_t i = nargs; i < F.count && placed; ++i) {
            if (stack[1 + i] == nullptr) {
                stack[1 + i] = F.defaults[i];
                placed = stack[1 + i] != nullptr;
            }
        }
        if (placed) {
            return PyObject_Vectorcall(F.twin, stack, static_cast<size_t>(1 + F.count), nullptr);
        }
    }
    std::vector<PyObject*> all(static_cast<std::size_t>(1 + nargs + nkw));
    all[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
        all[static_cast<std::size_t>(1 + i)] = args[i];
    }
    return PyObject_Vectorcall(F.declared, all.data(), static_cast<size_t>(1 + nargs), kwnames);
}

// Makes `F` the class's method `F.method`, over the declared method already
// defined there and its positional twin.
template <Front& F>
void install(py::handle cls, py::cpp_function twin) {
    py::object declared = cls.attr("__dict__")[F.method];
    PyObject* function = declared.ptr();
    if (PyInstanceMethod_Check(function)) {
        function = PyInstanceMethod_GET_FUNCTION(function);
    }
    for (Py_ssize_t i = 0; i < F.count; ++i) {
        const Parameter& parameter = F.parameters[i];
        if (parameter.keyword) {
            F.names[i] = PyUnicode_InternFromString(parameter.name);
            if (F.names[i] == nullptr) {
                throw py::error_already_set();
            }
        }
        if (parameter.fallback == Default::empty_text) {
            F.defaults[i] = py::str("").release().ptr();
        } else if (parameter.fallback == Default::false_flag) {
            F.defaults[i] = Py_False;  // immortal
        }
    }
    F.twin = twin.release().ptr();
    F.declared = py::reinterpret_borrow<py::object>(function).release().ptr();
    F.doc = py::str(py::reinterpret_borrow<py::object>(function).attr("__doc__"));
    F.def.ml_name = F.method;
    F.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call<F>));
    F.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    F.def.ml_doc = F.doc.c_str();
    py::object descriptor =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &F.def));
    if (!descriptor) {
        throw py::error_already_set();
    }
    py::setattr(cls, F.method, descriptor);
}

Front eval_sha_front{"eval_sha",
                     {{"sha", false, Default::required},
                      {"keys", false, Default::required},
                      {"args", false, Default::required},
                      {"raw", true, Default::false_flag}},
                     4,
                     3};
Front eval_script_front{"eval_script",
                        {{"script_sha", true, Default::required},
                         {"script_content", true, Default::required},
                         {"keys", true, Default::required},
                         {"args", true, Default::required},
                         {"key_prefix", true, Default::empty_text},
                         {"raw", true, Default::false_flag}},
                        6,
                        5};

}  // namespace fast_call

}  // namespace

PYBIND11_MODULE(_velk_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = kModuleDoc;
    const auto add_failure = [&m](const char* name, PyObject* base, const char* doc, PyObject* attributes) {
        const std::string qualified = std::string("_velk_core.") + name;
        PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, attributes);
        if (type == nullptr) {
            throw py::error_already_set();
        }
        m.add_object(name, py::reinterpret_borrow<py::object>(type));
        return type;  // the module holds it, and the process holds the module
    };
    {
        py::dict attributes;
        attributes["may_have_run"] = false;
        g_failures.velk = add_failure("VelkError", PyExc_RuntimeError, kVelkErrorDoc, attributes.ptr());
    }
    g_failures.connect = add_failure("ConnectError", g_failures.velk, kConnectErrorDoc, nullptr);
    g_failures.network = add_failure("NetworkError", g_failures.velk, kNetworkErrorDoc, nullptr);
    g_failures.script = add_failure("ScriptError", g_failures.velk, kScriptErrorDoc, nullptr);
    g_failures.no_script = add_failure("NoScriptError", g_failures.script, kNoScriptErrorDoc, nullptr);
    g_failures.unexpected_reply = add_failure("UnexpectedReply", g_failures.velk, kUnexpectedReplyDoc, nullptr);
    g_failures.closed = add_failure("ClientClosed", g_failures.velk, kClientClosedDoc, nullptr);
    g_failures.cluster = add_failure("ClusterError", g_failures.velk, kClusterErrorDoc, nullptr);
    py::register_local_exception_translator(translate_engine_failure);
    g_main_thread.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>(),
                        std::memory_order_relaxed);
    static const bool tracks_forks = pthread_atfork(nullptr, nullptr, main_thread_forked) == 0;
    (void)tracks_forks;

    auto cls = py::class_<velk_py::Client>(m, "RedisClient");
    cls
        .def("__init__", guarded_init(&make_client), py::detail::is_new_style_constructor(),
             py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
             py::arg("pool_size") = 5, py::arg("timeout_ms") = 200,
             py::arg("log_file") = "velk_debug.log", py::arg("enable_console_logging") = false,
             py::kw_only(), py::arg("release_gil") = false, py::arg("username") = py::none(),
             py::arg("password") = py::none(), py::arg("db") = 0, py::arg("unix_socket") = py::none(),
             py::arg("tls") = false, py::arg("tls_ca_file") = py::none(), py::arg("tls_cert_file") = py::none(),
             py::arg("tls_key_file") = py::none(), py::arg("tls_server_name") = py::none(),
             py::arg("log_level") = "debug", py::arg("cluster") = false, kInitDoc)
        // `Self` checks that `self` is a constructed client: pybind11 alone
        // would hand a method an instance whose __init__ never ran.
        .def(
            "ping", [](Self self) { return run(self.client->release_gil, [&] { return (*self.client)->ping(); }); },
            kPingDoc)
        .def(
            "load_script",
            [](Self self, const Text& script) {
                return run(self.client->release_gil, [&] { return (*self.client)->load_script(script.view()); });
            },
            py::arg("script"), py::pos_only(), kLoadScriptDoc)
        .def("eval_sha", &eval_sha, py::arg("sha"), py::arg("keys"), py::arg("args"), py::pos_only(), py::kw_only(),
             py::arg("raw") = false, kEvalShaDoc)
        .def("eval_script", &eval_script, py::arg("script_sha"), py::arg("script_content"), py::arg("keys"),
             py::arg("args"), py::arg("key_prefix") = "", py::kw_only(), py::arg("raw") = false, kEvalScriptDoc)
        .def("close", [](Self self) { (*self.client)->close(); }, kCloseDoc)
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Self self, const py::object&, const py::object&, const py::object&) { (*self.client)->close(); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), py::pos_only());
    fast_call::install<fast_call::eval_sha_front>(
        cls, py::cpp_function(&eval_sha, py::name("eval_sha"), py::is_method(cls), py::arg("sha"), py::arg("keys"),
                              py::arg("args"), py::arg("raw")));
    fast_call::install<fast_call::eval_script_front>(
        cls, py::cpp_function(&eval_script, py::name("eval_script"), py::is_method(cls), py::arg("script_sha"),
                              py::arg("script_content"), py::arg("keys"), py::arg("args"), py::arg("key_prefix"),
                              py::arg("raw")));
}
