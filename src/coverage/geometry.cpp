// Curve flattening by uniform subdivision: a chord of a curve over a
// parameter step h deviates from it by at most |B''|max * h^2 / 8.
#include "coverage/geometry.h"

#include <algorithm>
#include <cmath>

namespace vexil::coverage {

namespace {
// Enough for any curve that fits in a raster of 2^29 pixels at the finest
// tolerance; larger curves are drawn with this many chords.
constexpr std::uint32_t MAX_CHORDS = 16384;
}  // namespace

std::uint32_t chords_for(double bound, double tol) {
    if (!(bound > 0.0)) return 1;
    const double n = std::ceil(std::sqrt(bound / (8.0 * tol)));
    if (!(n < MAX_CHORDS)) return MAX_CHORDS;
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n));
}

void Flattener::move_to(float x, float y) {
    cur_ = start_ = t_.apply(x, y);
    out_.move_to(cur_);
    open_ = true;
}

void Flattener::line_to(float x, float y) {
    if (!open_) {
        out_.move_to(cur_);
        open_ = true;
    }
    cur_ = t_.apply(x, y);
    out_.line_to(cur_);
}

void Flattener::quad_to(float cx, float cy, float x, float y) {
    if (!open_) {
        out_.move_to(cur_);
        open_ = true;
    }
    const Point p0 = cur_, p1 = t_.apply(cx, cy), p2 = t_.apply(x, y);
    // B'' = 2 (p0 - 2 p1 + p2), constant.
    const double ddx = double(p0.x) - 2.0 * p1.x + p2.x, ddy = double(p0.y) - 2.0 * p1.y + p2.y;
    const std::uint32_t n = chords_for(2.0 * std::hypot(ddx, ddy), tol_);
    for (std::uint32_t i = 1; i < n; ++i) {
        const double t = double(i) / n, u = 1.0 - t;
        out_.line_to(Point{static_cast<float>(u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x),
                           static_cast<float>(u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y)});
    }
    out_.line_to(p2);
    cur_ = p2;
}

void Flattener::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    if (!open_) {
        out_.move_to(cur_);
        open_ = true;
    }
    const Point p0 = cur_, p1 = t_.apply(c1x, c1y), p2 = t_.apply(c2x, c2y), p3 = t_.apply(x, y);
    // B''(t) = 6 ((1 - t) (p0 - 2 p1 + p2) + t (p1 - 2 p2 + p3)): its
    // magnitude is at most 6 times the larger second difference.
    const double d1 = std::hypot(double(p0.x) - 2.0 * p1.x + p2.x, double(p0.y) - 2.0 * p1.y + p2.y);
    const double d2 = std::hypot(double(p1.x) - 2.0 * p2.x + p3.x, double(p1.y) - 2.0 * p2.y + p3.y);
    const std::uint32_t n = chords_for(6.0 * std::max(d1, d2), tol_);
    for (std::uint32_t i = 1; i < n; ++i) {
        const double t = double(i) / n, u = 1.0 - t;
        const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
        out_.line_to(Point{static_cast<float>(a * p0.x + b * p1.x + c * p2.x + d * p3.x),
                           static_cast<float>(a * p0.y + b * p1.y + c * p2.y + d * p3.y)});
    }
    out_.line_to(p3);
    cur_ = p3;
}

void Flattener::close() {
    if (!open_) return;
    out_.close();
    cur_ = start_;
    open_ = false;
}

}  // namespace vexil::coverage
