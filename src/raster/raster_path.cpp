// Path conversion and the fill / stroke primitives on the coverage
// rasteriser.
#include "raster/raster_path.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/cancel.h"
#include "coverage/composite.h"
#include "coverage/geometry.h"
#include "coverage/rasteriser.h"
#include "coverage/stroke.h"

namespace vexil::raster {

bool is_finite(const Affine& t) {
    for (double v : t)
        if (!std::isfinite(v)) return false;
    return true;
}

// ------------------------------------------------------------ conversion

void RasterPathBuilder::add(float x, float y) {
    p_.xy.push_back(x);
    p_.xy.push_back(y);
}

void RasterPathBuilder::move_to(float x, float y) {
    if (!p_.verbs.empty() && p_.verbs.back() == core::Verb::MoveTo) {
        p_.xy[p_.xy.size() - 2] = x;
        p_.xy[p_.xy.size() - 1] = y;
        return;
    }
    p_.verbs.push_back(core::Verb::MoveTo);
    add(x, y);
}

void RasterPathBuilder::line_to(float x, float y) {
    p_.verbs.push_back(core::Verb::LineTo);
    add(x, y);
}

void RasterPathBuilder::quad_to(float cx, float cy, float x, float y) {
    p_.verbs.push_back(core::Verb::QuadTo);
    p_.has_curves = true;
    add(cx, cy);
    add(x, y);
}

void RasterPathBuilder::curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    p_.verbs.push_back(core::Verb::CurveTo);
    p_.has_curves = true;
    add(c1x, c1y);
    add(c2x, c2y);
    add(x, y);
}

void RasterPathBuilder::close() {
    if (!p_.verbs.empty() && p_.verbs.back() == core::Verb::Close) return;
    p_.verbs.push_back(core::Verb::Close);
}

