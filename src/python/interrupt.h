// Interruptible native work: like `detached` (the interpreter is released
// for the work), but Ctrl-C reaches it. The calling thread's work polls for
// a pending signal about every 100 ms once it has run for half a second,
// re-attaching to the interpreter just long enough to run the signal
// handlers; when one raises (KeyboardInterrupt, or any exception a handler
// throws), the work and the pool work it started stop at their next check
// point (core::checkpoint()), everything they hold is released by
// unwinding, and the exception is raised from the call.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>

#include "core/cancel.h"
#include "python/convert.h"

namespace vexil::py {

namespace detail {

struct SignalPoll {
    PyThreadState* saved = nullptr;
    bool raised = false;
};

// Re-attaches, runs pending signal handlers, detaches again. A raised
// exception stays set in the thread state until the call returns.
inline bool poll_signals(void* ctx) {
    auto* p = static_cast<SignalPoll*>(ctx);
    if (p->raised) return true;
    PyEval_RestoreThread(p->saved);
    const bool raised = PyErr_CheckSignals() != 0;
    p->saved = PyEval_SaveThread();
    core::clean_vector_state();  // the handlers ran Python code
    p->raised = raised;
    return raised;
}

}  // namespace detail

// Runs f detached and interruptible (see above). f must touch no Python
// object and should call core::checkpoint() in its long loops.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
    using R = decltype(f());
    detail::SignalPoll poll;
    core::Cancellation cancel(&detail::poll_signals, &poll);
    std::exception_ptr ep;
    bool cancelled = false;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> r;
    poll.saved = PyEval_SaveThread();
    {
        core::ActiveCancellation active(&cancel);
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                r.emplace(0);
            } else {
                r.emplace(f());
            }
        } catch (const core::Cancelled&) {
            cancelled = true;
        } catch (...) {
            ep = std::current_exception();
        }
    }
    PyEval_RestoreThread(poll.saved);
    if (poll.raised) {
        // The handler's exception wins over whatever the work ended with.
        throw PyErrorSet{};
    }
    if (ep) std::rethrow_exception(ep);
    if (cancelled) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PyErrorSet{};
    }
    if constexpr (!std::is_void_v<R>) return std::move(*r);
}

}  // namespace vexil::py
