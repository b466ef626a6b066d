// Cooperative cancellation of long native work. A caller makes a
// Cancellation and makes it active on its thread; long loops call
// checkpoint(), which throws Cancelled once the cancellation is set. On the
// thread that owns it, checkpoint() also runs the owner's poll callback
// (for the extension: "is a signal pending?") about every 100 ms once the
// work has run for half a second, and cancels when the callback says so.
// Pool work makes the caller's cancellation active in its task bodies
// (ActiveCancellation with current_cancellation() captured before the
// parallel call), so a cancel stops every thread at its next check point.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace vexil::core {

// Thrown by checkpoint() when the active cancellation is set.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "operation cancelled"; }
};

class Cancellation {
public:
    // poll(ctx) runs on the owner thread only and returns true to cancel.
    using Poll = bool (*)(void* ctx);
    static constexpr std::chrono::milliseconds FIRST_POLL{500};
    static constexpr std::chrono::milliseconds POLL_INTERVAL{100};

    Cancellation(Poll poll = nullptr, void* ctx = nullptr)
        : poll_(poll), ctx_(ctx), owner_(std::this_thread::get_id()),
          start_(std::chrono::steady_clock::now()), next_poll_(start_ + FIRST_POLL) {}
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

    // Throws Cancelled when set; polls on the owner thread when due.
    void check() {
        if (cancelled()) throw Cancelled{};
        if (!poll_ || std::this_thread::get_id() != owner_ || (++tick_ & 63u) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_poll_) return;
        next_poll_ = now + POLL_INTERVAL;
        ++polls_;
        if (poll_(ctx_)) cancel();
        if (cancelled()) throw Cancelled{};
    }
    // How many times the poll callback ran (for tests).
    unsigned polls() const noexcept { return polls_; }

private:
    Poll poll_;
    void* ctx_;
    std::thread::id owner_;
    std::chrono::steady_clock::time_point start_, next_poll_;
    std::atomic<bool> flag_{false};
    unsigned tick_ = 0;  // touched by the owner thread only
    unsigned polls_ = 0;
};

namespace detail {
inline thread_local Cancellation* active_cancellation = nullptr;
}

inline Cancellation* current_cancellation() noexcept { return detail::active_cancellation; }

// Makes c (which may be null) the active cancellation of this thread for
// the lifetime of the object, restoring the previous one afterwards.
class ActiveCancellation {
public:
    explicit ActiveCancellation(Cancellation* c) noexcept : prev_(detail::active_cancellation) {
        detail::active_cancellation = c;
    }
    ~ActiveCancellation() { detail::active_cancellation = prev_; }
    ActiveCancellation(const ActiveCancellation&) = delete;
    ActiveCancellation& operator=(const ActiveCancellation&) = delete;

private:
    Cancellation* prev_;
};

// The check point of long loops; nearly free when nothing is active.
inline void checkpoint() {
    if (Cancellation* c = detail::active_cancellation) c->check();
}

// Wraps a pool task body so that it runs with the calling thread's
// cancellation active (and checks it before starting).
template <class F>
auto with_cancellation(F f) {
    return [c = current_cancellation(), f](auto&&... args) {
        ActiveCancellation active(c);
        checkpoint();
        return f(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace vexil::core
