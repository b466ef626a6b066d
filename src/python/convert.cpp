#include "python/convert.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <new>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/error.h"

namespace vexil::py {

namespace {
PyObject* g_internal_error = nullptr;

std::optional<std::vector<std::uint8_t>> byte_buffer(PyObject* o);

// Takes the pending exception as a normalised instance (new reference).
PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void restore_exception(PyObject* exc) {  // steals
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}
}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type() {
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "_vexil_core.InternalError",
        "An internal invariant of the drawing core failed; the call was abandoned.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw PyErrorSet{};
}
void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }
void raise_value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
void raise_overflow() {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}
void raise_memory_error(const std::string& msg) { raise(PyExc_MemoryError, msg); }
void raise_internal(const std::string& msg) {
    raise(g_internal_error ? g_internal_error : PyExc_SystemError, msg);
}

namespace {
// The type's name without its module ("ndarray" for "numpy.ndarray"), as
// Python's own messages print it.
const char* short_type_name(PyObject* obj) {
    const char* name = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}
}  // namespace

void raise_mismatch(PyObject* obj, const char* expected) {
    std::string msg;
    if (obj == Py_None) {
        msg = std::string("'None' is not an instance of '") + expected + "'";
    } else {
        msg = std::string("'") + short_type_name(obj) + "' object is not an instance of '" +
              expected + "'";
    }
    raise_type_error(msg);
}

void raise_tuple_length(std::size_t expected, Py_ssize_t got) {
    raise_value_error("expected tuple of length " + std::to_string(expected) +
                      ", but got tuple of length " + std::to_string(got));
}

double Convert<double>::from(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

std::uint64_t convert_unsigned(PyObject* o, std::uint64_t max) {
    Ref idx(PyNumber_Index(o));
    check(bool(idx));
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (s == -1 && PyErr_Occurred()) throw PyErrorSet{};
    std::uint64_t v;
    if (overflow < 0 || (overflow == 0 && s < 0)) {
        raise_overflow();
    } else if (overflow > 0) {
        v = PyLong_AsUnsignedLongLong(idx.get());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            raise_overflow();
        }
    } else {
        v = static_cast<std::uint64_t>(s);
    }
    if (v > max) raise_overflow();
    return v;
}

bool Convert<bool>::from(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // The numeric library's boolean scalar ("numpy.bool_" in NumPy 1,
    // "numpy.bool" in NumPy 2).
    const char* tn = Py_TYPE(o)->tp_name;
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        int t = PyObject_IsTrue(o);
        check(t >= 0);
        return t != 0;
    }
    raise_mismatch(o, "bool");
}

std::string Convert<std::string>::from(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_mismatch(o, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    check(s != nullptr);
    return std::string(s, static_cast<std::size_t>(n));
}

Py_ssize_t sequence_hint(PyObject* o) {
    if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) raise_mismatch(o, "Sequence");
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();  // the length is only a capacity hint
        return 0;
    }
    // A length can be anything a class says it is: reserve no more than a
    // modest amount up front and let the result grow as items arrive.
    return std::min(n, SEQUENCE_HINT_CAP);
}

std::vector<core::Point> Convert<std::vector<core::Point>>::from(PyObject* o) {
    std::vector<core::Point> out;
    Py_ssize_t hint = sequence_hint(o);
    if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
#if !defined(Py_GIL_DISABLED)
    // Without the interpreter lock another thread may change a list while it
    // is read, so the free-threaded build iterates instead.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool list = PyList_CheckExact(o);
        for (Py_ssize_t i = 0;; ++i) {
            const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            if (i >= n) break;
            PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
            // A 2-tuple of floats converts without running Python code.
            if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
                PyObject* x = PyTuple_GET_ITEM(item, 0);
                PyObject* y = PyTuple_GET_ITEM(item, 1);
                if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
                    out.push_back(core::Point{PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y)});
                    continue;
                }
            }
            Py_INCREF(item);
            Ref held(item);
            out.push_back(Convert<core::Point>::from(item));
        }
        return out;
    }
#endif
    for_each_item(o, [&](Ref& item) { out.push_back(Convert<core::Point>::from(item.get())); });
    return out;
}

