// Frame sizes for animated export, known before anything is rendered.
#include "raster/frame_window.h"

#include <cmath>

#include <sys/mman.h>

#include "raster/render.h"

namespace vexil::raster {
namespace {

// The renderer's rounding of one raster side: half away from zero, at
// least 1, saturating at the u32 maximum.
std::uint32_t raster_side(double v) {
    double r = std::round(v);
    if (!(r >= 1.0)) r = 1.0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

void* map_pages(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
    if (p) munmap(p, bytes == 0 ? 1 : bytes);
}

FrameSize frame_size(const core::Scene& scene, double scale) {
    const double s = (std::isfinite(scale) && scale > 0.0) ? scale : 1.0;
    return FrameSize{raster_side(scene.width * s), raster_side(scene.height * s)};
}

bool frame_renderable(FrameSize size) {
    const double bytes = double(size.width) * double(size.height) * 4.0;
    return bytes <= RASTER_BYTE_LIMIT && size.width < MAX_RASTER_WIDTH;
}

std::string frame_size_mismatch(FrameSize first, FrameSize got, std::size_t index) {
    return "every animation frame must be " + std::to_string(first.width) + " x " +
           std::to_string(first.height) + " px, got " + std::to_string(got.width) + " x " +
           std::to_string(got.height) + " at frame " + std::to_string(index);
}

std::expected<std::vector<FrameSize>, std::string> scene_frame_sizes(
    std::span<const core::Scene* const> scenes, double scale) {
    std::vector<FrameSize> sizes;
    sizes.reserve(scenes.size());
    for (const core::Scene* scene : scenes) {
        const FrameSize size = frame_size(*scene, scale);
        if (!frame_renderable(size)) {
            // The renderer refuses this size before allocating anything;
            // its own text is the export's error.
            auto refused = render_pixmap(*scene, scale, false);
            if (!refused) return std::unexpected(refused.error());
        }
        sizes.push_back(size);
    }
    return sizes;
}

std::optional<std::string> first_size_mismatch(const std::vector<FrameSize>& sizes) {
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        if (sizes[i] != sizes[0]) return frame_size_mismatch(sizes[0], sizes[i], i);
    }
    return std::nullopt;
}

}  // namespace vexil::raster
