#include "module/binding.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "logging/messages.hpp"

namespace velk_py {
namespace {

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

}  // namespace

// ---- What each interpreter has of its own ---------------------------------

namespace {

constexpr char kStateCapsule[] = "_velk_core interpreter state";

PyInterpreterState* calling_interpreter() noexcept { return PyInterpreterState_Get(); }

}  // namespace

InterpreterSlot::InterpreterSlot() noexcept {
    // Unique to this slot of this loaded module.
    std::snprintf(key_, sizeof key_, "_velk_core.state.%p", static_cast<const void*>(this));
}

void* InterpreterSlot::look_up(std::int64_t interpreter) noexcept {
    PyObject* const dict = PyInterpreterState_GetDict(calling_interpreter());
    if (dict == nullptr) {
        return nullptr;
    }
    PyObject* const capsule = PyDict_GetItemString(dict, key_);  // borrowed; keeps any error set
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, kStateCapsule)) {
        return nullptr;
    }
    void* const value = PyCapsule_GetPointer(capsule, kStateCapsule);
    last_ = {interpreter, value};
    return value;
}

void InterpreterSlot::store(void* value) {
    const std::int64_t interpreter = PyInterpreterState_GetID(calling_interpreter());
    PyObject* const dict = PyInterpreterState_GetDict(calling_interpreter());
    PyObject* const capsule = dict != nullptr ? PyCapsule_New(value, kStateCapsule, &release) : nullptr;
    if (capsule == nullptr) {
        destroy(value);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, velk::msg::kNoInterpreterState);
        }
        throw py::error_already_set();
    }
    // From here the capsule owns the value: dropping it destroys the value.
    if (PyCapsule_SetContext(capsule, this) != 0 || PyDict_SetItemString(dict, key_, capsule) != 0) {
        Py_DECREF(capsule);
        throw py::error_already_set();
    }
    Py_DECREF(capsule);  // the dict holds it (a value it replaced is released)
    last_ = {interpreter, value};
}

// Runs when the interpreter's state dict drops the capsule: as the
// interpreter ends, or when a new value replaces it. An error already set
// (the dict may be dropped while one is) is kept for its owner.
void InterpreterSlot::release(PyObject* capsule) noexcept {
    PyObject* const pending = PyErr_GetRaisedException();
    auto* const slot = static_cast<InterpreterSlot*>(PyCapsule_GetContext(capsule));
    void* const value = PyCapsule_GetPointer(capsule, kStateCapsule);
    if (slot != nullptr && value != nullptr) {
        if (slot->last_.value == value) {
            slot->last_ = {};
        }
        slot->destroy(value);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

void throw_no_interpreter_state() {
    PyErr_SetString(PyExc_RuntimeError, velk::msg::kNoInterpreterState);
    throw py::error_already_set();
}

// The failure classes, made at import by each interpreter. Every failure a
// call raises is a VelkError (a RuntimeError) of the interpreter it runs in,
// so that `except` and isinstance work there; the engine's kind of failure
// picks the subclass.
namespace {

struct FailureClasses {
    py::object velk;
    py::object connect;
    py::object network;
    py::object script;
    py::object no_script;
    py::object unexpected_reply;
    py::object closed;
    py::object cluster;
};
PerInterpreter<FailureClasses> g_failures;

}  // namespace

PyObject* failure_class(velk::FailureKind kind) noexcept {
    const FailureClasses* const classes = g_failures.find();
    if (classes == nullptr) {
        return PyExc_RuntimeError;
    }
    switch (kind) {
        case velk::FailureKind::connect:
            return classes->connect.ptr();
        case velk::FailureKind::network:
            return classes->network.ptr();
        case velk::FailureKind::script_error:
            return classes->script.ptr();
        case velk::FailureKind::no_script:
            return classes->no_script.ptr();
        case velk::FailureKind::unexpected_reply:
            return classes->unexpected_reply.ptr();
        case velk::FailureKind::closed:
            return classes->closed.ptr();
        case velk::FailureKind::cluster:
            return classes->cluster.ptr();
        case velk::FailureKind::other:
            break;
    }
    return classes->velk.ptr();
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

namespace {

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

}  // namespace

void set_engine_failure(const velk::CommandFailure& failure) {
    set_failure(failure_class(failure.kind()), failure.what(), failure.server_may_have_run());
}

py::object bare_function(const py::object& method) {
    PyObject* function = method.ptr();
    if (PyInstanceMethod_Check(function)) {
        function = PyInstanceMethod_GET_FUNCTION(function);
    }
    return py::reinterpret_borrow<py::object>(function);
}

py::object interned(const char* text) {
    auto name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text));
    if (!name) {
        throw py::error_already_set();
    }
    return name;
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
        set_failure(failure_class(velk::FailureKind::other), e.what(), false);
    }
}

