// The blocking client as Python holds it, and how its calls run.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "client/blocking/redis_client.hpp"
#include "client/cluster/cluster_client.hpp"
#include "logging/messages.hpp"
#include "module/binding.hpp"

namespace velk_py {

// The engine's client as Python holds it (single-node or cluster), with the
// one setting that only the binding acts on.
class Client {
public:
    Client(velk::ClientOptions options, bool cluster, bool release_gil)
        : engine(cluster ? std::unique_ptr<velk::ScriptClient>(new velk::ClusterClient(std::move(options)))
                         : std::unique_ptr<velk::ScriptClient>(new velk::RedisClient(std::move(options)))),
          release_gil(release_gil), cluster(cluster) {}

    velk::ScriptClient* operator->() const noexcept { return engine.get(); }

    const std::unique_ptr<velk::ScriptClient> engine;
    // Whether calls let other Python threads run while they wait.
    const bool release_gil;
    const bool cluster;
};

// The client behind `self`, refused when `__init__` never ran (an instance
// made with __new__ alone has storage but no client in it).
struct Self {
    Client* client = nullptr;
};

// Each interpreter's RedisClient class.
extern PerInterpreter<BoundClass> g_client_class;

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

}  // namespace velk_py

namespace pybind11::detail {

template <>
struct type_caster<velk_py::Self> {
    PYBIND11_TYPE_CASTER(velk_py::Self, const_name("_velk_core.RedisClient"));

    bool load(handle src, bool) {
        value.client = static_cast<velk_py::Client*>(
            velk_py::bound_value(velk_py::g_client_class.get(), src, velk::msg::kNotInitialised));
        return value.client != nullptr;
    }
};

}  // namespace pybind11::detail
