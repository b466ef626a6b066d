// Path conversion and the fill / stroke primitives on Anti-Grain Geometry.
#include "raster/raster_path.h"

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
#include <cmath>
#include <limits>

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
        while (verb_ < p_.verbs.size()) {
            const core::Verb v = p_.verbs[verb_];
            if (v == core::Verb::Close) {
                ++verb_;
                return unsigned(agg::path_cmd_end_poly) | unsigned(agg::path_flags_close);
            }
            const int n = core::verb_point_count(v);
            point(x, y);
            ++pt_;
            const int k = sub_++;
            if (sub_ == n) {
                sub_ = 0;
                ++verb_;
            }
            switch (v) {
                case core::Verb::MoveTo: return agg::path_cmd_move_to;
                case core::Verb::LineTo: return agg::path_cmd_line_to;
                case core::Verb::QuadTo: return agg::path_cmd_curve3;
                case core::Verb::CurveTo: return agg::path_cmd_curve4;
                default: (void)k; break;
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

using Rasterizer = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;

// Each thread keeps one rasteriser and scanline; they are used only within
// a single fill and never across a parallel call.
struct Scratch {
    Rasterizer ras{2048};
    agg::scanline_p8 sl_p;
    agg::scanline_u8 sl_u;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

agg::rgba8 premultiplied(core::Color c) {
    agg::rgba8 p(c.r, c.g, c.b, c.a);
    p.premultiply();
    return p;
}

// Renders the rasteriser's current coverage into target with a solid colour.
void render_solid(Scratch& s, const Target& target, core::Color color, const ClipMask* clip) {
    agg::rendering_buffer rbuf(target.pixels, target.width, target.height,
                               static_cast<int>(target.width * 4));
    agg::pixfmt_rgba32_pre pf(rbuf);
    agg::renderer_base<agg::pixfmt_rgba32_pre> rb(pf);
    const agg::rgba8 c = premultiplied(color);
    if (clip) {
        agg::rendering_buffer mbuf(const_cast<std::uint8_t*>(clip->cover.data()), clip->width,
                                   clip->height, static_cast<int>(clip->width));
        agg::alpha_mask_gray8 amask(mbuf);
        agg::scanline_u8_am<agg::alpha_mask_gray8> sl(amask);
        agg::render_scanlines_aa_solid(s.ras, sl, rb, c);
    } else {
        agg::render_scanlines_aa_solid(s.ras, s.sl_p, rb, c);
    }
}

void prepare(Scratch& s, double w, double h, core::FillRule rule) {
    s.ras.reset();
    s.ras.clip_box(0, 0, w, h);
    s.ras.filling_rule(rule == core::FillRule::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero);
}

template <class VS>
void add_fill(Scratch& s, const RasterPath& path, VS& src) {
    if (path.has_curves) {
        agg::conv_curve<VS> curves(src);
        s.ras.add_path(curves);
    } else {
        s.ras.add_path(src);
    }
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

// Dashes any vertex source into an AGG path of separate on-pieces; used for
// dash lists longer than AGG's generator holds. The pattern restarts on
// every subpath, as AGG's own generator does.
template <class VS>
void dash_into(VS& src, const std::vector<double>& dash, agg::path_storage& out) {
    std::vector<std::pair<double, double>> pts;
    bool closed = false;
    auto flush = [&] {
        if (pts.size() >= 2) {
            if (closed) pts.push_back(pts.front());
            std::size_t k = 0;
            double left = dash[0];
            bool on = true;
            bool drawing = false;
            for (std::size_t i = 1; i < pts.size(); ++i) {
                double x0 = pts[i - 1].first, y0 = pts[i - 1].second;
                const double x1 = pts[i].first, y1 = pts[i].second;
                double seg = std::hypot(x1 - x0, y1 - y0);
                while (seg > 0.0) {
                    const double step = std::min(seg, left);
                    const double t = step / seg;
                    const double nx = x0 + (x1 - x0) * t, ny = y0 + (y1 - y0) * t;
                    if (on) {
                        if (!drawing) out.move_to(x0, y0);
                        out.line_to(nx, ny);
                        drawing = true;
                    }
                    x0 = nx;
                    y0 = ny;
                    seg -= step;
                    left -= step;
                    if (left <= 0.0) {
                        k = (k + 1) % dash.size();
                        left = dash[k];
                        on = !on;
                        drawing = false;
                    }
                }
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

// Strokes src (already in the space where width and dash apply) and adds
// the outline, mapped through post, to the rasteriser.
template <class VS>
void add_stroke(Scratch& s, VS& src, const RasterStroke& st, double width,
                const std::vector<double>& dash, double approx, agg::trans_affine post) {
    auto setup = [&](auto& stroke) {
        stroke.width(width);
        stroke.line_cap(agg_cap(st.cap));
        stroke.line_join(agg_join(st.join));
        stroke.miter_limit(st.miter_limit);
        stroke.approximation_scale(approx);
    };
    if (dash.empty()) {
        agg::conv_stroke<VS> stroke(src);
        setup(stroke);
        agg::conv_transform<agg::conv_stroke<VS>> out(stroke, post);
        s.ras.add_path(out);
    } else if (dash.size() <= AGG_MAX_DASHES) {
        agg::conv_dash<VS> dashed(src);
        for (std::size_t i = 0; i + 1 < dash.size(); i += 2) dashed.add_dash(dash[i], dash[i + 1]);
        agg::conv_stroke<agg::conv_dash<VS>> stroke(dashed);
        setup(stroke);
        agg::conv_transform<agg::conv_stroke<agg::conv_dash<VS>>> out(stroke, post);
        s.ras.add_path(out);
    } else {
        agg::path_storage pieces;
        dash_into(src, dash, pieces);
        agg::conv_stroke<agg::path_storage> stroke(pieces);
        setup(stroke);
        agg::conv_transform<agg::conv_stroke<agg::path_storage>> out(stroke, post);
        s.ras.add_path(out);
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

void fill_path(const Target& target, const RasterPath& path, const Affine& transform,
               core::FillRule rule, core::Color color, const ClipMask* clip) {
    if (color.a == 0 || target.width == 0 || target.height == 0) return;
    const agg::trans_affine m = to_agg(transform);
    const Box box = transformed_bounds(path, m);
    if (!touches(box, 1.0, target.width, target.height)) return;
    Scratch& s = scratch();
    prepare(s, target.width, target.height, rule);
    PathSource src(path, m);
    add_fill(s, path, src);
    render_solid(s, target, color, clip);
}

void stroke_path(const Target& target, const RasterPath& path, const Affine& transform,
                 const RasterStroke& stroke, core::Color color, const ClipMask* clip) {
    if (color.a == 0 || target.width == 0 || target.height == 0) return;
    if (!std::isfinite(stroke.width)) return;
    const agg::trans_affine m = to_agg(transform);
    const Box box = transformed_bounds(path, m);
    const double norm = std::abs(m.sx) + std::abs(m.shy) + std::abs(m.shx) + std::abs(m.sy);
    const double margin = 2.0 * std::abs(static_cast<double>(stroke.width)) * norm + 2.0;
    if (!std::isfinite(margin) || !touches(box, margin, target.width, target.height)) return;
    Scratch& s = scratch();
    prepare(s, target.width, target.height, core::FillRule::NonZero);
    double k = 1.0;
    std::vector<double> dash(stroke.dash.begin(), stroke.dash.end());
    if (is_similarity(m, k)) {
        // Transform first and stroke in device pixels.
        for (double& d : dash) d *= k;
        const double width = static_cast<double>(stroke.width) * k;
        PathSource src(path, m);
        const agg::trans_affine none;
        // Cut open polylines that leave the target (plus a margin wider than
        // any join or cap) so only the visible part is stroked; dashed and
        // closed paths are kept whole so their pattern and closing join stay.
        const bool cut = dash.empty() && !inside(box, margin, target.width, target.height) &&
                         std::find(path.verbs.begin(), path.verbs.end(), core::Verb::Close) ==
                             path.verbs.end();
        if (path.has_curves) {
            agg::conv_curve<PathSource> curves(src);
            if (cut) {
                agg::conv_clip_polyline<agg::conv_curve<PathSource>> clipped(curves);
                clipped.clip_box(-margin, -margin, target.width + margin, target.height + margin);
                add_stroke(s, clipped, stroke, width, dash, 1.0, none);
            } else {
                add_stroke(s, curves, stroke, width, dash, 1.0, none);
            }
        } else if (cut) {
            agg::conv_clip_polyline<PathSource> clipped(src);
            clipped.clip_box(-margin, -margin, target.width + margin, target.height + margin);
            add_stroke(s, clipped, stroke, width, dash, 1.0, none);
        } else {
            add_stroke(s, src, stroke, width, dash, 1.0, none);
        }
    } else {
        // Stroke in user space, then map the outline to the device.
        const double approx = std::max(std::sqrt(std::abs(m.determinant())), 1e-6);
        const agg::trans_affine id;
        PathSource src(path, id);
        if (path.has_curves) {
            agg::conv_curve<PathSource> curves(src);
            curves.approximation_scale(approx);
            add_stroke(s, curves, stroke, stroke.width, dash, approx, m);
        } else {
            add_stroke(s, src, stroke, stroke.width, dash, approx, m);
        }
    }
    render_solid(s, target, color, clip);
}

void fill_mask(ClipMask& mask, const RasterPath& path, const Affine& transform,
               core::FillRule rule) {
    if (mask.width == 0 || mask.height == 0) return;
    const agg::trans_affine m = to_agg(transform);
    if (!touches(transformed_bounds(path, m), 1.0, mask.width, mask.height)) return;
    Scratch& s = scratch();
    prepare(s, mask.width, mask.height, rule);
    PathSource src(path, m);
    add_fill(s, path, src);
    agg::rendering_buffer rbuf(mask.cover.data(), mask.width, mask.height,
                               static_cast<int>(mask.width));
    agg::pixfmt_gray8 pf(rbuf);
    agg::renderer_base<agg::pixfmt_gray8> rb(pf);
    agg::render_scanlines_aa_solid(s.ras, s.sl_p, rb, agg::gray8(255, 255));
}

}  // namespace vexil::raster
