// The Python Scene object: a scene under construction plus its borrow flag.
#pragma once

#include "python/convert.h"

#include <atomic>

#include "core/scene.h"

namespace vexil::py {

// Borrow state in one atomic: 0 free, n > 0 shared by n calls, -1 held
// exclusively. A conflicting request never waits; it raises RuntimeError.
class BorrowFlag {
public:
    bool try_exclusive() {
        long expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_exclusive() { state_.store(0, std::memory_order_release); }
    bool try_shared() {
        long cur = state_.load(std::memory_order_relaxed);
        while (true) {
            if (cur < 0) return false;
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
        }
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

private:
    std::atomic<long> state_{0};
};

struct SceneState {
    BorrowFlag borrow;
    core::SceneBuilder builder;
};

struct SceneObject {
    PyObject_HEAD
    SceneState state;
};

// The Scene type object (set at module init).
PyTypeObject* scene_type();
bool is_scene(PyObject* o);

// Exclusive access for building methods; RuntimeError "Already borrowed".
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self);
    ~ExclusiveBorrow();
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    core::SceneBuilder& builder() { return obj_->state.builder; }

private:
    SceneObject* obj_;
};

// Shared access for measurers and exports; RuntimeError
// "Already mutably borrowed". Keeps a strong reference to the scene.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self);
    ~SharedBorrow();
    SharedBorrow(SharedBorrow&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    const core::SceneBuilder& builder() const { return obj_->state.builder; }
    const core::Scene& scene() const { return obj_->state.builder.scene; }

private:
    SceneObject* obj_;
};

// A list of scenes argument: each item must be a Scene ('Scene' mismatch
// text otherwise). Items are held as strong references.
struct SceneList {
    std::vector<Ref> items;
};
template <>
struct Convert<SceneList> {
    static SceneList from(PyObject* o);
};

}  // namespace vexil::py
