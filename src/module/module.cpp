// The Python face of the engine: converts arguments, forwards to the client
// and lets pybind11 translate native failures. No behaviour lives here.
#include <pthread.h>

#include <atomic>
#include <climits>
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

#include "module/binding.hpp"
#include "module/client.hpp"
#include "module/pipeline.hpp"

#include "client/cluster/cluster_client.hpp"
#include "client/blocking/redis_client.hpp"
#include "logging/messages.hpp"
#include "module/async_client.hpp"


namespace velk_py {

PerInterpreter<BoundClass> g_client_class;

}  // namespace velk_py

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
    "Close every pooled connection now. Later calls raise ClientClosed(\"Client is shutting down\"); "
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

using namespace velk_py;
// Key lists are copied: a generator's items live only as long as the conversion.
using Keys = std::vector<std::string>;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool in_main_interpreter() noexcept { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// The thread that runs Python's signal handlers (the main interpreter's
// threading.main_thread(); in a forked child, the thread that forked). Waits
// on other threads have no handler to run, and do not take the interpreter
// lock to find that out.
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

std::unique_ptr<velk_py::Client> make_client(
    const Text& host, Int32 port, Int32 pool_size, Int32 timeout_ms, const Text& log_file,
    bool enable_console_logging, bool release_gil, const std::optional<Text>& username,
    const std::optional<Text>& password, Int32 db, const std::optional<velk_py::PathText>& unix_socket,
    bool tls, const std::optional<velk_py::PathText>& tls_ca_file,
    const std::optional<velk_py::PathText>& tls_cert_file, const std::optional<velk_py::PathText>& tls_key_file,
    const std::optional<Text>& tls_server_name, const Text& log_level, bool cluster, const py::object& sentinels,
    const std::optional<Text>& service_name, const std::optional<Text>& sentinel_username,
    const std::optional<Text>& sentinel_password) {
    velk::ClientOptions options =
        client_options(host, port, pool_size, timeout_ms, log_file, enable_console_logging, username, password, db,
                       unix_socket, tls, tls_ca_file, tls_cert_file, tls_key_file, tls_server_name, log_level);
    add_sentinel_options(options, sentinels, service_name, sentinel_username, sentinel_password);
    options.interrupt_check = release_gil ? python_signal_raised_unlocked : python_signal_raised;
    if (!in_main_interpreter()) {
        // Only the main interpreter runs signal handlers; asking for them
        // from here would run the main interpreter's, in its thread state.
        options.interrupt_check = nullptr;
    }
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
// not yet given into a positional call of one of two twins of the method
// (raw=False and raw=True) that take every other parameter by position, with
// the defaults filled in here. Every other call (unknown names, a name given
// twice, a required parameter missing, too many positional arguments, a raw
// that is not True or False) goes to the method as declared, errors included.
// (A twin takes at most six arguments with self: pybind11 keeps that many
// without allocating.)
namespace fast_call {

constexpr Py_ssize_t kMaxParameters = 5;

struct Parameter {
    const char* name;
    bool keyword;       // may be given by keyword
    bool empty_text;    // left out, it is "" (else it is required)
};

// A front's shape, the same in every interpreter (its method definition
// serves them all).
struct Front {
    const char* method;
    Parameter parameters[kMaxParameters];
    Py_ssize_t count;
    std::size_t index;  // of its objects in Fronts
    std::string doc;    // set once, by the first interpreter
    PyMethodDef def{};
};

// A front's Python objects, made by each interpreter.
struct FrontObjects {
    py::object names[kMaxParameters];     // interned
    py::object defaults[kMaxParameters];  // null: required
    py::object raw_name;                  // the keyword-only flag
    py::object twins[2];                  // raw=False, raw=True
    py::object declared;                  // the method as declared
};
struct Fronts {
    FrontObjects of[2];
};
PerInterpreter<Fronts> g_fronts;

template <Front& F>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Fronts* const fronts = g_fronts.find();
    if (fronts == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, velk::msg::kNoInterpreterState);
        return nullptr;
    }
    const FrontObjects& objects = fronts->of[F.index];
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs <= F.count) {
        PyObject* stack[1 + kMaxParameters] = {self};
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            stack[1 + i] = args[i];
        }
        PyObject* raw = nullptr;
        bool placed = true;
        for (Py_ssize_t k = 0; k < nkw && placed; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (name == objects.raw_name.ptr()) {
                placed = raw == nullptr && (value == Py_True || value == Py_False);
                raw = value;
                continue;
            }
            Py_ssize_t at = 0;
            while (at < F.count && objects.names[at].ptr() != name) {
                ++at;
            }
            placed = at < F.count && at >= nargs && stack[1 + at] == nullptr;
            if (placed) {
                stack[1 + at] = value;
            }
        }
        for (Py_ssize_t i = nargs; i < F.count && placed; ++i) {
            if (stack[1 + i] == nullptr) {
                stack[1 + i] = objects.defaults[i].ptr();
                placed = stack[1 + i] != nullptr;
            }
        }
        if (placed) {
            PyObject* twin = objects.twins[raw == Py_True ? 1 : 0].ptr();
            return PyObject_Vectorcall(twin, stack, static_cast<size_t>(1 + F.count), nullptr);
        }
    }
    std::vector<PyObject*> all(static_cast<std::size_t>(1 + nargs + nkw));
    all[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
        all[static_cast<std::size_t>(1 + i)] = args[i];
    }
    return PyObject_Vectorcall(objects.declared.ptr(), all.data(), static_cast<size_t>(1 + nargs), kwnames);
}

