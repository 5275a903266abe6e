// The Python face of the engine: converts arguments, forwards to the client
// and lets pybind11 translate native failures. No behaviour lives here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The import check can only refuse a mismatched interpreter if the loader gets
// as far as calling the module entry. These interpreter functions exist in only
// one of the supported versions; referenced weakly, a missing one no longer
// stops the library from loading, and nothing calls them before the check.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/redis_client.hpp"

namespace py = pybind11;

namespace {

constexpr char kModuleDoc[] = "Velk Core: High-performance C++ Rate Limiter Engine";
constexpr char kInitDoc[] = "Initialize Redis Connection Pool";
constexpr char kPingDoc[] = "Thread-safe PING";
constexpr char kLoadScriptDoc[] = "Cache Lua script on Redis. Returns SHA1.";
constexpr char kEvalShaDoc[] = "Execute cached script by SHA1.";
constexpr char kEvalScriptDoc[] =
    "Execute with automatic fallback (EVALSHA -> SCRIPT LOAD -> EVALSHA). Hashing is performed "
    "internally.";

// Single texts are taken as views into the caller's own objects, which live
// for the whole call; list elements are copied, since a generator's items
// live only as long as the conversion.
using Keys = std::vector<std::string>;
using Args = std::vector<std::int64_t>;

std::unique_ptr<velk::RedisClient> make_client(std::string host, int port, int pool_size,
                                               int timeout_ms, const std::string& log_file,
                                               bool enable_console_logging) {
    return std::make_unique<velk::RedisClient>(std::move(host), port, pool_size, timeout_ms,
                                               log_file, enable_console_logging);
}

}  // namespace

PYBIND11_MODULE(_velk_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = kModuleDoc;

    py::class_<velk::RedisClient>(m, "RedisClient")
        .def(py::init(&make_client), py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
             py::arg("pool_size") = 5, py::arg("timeout_ms") = 200,
             py::arg("log_file") = "velk_debug.log", py::arg("enable_console_logging") = false,
             kInitDoc)
        // Methods take the client by reference, never by pointer: pybind11 would
        // hand a pointer method None (RedisClient.ping(None)) or an instance
        // whose __init__ never ran as a null `this`.
        .def("ping", [](velk::RedisClient& self) { return self.ping(); }, kPingDoc)
        .def(
            "load_script",
            [](velk::RedisClient& self, std::string_view script) { return self.load_script(script); },
            kLoadScriptDoc)
        .def(
            "eval_sha",
            [](velk::RedisClient& self, std::string_view sha, const Keys& keys, const Args& args) {
                return self.eval_sha(sha, keys, args);
            },
            kEvalShaDoc)
        .def(
            "eval_script",
            [](velk::RedisClient& self, std::string_view script_sha, std::string_view script_content,
               const Keys& keys, const Args& args, std::string_view key_prefix) {
                return self.eval_script(script_sha, script_content, keys, args, key_prefix);
            },
            py::arg("script_sha"), py::arg("script_content"), py::arg("keys"), py::arg("args"),
            py::arg("key_prefix") = "", kEvalScriptDoc);
}