std::vector<std::uint8_t> Convert<std::vector<std::uint8_t>>::from(PyObject* o) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o));
    }
    if (PyByteArray_Check(o)) {
        std::vector<std::uint8_t> out;
        // Another thread may resize the bytearray; copy it under its lock.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000
        Py_BEGIN_CRITICAL_SECTION(o);
#endif
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000
        Py_END_CRITICAL_SECTION();
#endif
        return out;
    }
    if (std::optional<std::vector<std::uint8_t>> b = byte_buffer(o)) return std::move(*b);
    std::vector<std::uint8_t> out;
    Py_ssize_t hint = sequence_hint(o);
    if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
    for_each_item(o, [&](Ref& item) { out.push_back(Convert<std::uint8_t>::from(item.get())); });
    return out;
}

namespace {
void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
    if (bytes < 2 * HUGE) return;
    std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);  // a hint only
#else
    (void)p;
    (void)bytes;
#endif
}

// A one-dimensional, C-contiguous, 8-byte-aligned float64 buffer, with the
// byte order its format names.
bool f64_buffer_format(const Py_buffer& v, bool& swap) {
    if (v.itemsize != 8 || v.ndim != 1 || v.format == nullptr) return false;
    const char* f = v.format;
    char order = '@';
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
    if (std::strcmp(f, "d") != 0) return false;
    if (reinterpret_cast<std::uintptr_t>(v.buf) % 8 != 0) return false;
    if (!PyBuffer_IsContiguous(&v, 'C')) return false;
    constexpr bool little = std::endian::native == std::endian::little;
    swap = little ? (order == '>' || order == '!') : (order == '<');
    return true;
}

// Objects whose items, taken one by one, are exactly the values their buffer
// holds: plain NumPy arrays (not subclasses such as masked arrays, whose
// items differ), memoryviews and array.array. Other exporters keep the
// item-by-item conversion.
bool plain_exporter(PyObject* o) {
    if (PyMemoryView_Check(o)) return true;
    const char* tn = Py_TYPE(o)->tp_name;
    return std::strcmp(tn, "numpy.ndarray") == 0 || std::strcmp(tn, "array.array") == 0;
}

enum class ItemKind { None, Float, Signed, Unsigned, Bool };

// The kind of a one-character struct format ("<f", "=q", "?", ...), and
// whether its byte order differs from the machine's. Standard-size formats
// carry their size in the buffer's itemsize.
ItemKind item_kind(const Py_buffer& v, bool& swap) {
    if (v.format == nullptr) return ItemKind::None;
    const char* f = v.format;
    char order = '@';
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') order = *f++;
    if (f[0] == '\0' || f[1] != '\0') return ItemKind::None;
    constexpr bool little = std::endian::native == std::endian::little;
    swap = v.itemsize > 1 && (little ? (order == '>' || order == '!') : (order == '<'));
    switch (f[0]) {
        case 'f':
        case 'd': return (v.itemsize == 4 || v.itemsize == 8) ? ItemKind::Float : ItemKind::None;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return ItemKind::Signed;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            return ItemKind::Unsigned;
        case '?': return v.itemsize == 1 ? ItemKind::Bool : ItemKind::None;
        default: return ItemKind::None;
    }
}

// One item of type T at p (any alignment), byte-swapped when asked: read as
// the unsigned integer of its size, swapped, then reinterpreted.
template <class T>
T load_item(const char* p, bool swap) {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    static_assert(sizeof(U) == sizeof(T));
    U u;
    std::memcpy(&u, p, sizeof u);
    if (swap) {
        if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
        else if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
        else if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    }
    return std::bit_cast<T>(u);
}

// Appends n items of type T, stride bytes apart, to out as doubles.
// Integers convert to the nearest double (ties to even), as Python's
// int-to-float does; float32 widens exactly; bool items give 0.0 or 1.0.
// Items are widened a block at a time into a small buffer that stays in
// cache, so the result is written once, with no zero fill first, and the
// widening loop is a plain one the compiler vectorises.
template <class T, bool Swap>
void append_widened(std::vector<double>& out, const char* base, Py_ssize_t stride, std::size_t n) {
    constexpr std::size_t BLOCK = 2048;
    double buf[BLOCK];
    const bool packed = stride == static_cast<Py_ssize_t>(sizeof(T));
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(BLOCK, n - done);
        const char* p = base + static_cast<Py_ssize_t>(done) * stride;
        if (packed) {
            for (std::size_t i = 0; i < k; ++i) {
                if constexpr (std::is_same_v<T, bool>)
                    buf[i] = static_cast<double>(p[i] != 0);
                else
                    buf[i] = static_cast<double>(load_item<T>(p + i * sizeof(T), Swap));
            }
        } else {
            for (std::size_t i = 0; i < k; ++i) {
                const char* q = p + static_cast<Py_ssize_t>(i) * stride;
                if constexpr (std::is_same_v<T, bool>)
                    buf[i] = static_cast<double>(*q != 0);
                else
                    buf[i] = static_cast<double>(load_item<T>(q, Swap));
            }
        }
        out.insert(out.end(), buf, buf + k);
        done += k;
    }
}

