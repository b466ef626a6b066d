#include "python/convert.h"

#include <bit>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/error.h"

namespace vexil::py {

namespace {
PyObject* g_internal_error = nullptr;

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
    return n;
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
    std::vector<std::uint8_t> out;
    Py_ssize_t hint = sequence_hint(o);
    if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
    Ref it(PyObject_GetIter(o));
    check(bool(it));
    while (true) {
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            check(!PyErr_Occurred());
            break;
        }
        out.push_back(Convert<std::uint8_t>::from(item.get()));
    }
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
}  // namespace

F64Data Convert<F64Data>::from(PyObject* o) {
    Py_buffer view;
    if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) == 0) {
        bool swap = false;
        if (f64_buffer_format(view, swap)) {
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

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig), slots_(sig.params.size(), nullptr) {
    const std::size_t np = sig.params.size();
    const std::size_t npos = static_cast<std::size_t>(nargs);
    for (std::size_t i = 0; i < npos && i < np; ++i) slots_[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t found = np;
            for (std::size_t i = 0; i < np; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
                    found = i;
                    break;
                }
            }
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