std::optional<RasterPath> RasterPathBuilder::finish() {
    if (p_.point_count() < 2) return std::nullopt;
    float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (std::size_t i = 0; i < p_.xy.size(); i += 2) {
        const float x = p_.xy[i], y = p_.xy[i + 1];
        if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    p_.min_x = x0;
    p_.min_y = y0;
    p_.max_x = x1;
    p_.max_y = y1;
    return std::move(p_);
}

std::optional<RasterPath> to_raster_path(const core::Path& path) {
    RasterPathBuilder b;
    auto f = [](double v) { return static_cast<float>(v); };
    path.for_each([&](core::Verb v, const core::Point* p) {
        switch (v) {
            case core::Verb::MoveTo: b.move_to(f(p[0].x), f(p[0].y)); break;
            case core::Verb::LineTo: b.line_to(f(p[0].x), f(p[0].y)); break;
            case core::Verb::QuadTo: b.quad_to(f(p[0].x), f(p[0].y), f(p[1].x), f(p[1].y)); break;
            case core::Verb::CurveTo:
                b.curve_to(f(p[0].x), f(p[0].y), f(p[1].x), f(p[1].y), f(p[2].x), f(p[2].y));
                break;
            case core::Verb::Close: b.close(); break;
        }
    });
    return b.finish();
}

std::optional<PathChunks> chunk_polyline(const RasterPath& path) {
    for (core::Verb v : path.verbs)
        if (v != core::Verb::MoveTo && v != core::Verb::LineTo) return std::nullopt;
    const std::size_t n = path.point_count();
    PathChunks out;
    for (std::size_t start = 0; start + 1 < n; start += PATH_CHUNK) {
        const std::size_t last = std::min(start + PATH_CHUNK, n - 1);
        std::array<float, 4> b{path.xy[2 * start], path.xy[2 * start + 1], path.xy[2 * start],
                               path.xy[2 * start + 1]};
        for (std::size_t i = start + 1; i <= last; ++i) {
            const float x = path.xy[2 * i], y = path.xy[2 * i + 1];
            b[0] = std::min(b[0], x);
            b[1] = std::min(b[1], y);
            b[2] = std::max(b[2], x);
            b[3] = std::max(b[3], y);
        }
        out.boxes.push_back(b);
    }
    return out;
}

RasterStroke to_raster_stroke(const core::Stroke& stroke) {
    RasterStroke s;
    s.width = static_cast<float>(stroke.width);
    s.miter_limit = 4.f;
    switch (stroke.cap) {
        case core::LineCap::Butt: s.cap = RasterCap::Butt; break;
        case core::LineCap::Round: s.cap = RasterCap::Round; break;
        case core::LineCap::Square: s.cap = RasterCap::Square; break;
    }
    switch (stroke.join) {
        case core::LineJoin::Miter: s.join = RasterJoin::Miter; break;
        case core::LineJoin::Round: s.join = RasterJoin::Round; break;
        case core::LineJoin::Bevel: s.join = RasterJoin::Bevel; break;
    }
    if (stroke.dash && !stroke.dash->empty() && stroke.dash->size() % 2 == 0) {
        bool ok = true;
        double sum = 0.0;
        for (float d : *stroke.dash) {
            if (d < 0.f) ok = false;
            sum += static_cast<double>(d);
        }
        if (ok && std::isfinite(sum) && sum > 0.0) s.dash = *stroke.dash;
    }
    return s;
}

// ------------------------------------------------------------- drawing

namespace cov = vexil::coverage;

namespace {

// Device stroke widths are capped here (pixels).
constexpr double MAX_DEVICE_STROKE = 1e6;
// Dash patterns with a shorter device period (pixels) cannot be seen as
// dashes: they are drawn solid with the colour's alpha scaled by the
// pattern's "on" fraction, which keeps the mean ink of the pattern.
constexpr double MIN_DASH_PERIOD = 0.5;
// Chord tolerance of round joins and caps (device pixels); the arc points
// sit outside the circle by half of it, so the chords cut the circle evenly.
constexpr float ARC_TOLERANCE = 0.03f;
// The most cells the edges of one shape may visit in one pixel row (about
// a tenth of a second of work); beyond it the export fails instead of
// running for minutes.
constexpr double ROW_CELL_LIMIT = 6.4e7;

using Box = cov::Box;

// The transform with its entries rounded through f32, as the rasteriser
// receives it.
cov::Transform to_cov(const Affine& t) {
    const Affine f = to_f32(t);
    return cov::Transform{f[0], f[1], f[2], f[3], f[4], f[5]};
}

// Device-space bounds of the path's bounding box under m (NaN when a
// corner is not finite).
Box transformed_bounds(const RasterPath& p, const cov::Transform& m) {
    const double xs[4] = {p.min_x, p.max_x, p.max_x, p.min_x};
    const double ys[4] = {p.min_y, p.min_y, p.max_y, p.max_y};
    Box b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 4; ++i) {
        const double x = m.a * xs[i] + m.c * ys[i] + m.e, y = m.b * xs[i] + m.d * ys[i] + m.f;
        if (!std::isfinite(x) || !std::isfinite(y)) return Box{NAN, NAN, NAN, NAN};
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
    }
    return b;
}

// False when the box is not finite or lies entirely outside w x h after
// growing it by margin.
bool touches(const Box& b, double margin, double w, double h) {
    if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
        !std::isfinite(b.y1))
        return false;
    return b.x1 + margin >= 0.0 && b.y1 + margin >= 0.0 && b.x0 - margin <= w &&
           b.y0 - margin <= h;
}

bool inside(const Box& b, double margin, double w, double h) {
    return b.x0 >= -margin && b.y0 >= -margin && b.x1 <= w + margin && b.y1 <= h + margin;
}

// Each thread keeps its rasteriser and contour buffers; they grow to the
// largest shape drawn and are reused, never shared across a parallel call.
struct Scratch {
    cov::Rasteriser ras;
    cov::Polylines path, pieces, outline;
    Scratch() { ras.set_row_limit(ROW_CELL_LIMIT); }
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Runs the sweep; a shape over the row limit fails the export.
template <class Sink>
void sweep_or_fail(Scratch& s, cov::FillRule rule, Sink& sink) {
    core::checkpoint();
    if (s.ras.sweep(rule, sink)) return;
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "path too complex to draw: about %.0f million coverage cells in one "
                  "pixel row (limit %.0f million); simplify the data or reduce the dpi",
                  s.ras.over_limit_cells() / 1e6, ROW_CELL_LIMIT / 1e6);
    throw RasterLimitError(msg);
}

// Points of flattened paths and stroke outlines made by this process, for
// tests that bound the work of hostile input.
std::atomic<std::uint64_t> made_points{0};
void count_points(const cov::Polylines& p) {
    made_points.fetch_add(p.pts.size(), std::memory_order_relaxed);
}

