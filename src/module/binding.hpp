// What every part of the Python binding shares: the argument types and
// their conversions, the failure classes, and turning script replies into
// Python values. Include it first: it carries the weak interpreter symbols
// every unit that includes pybind11 needs.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The import check can only refuse a mismatched interpreter if the loader gets
// as far as calling the module entry. These interpreter functions exist in only
// some of the supported versions; referenced weakly, a missing one no longer
// stops the library from loading, and nothing calls them before the check.
// Each is named only for the versions that declare it as an exported function
// (3.14 made _PyThreadState_UncheckedGet an inline one, which cannot be weak).
#include <patchlevel.h>
#if PY_VERSION_HEX < 0x030E0000
#pragma weak _PyThreadState_UncheckedGet
#endif
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak Py_IsFinalizing
#pragma weak _Py_IsFinalizing

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "client/blocking/connection.hpp"
#include "client/core/errors.hpp"
#include "client/core/options.hpp"

namespace py = pybind11;

namespace velk_py {

// A text argument for the length of one call. `str` and `bytes` are immutable
// and referenced by the call, so they are viewed in place; a `bytearray` can
// change under the call (a generator converted later may resize it), so its
// bytes are copied when it is converted.
class Text {
public:
    std::string_view view() const noexcept { return owned_ ? std::string_view(copy_) : view_; }
    std::string str() const { return std::string(view()); }

    void refer(const char* data, std::size_t size) noexcept {
        owned_ = false;
        view_ = std::string_view(data, size);
    }
    void copy(const char* data, std::size_t size) {
        owned_ = true;
        copy_.assign(data, size);
    }

private:
    std::string_view view_;
    std::string copy_;
    bool owned_ = false;
};

// Integers as `int` or through `__index__` only: a float, a Decimal or a
// Fraction is refused rather than truncated.
struct Int32 {
    int value = 0;
};
struct Int64 {
    std::int64_t value = 0;
};
struct Int64List {
    std::vector<std::int64_t> values;
};
// A script call's arguments as given: converted once the call knows whether
// it is raw (the object is referenced by the call).
struct ArgList {
    py::handle object;
};
// A script call's result: a list of integers, or any value with raw=True.
struct ScriptResult {
    py::object value;
};
// A file system path: str, bytes or an os.PathLike.
struct PathText {
    std::string value;
};

inline bool strict_int64(PyObject* object, std::int64_t& out) {
    if (PyFloat_Check(object) || !PyIndex_Check(object)) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) {
        return false;
    }
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

// ---- What each interpreter has of its own ---------------------------------

// Every interpreter that imports the module (the main one, and each
// sub-interpreter an embedding server makes) builds its own classes and
// objects: one interpreter's must never be used from another, nor outlive
// it. A PerInterpreter<T> (a global) holds one T per interpreter, kept in
// that interpreter's state dict and destroyed with it. Only interpreters
// that share the main interpreter's lock import the module, and that lock
// guards all of this.
class InterpreterSlot {
public:
    InterpreterSlot(const InterpreterSlot&) = delete;
    InterpreterSlot& operator=(const InterpreterSlot&) = delete;

protected:
    InterpreterSlot() noexcept;
    ~InterpreterSlot() = default;

    // The calling interpreter's value; null when it has none (the module was
    // not set up there, or the interpreter is being torn down).
    void* find() noexcept {
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        return interpreter == last_.interpreter ? last_.value : look_up(interpreter);
    }
    // Makes `value` the calling interpreter's, replacing any it had; when it
    // cannot be kept, `value` is destroyed and the Python error thrown.
    void store(void* value);

private:
    virtual void destroy(void* value) noexcept = 0;
    void* look_up(std::int64_t interpreter) noexcept;
    static void release(PyObject* capsule) noexcept;

    // The interpreter last asked about and its value, so that a call finds
    // its value without a dict lookup. Interpreter ids are never reused in
    // a process, and releasing a value forgets it here.
    struct Last {
        std::int64_t interpreter = -1;
        void* value = nullptr;
    };
    Last last_;
    char key_[48] = {};  // the value's name in the state dict
};

// Raises RuntimeError: the calling interpreter has no state of the module.
[[noreturn]] void throw_no_interpreter_state();

template <typename T>
class PerInterpreter final : public InterpreterSlot {
public:
    PerInterpreter() noexcept = default;

