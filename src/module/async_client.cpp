#include "module/async_client.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eval.h>

#include "client/asyncio/async_client.hpp"
#include "client/pipeline/batch.hpp"
#include "logging/messages.hpp"
#include "module/loop_driver.hpp"
#include "module/pipeline.hpp"

namespace velk_py {

// Each interpreter's AsyncRedisClient class, and its asyncio.get_running_loop.
struct AsyncClass {
    BoundClass holder;
    py::object get_running_loop;
};
PerInterpreter<AsyncClass> g_async_class;

// The engine and the loop it runs on, as Python holds them. The engine goes
// first: it stops its watches and timers through the driver.
class AsyncHolder {
public:
    AsyncHolder(velk::ClientOptions options, bool cluster)
        : driver(std::make_unique<AsyncioDriver>()),
          engine(std::make_unique<velk::AsyncClient>(std::move(options), cluster, *driver)) {}

    // The running loop must be the one this client is bound to; the first
    // call binds it.
    void enter_loop() {
        const py::object loop =
            py::reinterpret_steal<py::object>(PyObject_CallNoArgs(g_async_class.get().get_running_loop.ptr()));
        if (!loop) {
            throw py::error_already_set();
        }
        if (driver->loop() == nullptr) {
            driver->bind(loop);
        } else if (driver->loop() != loop.ptr() && driver->bound_in_parent()) {
            // A forked child cannot run its parent's loop: the client moves to
            // the child's own, and its connections are re-opened there.
            driver->rebind_after_fork(loop);
        } else if (driver->loop() != loop.ptr()) {
            // Plain RuntimeError: a misuse, not a failure of the server or network.
            PyErr_SetString(PyExc_RuntimeError, velk::msg::kAsyncOtherLoop);
            throw py::error_already_set();
        }
    }

    const std::unique_ptr<AsyncioDriver> driver;
    const std::unique_ptr<velk::AsyncClient> engine;
};

// `self` of an AsyncRedisClient method, refused when `__init__` never ran.
struct AsyncSelf {
    AsyncHolder* holder = nullptr;
    AsyncHolder* operator->() const noexcept { return holder; }
};

}  // namespace velk_py

namespace pybind11::detail {

template <>
struct type_caster<velk_py::AsyncSelf> {
    PYBIND11_TYPE_CASTER(velk_py::AsyncSelf, const_name("_velk_core.AsyncRedisClient"));

    bool load(handle src, bool) {
        value.holder = static_cast<velk_py::AsyncHolder*>(
            velk_py::bound_value(velk_py::g_async_class.get().holder, src, velk::msg::kAsyncNotInitialised));
        return value.holder != nullptr;
    }
};

}  // namespace pybind11::detail

namespace velk_py {
namespace {

using Keys = std::vector<std::string>;

// Runs `callback(future)` when called, the first time only: the wake-up of
// one of a future's callbacks, scheduled with loop.call_soon. A call_soon that
// raised may or may not have scheduled it, so it is scheduled again, and the
// second run must do nothing (a task woken twice would step while it awaits
// something else).
struct WakeUpObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* callback;  // null once run
    PyObject* future;
};

int wake_up_clear(PyObject* self) {
    auto* wake = reinterpret_cast<WakeUpObject*>(self);
    Py_CLEAR(wake->callback);
    Py_CLEAR(wake->future);
    return 0;
}

int wake_up_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* wake = reinterpret_cast<WakeUpObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wake->callback);
    Py_VISIT(wake->future);
    return 0;
}

