// Path conversion and the fill / stroke primitives on Anti-Grain Geometry.
#include "raster/raster_path.h"
#include "core/cancel.h"
#include "raster/round_stroke.h"

// AGG's add_path reads its vertex outputs only after a command that sets
// them, which GCC cannot see through the inlined vertex sources.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <agg_alpha_mask_u8.h>
#include <agg_conv_clip_polyline.h>
#include <agg_conv_curve.h>
#include <agg_conv_dash.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_gray.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_p.h>
#include <agg_scanline_u.h>
#include <agg_trans_affine.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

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

// ------------------------------------------------------- vertex sources

namespace {

// Emits a RasterPath's commands as AGG vertices, mapped through an affine
// transform (f32 entries widened to double).
class PathSource {
public:
    PathSource(const RasterPath& p, const agg::trans_affine& m) : p_(p), m_(m) {}
    void rewind(unsigned) {
        verb_ = 0;
        pt_ = 0;
        sub_ = 0;
    }
    unsigned vertex(double* x, double* y) {
        core::checkpoint();
        while (verb_ < p_.verbs.size()) {
            const core::Verb v = p_.verbs[verb_];
            if (v == core::Verb::Close) {
                ++verb_;
                return unsigned(agg::path_cmd_end_poly) | unsigned(agg::path_flags_close);
            }
            // One vertex per point; curve commands repeat their command code
            // for the control points and the end point, as AGG expects.
            point(x, y);
            ++pt_;
            if (++sub_ == core::verb_point_count(v)) {
                sub_ = 0;
                ++verb_;
            }
            switch (v) {
                case core::Verb::MoveTo: return agg::path_cmd_move_to;
                case core::Verb::LineTo: return agg::path_cmd_line_to;
                case core::Verb::QuadTo: return agg::path_cmd_curve3;
                case core::Verb::CurveTo: return agg::path_cmd_curve4;
                case core::Verb::Close: break;
            }
        }
        return agg::path_cmd_stop;
    }

private:
    void point(double* x, double* y) const {
        *x = static_cast<double>(p_.xy[2 * pt_]);
        *y = static_cast<double>(p_.xy[2 * pt_ + 1]);
        m_.transform(x, y);
    }
    const RasterPath& p_;
    const agg::trans_affine& m_;
    std::size_t verb_ = 0, pt_ = 0;
    int sub_ = 0;
};

// Emits selected runs of points of a MoveTo/LineTo path, mapped through an
// affine transform; every run starts with a move_to.
class RunsSource {
public:
    RunsSource(const RasterPath& p, const agg::trans_affine& m,
               const std::vector<std::pair<std::size_t, std::size_t>>& runs)
        : p_(p), m_(m), runs_(runs) {}
    void rewind(unsigned) {
        run_ = 0;
        i_ = runs_.empty() ? 0 : runs_[0].first;
    }
    unsigned vertex(double* x, double* y) {
        core::checkpoint();
        while (run_ < runs_.size()) {
            if (i_ >= runs_[run_].second) {
                if (++run_ < runs_.size()) i_ = runs_[run_].first;
                continue;
            }
            const bool first = i_ == runs_[run_].first;
            *x = static_cast<double>(p_.xy[2 * i_]);
            *y = static_cast<double>(p_.xy[2 * i_ + 1]);
            m_.transform(x, y);
            const core::Verb v = p_.verbs[i_++];
            return (first || v == core::Verb::MoveTo) ? agg::path_cmd_move_to
                                                       : agg::path_cmd_line_to;
        }
        return agg::path_cmd_stop;
    }

private:
    const RasterPath& p_;
    const agg::trans_affine& m_;
    const std::vector<std::pair<std::size_t, std::size_t>>& runs_;
    std::size_t run_ = 0, i_ = 0;
};

agg::trans_affine to_agg(const Affine& t) {
    const Affine f = to_f32(t);
    return agg::trans_affine(f[0], f[1], f[2], f[3], f[4], f[5]);
}

// Device-space bounds of the path's bounding box under m.
struct Box {
    double x0, y0, x1, y1;
};
Box transformed_bounds(const RasterPath& p, const agg::trans_affine& m) {
    double xs[4] = {p.min_x, p.max_x, p.max_x, p.min_x};
    double ys[4] = {p.min_y, p.min_y, p.max_y, p.max_y};
    Box b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 4; ++i) {
        double x = xs[i], y = ys[i];
        m.transform(&x, &y);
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

// Curves whose device extent exceeds this (pixels) are flattened into a
// fixed number of chords: AGG subdivides curves to a fixed pixel tolerance,
// which for astronomically large curves means billions of points.
constexpr double MAX_CURVE_EXTENT = 1e9;
constexpr int HUGE_CURVE_CHORDS = 64;

// The path with its curves replaced by chords when they are too large to
// subdivide; nothing when the path can be used as it is.
//
// Curves whose control points all lie outside the visible region (the
// w x h target grown by margin) become a straight line to their end: the
// curve and that chord both stay inside the control points' hull, so
// nothing changes where anything can be seen, and far-away geometry is
// never subdivided.
std::optional<RasterPath> tame_curves(const RasterPath& p, const Box& device,
                                      const agg::trans_affine& m, double margin, double w,
                                      double h) {
    if (!p.has_curves) return std::nullopt;
    const bool huge =
        !(device.x1 - device.x0 <= MAX_CURVE_EXTENT && device.y1 - device.y0 <= MAX_CURVE_EXTENT);
    if (!huge && inside(device, margin, w, h)) return std::nullopt;
    // Whether the curve from the current point through q[0 .. 2n - 1] can
    // reach the visible region.
    auto visible = [&](float x0, float y0, const float* q, int n) {
        double bx0 = x0, by0 = y0;
        m.transform(&bx0, &by0);
        Box b{bx0, by0, bx0, by0};
        for (int i = 0; i < n; ++i) {
            double x = q[2 * i], y = q[2 * i + 1];
            m.transform(&x, &y);
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x);
            b.y1 = std::max(b.y1, y);
        }
        return touches(b, margin, w, h);
    };
    RasterPath out;
    out.min_x = p.min_x;
    out.min_y = p.min_y;
    out.max_x = p.max_x;
    out.max_y = p.max_y;
    std::size_t k = 0;
    float cx = 0.f, cy = 0.f;
    auto line = [&](float x, float y) {
        out.verbs.push_back(core::Verb::LineTo);
        out.xy.push_back(x);
        out.xy.push_back(y);
    };
    for (core::Verb v : p.verbs) {
        const float* q = p.xy.data() + 2 * k;
        switch (v) {
            case core::Verb::MoveTo:
                out.verbs.push_back(v);
                out.xy.insert(out.xy.end(), {q[0], q[1]});
                break;
            case core::Verb::LineTo: line(q[0], q[1]); break;
            case core::Verb::QuadTo:
                if (!visible(cx, cy, q, 2)) {
                    line(q[2], q[3]);
                    break;
                }
                if (!huge) {
                    out.verbs.push_back(v);
                    out.xy.insert(out.xy.end(), {q[0], q[1], q[2], q[3]});
                    out.has_curves = true;
                    break;
                }
                for (int i = 1; i <= HUGE_CURVE_CHORDS; ++i) {
                    const double t = double(i) / HUGE_CURVE_CHORDS, u = 1.0 - t;
                    line(float(u * u * cx + 2 * u * t * q[0] + t * t * q[2]),
                         float(u * u * cy + 2 * u * t * q[1] + t * t * q[3]));
                }
                break;
            case core::Verb::CurveTo:
                if (!visible(cx, cy, q, 3)) {
                    line(q[4], q[5]);
                    break;
                }
                if (!huge) {
                    out.verbs.push_back(v);
                    out.xy.insert(out.xy.end(), {q[0], q[1], q[2], q[3], q[4], q[5]});
                    out.has_curves = true;
                    break;
                }
                for (int i = 1; i <= HUGE_CURVE_CHORDS; ++i) {
                    const double t = double(i) / HUGE_CURVE_CHORDS, u = 1.0 - t;
                    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
                    line(float(a * cx + b * q[0] + c * q[2] + d * q[4]),
                         float(a * cy + b * q[1] + c * q[3] + d * q[5]));
                }
                break;
            case core::Verb::Close: out.verbs.push_back(v); break;
        }
        const int n = core::verb_point_count(v);
        if (n > 0) {
            cx = q[2 * n - 2];
            cy = q[2 * n - 1];
        }
        k += static_cast<std::size_t>(n);
    }
    return out;
}

using Rasterizer = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;

// Coverage cells one rasteriser pass may hold before a path is drawn in
// slices of rows, and the most that a single pixel row may need. The
// rasteriser itself never drops a cell: its block limit is unbounded and
// the slicing keeps each pass within the budget.
constexpr double PASS_CELL_BUDGET = 8e6;
constexpr double ROW_CELL_LIMIT = 6.4e7;
constexpr unsigned UNLIMITED_CELL_BLOCKS = std::numeric_limits<unsigned>::max();

// Each thread keeps one rasteriser and scanline; they are used only within
// a single fill and never across a parallel call. Every use starts with
// prepare(), which resets them whatever the previous use left behind.
struct Scratch {
    std::optional<Rasterizer> ras_store{std::in_place, UNLIMITED_CELL_BLOCKS};
    agg::scanline_p8 sl_p;
    agg::scanline_u8 sl_u;

