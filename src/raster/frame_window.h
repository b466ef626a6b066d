// Frame scheduling for animated export: frames are produced (rendered and
// then compressed or quantised) in parallel, but only a bounded window of
// them is alive at any time, and the results are consumed strictly in frame
// order. Peak memory is therefore about `window` frames plus the output,
// however long the animation, and the output is the same as producing every
// frame first and consuming them one by one afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include "core/cancel.h"
#include "core/scene.h"

namespace vexil::raster {

// Frames alive at once per pool worker: one being produced and one waiting
// for its turn to be consumed keeps every worker busy.
inline constexpr std::size_t FRAMES_PER_WORKER = 2;

// The default window: a few frames per worker of the current pool.
inline std::size_t default_frame_window() {
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    return FRAMES_PER_WORKER * static_cast<std::size_t>(workers);
}

// Rendered frames alive at once should not take more than about this many
// bytes: large frames get a smaller window (at least one frame, whose
// render and compression are parallel in themselves).
inline constexpr std::size_t FRAME_WINDOW_BYTES = std::size_t(256) << 20;

// The window for frames of width x height: default_frame_window(), or
// fewer when that many frames (pixels plus a filtered or indexed copy,
// counted as twice the pixels) would exceed FRAME_WINDOW_BYTES.
inline std::size_t frame_window_for(std::uint32_t width, std::uint32_t height) {
    const double per_frame = 2.0 * 4.0 * double(width) * double(height);
    const double fit = std::floor(double(FRAME_WINDOW_BYTES) / per_frame);
    const std::size_t by_memory = fit < 1.0 ? 1 : static_cast<std::size_t>(std::min(fit, 1e6));
    return std::min(default_frame_window(), by_memory);
}

// Runs produce(i) for i = 0 .. n - 1 in parallel with at most `window`
// frames in flight (0 means default_frame_window()), and consume(i, value)
// in frame order on one thread at a time. produce returns
// std::expected<T, std::string>, consume nothing or std::expected<void,
// std::string>. The first failure in frame order stops the run and its
// error is returned: frames after it are skipped and never consumed,
// frames before it have all been consumed.
template <class T, class Produce, class Consume>
std::expected<void, std::string> run_frame_window(std::size_t n, std::size_t window,
                                                  Produce&& produce, Consume&& consume) {
    if (window == 0) window = default_frame_window();
    struct Slot {
        std::size_t index = 0;
        std::optional<std::expected<T, std::string>> value;  // empty: skipped
    };
    std::atomic<bool> stop{false};
    std::optional<std::string> error;
    std::size_t next = 0;
    // Every stage runs with the caller's cancellation active and checks it
    // before each frame, so an interrupt stops the export between frames
    // (and inside a frame at the renderer's and encoder's own checks).
    tbb::parallel_pipeline(
        window,
        tbb::make_filter<void, std::size_t>(
            tbb::filter_mode::serial_in_order,
            core::with_cancellation([&](tbb::flow_control& fc) -> std::size_t {
                if (next >= n || stop.load(std::memory_order_relaxed)) {
                    fc.stop();
                    return 0;
                }
                return next++;
            })) &
            tbb::make_filter<std::size_t, Slot>(
                tbb::filter_mode::parallel, core::with_cancellation([&](std::size_t i) {
                    Slot s;
                    s.index = i;
                    if (!stop.load(std::memory_order_relaxed)) s.value.emplace(produce(i));
                    return s;
                })) &
            tbb::make_filter<Slot, void>(
                tbb::filter_mode::serial_in_order, core::with_cancellation([&](Slot s) {
                    if (error || !s.value) return;
                    if (!*s.value) {
                        error = std::move(s.value->error());
                        stop.store(true, std::memory_order_relaxed);
                        return;
                    }
                    if constexpr (std::is_void_v<decltype(consume(s.index, std::move(**s.value)))>) {
                        consume(s.index, std::move(**s.value));
                    } else {
                        auto ok = consume(s.index, std::move(**s.value));
                        if (!ok) {
                            error = std::move(ok.error());
                            stop.store(true, std::memory_order_relaxed);
                        }
                    }
                })));
    if (error) return std::unexpected(std::move(*error));
    return {};
}

// ------------------------------------------------------------ output

// Whole pages from the system (nothing on failure), and their return.
void* map_pages(std::size_t bytes);
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Memory for the pieces of a ByteChain, mapped from and returned to the
// system directly, so that a freed piece leaves the process's resident
// memory at once instead of staying in the allocator's free lists.
template <class T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = map_pages(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { unmap_pages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept { return true; }
};
// The bytes of an export as consecutive pieces of about 1 MiB. A caller that
// copies the pieces out one by one, freeing each as it goes, never holds
// much more than one copy of the output, where a single growing buffer
// would peak at up to twice its size plus the copy.
struct ByteChain {
    using Piece = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;
    static constexpr std::size_t PIECE = std::size_t(1) << 20;
    std::vector<Piece> pieces;

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& p : pieces) n += p.size();
        return n;
    }
    // Appends bytes, filling the last piece before starting a new one.
    void append(const std::uint8_t* data, std::size_t len, std::size_t piece = PIECE) {
        while (len > 0) {
            if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
                pieces.emplace_back().reserve(piece);
            }
            Piece& back = pieces.back();
            const std::size_t n = std::min(len, back.capacity() - back.size());
            back.insert(back.end(), data, data + n);
            data += n;
            len -= n;
        }
    }
    void append(const std::vector<std::uint8_t>& bytes) { append(bytes.data(), bytes.size()); }
    // All pieces in one buffer; the pieces are released as they are copied.
    std::vector<std::uint8_t> join() && {
        std::vector<std::uint8_t> out;
        out.reserve(size());
        for (auto& p : pieces) {
            out.insert(out.end(), p.begin(), p.end());
            Piece().swap(p);
        }
        pieces.clear();
        return out;
    }
};

// ----------------------------------------------------------- frame sizes

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The raster size render_pixmap gives scene at scale (a non-finite or
// non-positive scale counts as 1), and whether the renderer accepts that
// size at all (the byte limit and the widest raster).
FrameSize frame_size(const core::Scene& scene, double scale);
bool frame_renderable(FrameSize size);

// "every animation frame must be <w0> x <h0> px, got <w> x <h> at frame <i>"
std::string frame_size_mismatch(FrameSize first, FrameSize got, std::size_t index);

// The frame size of every scene at scale, computed without rendering. A
// scene the renderer would refuse fails with the renderer's own text (the
// first such scene in order).
std::expected<std::vector<FrameSize>, std::string> scene_frame_sizes(
    std::span<const core::Scene* const> scenes, double scale);
// The size-mismatch text for the first frame whose size differs from frame
// 0's, if any.
std::optional<std::string> first_size_mismatch(const std::vector<FrameSize>& sizes);

}  // namespace vexil::raster