void wake_up_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wake_up_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* wake_up_call(PyObject* self, PyObject* const*, std::size_t, PyObject*) {
    auto* wake = reinterpret_cast<WakeUpObject*>(self);
    PyObject* callback = std::exchange(wake->callback, nullptr);
    if (callback == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject* future = std::exchange(wake->future, nullptr);
    PyObject* result = PyObject_CallOneArg(callback, future);
    Py_DECREF(callback);
    Py_DECREF(future);
    return result;
}

// What asyncio shows of a handle in debug mode: the callback and its future.
PyObject* wake_up_repr(PyObject* self) {
    auto* wake = reinterpret_cast<WakeUpObject*>(self);
    if (wake->callback == nullptr) {
        return PyUnicode_FromString("<_WakeUp, run>");
    }
    return PyUnicode_FromFormat("%R(%R)", wake->callback, wake->future);
}

PyTypeObject* new_wake_up_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(WakeUpObject, vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_members, members},
        {Py_tp_repr, reinterpret_cast<void*>(wake_up_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(wake_up_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(wake_up_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(wake_up_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"_velk_core._WakeUp", sizeof(WakeUpObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Names of the Future methods a call uses, interned once, and the type of
// its wake-ups.
struct FutureMethods {
    PyObject* done = PyUnicode_InternFromString("done");
    PyObject* set_result = PyUnicode_InternFromString("set_result");
    PyObject* set_exception = PyUnicode_InternFromString("set_exception");
    PyObject* callbacks = PyUnicode_InternFromString("_callbacks");
    PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
    PyTypeObject* wake_up = new_wake_up_type();
};
// One interpreter's names, released with it.
struct InterpreterFutureMethods : FutureMethods {
    InterpreterFutureMethods() = default;
    InterpreterFutureMethods(const InterpreterFutureMethods&) = delete;
    InterpreterFutureMethods& operator=(const InterpreterFutureMethods&) = delete;
    ~InterpreterFutureMethods() {
        Py_XDECREF(done);
        Py_XDECREF(set_result);
        Py_XDECREF(set_exception);
        Py_XDECREF(callbacks);
        Py_XDECREF(remove_done_callback);
        Py_XDECREF(reinterpret_cast<PyObject*>(wake_up));
    }
};
PerInterpreter<InterpreterFutureMethods> g_future_methods;

const FutureMethods& future_methods() {
    if (const FutureMethods* methods = g_future_methods.find()) {
        return *methods;
    }
    return g_future_methods.set(std::make_unique<InterpreterFutureMethods>());
}

// A call's outcome, delivered to its asyncio future; one whose task was
// cancelled is dropped. Python errors met on the way are the driver's to
// raise, once control is back in Python.
class FutureCall final : public velk::AsyncCall {
public:
    // `text_result`: a text outcome is the call's str result (else None).
    FutureCall(py::object future, bool text_result, AsyncioDriver& driver)
        : future_(std::move(future)), text_result_(text_result), driver_(driver) {}

    bool abandoned() const noexcept override { return done(); }
    void succeed(std::vector<std::int64_t> values) noexcept override {
        resolve([&] { return int_list(values); });
    }
    void succeed(velk::ReplyPtr reply) noexcept override {
        resolve([&] { return python_result(reply); });
    }
    void succeed(std::string text) noexcept override {
        resolve([&] { return text_result_ ? py::object(py::str(text)) : py::object(py::none()); });
    }
    void succeed(std::vector<velk::PipelineOutcome> outcomes) noexcept override {
        resolve([&] { return py::object(outcome_list(outcomes)); });
    }
    void fail(const velk::CommandFailure& failure) noexcept override {
        if (done()) {
            return;
        }
        PyObject* error = new_failure(failure_class(failure.kind()), failure.what(), failure.server_may_have_run());
        if (error == nullptr) {
            set_raised();
            return;
        }
        set(future_methods().set_exception, error);
        Py_DECREF(error);
    }

private:
    bool done() const noexcept {
        PyObject* result = PyObject_CallMethodNoArgs(future_.ptr(), future_methods().done);
        if (result == nullptr) {
            driver_.hold_error();
            return true;
        }
        const bool is_done = result == Py_True;
        Py_DECREF(result);
        return is_done;
    }

    template <typename Make>
    void resolve(Make&& make) noexcept {
        if (done()) {
            return;
        }
        try {
            const py::object value = make();
            set(future_methods().set_result, value.ptr());
        } catch (py::error_already_set& error) {
            error.restore();  // converting the result failed: the caller gets that error
            set_raised();
        } catch (...) {
            PyErr_NoMemory();
            set_raised();
        }
    }

    // Hands the Python error now set to the caller instead.
    void set_raised() noexcept {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr) {
            set(future_methods().set_exception, value);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }

    // Completes the future with `method(argument)` and wakes whoever awaits
    // it. Left to itself, the future would schedule its callbacks with
    // loop.call_soon, Python code on the default loop that a signal handler
    // can interrupt before or after it scheduled one; asyncio then drops the
    // callbacks left, and the awaiting task never wakes. So they come off the
    // future first (completing a future with none runs no Python code), and
    // each is scheduled here, once for sure.
    void set(PyObject* method, PyObject* argument) noexcept {
        PyObject* callbacks = take_callbacks();
        PyObject* result = PyObject_CallMethodOneArg(future_.ptr(), method, argument);
        if (result == nullptr) {
            driver_.hold_error();
        } else {
            Py_DECREF(result);
        }
        if (callbacks != nullptr) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks); ++i) {
                PyObject* entry = PyList_GET_ITEM(callbacks, i);
                wake(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1));
            }
            Py_DECREF(callbacks);
        }
    }

    // The future's (callback, context) pairs, taken off it; null when it has
    // none, or when they cannot be read (a future of another kind keeps them
    // and schedules them itself).
    PyObject* take_callbacks() noexcept {
        const FutureMethods& names = future_methods();
        PyObject* listed = PyObject_GetAttr(future_.ptr(), names.callbacks);
        if (listed == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();  // not asyncio's Future
            } else {
                driver_.hold_error();
            }
            return nullptr;
        }
        if (!PyList_Check(listed) || PyList_GET_SIZE(listed) == 0) {
            Py_DECREF(listed);  // None: nobody waits yet
            return nullptr;
        }
        // A list of our own: the future's may change as callbacks are removed.
        // asyncio's C Future mostly makes one for the caller, and then only we
        // hold it.
        PyObject* callbacks = listed;
        if (Py_REFCNT(listed) != 1) {
            callbacks = PyList_GetSlice(listed, 0, PY_SSIZE_T_MAX);
            Py_DECREF(listed);
            if (callbacks == nullptr) {
                driver_.hold_error();
                return nullptr;
            }
        }
        Py_ssize_t taken = 0;
        for (; taken < PyList_GET_SIZE(callbacks); ++taken) {
            PyObject* entry = PyList_GET_ITEM(callbacks, taken);
            if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) {
                break;
            }
            PyObject* removed =
                PyObject_CallMethodOneArg(future_.ptr(), names.remove_done_callback, PyTuple_GET_ITEM(entry, 0));
            if (removed == nullptr) {
                driver_.hold_error();
                break;
            }
            Py_DECREF(removed);
        }
        if (taken < PyList_GET_SIZE(callbacks) && PyList_SetSlice(callbacks, taken, PY_SSIZE_T_MAX, nullptr) != 0) {
            driver_.hold_error();
        }
        return callbacks;
    }

    void wake(PyObject* callback, PyObject* context) noexcept {
        auto* wake_up = PyObject_GC_New(WakeUpObject, future_methods().wake_up);
        if (wake_up == nullptr) {
            driver_.hold_error();
            return;
        }
        wake_up->vectorcall = wake_up_call;
        wake_up->callback = Py_NewRef(callback);
        wake_up->future = Py_NewRef(future_.ptr());
        PyObject_GC_Track(wake_up);
        driver_.call_soon(reinterpret_cast<PyObject*>(wake_up), context);
        Py_DECREF(wake_up);
    }

    const py::object future_;
    const bool text_result_;
    AsyncioDriver& driver_;
};

// Starts one call: its future, bound to the running loop, is what the
// caller awaits.
template <typename Start>
py::object start(AsyncSelf self, bool text_result, Start&& start_call) {
    self->enter_loop();
    py::object future = self->driver->new_future();
    start_call(std::make_unique<FutureCall>(future, text_result, *self->driver));
    self->driver->raise_held();  // met while the call was handed to the loop
    return future;
}

std::unique_ptr<AsyncHolder> make_async_client(
    const Text& host, Int32 port, Int32 pool_size, Int32 timeout_ms, const Text& log_file,
    bool enable_console_logging, const std::optional<Text>& username, const std::optional<Text>& password,
    Int32 db, const std::optional<PathText>& unix_socket, bool tls, const std::optional<PathText>& tls_ca_file,
    const std::optional<PathText>& tls_cert_file, const std::optional<PathText>& tls_key_file,
    const std::optional<Text>& tls_server_name, const Text& log_level, bool cluster, const py::object& sentinels,
    const std::optional<Text>& service_name, const std::optional<Text>& sentinel_username,
    const std::optional<Text>& sentinel_password) {
    velk::ClientOptions options =
        client_options(host, port, pool_size, timeout_ms, log_file, enable_console_logging, username, password, db,
                       unix_socket, tls, tls_ca_file, tls_cert_file, tls_key_file, tls_server_name, log_level);
    add_sentinel_options(options, sentinels, service_name, sentinel_username, sentinel_password);
    try {
        return std::make_unique<AsyncHolder>(std::move(options), cluster);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::runtime_error& failure) {
        throw velk::CommandFailure(failure.what(), false, velk::FailureKind::connect);  // TLS set-up
    }
}

// A pipeline of the asyncio client: the calls queued, and the client they
// run on.
class AsyncPipeline {
public:
    AsyncPipeline(py::object owner, AsyncHolder& holder)
        : owner(std::move(owner)), holder(&holder), batch(holder.engine->cluster()) {}

    py::object owner;  // the client, alive as long as the pipeline
    AsyncHolder* holder;
    velk::PipelineBatch batch;
};

PipelineClasses g_async_pipeline_class;

AsyncPipeline& async_pipeline_of(py::handle self) {
    void* value = bound_value(g_async_pipeline_class.get().bound, self, velk::msg::kAsyncPipelineNotMade);
    if (value == nullptr) {
        throw py::type_error(velk::msg::kAsyncPipelineNotMade);
    }
    return *static_cast<AsyncPipeline*>(value);
}

py::object execute_pipeline(py::handle self) {
    AsyncPipeline& pipe = async_pipeline_of(self);
    return start(AsyncSelf{pipe.holder}, false, [&](std::unique_ptr<velk::AsyncCall> call) {
        // Emptied as it starts: calls queued from now on belong to the next
        // execute(), whenever this one ends.
        velk::PipelineBatch batch(pipe.batch.cluster());
        std::swap(batch, pipe.batch);
        pipe.holder->engine->run_pipeline(batch, std::move(call));  // the calls are the engine's copies now
        if (pipe.batch.empty()) {
            batch.clear();
            std::swap(batch, pipe.batch);  // its buffers serve the next calls
        }
    });
}

constexpr char kAsyncPipelineDoc[] =
    "Calls queued to run together: client.pipeline(), then eval_sha and eval_script (each returns\n"
    "the pipeline), then `await execute()`.";
constexpr char kAsyncPipelineMethodDoc[] = "Create a pipeline bound to this client.";
constexpr char kAsyncQueueEvalShaDoc[] =
    "Queue an eval_sha call; arguments are checked now, as for AsyncRedisClient.eval_sha. Returns the\n"
    "pipeline.";
constexpr char kAsyncQueueEvalScriptDoc[] =
    "Queue an eval_script call; arguments are checked now, as for AsyncRedisClient.eval_script. Returns\n"
    "the pipeline.";

constexpr char kAsyncPipelineMethods[] = R"(
async def execute(self):
    """Run every queued call, the calls for one node written together on one connection, and return a
    list with one entry per call, in order: its result, or the VelkError instance the call alone would
    have raised (returned, not raised). Each call runs at most once; cancelling the awaiting task
    abandons every call not yet written. The pipeline is emptied as it starts and can be used again."""
    return await self._execute()
)";