    Rasterizer& ras() { return *ras_store; }
    // Gives back the cell blocks of an unusually large pass.
    void release() {
        ras_store.reset();
        ras_store.emplace(UNLIMITED_CELL_BLOCKS);
    }
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Counts an upper bound of the coverage cells the rasteriser will make for
// the edges it is given, per pixel row of [0, height). It takes the same
// calls as the rasteriser, so the same geometry code can feed either.
class CellCounter {
public:
    CellCounter(double width, std::uint32_t height)
        : width_(width), height_(height), diff_(std::size_t(height) + 1, 0.0) {}
    void move_to_d(double x, double y) {
        close_polygon();
        sx_ = cx_ = x;
        sy_ = cy_ = y;
        open_ = true;
    }
    void line_to_d(double x, double y) {
        edge(cx_, cy_, x, y);
        cx_ = x;
        cy_ = y;
    }
    void close_polygon() {
        if (open_) edge(cx_, cy_, sx_, sy_);
        cx_ = sx_;
        cy_ = sy_;
    }
    void add_vertex(double x, double y, unsigned cmd) {
        if (agg::is_move_to(cmd)) move_to_d(x, y);
        else if (agg::is_vertex(cmd)) line_to_d(x, y);
        else if (agg::is_close(cmd)) close_polygon();
    }
    template <class VS>
    void add_path(VS& vs, unsigned id = 0) {
        double x, y;
        unsigned cmd;
        vs.rewind(id);
        while (!agg::is_stop(cmd = vs.vertex(&x, &y))) add_vertex(x, y, cmd);
    }
    // Cells per row, once all geometry is in.
    std::vector<double> rows() {
        close_polygon();
        std::vector<double> out(height_);
        double run = 0.0;
        for (std::uint32_t i = 0; i < height_; ++i) out[i] = (run += diff_[i]);
        return out;
    }

private:
    // Within one row an edge crosses at most its horizontal run per row of
    // descent (the clipper bounds it by the width) plus a few cells at the
    // row's ends and at the clip border.
    void edge(double x0, double y0, double x1, double y1) {
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
            return;
        const double ya = std::min(y0, y1), yb = std::max(y0, y1);
        if (yb < 0.0 || ya >= double(height_)) return;
        const double per = std::min(std::abs(x1 - x0) / std::max(yb - ya, 1.0), width_ + 2.0) + 4.0;
        const auto r0 = static_cast<std::size_t>(std::max(std::floor(ya), 0.0));
        const auto r1 = static_cast<std::size_t>(std::min(std::floor(yb), double(height_ - 1)));
        diff_[r0] += per;
        diff_[r1 + 1] -= per;
    }
    double width_;
    std::uint32_t height_;
    std::vector<double> diff_;
    double sx_ = 0, sy_ = 0, cx_ = 0, cy_ = 0;
    bool open_ = false;
};

agg::rgba8 premultiplied(core::Color c) {
    agg::rgba8 p(c.r, c.g, c.b, c.a);
    p.premultiply();
    return p;
}

// Renders the rasteriser's current coverage into target with a solid colour.
void render_solid(Scratch& s, const Target& target, core::Color color, const ClipMask* clip) {
    agg::rendering_buffer rbuf(target.pixels, target.width, target.height,
                               static_cast<int>(target.row_bytes()));
    agg::pixfmt_rgba32_pre pf(rbuf);
    agg::renderer_base<agg::pixfmt_rgba32_pre> rb(pf);
    const agg::rgba8 c = premultiplied(color);
    if (clip) {
        agg::rendering_buffer mbuf(const_cast<std::uint8_t*>(clip->cover.data()), clip->width,
                                   clip->height, static_cast<int>(clip->width));
        agg::alpha_mask_gray8 amask(mbuf);
        agg::scanline_u8_am<agg::alpha_mask_gray8> sl(amask);
        agg::render_scanlines_aa_solid(s.ras(), sl, rb, c);
    } else {
        agg::render_scanlines_aa_solid(s.ras(), s.sl_p, rb, c);
    }
}

std::atomic<std::uint64_t> fed_vertices{0};

// Forwards geometry to the rasteriser and counts its vertices.
struct CountingRas {
    Rasterizer& r;
    std::uint64_t n = 0;
    void move_to_d(double x, double y) {
        ++n;
        r.move_to_d(x, y);
    }
    void line_to_d(double x, double y) {
        ++n;
        r.line_to_d(x, y);
    }
    void close_polygon() { r.close_polygon(); }
    template <class VS>
    void add_path(VS& vs, unsigned id = 0) {
        double x, y;
        unsigned cmd;
        vs.rewind(id);
        while (!agg::is_stop(cmd = vs.vertex(&x, &y))) {
            if (agg::is_move_to(cmd)) move_to_d(x, y);
            else if (agg::is_vertex(cmd)) line_to_d(x, y);
            else if (agg::is_close(cmd)) close_polygon();
        }
    }
    ~CountingRas() { fed_vertices.fetch_add(n, std::memory_order_relaxed); }
};

// Readies the thread's rasteriser for rows [y0, y1) of a target w wide.
void prepare(Scratch& s, double w, double y0, double y1, core::FillRule rule) {
    Rasterizer& r = s.ras();
    r.reset();
    r.reset_clipping();
    r.clip_box(0, y0, w, y1);
    r.filling_rule(rule == core::FillRule::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero);
}

template <class R, class VS>
void add_fill(R& ras, const RasterPath& path, VS& src) {
    if (path.has_curves) {
        agg::conv_curve<VS> curves(src);
        ras.add_path(curves);
    } else {
        ras.add_path(src);
    }
}

// Draws geometry of a width x height target in one rasteriser pass when
// `estimate` (an upper bound of its cells, or anything larger) fits the
// budget, else in slices of rows whose counted cells each fit it.
// gen(r, y0, y1) feeds the geometry for rows [y0, y1) to r (the rasteriser
// or a CellCounter); draw(s) renders the loaded coverage.
template <class Gen, class Draw>
void draw_in_passes(Scratch& s, std::uint32_t width, std::uint32_t height, core::FillRule rule,
                    double estimate, Gen&& gen, Draw&& draw) {
    if (estimate <= PASS_CELL_BUDGET) {
        prepare(s, width, 0, height, rule);
        {
            CountingRas r{s.ras()};
            gen(r, 0.0, double(height));
        }
        draw(s);
        return;
    }
    std::vector<double> rows;
    {
        CellCounter counter(width, height);
        gen(counter, 0.0, double(height));
        rows = counter.rows();
    }
    std::uint32_t y = 0;
    while (y < height) {
        double cells = rows[y];
        if (cells > ROW_CELL_LIMIT) {
            char msg[200];
            std::snprintf(msg, sizeof msg,
                          "path too complex to draw: about %.0f million coverage cells in one "
                          "pixel row (limit %.0f million); simplify the data or reduce the dpi",
                          cells / 1e6, ROW_CELL_LIMIT / 1e6);
            throw RasterLimitError(msg);
        }
        std::uint32_t end = y + 1;
        while (end < height && cells + rows[end] <= PASS_CELL_BUDGET) cells += rows[end++];
        if (y == 0 && end == height) {
            prepare(s, width, 0, height, rule);
            {
                CountingRas r{s.ras()};
                gen(r, 0.0, double(height));
            }
            draw(s);
            return;
        }
        core::checkpoint();
        prepare(s, width, y, end, rule);
        {
            CountingRas r{s.ras()};
            gen(r, double(y), double(end));
        }
        draw(s);
        if (cells > PASS_CELL_BUDGET) s.release();
        y = end;
    }
}

// An upper bound of the cells of the edges joining consecutive points of
// path under m within a w x h target, each grown by `pad` pixels.
double edge_cells(const RasterPath& p, const agg::trans_affine& m, double w, double h,
                  double pad) {
    const std::size_t n = p.point_count();
    if (n == 0) return 0.0;
    double total = 0.0;
    double px = p.xy[0], py = p.xy[1];
    m.transform(&px, &py);
    for (std::size_t i = 1; i < n; ++i) {
        double x = p.xy[2 * i], y = p.xy[2 * i + 1];
        m.transform(&x, &y);
        const double lo = std::min(py, y) - pad, hi = std::max(py, y) + pad;
        if (hi >= 0.0 && lo < h)
            total += std::min(std::abs(x - px) + 2 * pad, w + 2.0) + std::min(hi - lo, h) + 4.0;
        px = x;
        py = y;
    }
    if (!(total >= 0.0)) return INFINITY;  // NaN: count properly
    return total;
}

agg::line_cap_e agg_cap(RasterCap c) {
    switch (c) {
        case RasterCap::Round: return agg::round_cap;
        case RasterCap::Square: return agg::square_cap;
        default: return agg::butt_cap;
    }
}
agg::line_join_e agg_join(RasterJoin j) {
    switch (j) {
        case RasterJoin::Miter: return agg::miter_join_revert;
        case RasterJoin::Bevel: return agg::bevel_join;
        default: return agg::round_join;
    }
}

// AGG's dash generator holds at most this many entries.
constexpr std::size_t AGG_MAX_DASHES = 32;
// Device stroke widths are capped here (pixels).
constexpr double MAX_DEVICE_STROKE = 1e6;
// Dash patterns with a shorter device period (pixels) look like the solid
// stroke and are drawn as one: a sub-pixel pattern would otherwise cost a
// dash per fraction of a pixel of the line's length.
constexpr double MIN_DASH_PERIOD = 1.0;

// Parameter interval [t0, t1] of the segment p0 -> p1 inside the box
// (Liang-Barsky); false when the segment misses it.
bool clip_interval(double x0, double y0, double x1, double y1, const Box& box, double& t0,
                   double& t1) {
    t0 = 0.0;
    t1 = 1.0;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - box.x0, box.x1 - x0, y0 - box.y0, box.y1 - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0.0) t0 = std::max(t0, r);
        else t1 = std::min(t1, r);
        if (t0 > t1) return false;
    }
    return true;
}

