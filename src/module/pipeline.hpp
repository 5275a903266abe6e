// Pipelines of the blocking client: calls queued with their arguments
// converted, then run together by the engine.
#pragma once

#include <vector>

#include "client/pipeline/batch.hpp"
#include "module/binding.hpp"

namespace velk_py {

// Adds the Pipeline class to the module; `client_class` gets its pipeline().
void add_pipeline(py::module_& module, py::object client_class);

// The list execute() returns: each outcome's result, or its failure as a
// VelkError instance (not raised).
py::list outcome_list(std::vector<velk::PipelineOutcome>& outcomes);

}  // namespace velk_py