constexpr char kAsyncClassDoc[] =
    "Redis connection pool for asyncio: calls are awaitable and run on the event loop that first\n"
    "uses the client (readiness callbacks and timers; no threads). Many calls are in flight on each\n"
    "of pool_size connections. Construction checks the arguments and sets up the log, and opens\n"
    "nothing: connect() (or `async with`) opens the pool, or the first call does.";

// The awaitable methods, over the native ones that return futures: each is
// a coroutine function, so that asyncio.create_task and TaskGroup take its
// calls as they take any coroutine's.
constexpr char kAsyncMethods[] = R"(
async def connect(self):
    """Open every pooled connection now; raises ConnectError when one cannot be opened."""
    await self._connect()

async def ping(self):
    """PING; the server's status text ("PONG")."""
    return await self._ping()

async def load_script(self, script, /):
    """Cache Lua script on Redis. Returns SHA1."""
    return await self._load_script(script)

async def eval_sha(self, sha, keys, args, /, *, raw=False):
    """Execute cached script by SHA1 (see RedisClient.eval_sha for results, raw=True and failures)."""
    return await self._eval_sha(sha, keys, args, raw)

async def eval_script(self, script_sha, script_content, keys, args, key_prefix="", *, raw=False):
    """Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed internally."""
    return await self._eval_script(script_sha, script_content, keys, args, key_prefix, raw)