// Dash pattern state: current entry, length left in it, and whether it is
// an "on" entry.
struct DashState {
    const std::vector<double>& dash;
    double period;
    std::size_t k = 0;
    double left;
    bool on = true;

    DashState(const std::vector<double>& d, double per) : dash(d), period(per), left(d[0]) {}
    void next() {
        k = (k + 1) % dash.size();
        left = dash[k];
        on = (k % 2) == 0;
    }
    // Moves the pattern forward by a length without drawing; whole periods
    // are skipped arithmetically.
    void advance(double len) {
        if (len < left) {
            left -= len;
            return;
        }
        len -= left;
        next();
        if (len >= period) len = std::fmod(len, period);
        while (len >= left) {
            len -= left;
            next();
        }
        left -= len;
    }
};

// Dashes a vertex source into an AGG path of separate on-pieces. The
// pattern restarts on every subpath, as AGG's own generator does. Only the
// parts of segments inside `visible` produce pieces; the pattern still
// advances over the rest, so the visible dashes sit where they would on
// the whole path while the work stays bounded by the visible length. A
// segment along which `to_device` (the linear map to device pixels) makes
// the pattern's period shorter than MIN_DASH_PERIOD is drawn solid, so the
// work also stays bounded by the device length under any transform.
template <class VS>
void dash_into(VS& src, const std::vector<double>& dash, const Box& visible,
               const agg::trans_affine& to_device, agg::path_storage& out) {
    double period = 0.0;
    for (double d : dash) period += d;
    std::vector<std::pair<double, double>> pts;
    bool closed = false;
    auto flush = [&] {
        if (pts.size() >= 2) {
            if (closed) pts.push_back(pts.front());
            DashState st(dash, period);
            bool solid_open = false;
            double solid_x = 0.0, solid_y = 0.0;
            for (std::size_t i = 1; i < pts.size(); ++i) {
                core::checkpoint();
                const double ax = pts[i - 1].first, ay = pts[i - 1].second;
                const double bx = pts[i].first, by = pts[i].second;
                const double len = std::hypot(bx - ax, by - ay);
                if (!(len > 0.0)) continue;
                double t0, t1;
                if (!clip_interval(ax, ay, bx, by, visible, t0, t1)) {
                    st.advance(len);
                    solid_open = false;
                    continue;
                }
                double dx = bx - ax, dy = by - ay;
                to_device.transform_2x2(&dx, &dy);
                if (period * std::hypot(dx, dy) < MIN_DASH_PERIOD * len) {
                    // Solid: continue the previous piece when it ended here.
                    const double sx = ax + (bx - ax) * t0, sy = ay + (by - ay) * t0;
                    if (!(solid_open && t0 == 0.0 && solid_x == sx && solid_y == sy))
                        out.move_to(sx, sy);
                    solid_x = ax + (bx - ax) * t1;
                    solid_y = ay + (by - ay) * t1;
                    out.line_to(solid_x, solid_y);
                    solid_open = t1 == 1.0;
                    st.advance(len);
                    continue;
                }
                solid_open = false;
                st.advance(len * t0);
                double pos = len * t0;
                const double end = len * t1;
                bool drawing = false;
                while (pos < end) {
                    const double step = std::min(end - pos, st.left);
                    if (st.on && step > 0.0) {
                        if (!drawing) out.move_to(ax + (bx - ax) * (pos / len), ay + (by - ay) * (pos / len));
                        const double q = (pos + step) / len;
                        out.line_to(ax + (bx - ax) * q, ay + (by - ay) * q);
                        drawing = true;
                    }
                    pos += step;
                    st.left -= step;
                    if (st.left <= 0.0) {
                        st.next();
                        drawing = false;
                    }
                }
                st.advance(len - end);
            }
        }
        pts.clear();
        closed = false;
    };
    double x, y;
    src.rewind(0);
    unsigned cmd;
    while (!agg::is_stop(cmd = src.vertex(&x, &y))) {
        if (agg::is_move_to(cmd)) {
            flush();
            pts.emplace_back(x, y);
        } else if (agg::is_vertex(cmd)) {
            pts.emplace_back(x, y);
        } else if (agg::is_end_poly(cmd) && agg::is_closed(cmd)) {
            closed = true;
            flush();
        }
    }
    flush();
}

