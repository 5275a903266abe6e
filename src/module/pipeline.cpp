/*
 * Queues script calls on a Python pipeline object and sends them together when it is executed,
 * handing back a list with one entry per outcome. Queueing first tries a quick route that reads
 * exact Python types straight from the argument array; a call it does not take goes, arguments
 * unchanged, to the method pybind11 declared. Executing moves the queued batch out of the
 * pipeline, runs it through the client and turns the outcomes into Python objects. The quick route
 * depends on a PipelineClass record, which has to be filled from the class before the quick
 * methods replace the declared ones.
 */
#include "module/pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "client/pipeline/batch.hpp"
#include "logging/messages.hpp"
#include "module/client.hpp"

namespace velk_py {
namespace {

constexpr char kPipelineDoc[] =
    "Calls queued to run together in one round trip: client.pipeline(), then eval_sha and\n"
    "eval_script (each returns the pipeline), then execute().";
// The first lines give the signatures as pybind11 writes them.
constexpr char kPipelineMethodDoc[] =
    "pipeline(self: _velk_core.RedisClient) -> _velk_core.Pipeline\n\nCreate a pipeline bound to this client.";
constexpr char kQueueEvalShaDoc[] =
    "Queue an eval_sha call; arguments are checked now, as for RedisClient.eval_sha. Returns the pipeline.";
constexpr char kQueueEvalScriptDoc[] =
    "Queue an eval_script call; arguments are checked now, as for RedisClient.eval_script. Returns the\n"
    "pipeline.";
constexpr char kExecuteDoc[] =
    "execute(self: _velk_core.Pipeline) -> list\n\n"
    "Run every queued call in one round trip and return a list with one entry per call, in order: its\n"
    "result, or the VelkError instance the call alone would have raised (returned, not raised). Each\n"
    "call runs at most once. The pipeline is emptied and can be used again.";

// Ties a batch to the client it will run on. Members are destroyed in reverse order, so the batch
// goes before the reference that keeps the client alive is dropped.
class Pipeline {
public:
    Pipeline(py::object owner, Client& client) : owner(std::move(owner)), client(&client), batch(client.cluster) {}

