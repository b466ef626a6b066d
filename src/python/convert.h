// Argument conversion, call-protocol checking, result conversion and error
// translation for the extension module. Every binding uses these so that
// the messages are uniform:
//   TypeError   "argument '<name>': <inner message>" (inner error as __cause__)
//   ValueError  "expected tuple of length N, but got tuple of length M"
//   OverflowError "out of range integral type conversion attempted"
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/scene.h"
#include "core/vector_state.h"

namespace vexil::py {

// Thrown once a Python exception has been set; bindings return NULL.
struct PyErrorSet {};

// Owned strong reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Raise helpers: set the Python error and throw PyErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_overflow();
[[noreturn]] void raise_memory_error(const std::string& msg);
[[noreturn]] void raise_internal(const std::string& msg);
// "'<type>' object is not an instance of '<expected>'" ('None' for None).
[[noreturn]] void raise_mismatch(PyObject* obj, const char* expected);
// Throws PyErrorSet when a Python error is pending and cond holds.
inline void check(bool ok) {
    if (!ok) throw PyErrorSet{};
}

// The module's internal-failure exception type (a BaseException subclass).
PyObject* internal_error_type();
bool init_internal_error_type();

// A float-array argument copied out of the Python object at call time.
struct F64Data {
    std::vector<double> values;
    std::size_t size() const { return values.size(); }
    const double* data() const { return values.data(); }
};

// ---------------------------------------------------------------- converters

template <class T, class = void>
struct Convert;

template <>
struct Convert<double> {
    static double from(PyObject* o);
};
template <>
struct Convert<float> {
    static float from(PyObject* o) { return static_cast<float>(Convert<double>::from(o)); }
};

std::uint64_t convert_unsigned(PyObject* o, std::uint64_t max);

template <class T>
struct Convert<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
    static T from(PyObject* o) {
        // A plain int in range converts directly; anything else (and every
        // error) takes the general path.
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow == 0 && v >= 0 &&
                static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max())
                return static_cast<T>(v);
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        }
        return static_cast<T>(convert_unsigned(o, std::numeric_limits<T>::max()));
    }
};

template <>
struct Convert<bool> {
    static bool from(PyObject* o);
};

template <>
struct Convert<std::string> {
    static std::string from(PyObject* o);
};

template <>
struct Convert<F64Data> {
    static F64Data from(PyObject* o);
};

// Checks that o is a sequence other than str; returns a capacity hint: its
// length, capped at SEQUENCE_HINT_CAP (a class may report any length).
inline constexpr Py_ssize_t SEQUENCE_HINT_CAP = Py_ssize_t{1} << 16;
Py_ssize_t sequence_hint(PyObject* o);

// Calls f(item) for every item the iterable o yields, item being the owned
// reference (f may move it away); errors of the iteration propagate.
template <class F>
void for_each_item(PyObject* o, F&& f) {
    Ref it(PyObject_GetIter(o));
    check(bool(it));
    while (true) {
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            check(!PyErr_Occurred());
            return;
        }
        f(item);
    }
}

template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(PyObject* o) {
        std::vector<T> out;
        Py_ssize_t hint = sequence_hint(o);
        if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
        for_each_item(o, [&](Ref& item) { out.push_back(Convert<T>::from(item.get())); });
        return out;
    }
};

// bytes and bytearray are copied whole; other sequences item by item.
template <>
struct Convert<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> from(PyObject* o);
};

[[noreturn]] void raise_tuple_length(std::size_t expected, Py_ssize_t got);

template <class T, std::size_t N>
struct Convert<std::array<T, N>> {
    static std::array<T, N> from(PyObject* o) {
        if (!PyTuple_Check(o)) raise_mismatch(o, "tuple");
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        if (n != static_cast<Py_ssize_t>(N)) raise_tuple_length(N, n);
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = Convert<T>::from(PyTuple_GET_ITEM(o, i));
        return out;
    }
};

template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Convert<T>::from(o);
    }
};

template <>
struct Convert<core::Color> {
    static core::Color from(PyObject* o) {
        auto a = Convert<std::array<std::uint8_t, 4>>::from(o);
        return core::Color{a[0], a[1], a[2], a[3]};
    }
};

template <>
struct Convert<core::Point> {
    static core::Point from(PyObject* o) {
        // The common form, a 2-tuple of floats, read directly.
        if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
            PyObject* x = PyTuple_GET_ITEM(o, 0);
            PyObject* y = PyTuple_GET_ITEM(o, 1);
            if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y))
                return core::Point{PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y)};
        }
        auto a = Convert<std::array<double, 2>>::from(o);
        return core::Point{a[0], a[1]};
    }
};