void add_failure_classes(py::module_& module) {
    const auto add = [&module](const char* name, const py::object& base, const char* doc, PyObject* attributes) {
        const std::string qualified = std::string("_velk_core.") + name;
        auto type = py::reinterpret_steal<py::object>(
            PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), attributes));
        if (!type) {
            throw py::error_already_set();
        }
        module.add_object(name, type);
        return type;
    };
    auto classes = std::make_unique<FailureClasses>();
    {
        py::dict attributes;
        attributes["may_have_run"] = false;
        classes->velk = add("VelkError", py::reinterpret_borrow<py::object>(PyExc_RuntimeError), kVelkErrorDoc,
                            attributes.ptr());
    }
    classes->connect = add("ConnectError", classes->velk, kConnectErrorDoc, nullptr);
    classes->network = add("NetworkError", classes->velk, kNetworkErrorDoc, nullptr);
    classes->script = add("ScriptError", classes->velk, kScriptErrorDoc, nullptr);
    classes->no_script = add("NoScriptError", classes->script, kNoScriptErrorDoc, nullptr);
    classes->unexpected_reply = add("UnexpectedReply", classes->velk, kUnexpectedReplyDoc, nullptr);
    classes->closed = add("ClientClosed", classes->velk, kClientClosedDoc, nullptr);
    classes->cluster = add("ClusterError", classes->velk, kClusterErrorDoc, nullptr);
    g_failures.set(std::move(classes));
}

namespace {

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

RawArgs::RawArgs(py::handle args) {
    if (!py::detail::object_is_convertible_to_std_vector(args)) {
        throw py::type_error(fmt::format(velk::msg::kArgsNotSequence, type_name(args.ptr())));
    }
    // A generator or other iterable is read once, whole, first.
    const py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(args.ptr(), ""));
    if (!items) {
        throw py::error_already_set();
    }
    // A list is the caller's own: an item's __index__ may clear, shrink, grow
    // or refill it, freeing its items and moving its item array. So its size
    // and each item are read afresh, and the item is held while it converts:
    // the list is read as it is at each item, as a Python loop over it would.
    ends_.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr())));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        append(item.ptr(), i);
        ends_.push_back(bytes_.size());
    }
    views_.reserve(ends_.size());
    std::size_t start = 0;
    for (const std::size_t end : ends_) {
        views_.emplace_back(bytes_.data() + start, end - start);
        start = end;
    }
}

void RawArgs::append(PyObject* value, Py_ssize_t index) {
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
        bytes_.append(PyByteArray_AsString(value), static_cast<std::size_t>(PyByteArray_Size(value)));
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

// The integer arguments of a default call, by the usual integer rule.
Int64List integer_args(py::handle args) {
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
namespace {

// A reply as a new Python value; an array as a new list of its length,
// filled by the caller. Null with a Python error set when it cannot be made.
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
            return new_failure(failure_class(velk::FailureKind::script_error),
                               std::string_view(reply->str, reply->len), true);
        case REDIS_REPLY_ARRAY:
            return PyList_New(static_cast<Py_ssize_t>(reply->elements));
        default:
            set_failure(failure_class(velk::FailureKind::unexpected_reply), velk::msg::kUnexpectedReply,
                        true);  // it ran
            return nullptr;
    }
}

// An array being filled: the reply's and the list's next element.
struct Filling {
    const redisReply* array;
    PyObject* list;
    std::size_t next;
};

}  // namespace