// Makes `F` the class's method `F.method`, over the declared method already
// defined there and its two twins; `objects` gets the interpreter's objects.
template <Front& F>
void install(py::handle cls, const py::cpp_function& plain, const py::cpp_function& raw, FrontObjects& objects) {
    for (Py_ssize_t i = 0; i < F.count; ++i) {
        const Parameter& parameter = F.parameters[i];
        if (parameter.keyword) {
            objects.names[i] = interned(parameter.name);
        }
        if (parameter.empty_text) {
            objects.defaults[i] = py::str("");
        }
    }
    objects.raw_name = interned("raw");
    objects.twins[0] = bare_function(plain);
    objects.twins[1] = bare_function(raw);
    objects.declared = bare_function(cls.attr("__dict__")[F.method]);
    if (F.def.ml_name == nullptr) {
        // Other interpreters' methods use the definition: it is never changed.
        F.doc = py::str(objects.declared.attr("__doc__"));
        F.def.ml_name = F.method;
        F.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call<F>));
        F.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        F.def.ml_doc = F.doc.c_str();
    }
    py::object descriptor =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &F.def));
    if (!descriptor) {
        throw py::error_already_set();
    }
    py::setattr(cls, F.method, descriptor);
}

Front eval_sha_front{"eval_sha", {{"sha", false, false}, {"keys", false, false}, {"args", false, false}}, 3, 0};
Front eval_script_front{"eval_script",
                        {{"script_sha", true, false},
                         {"script_content", true, false},
                         {"keys", true, false},
                         {"args", true, false},
                         {"key_prefix", true, true}},
                        5,
                        1};

// The twins: the method with raw fixed.
template <bool Raw>
ScriptResult eval_sha_twin(Self self, const Text& sha, const Keys& keys, velk_py::ArgList args) {
    return eval_sha(self, sha, keys, args, Raw);
}
template <bool Raw>
ScriptResult eval_script_twin(Self self, const Text& script_sha, const Text& script_content, const Keys& keys,
                              velk_py::ArgList args, const Text& key_prefix) {
    return eval_script(self, script_sha, script_content, keys, args, key_prefix, Raw);
}

void install_all(py::handle cls) {
    const auto sha_twin = [&cls](auto function) {
        return py::cpp_function(function, py::name("eval_sha"), py::is_method(cls), py::arg("sha"), py::arg("keys"),
                                py::arg("args"));
    };
    const auto script_twin = [&cls](auto function) {
        return py::cpp_function(function, py::name("eval_script"), py::is_method(cls), py::arg("script_sha"),
                                py::arg("script_content"), py::arg("keys"), py::arg("args"), py::arg("key_prefix"));
    };
    auto fronts = std::make_unique<Fronts>();
    install<eval_sha_front>(cls, sha_twin(&eval_sha_twin<false>), sha_twin(&eval_sha_twin<true>),
                            fronts->of[eval_sha_front.index]);
    install<eval_script_front>(cls, script_twin(&eval_script_twin<false>), script_twin(&eval_script_twin<true>),
                               fronts->of[eval_script_front.index]);
    g_fronts.set(std::move(fronts));
}

}  // namespace fast_call

}  // namespace

// Every Python object the module keeps is its interpreter's own, so any
// interpreter may import it, as long as it shares the main interpreter's lock
// (a legacy sub-interpreter, as embedding servers make): that lock guards the
// module's process-wide bookkeeping.
PYBIND11_MODULE(_velk_core, m, py::multiple_interpreters::shared_gil()) {
    m.doc() = kModuleDoc;
    add_failure_classes(m);
    py::register_local_exception_translator(translate_engine_failure);
    if (in_main_interpreter()) {
        // A sub-interpreter's "main thread" is the thread that made it; only
        // the main interpreter's runs signal handlers.
        g_main_thread.store(
            py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>(),
            std::memory_order_relaxed);
    }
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
             py::arg("log_level") = "debug", py::arg("cluster") = false,
             py::arg("sentinels") = py::none(), py::arg("service_name") = py::none(),
             py::arg("sentinel_username") = py::none(), py::arg("sentinel_password") = py::none(), kInitDoc)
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
    fast_call::install_all(cls);
    g_client_class.set(std::make_unique<BoundClass>(
        BoundClass{cls, py::detail::get_type_info(typeid(velk_py::Client))}));
    add_pipeline(m, cls);
    add_async_client(m);
}