// Flattens the commands of p, mapped through m, into out.
// With `visible`, a curve whose control points all lie outside that device
// box becomes a straight line to its end: the curve and the chord both stay
// inside the control points' hull, so nothing changes where anything can
// be seen, and far-away geometry is never subdivided.
void flatten(const RasterPath& p, const cov::Transform& m, float tol, cov::Polylines& out,
             const Box* visible = nullptr) {
    out.clear();
    cov::Flattener f(out, m, tol);
    const float* q = p.xy.data();
    std::size_t k = 0;
    float cx = 0.f, cy = 0.f, sx = 0.f, sy = 0.f;  // current point, subpath start
    auto hidden = [&](int n) {
        if (!visible) return false;
        cov::Point a = m.apply(cx, cy);
        double x0 = a.x, y0 = a.y, x1 = a.x, y1 = a.y;
        for (int i = 0; i < n; ++i) {
            const cov::Point b = m.apply(q[2 * i], q[2 * i + 1]);
            x0 = std::min(x0, double(b.x));
            y0 = std::min(y0, double(b.y));
            x1 = std::max(x1, double(b.x));
            y1 = std::max(y1, double(b.y));
        }
        return !(x1 >= visible->x0 && x0 <= visible->x1 && y1 >= visible->y0 && y0 <= visible->y1);
    };
    for (core::Verb v : p.verbs) {
        if ((++k & 1023) == 0) core::checkpoint();
        switch (v) {
            case core::Verb::MoveTo:
                f.move_to(q[0], q[1]);
                sx = q[0];
                sy = q[1];
                break;
            case core::Verb::LineTo: f.line_to(q[0], q[1]); break;
            case core::Verb::QuadTo:
                if (hidden(2)) f.line_to(q[2], q[3]);
                else f.quad_to(q[0], q[1], q[2], q[3]);
                break;
            case core::Verb::CurveTo:
                if (hidden(3)) f.line_to(q[4], q[5]);
                else f.cubic_to(q[0], q[1], q[2], q[3], q[4], q[5]);
                break;
            case core::Verb::Close:
                f.close();
                cx = sx;
                cy = sy;
                break;
        }
        const int n = core::verb_point_count(v);
        if (n > 0) {
            cx = q[2 * n - 2];
            cy = q[2 * n - 1];
        }
        q += 2 * n;
    }
    count_points(out);
}

// Composites the rasteriser's shape into target with a solid colour.
void paint(Scratch& s, const Target& target, core::Color color, const ClipMask* clip,
           cov::FillRule rule) {
    cov::PaintSink sink{target.pixels, target.row_bytes(),
                        cov::premultiply(color.r, color.g, color.b, color.a),
                        clip ? clip->cover.data() : nullptr, clip ? std::size_t(clip->width) : 0};
    sweep_or_fail(s, rule, sink);
}

cov::FillRule to_cov(core::FillRule r) {
    return r == core::FillRule::EvenOdd ? cov::FillRule::EvenOdd : cov::FillRule::NonZero;
}

// Loads the thread's rasteriser with the fill of path under transform for a
// width x height window; false when the path cannot reach it.
bool load_fill(Scratch& s, std::uint32_t width, std::uint32_t height, const RasterPath& path,
               const Affine& transform, float tolerance = 0.f) {
    if (width == 0 || height == 0) return false;
    const cov::Transform m = to_cov(transform);
    if (!touches(transformed_bounds(path, m), 1.0, width, height)) return false;
    const Box visible{-2.0, -2.0, width + 2.0, height + 2.0};
    flatten(path, m, tolerance > 0.f ? tolerance : cov::CURVE_TOLERANCE, s.path, &visible);
    s.ras.reset(width, height);
    s.ras.add_contours(s.path);
    return !s.ras.empty();
}