    py::object owner;  // the client, alive as long as the pipeline
    // Borrowed from the object in `owner`, so the two must be set together: without that reference
    // the pointer could dangle.
    Client* client;
    velk::PipelineBatch batch;
};

PipelineClasses g_pipeline_class;

// Turns a null from bound_value into a TypeError, so callers can use the reference without a check
// of their own.
Pipeline& pipeline_of(py::handle self) {
    void* value = bound_value(g_pipeline_class.get().bound, self, velk::msg::kPipelineNotMade);
    if (value == nullptr) {
        throw py::type_error(velk::msg::kPipelineNotMade);
    }
    return *static_cast<Pipeline*>(value);
}

py::list execute(py::handle self) {
    Pipeline& pipe = pipeline_of(self);
    // Emptied before anything is sent: whatever happens next, the calls are
    // this execute()'s, and calls queued meanwhile (from another thread while
    // this one waits) belong to the next.
    velk::PipelineBatch batch(pipe.client->cluster);
    // From here the pipeline holds a fresh batch for the same cluster. If the run throws, the
    // calls go away with the local batch and are not put back in the pipeline.
    std::swap(batch, pipe.batch);
    Client& client = *pipe.client;
    // The lambda captures the local batch by reference, not pipe.batch, so a call queued from
    // another thread cannot alter the batch being sent.
    std::vector<velk::PipelineOutcome> outcomes =
        run(client.release_gil, [&] { return client->run_pipeline(batch); });
    // Only an empty pipeline takes the old batch back; otherwise the swap would discard calls
    // queued during the run. The clear() has to come first, or the calls just run would be queued
    // again.
    if (pipe.batch.empty()) {
        batch.clear();
        std::swap(batch, pipe.batch);  // its buffers serve the next calls
    }
    return outcome_list(outcomes);
}

// ---- Queueing without the generic dispatch ---------------------------------
// A queued call costs little next to its share of the round trip, unless the
// generic argument dispatch runs for it. The common call (text digest, a list
// or tuple of str keys, a list or tuple of int arguments, raw=False) is taken
// here straight from the Python objects; every other call, errors included,
// goes to the method as declared, which converts and checks it as usual.

constexpr std::size_t kFastItems = 16;

// Items of a list or tuple, read in place: no Python code runs while they are
// used, so none can change the sequence.
struct FastKeys {
    // Views into the str objects' own UTF-8 data, not copies: they hold only while the caller's
    // sequence keeps those strings alive. Slots from `count` on are empty.
    std::string_view items[kFastItems];
    std::size_t count = 0;
    std::size_t size() const noexcept { return count; }
    std::string_view operator[](std::size_t i) const noexcept { return items[i]; }
    const std::string_view* begin() const noexcept { return items; }
    const std::string_view* end() const noexcept { return items + count; }
};
struct FastArgs {
    // Left uninitialised, so slots from `count` on must not be read; begin() and end() keep to the
    // filled part.
    std::int64_t items[kFastItems];
    std::size_t count = 0;
    std::size_t size() const noexcept { return count; }
    const std::int64_t* begin() const noexcept { return items; }
    const std::int64_t* end() const noexcept { return items + count; }
};

// Takes an exact str only, so a subclass goes to the declared method. The UTF-8 form is cached
// inside the object by CPython, which is why the view stays good as long as the object lives.
bool fast_text(PyObject* object, std::string_view& out) noexcept {
    if (!PyUnicode_CheckExact(object)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        PyErr_Clear();  // a lone surrogate: the declared method says so
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Returns a borrowed item array, or null to refuse. In CPython a list that has never held an item
// has a null array, so `[]` is refused as well and takes the declared method, while `()` has an
// array and passes with count 0.
PyObject* const* fast_items(PyObject* sequence, Py_ssize_t& count) noexcept {
    if (PyList_CheckExact(sequence)) {
        count = PyList_GET_SIZE(sequence);
        return PySequence_Fast_ITEMS(sequence);
    }
    if (PyTuple_CheckExact(sequence)) {
        count = PyTuple_GET_SIZE(sequence);
        return PySequence_Fast_ITEMS(sequence);
    }
    return nullptr;
}

bool fast_keys(PyObject* sequence, FastKeys& out) noexcept {
    Py_ssize_t count = 0;
    PyObject* const* items = fast_items(sequence, count);
    // Checked before the loop because the target array is fixed: 16 items fit, 17 go to the
    // declared method.
    if (items == nullptr || count > static_cast<Py_ssize_t>(kFastItems)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!fast_text(items[i], out.items[i])) {
            return false;
        }
    }
    // Set only once all items have converted, so a refusal halfway leaves `count` at 0 even though
    // some slots were written.
    out.count = static_cast<std::size_t>(count);
    return true;
}

bool fast_args(PyObject* sequence, FastArgs& out) noexcept {
    Py_ssize_t count = 0;
    PyObject* const* items = fast_items(sequence, count);
    if (items == nullptr || count > static_cast<Py_ssize_t>(kFastItems)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The exact check also refuses True and False, since bool is a subclass of int.
        if (!PyLong_CheckExact(items[i])) {
            return false;
        }
        int overflow = 0;
        // For an exact int, a value out of range is reported through the flag and raises nothing,
        // so -1 with overflow 0 is a real -1. 9223372036854775807 passes; one more sets the flag
        // and leaves the call to the declared method.
        const long long value = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow != 0) {
            return false;
        }
        out.items[i] = value;
    }
    out.count = static_cast<std::size_t>(count);
    return true;
}

// The method as declared, called with the same arguments.
PyObject* declared(const py::object& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    // Keyword values follow the positional ones in `args`, with their names in `kwnames`. For
    // three positional arguments and raw=True, total is 4 and the stack has 5 slots with self, but
    // the count passed on is 4, as keyword values are not part of it.
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> stack(static_cast<std::size_t>(1 + total));
    stack[0] = self;
    std::copy(args, args + total, stack.begin() + 1);
    return PyObject_Vectorcall(method.ptr(), stack.data(), static_cast<size_t>(1 + nargs), kwnames);
}

// The calls queued in `self`, or null (with no error set) when `self` is not
// a pipeline made by a client.
velk::PipelineBatch* fast_batch(const PipelineClass& cls, PyObject* self) noexcept {
    // This test must come before the cast to pybind11's instance layout, which is valid only for
    // objects of the bound type or its subclasses.
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(cls.bound.type.ptr()))) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(cls.bound.record, false);
    // The holder test turns away an object that was allocated but never constructed, which has no
    // batch to reach.
    return v_h && v_h.holder_constructed() ? &cls.batch_of(v_h.value_ptr()) : nullptr;
}

