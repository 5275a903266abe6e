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

// Queue one call: its arguments are converted and checked as the single
// call's are, and nothing is queued when they are refused.
void queue_eval_sha(velk::PipelineBatch& batch, const Text& sha, const std::vector<std::string>& keys, ArgList args,
                    bool raw);
void queue_eval_script(velk::PipelineBatch& batch, const Text& script_sha, const Text& script_content,
                       const std::vector<std::string>& keys, ArgList args, const Text& key_prefix, bool raw);

// The methods every pipeline class has: eval_sha and eval_script queue a
// call in the batch `batch_of(self)` finds and return the pipeline; len()
// counts the calls queued.
template <typename Class>
void add_queueing(Class& cls, velk::PipelineBatch& (*batch_of)(py::handle self), const char* eval_sha_doc,
                  const char* eval_script_doc) {
    using Keys = std::vector<std::string>;
    cls.def(
           "eval_sha",
           [batch_of](py::object self, const Text& sha, const Keys& keys, ArgList args, bool raw) {
               queue_eval_sha(batch_of(self), sha, keys, args, raw);
               return self;
           },
           py::arg("sha"), py::arg("keys"), py::arg("args"), py::pos_only(), py::kw_only(), py::arg("raw") = false,
           eval_sha_doc)
        .def(
            "eval_script",
            [batch_of](py::object self, const Text& script_sha, const Text& script_content, const Keys& keys,
                       ArgList args, const Text& key_prefix, bool raw) {
                queue_eval_script(batch_of(self), script_sha, script_content, keys, args, key_prefix, raw);
                return self;
            },
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "", py::kw_only(), py::arg("raw") = false, eval_script_doc)
        .def("__len__", [batch_of](py::handle self) { return batch_of(self).size(); });
}

}  // namespace velk_py