// The parts of open contours whose segments reach the box, as separate
// open contours of unmodified points; closed contours are kept whole.
void cut_to_box(const cov::Polylines& in, const Box& box, cov::Polylines& out) {
    out.clear();
    auto hits = [&](cov::Point a, cov::Point b) {
        double t0, t1;
        return cov::clip_segment(a.x, a.y, b.x, b.y, box, t0, t1);
    };
    for (std::size_t c = 0; c < in.contours(); ++c) {
        const std::uint32_t b = in.begin_of(c), e = in.ends[c];
        if (in.closed[c]) {
            out.move_to(in.pts[b]);
            for (std::uint32_t i = b + 1; i < e; ++i) out.line_to(in.pts[i]);
            out.close();
            continue;
        }
        if (e - b == 1) {
            out.move_to(in.pts[b]);
            continue;
        }
        bool open = false;
        for (std::uint32_t i = b + 1; i < e; ++i) {
            if (hits(in.pts[i - 1], in.pts[i])) {
                if (!open) out.move_to(in.pts[i - 1]);
                out.line_to(in.pts[i]);
                open = true;
            } else {
                open = false;
            }
        }
    }
}

// The transform scales every direction by the same factor (rotation,
// reflection and uniform scale), so strokes can be built in device space.
bool is_similarity(const cov::Transform& m, double& k) {
    const double n1 = m.a * m.a + m.b * m.b, n2 = m.c * m.c + m.d * m.d, dot = m.a * m.c + m.b * m.d;
    const double tol = 1e-9 * std::max(n1, n2);
    if (std::abs(n1 - n2) > tol || std::abs(dot) > tol || n1 <= 0.0) return false;
    k = std::sqrt(n1);
    return true;
}

cov::StrokeStyle to_style(const RasterStroke& st, double width) {
    cov::StrokeStyle s;
    s.width = static_cast<float>(width);
    s.miter_limit = st.miter_limit;
    switch (st.cap) {
        case RasterCap::Butt: s.cap = cov::Cap::Butt; break;
        case RasterCap::Round: s.cap = cov::Cap::Round; break;
        case RasterCap::Square: s.cap = cov::Cap::Square; break;
    }
    switch (st.join) {
        case RasterJoin::Miter: s.join = cov::Join::Miter; break;
        case RasterJoin::Round: s.join = cov::Join::Round; break;
        case RasterJoin::Bevel: s.join = cov::Join::Bevel; break;
    }
    return s;
}

}  // namespace

void fill_path(const Target& target, const RasterPath& path, const Affine& transform,
               core::FillRule rule, core::Color color, const ClipMask* clip, float tolerance) {
    if (color.a == 0) return;
    Scratch& s = scratch();
    if (!load_fill(s, target.width, target.height, path, transform, tolerance)) return;
    paint(s, target, color, clip, to_cov(rule));
}