// Whether the keywords are only raw=False and (when `prefix` is given) key_prefix=<str>.
bool fast_keywords(const PipelineClass& cls, PyObject* const* values, PyObject* kwnames,
                   std::string_view* prefix) noexcept {
    if (kwnames == nullptr) {
        return true;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    bool raw_seen = false;
    bool prefix_seen = false;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        // Names are compared by identity with interned strings, which avoids a text comparison. An
        // equal name held in another object merely fails the test and takes the declared method,
        // so the result does not depend on interning.
        if (name == cls.raw_name.ptr() && !raw_seen && values[k] == Py_False) {
            raw_seen = true;
        } else if (prefix != nullptr && name == cls.key_prefix_name.ptr() && !prefix_seen &&
                   fast_text(values[k], *prefix)) {
            prefix_seen = true;
        } else {
            return false;
        }
    }
    return true;
}

// The descriptor keeps a pointer to `def` rather than a copy, so `def` must live as long as the
// class. Setting the attribute replaces a method of the same name.
void install_fast(py::handle cls, PyMethodDef& def) {
    auto descriptor =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    if (!descriptor) {
        throw py::error_already_set();
    }
    py::setattr(cls, def.ml_name, descriptor);
}

}  // namespace

// The throwing counterpart of fast_batch: an object without a batch ends in a TypeError carrying
// the class's own message.
velk::PipelineBatch& queued_calls(const PipelineClass& cls, py::handle self) {
    void* value = bound_value(cls.bound, self, cls.not_made);
    if (value == nullptr) {
        throw py::type_error(cls.not_made);
    }
    return cls.batch_of(value);
}

// The arguments are converted in full before the batch is touched, so an exception from the
// conversion queues nothing. `raw` picks the conversion, integers or texts, and is also stored
// with the call.
void queue_eval_sha(velk::PipelineBatch& batch, const Text& sha, const std::vector<std::string>& keys, ArgList args,
                    bool raw) {
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        batch.add_eval_sha(sha.view(), keys, ints.values, false);
    } else {
        const RawArgs texts(args.object);
        batch.add_eval_sha(sha.view(), keys, texts.views(), true);
    }
}

void queue_eval_script(velk::PipelineBatch& batch, const Text& script_sha, const Text& script_content,
                       const std::vector<std::string>& keys, ArgList args, const Text& key_prefix, bool raw) {
    if (!raw) {
        const Int64List ints = integer_args(args.object);
        batch.add_eval_script(script_sha.view(), script_content.view(), keys, ints.values, key_prefix.view(), false);
    } else {
        const RawArgs texts(args.object);
        batch.add_eval_script(script_sha.view(), script_content.view(), keys, texts.views(), key_prefix.view(),
                              true);
    }
}

PyObject* fast_eval_sha(const PipelineClass* cls, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, velk::msg::kNoInterpreterState);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    velk::PipelineBatch* batch = nullptr;
    std::string_view sha;
    FastKeys keys;
    FastArgs ints;
    // The batch is changed only after the whole condition holds, so falling through to declared()
    // cannot queue the call twice. Keyword values start at args + nargs.
    if (nargs == 3 && fast_keywords(*cls, args + nargs, kwnames, nullptr) &&
        (batch = fast_batch(*cls, self)) != nullptr && fast_text(args[0], sha) && fast_keys(args[1], keys) &&
        fast_args(args[2], ints)) {
        try {
            batch->add_eval_sha(sha, keys, ints, false);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        // Returning self is what lets calls be chained; the caller receives its own reference.
        return Py_NewRef(self);
    }
    return declared(cls->eval_sha, self, args, nargs, kwnames);
}

PyObject* fast_eval_script(const PipelineClass* cls, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, velk::msg::kNoInterpreterState);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    velk::PipelineBatch* batch = nullptr;
    std::string_view sha;
    std::string_view content;
    std::string_view prefix;
    FastKeys keys;
    FastArgs ints;
    // The prefix may be the fifth positional argument, a keyword, or absent, which leaves the view
    // empty. With five positional arguments fast_keywords gets null, so an additional key_prefix
    // keyword is refused here and the declared method deals with the clash.
    if ((nargs == 4 || (nargs == 5 && fast_text(args[4], prefix))) &&
        fast_keywords(*cls, args + nargs, kwnames, nargs == 4 ? &prefix : nullptr) &&
        (batch = fast_batch(*cls, self)) != nullptr && fast_text(args[0], sha) && fast_text(args[1], content) &&
        fast_keys(args[2], keys) && fast_args(args[3], ints)) {
        try {
            batch->add_eval_script(sha, content, keys, ints, prefix, false);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        return Py_NewRef(self);
    }
    return declared(cls->eval_script, self, args, nargs, kwnames);
}