RoundStrokeCap round_cap(RasterCap c) {
    switch (c) {
        case RasterCap::Round: return RoundStrokeCap::Round;
        case RasterCap::Square: return RoundStrokeCap::Square;
        case RasterCap::Butt: break;
    }
    return RoundStrokeCap::Butt;
}

// Feeds outline polygons to the rasteriser (or a counter) through a
// transform.
template <class R>
struct RasSink {
    R& ras;
    const agg::trans_affine& post;
    bool identity;
    void move_to(double x, double y) {
        if (!identity) post.transform(&x, &y);
        ras.move_to_d(x, y);
    }
    void line_to(double x, double y) {
        if (!identity) post.transform(&x, &y);
        ras.line_to_d(x, y);
    }
    void close() { ras.close_polygon(); }
};

// How a stroke's source is prepared before the stroker.
struct StrokePlan {
    double width = 1.0;
    std::vector<double> dash;  // empty: solid
    double approx = 1.0;       // curve and join approximation scale
    Box visible{};             // the region worth stroking, in source space
    bool cut = false;          // clip open polylines to `visible` first
    bool own_dash = false;     // dash with our generator (long lists, cut paths)
};

// Strokes src and adds the outline, mapped through post, to the rasteriser.
template <class R, class VS>
void add_stroke(R& ras, VS& src, const RasterStroke& st, const StrokePlan& plan,
                agg::trans_affine post) {
    auto finish = [&](auto& input) {
        using In = std::remove_reference_t<decltype(input)>;
        if (st.join == RasterJoin::Round) {
            // Round joins (the data-line default) go through our own
            // stroker, which skips the trigonometry of nearly straight joins.
            const double r = 0.5 * std::abs(plan.width);
            if (!(r > 0.0) || !std::isfinite(r)) return;
            thread_local StrokeSubpaths subpaths;
            collect_subpaths(input, subpaths);
            RasSink<R> sink{ras, post, post.is_identity()};
            RoundStroker<RasSink<R>> stroker(r, round_cap(st.cap), plan.approx, sink);
            stroker.stroke(subpaths);
            return;
        }
        agg::conv_stroke<In> stroke(input);
        stroke.width(plan.width);
        stroke.line_cap(agg_cap(st.cap));
        stroke.line_join(agg_join(st.join));
        stroke.miter_limit(st.miter_limit);
        stroke.approximation_scale(plan.approx);
        agg::conv_transform<agg::conv_stroke<In>> out(stroke, post);
        ras.add_path(out);
    };
    if (plan.dash.empty()) {
        if (plan.cut) {
            agg::conv_clip_polyline<VS> clipped(src);
            clipped.clip_box(plan.visible.x0, plan.visible.y0, plan.visible.x1, plan.visible.y1);
            finish(clipped);
        } else {
            finish(src);
        }
    } else if (!plan.own_dash) {
        agg::conv_dash<VS> dashed(src);
        for (std::size_t i = 0; i + 1 < plan.dash.size(); i += 2)
            dashed.add_dash(plan.dash[i], plan.dash[i + 1]);
        finish(dashed);
    } else {
        agg::path_storage pieces;
        dash_into(src, plan.dash, plan.visible, post, pieces);
        finish(pieces);
    }
}