namespace {

// Builds the device-space outline of a stroke for a window of W x H pixels
// into s.outline; the colour's alpha is scaled for dash patterns too fine
// to be seen. False when nothing can be drawn.
bool stroke_outline(Scratch& s, const RasterPath& path, const Affine& transform,
                    const RasterStroke& stroke, core::Color& color, double W, double H,
                    const PathChunks* chunks) {
    if (color.a == 0 || !(W > 0) || !(H > 0)) return false;
    if (!std::isfinite(stroke.width)) return false;
    const cov::Transform m = to_cov(transform);
    const Box box = transformed_bounds(path, m);
    double k = 1.0;
    const bool similar = is_similarity(m, k);
    // An upper bound of how much the transform stretches any length (the
    // Frobenius norm bounds the largest singular value).
    const double norm = similar ? k : std::sqrt(m.a * m.a + m.b * m.b + m.c * m.c + m.d * m.d);
    if (!std::isfinite(norm) || norm <= 0.0) return false;
    const double stretch = similar ? k : std::sqrt(std::abs(m.a * m.d - m.b * m.c));
    if (!(stretch > 0.0)) return false;  // a singular transform leaves no area
    double width = std::abs(static_cast<double>(stroke.width));
    if (!(width > 0.0)) return false;
    // Wider strokes cover everything near the target anyway, and round joins
    // of enormous widths would take unbounded numbers of arc points.
    if (width * norm > MAX_DEVICE_STROKE) width = MAX_DEVICE_STROKE / norm;
    // How far the outline reaches beyond the path: half the width, up to
    // the miter limit times that at miter joins, and a square cap's corner
    // at sqrt(2) times it; plus two pixels for anti-aliasing.
    const double reach = stroke.join == RasterJoin::Miter
                             ? std::max(1.5, static_cast<double>(stroke.miter_limit))
                             : 1.5;
    const double margin = 0.5 * width * norm * reach + 2.0;
    if (!touches(box, margin, W, H)) return false;
    const Box device_visible{-margin, -margin, W + margin, H + margin};
    const bool whole = inside(box, margin, W, H);

    std::vector<double> dash(stroke.dash.begin(), stroke.dash.end());
    if (!dash.empty()) {
        double period = 0.0, on = 0.0;
        for (std::size_t i = 0; i < dash.size(); ++i) {
            period += dash[i];
            if (i % 2 == 0) on += dash[i];
        }
        // The pattern's mean device period along the path: under an
        // anisotropic map a pattern can be fine along the path while the
        // map's mean scale says otherwise.
        // Lengths from f32 coordinates and entries cannot overflow when
        // squared in double, so finite ones skip hypot's slower careful path.
        auto length = [](double x, double y) {
            return std::isfinite(x) && std::isfinite(y) ? std::sqrt(x * x + y * y) : std::hypot(x, y);
        };
        double user_len = 0.0, device_len = 0.0;
        for (std::size_t i = 1; i < path.point_count(); ++i) {
            const double ux = double(path.xy[2 * i]) - path.xy[2 * i - 2];
            const double uy = double(path.xy[2 * i + 1]) - path.xy[2 * i - 1];
            user_len += length(ux, uy);
            device_len += length(m.a * ux + m.c * uy, m.b * ux + m.d * uy);
        }
        const double along = user_len > 0.0 ? period * device_len / user_len : period * stretch;
        if (period * stretch < MIN_DASH_PERIOD || !(along >= MIN_DASH_PERIOD)) {
            color.a = static_cast<std::uint8_t>(std::lround(color.a * std::clamp(on / period, 0.0, 1.0)));
            dash.clear();
            if (color.a == 0) return false;
        }
    }

    const cov::Polylines* line = &s.path;
    if (similar) {
        // Transform first and stroke in device pixels.
        if (chunks && dash.empty() && !whole && !path.has_curves &&
            chunks->boxes.size() == (path.point_count() + PATH_CHUNK - 2) / PATH_CHUNK) {
            // Only the runs of points whose box reaches the visible region;
            // the ends of a run lie in boxes outside it, so their caps are
            // never seen.
            s.path.clear();
            const std::size_t n = path.point_count();
            std::size_t open_end = 0;  // one past the last point emitted
            for (std::size_t c = 0; c < chunks->boxes.size(); ++c) {
                const auto& b = chunks->boxes[c];
                RasterPath corners;
                corners.min_x = b[0];
                corners.min_y = b[1];
                corners.max_x = b[2];
                corners.max_y = b[3];
                if (!touches(transformed_bounds(corners, m), margin, W, H))
                    continue;
                const std::size_t begin = c * PATH_CHUNK, end = std::min(begin + PATH_CHUNK, n - 1) + 1;
                std::size_t i = begin;
                if (open_end != begin + 1) {
                    s.path.move_to(m.apply(path.xy[2 * i], path.xy[2 * i + 1]));
                }
                for (++i; i < end; ++i) {
                    const cov::Point p = m.apply(path.xy[2 * i], path.xy[2 * i + 1]);
                    if (path.verbs[i] == core::Verb::MoveTo) s.path.move_to(p);
                    else s.path.line_to(p);
                }
                open_end = end;
            }
        } else {
            // Off-screen curves of a dashed stroke keep their length, which
            // places the visible dashes.
            flatten(path, m, cov::CURVE_TOLERANCE, s.path, dash.empty() ? &device_visible : nullptr);
            // Open polylines that leave the target (plus a margin wider than
            // any join or cap) are cut so that only the visible part is
            // stroked.
            if (dash.empty() && !whole) {
                cut_to_box(s.path, device_visible, s.pieces);
                line = &s.pieces;
            }
        }
        if (!dash.empty()) {
            for (double& d : dash) d *= k;
            s.outline.clear();
            cov::dash(*line, dash, &device_visible, s.outline);
            std::swap(s.pieces, s.outline);
            line = &s.pieces;
        }
        s.outline.clear();
        core::checkpoint();
        cov::stroke(*line, to_style(stroke, width * k), ARC_TOLERANCE, s.outline);
    } else {
        // Stroke in user space, then map the outline to the device. The
        // visible region is the user-space box of the device region.
        const double tol_scale = 1.0 / std::max(stretch, 1e-12);
        flatten(path, cov::Transform{}, static_cast<float>(cov::CURVE_TOLERANCE * tol_scale), s.path);
        if (!dash.empty()) {
            const double det = m.a * m.d - m.b * m.c;
            const double ia = m.d / det, ib = -m.b / det, ic = -m.c / det, id = m.a / det;
            const double ie = -(ia * m.e + ic * m.f), iff = -(ib * m.e + id * m.f);
            const double cx[4] = {device_visible.x0, device_visible.x1, device_visible.x1,
                                  device_visible.x0};
            const double cy[4] = {device_visible.y0, device_visible.y0, device_visible.y1,
                                  device_visible.y1};
            cov::Box vis{INFINITY, INFINITY, -INFINITY, -INFINITY};
            for (int i = 0; i < 4; ++i) {
                const double x = ia * cx[i] + ic * cy[i] + ie, y = ib * cx[i] + id * cy[i] + iff;
                vis.x0 = std::min(vis.x0, x);
                vis.y0 = std::min(vis.y0, y);
                vis.x1 = std::max(vis.x1, x);
                vis.y1 = std::max(vis.y1, y);
            }
            s.pieces.clear();
            cov::dash(s.path, dash, &vis, s.pieces);
            line = &s.pieces;
        }
        s.outline.clear();
        cov::stroke(*line, to_style(stroke, width),
                    static_cast<float>(ARC_TOLERANCE * tol_scale), s.outline);
        s.outline.transform(m);
    }
    return true;
}

}  // namespace