py::object python_result(const velk::ReplyPtr& reply) {
    py::object result = py::reinterpret_steal<py::object>(python_value(reply.get()));
    if (!result) {
        throw py::error_already_set();
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        return result;
    }
    // Nested arrays wait on a stack of their own, not on the C stack: a
    // reply may nest deeper than it has room for frames. A flat array needs
    // no stack at all.
    Filling current{reply.get(), result.ptr(), 0};
    std::vector<Filling> outer;  // the arrays `current` is inside of
    for (;;) {
        if (current.next == current.array->elements) {
            if (outer.empty()) {
                return result;
            }
            current = outer.back();
            outer.pop_back();
            continue;
        }
        const redisReply* element = current.array->element[current.next];
        PyObject* value = python_value(element);
        if (value == nullptr) {
            throw py::error_already_set();  // the lists made so far go with `result`
        }
        PyList_SET_ITEM(current.list, static_cast<Py_ssize_t>(current.next), value);
        ++current.next;
        if (element->type == REDIS_REPLY_ARRAY && element->elements > 0) {
            outer.push_back(current);
            current = Filling{element, value, 0};
        }
    }
}

namespace {

std::optional<std::string> text_or_none(const std::optional<Text>& text) {
    return text ? std::optional<std::string>(text->str()) : std::nullopt;
}
std::optional<std::string> path_or_none(const std::optional<velk_py::PathText>& path) {
    return path ? std::optional<std::string>(path->value) : std::nullopt;
}

}  // namespace

void add_sentinel_options(velk::ClientOptions& options, py::handle sentinels,
                          const std::optional<Text>& service_name, const std::optional<Text>& sentinel_username,
                          const std::optional<Text>& sentinel_password) {
    options.service_name = text_or_none(service_name);
    options.sentinel_username = text_or_none(sentinel_username);
    options.sentinel_password = text_or_none(sentinel_password);
    if (sentinels.is_none()) {
        return;
    }
    const auto is_text = [](PyObject* object) {
        return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
    };
    if (is_text(sentinels.ptr()) || !PySequence_Check(sentinels.ptr())) {
        throw py::type_error(fmt::format(velk::msg::kSentinelsNotPairs, type_name(sentinels.ptr())));
    }
    const py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(sentinels.ptr(), ""));
    if (!items) {
        throw py::error_already_set();
    }
    std::vector<velk::SentinelAddress> addresses;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(items.ptr(), i);
        const auto refuse = [entry] {
            return py::type_error(fmt::format(velk::msg::kSentinelNotPair, type_name(entry)));
        };
        if (!(PyTuple_Check(entry) || PyList_Check(entry)) || PySequence_Size(entry) != 2) {
            throw refuse();
        }
        const py::object host = py::reinterpret_steal<py::object>(PySequence_GetItem(entry, 0));
        const py::object port = py::reinterpret_steal<py::object>(PySequence_GetItem(entry, 1));
        if (!host || !port) {
            throw py::error_already_set();
        }
        std::int64_t number = 0;
        if (!PyUnicode_Check(host.ptr()) || !strict_int64(port.ptr(), number)) {
            throw refuse();
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            throw refuse();
        }
        velk::SentinelAddress address;
        address.host.assign(data, static_cast<std::size_t>(size));
        // Out of range is the engine's ValueError, whatever its size.
        address.port = number < INT_MIN || number > INT_MAX ? -1 : static_cast<int>(number);
        addresses.push_back(std::move(address));
    }
    options.sentinels = std::move(addresses);
}

velk::ClientOptions client_options(const Text& host, Int32 port, Int32 pool_size, Int32 timeout_ms,
                                   const Text& log_file, bool enable_console_logging,
                                   const std::optional<Text>& username, const std::optional<Text>& password,
                                   Int32 db, const std::optional<PathText>& unix_socket, bool tls,
                                   const std::optional<PathText>& tls_ca_file,
                                   const std::optional<PathText>& tls_cert_file,
                                   const std::optional<PathText>& tls_key_file,
                                   const std::optional<Text>& tls_server_name, const Text& log_level) {
    velk::ClientOptions options;
    options.host = host.str();
    options.port = port.value;
    options.pool_size = pool_size.value;
    options.timeout_ms = timeout_ms.value;
    options.log_file = log_file.str();
    options.enable_console_logging = enable_console_logging;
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
    return options;
}

}  // namespace velk_py