template <class T>
void widen_items(std::vector<double>& out, const char* base, Py_ssize_t stride, std::size_t n,
                 bool swap) {
    if (swap) append_widened<T, true>(out, base, stride, n);
    else append_widened<T, false>(out, base, stride, n);
}

// The one-pass read of a 1-D numeric buffer; nullopt when the buffer is not
// one (the caller then converts item by item).
std::optional<F64Data> numeric_vector(PyObject* o, const Py_buffer& v) {
    if (v.ndim != 1 || v.shape == nullptr || v.strides == nullptr) return std::nullopt;
    if (v.suboffsets != nullptr && v.suboffsets[0] >= 0) return std::nullopt;
    if (!plain_exporter(o)) return std::nullopt;
    bool swap = false;
    const ItemKind kind = item_kind(v, swap);
    if (kind == ItemKind::None) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(v.shape[0]);
    const Py_ssize_t stride = v.strides[0];
    const char* base = static_cast<const char*>(v.buf);
    F64Data out;
    // Large results ask for huge pages before their first touch.
    out.values.reserve(n);
    advise_huge_pages(out.values.data(), n * sizeof(double));
    std::vector<double>& dst = out.values;
    switch (kind) {
        case ItemKind::Float:
            if (v.itemsize == 4) widen_items<float>(dst, base, stride, n, swap);
            else widen_items<double>(dst, base, stride, n, swap);
            break;
        case ItemKind::Bool: widen_items<bool>(dst, base, stride, n, false); break;
        case ItemKind::Signed:
            switch (v.itemsize) {
                case 1: widen_items<std::int8_t>(dst, base, stride, n, swap); break;
                case 2: widen_items<std::int16_t>(dst, base, stride, n, swap); break;
                case 4: widen_items<std::int32_t>(dst, base, stride, n, swap); break;
                case 8: widen_items<std::int64_t>(dst, base, stride, n, swap); break;
                default: return std::nullopt;
            }
            break;
        case ItemKind::Unsigned:
            switch (v.itemsize) {
                case 1: widen_items<std::uint8_t>(dst, base, stride, n, swap); break;
                case 2: widen_items<std::uint16_t>(dst, base, stride, n, swap); break;
                case 4: widen_items<std::uint32_t>(dst, base, stride, n, swap); break;
                case 8: widen_items<std::uint64_t>(dst, base, stride, n, swap); break;
                default: return std::nullopt;
            }
            break;
        case ItemKind::None: return std::nullopt;
    }
    return out;
}

// A 1-D C-contiguous buffer of unsigned (or signed, all non-negative) bytes,
// copied whole: the same bytes the item-by-item conversion gives. A negative
// signed byte leaves the conversion to the item path, which reports it.
std::optional<std::vector<std::uint8_t>> byte_buffer(PyObject* o) {
    if (!PyObject_CheckBuffer(o) || !plain_exporter(o)) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> out;
    bool swap = false;
    const ItemKind kind = item_kind(view, swap);
    if (view.ndim == 1 && view.itemsize == 1 && PyBuffer_IsContiguous(&view, 'C') &&
        (kind == ItemKind::Unsigned || kind == ItemKind::Signed)) {
        const auto* p = static_cast<const std::uint8_t*>(view.buf);
        const std::size_t n = static_cast<std::size_t>(view.len);
        bool ok = true;
        if (kind == ItemKind::Signed) {
            std::uint8_t any_high = 0;
            for (std::size_t i = 0; i < n; ++i) any_high |= p[i];
            ok = (any_high & 0x80) == 0;
        }
        if (ok) {
            try {
                out.emplace(p, p + n);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
        }
    }
    PyBuffer_Release(&view);
    return out;
}
}  // namespace