void stroke_path(const Target& target, const RasterPath& path, const Affine& transform,
                 const RasterStroke& stroke, core::Color color, const ClipMask* clip,
                 const PathChunks* chunks) {
    Scratch& s = scratch();
    if (!stroke_outline(s, path, transform, stroke, color, target.width, target.height, chunks))
        return;
    count_points(s.outline);
    s.ras.reset(target.width, target.height);
    s.ras.add_contours(s.outline);
    paint(s, target, color, clip, cov::FillRule::NonZero);
}

void fill_mask(ClipMask& mask, const RasterPath& path, const Affine& transform,
               core::FillRule rule) {
    Scratch& s = scratch();
    if (!load_fill(s, mask.width, mask.height, path, transform)) return;
    cov::MaskSink sink{mask.cover.data(), mask.width};
    sweep_or_fail(s, to_cov(rule), sink);
}

// ---------------------------------------------------------- prepared shapes

namespace {

// Appends the edges of every contour (each closed) that can draw, finite
// and not horizontal, to out; y0 and y1 grow to the rows they reach.
void append_edges(const cov::Polylines& p, std::vector<float>& out, float& y0, float& y1) {
    auto add = [&](cov::Point a, cov::Point b) {
        if (a.y == b.y || !std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) ||
            !std::isfinite(b.y))
            return;
        out.insert(out.end(), {a.x, a.y, b.x, b.y});
        y0 = std::min({y0, a.y, b.y});
        y1 = std::max({y1, a.y, b.y});
    };
    for (std::size_t c = 0; c < p.contours(); ++c) {
        const std::uint32_t b = p.begin_of(c), e = p.ends[c];
        if (e - b < 2) continue;
        for (std::uint32_t i = b + 1; i < e; ++i) add(p.pts[i - 1], p.pts[i]);
        add(p.pts[e - 1], p.pts[b]);
    }
}

// Edges per chunk of a prepared outline: few enough that a band meets few
// edges of a chunk that lie outside it, many enough that binning chunks
// costs little next to drawing them.
constexpr std::uint32_t CHUNK_EDGES = 16;

