// The asyncio client's Python face.
#pragma once

#include "module/binding.hpp"

namespace velk_py {

// Adds AsyncRedisClient to the module.
void add_async_client(py::module_& module);

}  // namespace velk_py