void install_queueing(py::handle cls, PipelineClasses& classes, PipelineClass record, PyMethodDef& eval_sha,
                      PyMethodDef& eval_script) {
    const py::object methods = cls.attr("__dict__");
    // Both declared functions must be fetched before install_fast replaces them. Taken afterwards,
    // they would be the quick entries themselves, and the fallback in declared() would call itself
    // without end.
    record.eval_sha = bare_function(methods["eval_sha"]);
    record.eval_script = bare_function(methods["eval_script"]);
    record.raw_name = interned("raw");
    record.key_prefix_name = interned("key_prefix");
    classes.set(std::make_unique<PipelineClass>(std::move(record)));
    install_fast(cls, eval_sha);
    install_fast(cls, eval_script);
}

// Checks for a failure first, then a reply, and otherwise builds a list from the integer values. A
// failure becomes an exception object placed in the list, so one failed call does not hide the
// results of the others.
py::list outcome_list(std::vector<velk::PipelineOutcome>& outcomes) {
    py::list result(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        velk::PipelineOutcome& outcome = outcomes[i];
        py::object item;
        if (outcome.failure) {
            const velk::CommandFailure& failure = *outcome.failure;
            item = py::reinterpret_steal<py::object>(
                new_failure(failure_class(failure.kind()), failure.what(), failure.server_may_have_run()));
            if (!item) {
                // Raised only when the exception object itself could not be made. The list is then
                // dropped with its remaining slots still null, which CPython's list cleanup
                // accepts.
                throw py::error_already_set();
            }
        } else if (outcome.reply) {
            item = python_result(outcome.reply);
        } else {
            item = int_list(outcome.values);
        }
        // PyList_SET_ITEM takes over the reference, hence release(). Slot i of the new list is
        // still null, so there is no old item to free.
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return result;
}

namespace {

py::object new_pipeline(py::handle self) {
    Client* client = static_cast<Client*>(bound_value(g_client_class.get(), self, velk::msg::kNotInitialised));
    if (client == nullptr) {
        throw py::type_error(velk::msg::kNotInitialised);
    }
    // Borrowing self adds a reference, so the pipeline keeps its client alive even after the
    // caller drops it. The cast needs Pipeline to be registered already, which add_pipeline does.
    return py::cast(Pipeline(py::reinterpret_borrow<py::object>(self), *client));
}

// A method without arguments, as CPython calls it: the generic dispatch is
// most of a pipeline's fixed cost otherwise. C++ failures become the Python
// exceptions pybind11 would make of them.
template <py::object (*Body)(py::handle)>
PyObject* no_arguments(PyObject* self, PyObject*) {
    try {
        return Body(self).release().ptr();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it go
#endif
    } catch (py::error_already_set& error) {
        // The specific handlers must stay ahead of std::exception, their common base, or they
        // would be bypassed and the Python exception type would be lost as a RuntimeError.
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const velk::CommandFailure&) {
        translate_engine_failure(std::current_exception());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    // Reached only after a handler; null tells CPython to raise the exception that was set.
    return nullptr;
}

// The template parameter wants a function returning py::object, and a pointer to one returning
// py::list does not convert to it.
py::object execute_list(py::handle self) { return execute(self); }

// Static storage meets the lifetime install_fast needs.
PyMethodDef g_execute_def{"execute", &no_arguments<&execute_list>, METH_NOARGS, kExecuteDoc};
PyMethodDef g_pipeline_def{"pipeline", &no_arguments<&new_pipeline>, METH_NOARGS, kPipelineMethodDoc};

}  // namespace

// The client class must exist before this runs, since pipeline() is attached to it here, after
// Pipeline itself has been registered.
void add_pipeline(py::module_& module, py::object client_class) {
    auto cls = py::class_<Pipeline>(module, "Pipeline", kPipelineDoc);
    add_queueing<Pipeline, g_pipeline_class>(cls, velk::msg::kPipelineNotMade, kQueueEvalShaDoc, kQueueEvalScriptDoc);
    install_fast(cls, g_execute_def);
    install_fast(client_class, g_pipeline_def);
}

}  // namespace velk_py