// Stores the outline p in the shape as chunks of consecutive points grouped
// by the bands their rows reach; false when none reaches the raster.
bool bin_chunks(const cov::Polylines& p, PreparedShape& shape, const BandGeometry& g) {
    if (g.bands == 0 || g.rows_per_band == 0) return false;
    struct Span {
        std::uint32_t begin, edges;
        float y0, y1;
    };
    thread_local std::vector<Span> spans;
    spans.clear();
    std::vector<cov::Point>& pts = shape.pts;
    pts.clear();
    pts.reserve(p.pts.size() + p.contours());
    constexpr std::uint32_t NONE = 0xffffffffu;
    std::uint32_t open = NONE, edges = 0;
    float y0 = 0.f, y1 = 0.f;
    auto close_span = [&] {
        if (open != NONE && edges > 0) spans.push_back(Span{open, edges, y0, y1});
        open = NONE;
        edges = 0;
    };
    auto put = [&](cov::Point q) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) {
            close_span();  // edges touching the point are left out
            return;
        }
        pts.push_back(q);
        const auto i = static_cast<std::uint32_t>(pts.size() - 1);
        if (open == NONE) {
            open = i;
            y0 = y1 = q.y;
            return;
        }
        ++edges;
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
        if (edges == CHUNK_EDGES) {
            spans.push_back(Span{open, edges, y0, y1});
            open = i;  // the next chunk starts at this point
            edges = 0;
            y0 = y1 = q.y;
        }
    };
    for (std::size_t c = 0; c < p.contours(); ++c) {
        const std::uint32_t b = p.begin_of(c), e = p.ends[c];
        if (e - b < 2) continue;
        for (std::uint32_t i = b; i < e; ++i) put(p.pts[i]);
        put(p.pts[b]);
        close_span();
    }

    const float inv = 1.f / float(g.rows_per_band), H = float(g.height);
    const std::uint32_t last = g.bands - 1;
    thread_local std::vector<std::uint32_t> range;
    range.resize(2 * spans.size());
    std::uint32_t first = g.bands, final = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& sp = spans[k];
        std::uint32_t lo = 1, hi = 0;
        if (sp.y1 > 0.f && sp.y0 < H) {
            lo = std::min(static_cast<std::uint32_t>(std::max(sp.y0, 0.f) * inv), last);
            hi = std::min(static_cast<std::uint32_t>(std::min(sp.y1, H) * inv), last);
            first = std::min(first, lo);
            final = std::max(final, hi);
        }
        range[2 * k] = lo;
        range[2 * k + 1] = hi;
    }
    if (first > final) return false;
    shape.first_band = first;
    const std::uint32_t bands = final - first + 1;
    shape.bands = bands;
    std::vector<std::uint32_t>& meta = shape.meta;
    std::size_t entries = 0;
    for (std::size_t k = 0; k < spans.size(); ++k)
        if (range[2 * k] <= range[2 * k + 1]) entries += range[2 * k + 1] - range[2 * k] + 1;
    const std::size_t at = std::size_t(bands) + 1 + entries;
    meta.assign(at + 2 * spans.size(), 0);
    shape.chunk_at = static_cast<std::uint32_t>(at);
    std::uint32_t* offsets = meta.data();
    for (std::size_t k = 0; k < spans.size(); ++k)
        for (std::uint32_t j = range[2 * k]; j <= range[2 * k + 1]; ++j) ++offsets[j - first + 1];
    for (std::uint32_t j = 0; j < bands; ++j) offsets[j + 1] += offsets[j];
    thread_local std::vector<std::uint32_t> fill;
    fill.assign(offsets, offsets + bands);
    std::uint32_t* index = offsets + bands + 1;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        meta[at + 2 * k] = spans[k].begin;
        meta[at + 2 * k + 1] = spans[k].edges;
        for (std::uint32_t j = range[2 * k]; j <= range[2 * k + 1]; ++j)
            index[fill[j - first]++] = static_cast<std::uint32_t>(k);
    }
    return true;
}

// The whole-pixel move from the prepared transform p to t, if t is one.
bool pixel_move(const Affine& p, const Affine& t, float& dx, float& dy) {
    const Affine a = to_f32(p), b = to_f32(t);
    for (int i = 0; i < 4; ++i)
        if (a[i] != b[i]) return false;
    const double mx = t[4] - p[4], my = t[5] - p[5];
    const double rx = std::round(mx), ry = std::round(my);
    if (!(std::abs(mx - rx) < 1e-6 && std::abs(my - ry) < 1e-6)) return false;
    dx = static_cast<float>(rx);
    dy = static_cast<float>(ry);
    return true;
}

}  // namespace

bool is_pixel_move(const Affine& p, const Affine& t) {
    float dx, dy;
    return pixel_move(p, t, dx, dy);
}