    T* find() noexcept { return static_cast<T*>(InterpreterSlot::find()); }
    // The calling interpreter's value; RuntimeError when it has none.
    T& get() {
        if (T* value = find()) {
            return *value;
        }
        throw_no_interpreter_state();
    }
    T& set(std::unique_ptr<T> value) {
        T* kept = value.release();
        store(kept);
        return *kept;
    }

private:
    void destroy(void* value) noexcept override { delete static_cast<T*>(value); }
};

// One of the module's classes as one interpreter built it, with pybind11's
// record of it.
struct BoundClass {
    py::object type;
    const py::detail::type_info* record = nullptr;
};

// The C++ value of `src` when it is an instance of `bound` (or of a
// subclass), else null; throws TypeError(`not_built`) when the instance's
// __init__ never ran (made with __new__ alone, it has storage but no value).
inline void* bound_value(const BoundClass& bound, py::handle src, const char* not_built) {
    if (!PyObject_TypeCheck(src.ptr(), reinterpret_cast<PyTypeObject*>(bound.type.ptr()))) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(bound.record, false);
    if (!v_h || !v_h.holder_constructed()) {
        throw py::type_error(not_built);
    }
    return v_h.value_ptr();
}

// The function a pybind11 method wraps, called by vectorcall (a method
// wrapper has none).
py::object bare_function(const py::object& method);
// An interned str: keyword names are compared by identity.
py::object interned(const char* text);

// ---- Failures --------------------------------------------------------------

// Adds VelkError and its subclasses to the module, as the calling
// interpreter's failure classes.
void add_failure_classes(py::module_& module);
// The calling interpreter's class for a failure of this kind (RuntimeError
// where the module has no state).
PyObject* failure_class(velk::FailureKind kind) noexcept;
// A new `type(message)` with its `may_have_run`; null with a Python error
// set when it cannot be made. Bytes that are not UTF-8 are shown escaped.
PyObject* new_failure(PyObject* type, std::string_view message, bool may_have_run);
// The Python exception for an engine failure, set as the current error.
void set_engine_failure(const velk::CommandFailure& failure);
// pybind11's translator for the engine's exceptions.
void translate_engine_failure(std::exception_ptr failure);

// ---- Script arguments and results ----------------------------------------

// The arguments of a raw=True call as byte strings, copied: the list can
// change under the call (from an argument's __index__ while it converts, or
// from another thread while the call runs without the interpreter lock).
class RawArgs {
public:
    explicit RawArgs(py::handle args);
    const std::vector<std::string_view>& views() const noexcept { return views_; }

private:
    void append(PyObject* value, Py_ssize_t index);

    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::vector<std::string_view> views_;
};

// The integer arguments of a default call, by the usual integer rule
// (TypeError otherwise).
Int64List integer_args(py::handle args);
py::object int_list(const std::vector<std::int64_t>& values);
// A script's reply as Python values (see the eval_sha docstring).
py::object python_result(const velk::ReplyPtr& reply);

// ---- Options ---------------------------------------------------------------

// The options every client takes, as converted from their arguments.
velk::ClientOptions client_options(const Text& host, Int32 port, Int32 pool_size, Int32 timeout_ms,
                                   const Text& log_file, bool enable_console_logging,
                                   const std::optional<Text>& username, const std::optional<Text>& password,
                                   Int32 db, const std::optional<PathText>& unix_socket, bool tls,
                                   const std::optional<PathText>& tls_ca_file,
                                   const std::optional<PathText>& tls_cert_file,
                                   const std::optional<PathText>& tls_key_file,
                                   const std::optional<Text>& tls_server_name, const Text& log_level);

// Adds the Sentinel options as given: `sentinels` None, or a sequence of
// (host, port) pairs, a str and an int (TypeError otherwise; the engine
// checks the rest).
void add_sentinel_options(velk::ClientOptions& options, py::handle sentinels,
                          const std::optional<Text>& service_name, const std::optional<Text>& sentinel_username,
                          const std::optional<Text>& sentinel_password);

}  // namespace velk_py