// The transform scales every direction by the same factor (rotation,
// reflection and uniform scale), so strokes can be built in device space.
bool is_similarity(const agg::trans_affine& m, double& k) {
    const double a = m.sx, b = m.shy, c = m.shx, d = m.sy;
    const double n1 = a * a + b * b, n2 = c * c + d * d, dot = a * c + b * d;
    const double tol = 1e-9 * std::max(n1, n2);
    if (std::abs(n1 - n2) > tol || std::abs(dot) > tol || n1 <= 0.0) return false;
    k = std::sqrt(n1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- drawing

namespace {

// The fill of path under transform in a width x height target, in as many
// rasteriser passes as its size needs; draw(s) renders each pass.
template <class Draw>
void fill_in_passes(std::uint32_t width, std::uint32_t height, const RasterPath& path,
                    const Affine& transform, core::FillRule rule, Draw&& draw) {
    if (width == 0 || height == 0) return;
    const agg::trans_affine m = to_agg(transform);
    const Box box = transformed_bounds(path, m);
    if (!touches(box, 1.0, width, height)) return;
    const auto tamed = tame_curves(path, box, m, 2.0, width, height);
    const RasterPath& use = tamed ? *tamed : path;
    // Points times the box's reach bounds the cells of small paths without
    // a pass over their points.
    double estimate = double(use.point_count()) *
                      (std::min(box.x1 - box.x0, double(width)) +
                       std::min(box.y1 - box.y0, double(height)) + 8.0);
    // Curves are flattened into more edges than their points.
    if (use.has_curves) estimate *= 16.0;
    if (estimate > PASS_CELL_BUDGET && !use.has_curves)
        estimate = edge_cells(use, m, width, height, 0.0) +
                   std::min(box.x1 - box.x0, double(width)) + std::min(box.y1 - box.y0, double(height)) +
                   8.0 * double(use.verbs.size());
    Scratch& s = scratch();
    draw_in_passes(
        s, width, height, rule, estimate,
        [&](auto& r, double, double) {
            PathSource src(use, m);
            add_fill(r, use, src);
        },
        draw);
}

void render_mask(Scratch& s, ClipMask& mask) {
    agg::rendering_buffer rbuf(mask.cover.data(), mask.width, mask.height,
                               static_cast<int>(mask.width));
    agg::pixfmt_gray8 pf(rbuf);
    agg::renderer_base<agg::pixfmt_gray8> rb(pf);
    agg::render_scanlines_aa_solid(s.ras(), s.sl_p, rb, agg::gray8(255, 255));
}

}  // namespace

void fill_path(const Target& target, const RasterPath& path, const Affine& transform,
               core::FillRule rule, core::Color color, const ClipMask* clip) {
    if (color.a == 0) return;
    fill_in_passes(target.width, target.height, path, transform, rule,
                   [&](Scratch& s) { render_solid(s, target, color, clip); });
}

void stroke_path(const Target& target, const RasterPath& original, const Affine& transform,
                 const RasterStroke& stroke, core::Color color, const ClipMask* clip,
                 const PathChunks* chunks) {
    if (color.a == 0 || target.width == 0 || target.height == 0) return;
    if (!std::isfinite(stroke.width)) return;
    const agg::trans_affine m = to_agg(transform);
    const Box box = transformed_bounds(original, m);
    double k = 1.0;
    const bool similar = is_similarity(m, k);
    // An upper bound of how much the transform stretches any length (the
    // Frobenius norm bounds the largest singular value).
    const double norm =
        similar ? k : std::sqrt(m.sx * m.sx + m.shy * m.shy + m.shx * m.shx + m.sy * m.sy);
    if (!std::isfinite(norm) || norm <= 0.0) return;
    const double stretch = similar ? k : std::sqrt(std::abs(m.determinant()));
    if (!(stretch > 0.0)) return;  // a singular transform leaves no area
    StrokePlan plan;
    plan.width = static_cast<double>(stroke.width);
    // Wider strokes cover everything near the target anyway, and round joins
    // of enormous widths would take unbounded numbers of arc points.
    if (std::abs(plan.width) * norm > MAX_DEVICE_STROKE)
        plan.width = std::copysign(MAX_DEVICE_STROKE / norm, plan.width);
    // How far the outline reaches beyond the path: half the width, up to
    // the miter limit times that at miter joins, and a square cap's corner
    // at sqrt(2) times it; plus two pixels for anti-aliasing.
    const double reach = stroke.join == RasterJoin::Miter
                             ? std::max(1.5, static_cast<double>(stroke.miter_limit))
                             : 1.5;
    const double half = 0.5 * std::abs(plan.width) * norm;
    const double margin = half * reach + 2.0;
    if (!touches(box, margin, target.width, target.height)) return;
    const bool whole = inside(box, margin, target.width, target.height);
    // Off-screen curves of a dashed stroke keep their length, which places
    // the visible dashes.
    const auto tamed = tame_curves(original, box, m, stroke.dash.empty() ? margin : INFINITY,
                                   target.width, target.height);
    const RasterPath& path = tamed ? *tamed : original;

    plan.dash.assign(stroke.dash.begin(), stroke.dash.end());
    double dash_period = 0.0;
    if (!plan.dash.empty()) {
        for (double d : plan.dash) dash_period += d;
        // A pattern whose period is sub-pixel in every direction (the
        // largest singular value of the map bounds every stretch) is drawn
        // as the solid stroke it looks like.
        const double sq = m.sx * m.sx + m.shy * m.shy + m.shx * m.shx + m.sy * m.sy;
        const double det = m.determinant();
        const double largest = std::sqrt(0.5 * (sq + std::sqrt(std::max(sq * sq - 4 * det * det, 0.0))));
        if (!(dash_period * largest >= MIN_DASH_PERIOD)) plan.dash.clear();
    }
    const bool closed =
        std::find(path.verbs.begin(), path.verbs.end(), core::Verb::Close) != path.verbs.end();

    // Cells of the outline: both sides of every edge, and per point the arcs
    // of a round join or cap (chords of about the arc step) or a miter.
    const double per_point = 12.0 * half + 16.0 * std::sqrt(half) + 48.0;
    double estimate = double(path.point_count()) *
                      (2.0 * (std::min(box.x1 - box.x0 + 2 * margin, double(target.width)) +
                              std::min(box.y1 - box.y0 + 2 * margin, double(target.height))) +
                       per_point);
    if (path.has_curves) estimate *= 16.0;
    if (estimate > PASS_CELL_BUDGET && !path.has_curves)
        estimate = 2.0 * edge_cells(path, m, target.width, target.height, margin) +
                   double(path.point_count()) * per_point;
    if (!plan.dash.empty() && estimate <= PASS_CELL_BUDGET) {
        // Every dash adds its own caps.
        const double len = std::hypot(box.x1 - box.x0, box.y1 - box.y0) * double(path.point_count());
        estimate += len / (dash_period * stretch) * double(plan.dash.size()) * per_point;
    }

    // Feeds the outline for rows [y0, y1) of the target to r.
    auto gen = [&](auto& r, double y0, double y1) {
        StrokePlan p = plan;
        const bool sliced = y0 > 0.0 || y1 < double(target.height);
        const Box device_visible{-margin, y0 - margin, target.width + margin, y1 + margin};
        const bool all_in = whole && !sliced;
        if (similar) {
            // Transform first and stroke in device pixels.
            for (double& d : p.dash) d *= k;
            p.width *= k;
            p.visible = device_visible;
            // Open polylines that leave the visible rows (plus a margin wider
            // than any join or cap) are cut so that only the visible part is
            // stroked; dashed ones keep their pattern through our own
            // generator.
            // Closed subpaths are cut too when each starts outside the
            // visible region: their cut ends and start joins lie where
            // nothing is seen (a page-covering circle is not stroked whole).
            bool starts_hidden = true;
            if (closed && !all_in) {
                std::size_t k = 0;
                for (core::Verb v : path.verbs) {
                    if (v == core::Verb::MoveTo) {
                        double x = path.xy[2 * k], y = path.xy[2 * k + 1];
                        m.transform(&x, &y);
                        if (x >= device_visible.x0 && x <= device_visible.x1 &&
                            y >= device_visible.y0 && y <= device_visible.y1) {
                            starts_hidden = false;
                            break;
                        }
                    }
                    k += static_cast<std::size_t>(core::verb_point_count(v));
                }
            }
            p.cut = p.dash.empty() && !all_in && (!closed || starts_hidden);
            p.own_dash = !p.dash.empty() && (!all_in || p.dash.size() > AGG_MAX_DASHES);
            PathSource src(path, m);
            const agg::trans_affine none;
            if (chunks && p.cut && !tamed && !path.has_curves &&
                chunks->boxes.size() == (path.point_count() + PATH_CHUNK - 2) / PATH_CHUNK) {
                // Only the runs of points whose box reaches the visible
                // region; the ends of a run lie in boxes outside it, so their
                // caps are never seen.
                std::vector<std::pair<std::size_t, std::size_t>> runs;
                const std::size_t n = path.point_count();
                for (std::size_t c = 0; c < chunks->boxes.size(); ++c) {
                    const auto& b = chunks->boxes[c];
                    RasterPath corners;
                    corners.min_x = b[0];
                    corners.min_y = b[1];
                    corners.max_x = b[2];
                    corners.max_y = b[3];
                    const Box cb = transformed_bounds(corners, m);
                    if (!touches(Box{cb.x0, cb.y0 - y0, cb.x1, cb.y1 - y0}, margin, target.width,
                                 y1 - y0))
                        continue;
                    const std::size_t begin = c * PATH_CHUNK;
                    const std::size_t end = std::min(begin + PATH_CHUNK, n - 1) + 1;
                    if (!runs.empty() && runs.back().second >= begin + 1) runs.back().second = end;
                    else runs.emplace_back(begin, end);
                }
                RunsSource sel(path, m, runs);
                add_stroke(r, sel, stroke, p, none);
            } else if (path.has_curves) {
                agg::conv_curve<PathSource> curves(src);
                add_stroke(r, curves, stroke, p, none);
            } else {
                add_stroke(r, src, stroke, p, none);
            }
        } else {
            // Stroke in user space, then map the outline to the device. The
            // visible region is the user-space box of the device region.
            p.approx = std::max(stretch, 1e-6);
            agg::trans_affine inv = m;
            inv.invert();
            const double cx[4] = {device_visible.x0, device_visible.x1, device_visible.x1,
                                  device_visible.x0};
            const double cy[4] = {device_visible.y0, device_visible.y0, device_visible.y1,
                                  device_visible.y1};
            p.visible = Box{INFINITY, INFINITY, -INFINITY, -INFINITY};
            for (int i = 0; i < 4; ++i) {
                double x = cx[i], y = cy[i];
                inv.transform(&x, &y);
                p.visible.x0 = std::min(p.visible.x0, x);
                p.visible.y0 = std::min(p.visible.y0, y);
                p.visible.x1 = std::max(p.visible.x1, x);
                p.visible.y1 = std::max(p.visible.y1, y);
            }
            // An anisotropic map can make the pattern sub-pixel along some
            // segments only: our generator decides segment by segment.
            p.own_dash = !p.dash.empty();
            const agg::trans_affine id;
            PathSource src(path, id);
            if (path.has_curves) {
                agg::conv_curve<PathSource> curves(src);
                curves.approximation_scale(p.approx);
                add_stroke(r, curves, stroke, p, m);
            } else {
                add_stroke(r, src, stroke, p, m);
            }
        }
    };
    draw_in_passes(scratch(), target.width, target.height, core::FillRule::NonZero, estimate, gen,
                   [&](Scratch& s) { render_solid(s, target, color, clip); });
}

void fill_mask(ClipMask& mask, const RasterPath& path, const Affine& transform,
               core::FillRule rule) {
    fill_in_passes(mask.width, mask.height, path, transform, rule,
                   [&](Scratch& s) { render_mask(s, mask); });
}

std::uint64_t rasterised_vertices() { return fed_vertices.load(); }

}  // namespace vexil::raster