std::optional<PreparedShape> prepare_fill(const RasterPath& path, const Affine& transform,
                                          core::FillRule rule, core::Color color,
                                          const BandGeometry& raster) {
    if (color.a == 0 || raster.width == 0 || raster.height == 0) return std::nullopt;
    const cov::Transform m = to_cov(transform);
    if (!touches(transformed_bounds(path, m), 1.0, raster.width, raster.height)) return std::nullopt;
    Scratch& s = scratch();
    const Box visible{-2.0, -2.0, raster.width + 2.0, raster.height + 2.0};
    flatten(path, m, cov::CURVE_TOLERANCE, s.path, &visible);
    PreparedShape shape;
    shape.transform = transform;
    shape.color = color;
    shape.even_odd = rule == core::FillRule::EvenOdd;
    if (!bin_chunks(s.path, shape, raster)) return std::nullopt;
    return shape;
}

std::optional<PreparedShape> prepare_stroke(const RasterPath& path, const Affine& transform,
                                            const RasterStroke& stroke, core::Color color,
                                            const BandGeometry& raster) {
    Scratch& s = scratch();
    if (!stroke_outline(s, path, transform, stroke, color, raster.width, raster.height, nullptr))
        return std::nullopt;
    count_points(s.outline);
    PreparedShape shape;
    shape.transform = transform;
    shape.color = color;
    if (!bin_chunks(s.outline, shape, raster)) return std::nullopt;
    return shape;
}

void prepare_glyph(PreparedGlyphs& glyphs, const RasterPath& outline, const Affine& transform) {
    Scratch& s = scratch();
    const cov::Transform m = to_cov(transform);
    if (!std::isfinite(transformed_bounds(outline, m).x0)) return;
    flatten(outline, m, GLYPH_TOLERANCE, s.path);
    PreparedGlyphs::Glyph g;
    g.begin = static_cast<std::uint32_t>(glyphs.edges.size() / 4);
    float y0 = INFINITY, y1 = -INFINITY;
    append_edges(s.path, glyphs.edges, y0, y1);
    g.end = static_cast<std::uint32_t>(glyphs.edges.size() / 4);
    if (g.end == g.begin) return;
    g.y0 = y0;
    g.y1 = y1;
    glyphs.glyphs.push_back(g);
}

bool draw_prepared(const Target& target, const PreparedShape& shape, const Affine& t,
                   const ClipMask* clip, const BandGeometry& raster) {
    if (target.band == NO_BAND || raster.rows_per_band == 0) return false;
    float dx, dy;
    if (!pixel_move(shape.transform, t, dx, dy)) return false;
    if (target.width == 0 || target.height == 0) return true;
    if (target.band < shape.first_band || target.band - shape.first_band >= shape.bands)
        return true;  // no edge reaches this band
    const std::uint32_t j = target.band - shape.first_band;
    Scratch& s = scratch();
    s.ras.begin_strip(target.width, target.height);
    const cov::Point* pts = shape.pts.data();
    const std::uint32_t* offsets = shape.meta.data();
    const std::uint32_t* index = offsets + shape.bands + 1;
    const std::uint32_t* chunks = shape.meta.data() + shape.chunk_at;
    for (std::uint32_t k = offsets[j]; k < offsets[j + 1]; ++k) {
        const std::uint32_t* c = chunks + 2 * std::size_t(index[k]);
        s.ras.add_chain(pts + c[0], c[1], dx, dy);
    }
    paint(s, target, shape.color, clip,
          shape.even_odd ? cov::FillRule::EvenOdd : cov::FillRule::NonZero);
    return true;
}

bool draw_prepared(const Target& target, const PreparedGlyphs& glyphs, const Affine& t,
                   core::Color color, const ClipMask* clip) {
    if (target.band == NO_BAND) return false;
    float dx, dy;
    if (!pixel_move(glyphs.transform, t, dx, dy)) return false;
    if (color.a == 0 || target.width == 0 || target.height == 0) return true;
    // The target's rows in the prepared space.
    const float top = -dy, bottom = -dy + float(target.height);
    Scratch& s = scratch();
    const float* e = glyphs.edges.data();
    for (const PreparedGlyphs::Glyph& g : glyphs.glyphs) {
        if (g.y1 <= top || g.y0 >= bottom) continue;
        s.ras.begin_strip(target.width, target.height);
        s.ras.add_edges(e + 4 * std::size_t(g.begin), g.end - g.begin, dx, dy);
        paint(s, target, color, clip, cov::FillRule::NonZero);
    }
    return true;
}

std::uint64_t rasterised_vertices() { return made_points.load(); }

}  // namespace vexil::raster