async def close(self):
    """Close the pool once the calls already made have their replies. Later calls raise ClientClosed."""
    await self._close()

async def __aenter__(self):
    await self._connect()
    return self

async def __aexit__(self, exc_type, exc_value, traceback, /):
    await self._close()
)";

// Sets the coroutine functions defined by `source` as methods of `cls`.
void add_async_methods(py::handle cls, const std::string& class_name, const char* source,
                       std::initializer_list<const char*> names) {
    py::dict methods;
    methods["__builtins__"] = py::module_::import("builtins");
    py::exec(source, methods);
    for (const char* name : names) {
        py::object method = methods[name];
        method.attr("__module__") = "_velk_core";
        method.attr("__qualname__") = class_name + "." + name;
        py::setattr(cls, name, method);
    }
}

}  // namespace

void add_async_client(py::module_& module) {
    auto cls = py::class_<AsyncHolder>(module, "AsyncRedisClient", kAsyncClassDoc);
    g_async_class.set(std::make_unique<AsyncClass>(
        AsyncClass{{cls, py::detail::get_type_info(typeid(AsyncHolder))},
                   py::module_::import("asyncio").attr("get_running_loop")}));
    cls.def(py::init(&make_async_client), py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
            py::arg("pool_size") = 5, py::arg("timeout_ms") = 200, py::arg("log_file") = "velk_debug.log",
            py::arg("enable_console_logging") = false, py::kw_only(), py::arg("username") = py::none(),
            py::arg("password") = py::none(), py::arg("db") = 0, py::arg("unix_socket") = py::none(),
            py::arg("tls") = false, py::arg("tls_ca_file") = py::none(), py::arg("tls_cert_file") = py::none(),
            py::arg("tls_key_file") = py::none(), py::arg("tls_server_name") = py::none(),
            py::arg("log_level") = "debug", py::arg("cluster") = false,
             py::arg("sentinels") = py::none(), py::arg("service_name") = py::none(),
             py::arg("sentinel_username") = py::none(), py::arg("sentinel_password") = py::none());
    cls.def("_connect", [](AsyncSelf self) {
        return start(self, false, [&](std::unique_ptr<velk::AsyncCall> call) { self->engine->connect(std::move(call)); });
    });
    cls.def("_ping", [](AsyncSelf self) {
        return start(self, true, [&](std::unique_ptr<velk::AsyncCall> call) { self->engine->ping(std::move(call)); });
    });
    cls.def("_load_script", [](AsyncSelf self, const Text& script) {
        return start(self, true, [&](std::unique_ptr<velk::AsyncCall> call) {
            self->engine->load_script(script.view(), std::move(call));
        });
    });
    cls.def("_eval_sha", [](AsyncSelf self, const Text& sha, const Keys& keys, ArgList args, bool raw) {
        return start(self, false, [&](std::unique_ptr<velk::AsyncCall> call) {
            if (raw) {
                const RawArgs texts(args.object);
                self->engine->eval_sha(sha.view(), keys, texts.views(), true, std::move(call));
            } else {
                const Int64List ints = integer_args(args.object);
                self->engine->eval_sha(sha.view(), keys, ints.values, false, std::move(call));
            }
        });
    });
    cls.def("_eval_script", [](AsyncSelf self, const Text& script_sha, const Text& script_content, const Keys& keys,
                               ArgList args, const Text& key_prefix, bool raw) {
        return start(self, false, [&](std::unique_ptr<velk::AsyncCall> call) {
            if (raw) {
                const RawArgs texts(args.object);
                self->engine->eval_script(script_sha.view(), script_content.view(), keys, texts.views(),
                                          key_prefix.view(), true, std::move(call));
            } else {
                const Int64List ints = integer_args(args.object);
                self->engine->eval_script(script_sha.view(), script_content.view(), keys, ints.values,
                                          key_prefix.view(), false, std::move(call));
            }
        });
    });
    cls.def("_close", [](AsyncSelf self) {
        return start(self, false, [&](std::unique_ptr<velk::AsyncCall> call) { self->engine->close(std::move(call)); });
    });

    cls.def(
        "pipeline",
        [](py::object self) {
            auto* holder = static_cast<AsyncHolder*>(
                bound_value(g_async_class.get().holder, self, velk::msg::kAsyncNotInitialised));
            if (holder == nullptr) {
                throw py::type_error(velk::msg::kAsyncNotInitialised);
            }
            return py::cast(AsyncPipeline(self, *holder));
        },
        kAsyncPipelineMethodDoc);
    add_async_methods(cls, "AsyncRedisClient", kAsyncMethods,
                      {"connect", "ping", "load_script", "eval_sha", "eval_script", "close", "__aenter__",
                       "__aexit__"});

    auto pipeline = py::class_<AsyncPipeline>(module, "AsyncPipeline", kAsyncPipelineDoc);
    pipeline.def("_execute", &execute_pipeline);
    add_queueing<AsyncPipeline, g_async_pipeline_class>(pipeline, velk::msg::kAsyncPipelineNotMade,
                                                        kAsyncQueueEvalShaDoc, kAsyncQueueEvalScriptDoc);
    add_async_methods(pipeline, "AsyncPipeline", kAsyncPipelineMethods, {"execute"});
}

}  // namespace velk_py