namespace pybind11::detail {

template <>
struct type_caster<velk_py::Text> {
    PYBIND11_TYPE_CASTER(velk_py::Text, const_name("str"));

    bool load(handle src, bool) {
        PyObject* object = src.ptr();
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) {
                PyErr_Clear();  // no UTF-8 form (a lone surrogate): does not convert
                return false;
            }
            value.refer(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(object)) {
            value.refer(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
            return true;
        }
        if (PyByteArray_Check(object)) {
            value.copy(PyByteArray_AsString(object), static_cast<std::size_t>(PyByteArray_Size(object)));
            return true;
        }
        return false;
    }
};

template <>
struct type_caster<velk_py::PathText> {
    PYBIND11_TYPE_CASTER(velk_py::PathText, io_name("str | bytes | os.PathLike[str]", "str"));

    bool load(handle src, bool convert) {
        // os.PathLike objects (pathlib.Path) give their str or bytes form.
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) &&
            PyObject_HasAttrString(src.ptr(), "__fspath__")) {
            path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
            if (!path) {
                PyErr_Clear();
                return false;
            }
        }
        make_caster<velk_py::Text> text;
        if (!text.load(path, convert)) {
            return false;
        }
        value.value = cast_op<const velk_py::Text&>(text).str();
        return true;
    }
};

template <>
struct type_caster<velk_py::Int32> {
    PYBIND11_TYPE_CASTER(velk_py::Int32, io_name("typing.SupportsIndex", "int"));

    bool load(handle src, bool) {
        std::int64_t wide = 0;
        if (!velk_py::strict_int64(src.ptr(), wide) || wide < INT_MIN || wide > INT_MAX) {
            return false;
        }
        value.value = static_cast<int>(wide);
        return true;
    }
};

template <>
struct type_caster<velk_py::Int64> {
    PYBIND11_TYPE_CASTER(velk_py::Int64, io_name("typing.SupportsIndex", "int"));

    bool load(handle src, bool) { return velk_py::strict_int64(src.ptr(), value.value); }
};

template <>
struct type_caster<velk_py::Int64List> {
    PYBIND11_TYPE_CASTER(velk_py::Int64List,
                         io_name("collections.abc.Sequence", "list") + const_name("[")
                             + make_caster<velk_py::Int64>::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (load_exact_ints(src.ptr())) {
            return true;
        }
        // Every other accepted sequence (and any element that needs __index__,
        // which may run Python code) goes through the general list conversion.
        list_caster<std::vector<velk_py::Int64>, velk_py::Int64> general;
        if (!general.load(src, convert)) {
            return false;
        }
        const std::vector<velk_py::Int64>& items = general;
        value.values.clear();
        value.values.reserve(items.size());
        for (const velk_py::Int64& item : items) {
            value.values.push_back(item.value);
        }
        return true;
    }

private:
    // The common case: a list or tuple of plain ints, read without running
    // any Python code.
    bool load_exact_ints(PyObject* object) {
        const bool is_list = PyList_CheckExact(object);
        if (!is_list && !PyTuple_CheckExact(object)) {
            return false;
        }
        const Py_ssize_t size = is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
        value.values.resize(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
            if (!PyLong_CheckExact(item)) {
                return false;
            }
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) {
                return false;  // the general path refuses it with the usual TypeError
            }
            value.values[static_cast<std::size_t>(i)] = number;
        }
        return true;
    }
};

template <>
struct type_caster<velk_py::ArgList> {
    PYBIND11_TYPE_CASTER(velk_py::ArgList,
                         const_name("collections.abc.Sequence[typing.SupportsIndex | float | str | bytes]"));

    bool load(handle src, bool) {
        value.object = src;
        return true;
    }
};

template <>
struct type_caster<velk_py::ScriptResult> {
    PYBIND11_TYPE_CASTER(velk_py::ScriptResult, const_name("list[int] | typing.Any"));

    bool load(handle, bool) { return false; }  // a result only
    static handle cast(velk_py::ScriptResult result, return_value_policy, handle) {
        return result.value.release();
    }
};

}  // namespace pybind11::detail
