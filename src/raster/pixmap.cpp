// Nearest-neighbour affine compositing of premultiplied buffers (images and
// group layers). A dedicated loop: each target row is inverse-mapped once
// and only the span that lands inside the source is visited.
#include "raster/pixmap.h"

#include <algorithm>
#include <cmath>

#include "core/cancel.h"

namespace vexil::raster {

namespace {

// Narrows [lo, hi) of target x so that f0 + df * (x + 0.5) stays within
// [0, limit); returns false when nothing is left.
bool span_for(double f0, double df, double limit, double& lo, double& hi) {
    if (df == 0.0) return f0 >= 0.0 && f0 < limit;
    double a = (0.0 - f0) / df - 0.5, b = (limit - f0) / df - 0.5;
    if (a > b) std::swap(a, b);
    lo = std::max(lo, std::floor(a));
    hi = std::min(hi, std::ceil(b) + 1.0);
    return lo < hi;
}

}  // namespace

void composite_affine(const Target& target, const std::uint8_t* src, std::uint32_t sw,
                      std::uint32_t sh, const Affine& m, unsigned opacity, const ClipMask* clip) {
    if (!src || sw == 0 || sh == 0 || opacity == 0 || target.width == 0 || target.height == 0)
        return;
    if (!is_finite(m)) return;
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!std::isfinite(det) || det == 0.0) return;
    // Inverse transform: target pixel centre to source pixel coordinates.
    const double ia = m[3] / det, ib = -m[1] / det, ic = -m[2] / det, id = m[0] / det;
    const double ie = -(ia * m[4] + ic * m[5]), iff = -(ib * m[4] + id * m[5]);
    if (!std::isfinite(ia) || !std::isfinite(ib) || !std::isfinite(ic) || !std::isfinite(id) ||
        !std::isfinite(ie) || !std::isfinite(iff))
        return;

    // Rows touched by the transformed source rectangle.
    double ymin = INFINITY, ymax = -INFINITY;
    const double cx[4] = {0.0, double(sw), double(sw), 0.0};
    const double cy[4] = {0.0, 0.0, double(sh), double(sh)};
    for (int i = 0; i < 4; ++i) {
        const double y = m[1] * cx[i] + m[3] * cy[i] + m[5];
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
    }
    if (!std::isfinite(ymin) || !std::isfinite(ymax)) return;
    const double row0 = std::max(0.0, std::floor(ymin));
    const double row1 = std::min(double(target.height), std::ceil(ymax));
    if (!(row0 < row1)) return;

    const std::size_t src_stride = std::size_t(sw) * 4;
    for (std::uint32_t y = std::uint32_t(row0); y < std::uint32_t(row1); ++y) {
        core::checkpoint();
        const double py = y + 0.5;
        // u(x) = u0 + ia * (x + 0.5), v(x) = v0 + ib * (x + 0.5)
        const double u0 = ic * py + ie, v0 = id * py + iff;
        double lo = 0.0, hi = double(target.width);
        if (!span_for(u0, ia, double(sw), lo, hi)) continue;
        if (!span_for(v0, ib, double(sh), lo, hi)) continue;
        std::uint8_t* trow = target.row(y);
        const std::uint8_t* mrow = clip ? clip->cover.data() + std::size_t(y) * clip->width : nullptr;
        for (std::uint32_t x = std::uint32_t(lo); x < std::uint32_t(hi); ++x) {
            const double px = x + 0.5;
            const double u = u0 + ia * px, v = v0 + ib * px;
            if (!(u >= 0.0 && u < double(sw) && v >= 0.0 && v < double(sh))) continue;
            const std::uint32_t iu = std::min(std::uint32_t(u), sw - 1);
            const std::uint32_t iv = std::min(std::uint32_t(v), sh - 1);
            const std::uint8_t* s = src + iv * src_stride + std::size_t(iu) * 4;
            if (s[3] == 0) continue;
            unsigned cover = opacity;
            if (mrow) {
                const unsigned mk = mrow[x];
                if (mk == 0) continue;
                cover = (cover * mk + 127) / 255;
                if (cover == 0) continue;
            }
            blend_over(trow + std::size_t(x) * 4, s, cover);
        }
    }
}

}  // namespace vexil::raster