F64Data Convert<F64Data>::from(PyObject* o) {
    Py_buffer view;
    if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) == 0) {
        bool swap = false;
        if (!f64_buffer_format(view, swap)) {
            // Other numeric vectors (float32, strided or byte-swapped float64,
            // integers, bool) are read in one native pass, giving the values
            // the item-by-item conversion would.
            std::optional<F64Data> out;
            try {
                out = numeric_vector(o, view);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
            if (out) return std::move(*out);
            return F64Data{Convert<std::vector<double>>::from(o)};
        }
        {
            F64Data out;
            std::size_t n = static_cast<std::size_t>(view.len / 8);
            const double* first = static_cast<const double*>(view.buf);
            try {
                // One pass: assign copies straight from the buffer, with no
                // zero-fill first. Large copies ask for huge pages before
                // the first touch, which saves most of the page faults of a
                // fresh multi-megabyte allocation.
                out.values.reserve(n);
                advise_huge_pages(out.values.data(), n * sizeof(double));
                out.values.assign(first, first + n);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
            if (swap) {
                for (double& d : out.values) {
                    std::uint64_t u;
                    std::memcpy(&u, &d, 8);
                    u = __builtin_bswap64(u);
                    std::memcpy(&d, &u, 8);
                }
            }
            return out;
        }
        PyBuffer_Release(&view);
    } else {
        PyErr_Clear();
    }
    return F64Data{Convert<std::vector<double>>::from(o)};
}

PyObject* bytes_to_py(const std::uint8_t* data, std::size_t n) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                     static_cast<Py_ssize_t>(n));
}

void rethrow_for_argument(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyObject* cause = take_exception();
    Ref text(cause ? PyObject_Str(cause) : nullptr);
    if (!text) {
        Py_XDECREF(cause);
        throw PyErrorSet{};
    }
    Ref wrapped(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!wrapped) {
        Py_XDECREF(cause);
        throw PyErrorSet{};
    }
    Ref exc(PyObject_CallOneArg(PyExc_TypeError, wrapped.get()));
    if (!exc) {
        Py_XDECREF(cause);
        throw PyErrorSet{};
    }
    Py_XINCREF(cause);
    PyException_SetContext(exc.get(), cause);  // steals
    PyException_SetCause(exc.get(), cause);    // steals
    restore_exception(exc.release());
    throw PyErrorSet{};
}

namespace {
std::string join_missing(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}
}  // namespace

namespace {
// Whether the keyword key names the parameter param. ASCII keys (every real
// keyword) compare length first, then bytes, without a library call per
// parameter; others take the general comparison.
bool keyword_is(PyObject* key, const char* param) {
#if PY_VERSION_HEX < 0x030C0000
    const bool ready = PyUnicode_IS_READY(key);
#else
    const bool ready = true;  // every string is ready
#endif
    if (ready && PyUnicode_IS_ASCII(key)) {
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
        const char* k = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key));
        for (std::size_t i = 0; i < n; ++i)
            if (param[i] == '\0' || param[i] != k[i]) return false;
        return param[n] == '\0';
    }
    return PyUnicode_CompareWithASCIIString(key, param) == 0;
}
}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig), slots_(inline_.data()) {
    const std::size_t np = sig.params.size();
    if (np > INLINE_SLOTS) {
        heap_.assign(np, nullptr);
        slots_ = heap_.data();
    }
    const std::size_t npos = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < npos && i < np; ++i) slots_[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Callers mostly pass keywords in parameter order: each search
        // starts after the parameter the previous keyword named.
        std::size_t start = npos < np ? npos : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t found = np;
            for (std::size_t j = 0; j < np; ++j) {
                const std::size_t i = start + j < np ? start + j : start + j - np;
                if (keyword_is(key, sig.params[i])) {
                    found = i;
                    break;
                }
            }
            if (found < np) start = found + 1 < np ? found + 1 : 0;
            if (found == np) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             sig.name, key);
                throw PyErrorSet{};
            }
            if (found < npos) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.name, sig.params[found]);
                throw PyErrorSet{};
            }
            slots_[found] = args[nargs + k];
        }
    }
    if (npos > np) {
        std::string takes;
        if (sig.required < np)
            takes = "from " + std::to_string(sig.required) + " to " + std::to_string(np) +
                    " positional arguments";
        else
            takes = std::to_string(np) + (np == 1 ? " positional argument" : " positional arguments");
        std::string msg = std::string(sig.name) + "() takes " + takes + " but " +
                          std::to_string(npos) + (npos == 1 ? " was given" : " were given");
        raise_type_error(msg);
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!slots_[i]) missing.push_back(sig.params[i]);
    if (!missing.empty()) {
        std::string msg = std::string(sig.name) + "() missing " + std::to_string(missing.size()) +
                          " required positional argument" + (missing.size() == 1 ? "" : "s") +
                          ": " + join_missing(missing);
        raise_type_error(msg);
    }
}

void translate_current_exception() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const core::InternalFailure& e) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError,
                        "unknown internal failure");
    }
}

}  // namespace vexil::py