// Points from a list or tuple are read by index (re-checking the length
// before every item, as iteration does, and holding each item while it is
// converted, since converting may run Python code); other sequences are
// iterated.
template <>
struct Convert<std::vector<core::Point>> {
    static std::vector<core::Point> from(PyObject* o);
};

// ------------------------------------------------------------ call protocol

// One table per function: its display name ("f" or "Scene.m"), parameter
// names in order, and how many leading parameters are required.
struct Signature {
    const char* name;
    std::vector<const char*> params;
    std::size_t required;
};

// Wraps a TypeError raised while converting argument `name`.
[[noreturn]] void rethrow_for_argument(const char* name);

class Args {
public:
    // Binds positional and keyword arguments; raises TypeError in CPython's
    // standard wording on a protocol error.
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    bool given(std::size_t i) const { return slots_[i] != nullptr; }
    PyObject* raw(std::size_t i) const { return slots_[i]; }

    // A required argument, or an optional one known to be given.
    template <class T>
    T get(std::size_t i) const {
        try {
            return Convert<T>::from(slots_[i]);
        } catch (const PyErrorSet&) {
            rethrow_for_argument(sig_.params[i]);
        }
    }
    // An optional argument with a default when absent.
    template <class T>
    T get_or(std::size_t i, T def) const {
        if (!given(i)) return def;
        return get<T>(i);
    }
    // An optional argument where absent and None both mean "no value".
    template <class T>
    std::optional<T> get_opt(std::size_t i) const {
        if (!given(i)) return std::nullopt;
        return get<std::optional<T>>(i);
    }

private:
    // Most signatures fit the inline slots; longer ones use the heap.
    static constexpr std::size_t INLINE_SLOTS = 16;
    const Signature& sig_;
    std::array<PyObject*, INLINE_SLOTS> inline_{};
    std::vector<PyObject*> heap_;
    PyObject** slots_;  // borrowed references, one per parameter
};

// ------------------------------------------------------------------ results

inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(std::uint16_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(std::uint8_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* bytes_to_py(const std::uint8_t* data, std::size_t n);
inline PyObject* to_py(const std::vector<std::uint8_t>& b) { return bytes_to_py(b.data(), b.size()); }
inline PyObject* none() { Py_RETURN_NONE; }

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(const std::vector<T>& v);
template <class... T>
PyObject* to_py(const std::tuple<T...>& t);
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& a);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
    if (!v) return none();
    return to_py(*v);
}
template <class T>
PyObject* to_py(const std::vector<T>& v) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = to_py(v[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
template <class... T>
PyObject* to_py(const std::tuple<T...>& t) {
    Ref tup(PyTuple_New(sizeof...(T)));
    if (!tup) return nullptr;
    bool ok = true;
    Py_ssize_t i = 0;
    std::apply(
        [&](const auto&... x) {
            ((ok = ok && [&] {
                  PyObject* item = to_py(x);
                  if (!item) return false;
                  PyTuple_SET_ITEM(tup.get(), i++, item);
                  return true;
              }()),
             ...);
        },
        t);
    if (!ok) return nullptr;
    return tup.release();
}
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& a) {
    Ref tup(PyTuple_New(N));
    if (!tup) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = to_py(a[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tup.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tup.release();
}
inline PyObject* to_py(const core::Color& c) {
    return to_py(std::array<std::uint8_t, 4>{c.r, c.g, c.b, c.a});
}

// ------------------------------------------------------- errors and threads

// Translates C++ exceptions into Python ones: PyErrorSet passes through,
// std::bad_alloc becomes MemoryError, anything else the internal-failure type.
void translate_current_exception();

template <class F>
PyObject* guarded(F&& f) noexcept {
    // The interpreter and the libraries it ran may leave the vector
    // registers in a state that slows our SSE code.
    core::clean_vector_state();
    try {
        return f();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Runs f with the interpreter detached (the lock released, or the thread
// state detached on the free-threaded build). f must touch no Python object.
// Exceptions thrown by f are re-thrown after the thread re-attaches.
template <class F>
auto detached(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::exception_ptr ep;
    if constexpr (std::is_void_v<R>) {
        Py_BEGIN_ALLOW_THREADS
        try {
            f();
        } catch (...) {
            ep = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (ep) std::rethrow_exception(ep);
    } else {
        std::optional<R> r;
        Py_BEGIN_ALLOW_THREADS
        try {
            r.emplace(f());
        } catch (...) {
            ep = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (ep) std::rethrow_exception(ep);
        return std::move(*r);
    }
}

// Binding function type used in every method table.
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyMethodDef fast_def(const char* name, FastFn fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace vexil::py
