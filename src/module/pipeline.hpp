// Pipelines: calls queued with their arguments converted, then run together
// by the engine. The blocking client's Pipeline is here; AsyncPipeline, with
// the asyncio client, shares its queueing.
#pragma once

#include <string>
#include <vector>

#include "client/pipeline/batch.hpp"
#include "module/binding.hpp"

namespace velk_py {

// Adds the Pipeline class to the module; `client_class` gets its pipeline().
void add_pipeline(py::module_& module, py::object client_class);

// The list execute() returns: each outcome's result, or its failure as a
// VelkError instance (not raised).
py::list outcome_list(std::vector<velk::PipelineOutcome>& outcomes);

// ---- Queueing, shared by every pipeline class --------------------------------

// Each interpreter's record of one pipeline class, and the objects of its
// fast queueing.
struct PipelineClass {
    BoundClass bound;
    const char* not_made;                           // the TypeError for an instance no client made
    velk::PipelineBatch& (*batch_of)(void* value);  // an instance's calls, from its C++ value
    py::object eval_sha;                            // the methods as declared: every call the fast path does not take
    py::object eval_script;
    py::object raw_name;                            // interned keyword names
    py::object key_prefix_name;
};
using PipelineClasses = PerInterpreter<PipelineClass>;

// The calls queued in `self`, an instance of the class `cls` records.
velk::PipelineBatch& queued_calls(const PipelineClass& cls, py::handle self);

// The declared methods: the call's arguments converted and checked as the
// single call's are, and nothing queued when they are refused.
void queue_eval_sha(velk::PipelineBatch& batch, const Text& sha, const std::vector<std::string>& keys, ArgList args,
                    bool raw);
void queue_eval_script(velk::PipelineBatch& batch, const Text& script_sha, const Text& script_content,
                       const std::vector<std::string>& keys, ArgList args, const Text& key_prefix, bool raw);

// The methods as Python calls them (`cls` null: none in this interpreter):
// the common call taken straight from the Python objects, every other one
// handed to the declared method.
PyObject* fast_eval_sha(const PipelineClass* cls, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);
PyObject* fast_eval_script(const PipelineClass* cls, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames);

// Records `record` as this interpreter's in `classes` (with the declared
// methods `cls` has now), then puts the fast ones in their place.
void install_queueing(py::handle cls, PipelineClasses& classes, PipelineClass record, PyMethodDef& eval_sha,
                      PyMethodDef& eval_script);

// The fast methods of the class `classes` records.
template <PipelineClasses& classes>
struct FastQueueing {
    static PyObject* eval_sha(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        return fast_eval_sha(classes.find(), self, args, nargsf, kwnames);
    }
    static PyObject* eval_script(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        return fast_eval_script(classes.find(), self, args, nargsf, kwnames);
    }
    static inline PyMethodDef eval_sha_def{"eval_sha",
                                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&eval_sha)),
                                           METH_FASTCALL | METH_KEYWORDS, nullptr};
    static inline PyMethodDef eval_script_def{
        "eval_script", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&eval_script)),
        METH_FASTCALL | METH_KEYWORDS, nullptr};
};

// Adds eval_sha and eval_script (each queues a call and returns the
// pipeline) and len() to `cls`, whose instances keep their calls in
// `T::batch`; `classes` records the class for each interpreter.
template <typename T, PipelineClasses& classes>
void add_queueing(py::class_<T>& cls, const char* not_made, const char* eval_sha_doc, const char* eval_script_doc) {
    using Keys = std::vector<std::string>;
    cls.def(
           "eval_sha",
           [](py::object self, const Text& sha, const Keys& keys, ArgList args, bool raw) {
               queue_eval_sha(queued_calls(classes.get(), self), sha, keys, args, raw);
               return self;
           },
           py::arg("sha"), py::arg("keys"), py::arg("args"), py::pos_only(), py::kw_only(), py::arg("raw") = false,
           eval_sha_doc)
        .def(
            "eval_script",
            [](py::object self, const Text& script_sha, const Text& script_content, const Keys& keys, ArgList args,
               const Text& key_prefix, bool raw) {
                queue_eval_script(queued_calls(classes.get(), self), script_sha, script_content, keys, args,
                                  key_prefix, raw);
                return self;
            },
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "", py::kw_only(), py::arg("raw") = false, eval_script_doc)
        .def("__len__", [](py::handle self) { return queued_calls(classes.get(), self).size(); });
    FastQueueing<classes>::eval_sha_def.ml_doc = eval_sha_doc;
    FastQueueing<classes>::eval_script_def.ml_doc = eval_script_doc;
    const auto batch_of = [](void* value) -> velk::PipelineBatch& { return static_cast<T*>(value)->batch; };
    install_queueing(cls, classes,
                     PipelineClass{BoundClass{cls, py::detail::get_type_info(typeid(T))}, not_made, batch_of, {}, {},
                                   {}, {}},
                     FastQueueing<classes>::eval_sha_def, FastQueueing<classes>::eval_script_def);
}

}  // namespace velk_py
