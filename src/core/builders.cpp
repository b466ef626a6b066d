/*
 * Turns plotting calls into scene nodes on a SceneBuilder. begin_group and end_group maintain
 * group_stack, and the other builders fill one PathNode, MarkersNode or ImageNode and hand it to
 * push_node. Data coordinates reach device space through a DeviceMap built from the affine
 * coefficients and the scale names. Points whose mapped x or y is not finite are dropped, and for
 * lines they split the line into separate runs. Lines can be thinned by the Simplifier, which
 * streams each run once. Image sizes are checked with 128-bit arithmetic before any buffer is
 * read.
 */
#include "core/builders.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vexil::core {

// ------------------------------------------------------------------ groups

void begin_group(SceneBuilder& b, const std::array<double, 6>& transform,
                 const std::optional<std::array<double, 4>>& clip, float opacity,
                 const std::optional<std::array<double, 3>>& clip_circle) {
    // Builds a closed rectangle clip from (x, y, width, height); a negative width or height traces
    // the same rectangle the other way round.
    auto rect_path = [](const std::array<double, 4>& r) {
        ClipPath c;
        double x = r[0], y = r[1], w = r[2], h = r[3];
        c.path.move_to({x, y});
        c.path.line_to({x + w, y});
        c.path.line_to({x + w, y + h});
        c.path.line_to({x, y + h});
        c.path.close();
        return c;
    };
    if (clip_circle && clip) {
        // Both clips: an outer group carries the transform and the rectangle,
        // an inner identity group the circle and the opacity, so the content
        // is clipped to their intersection. Closing the inner group closes
        // the outer one too.
        OpenGroup outer;
        outer.group.transform = transform;
        outer.group.clip = rect_path(*clip);
        b.group_stack.push_back(std::move(outer));
        OpenGroup inner;
        inner.group.clip = ClipPath{circle_to_path((*clip_circle)[0], (*clip_circle)[1],
                                                   (*clip_circle)[2]),
                                    FillRule::NonZero};
        inner.group.opacity = opacity;
        inner.closes_enclosing = true;
        b.group_stack.push_back(std::move(inner));
        return;
    }
    OpenGroup g;
    g.group.transform = transform;
    g.group.opacity = opacity;
    // With only one clip given, that one is used; with neither, the group's clip keeps its
    // default.
    if (clip_circle)
        g.group.clip = ClipPath{
            circle_to_path((*clip_circle)[0], (*clip_circle)[1], (*clip_circle)[2]),
            FillRule::NonZero};
    else if (clip)
        g.group.clip = rect_path(*clip);
    b.group_stack.push_back(std::move(g));
}

// Closes the innermost open group, and keeps closing outward while the group just closed has
// closes_enclosing set. One call therefore undoes one begin_group even when it pushed two groups.
// With no open group it does nothing.
void end_group(SceneBuilder& b) {
    while (!b.group_stack.empty()) {
        OpenGroup g = std::move(b.group_stack.back());
        // Popped before push_node, so during the push the stack's top is the enclosing group
        // rather than the group itself.
        b.group_stack.pop_back();
        push_node(b, Node(std::move(g.group)));
        if (!g.closes_enclosing) break;
    }
}

// ------------------------------------------------------------------- paths

void add_path(SceneBuilder& b, std::vector<Point> points,
              const std::optional<Color>& stroke_color, double stroke_width,
              const std::optional<Color>& fill_color, bool close,
              std::optional<std::vector<float>> dash, const std::string& cap,
              const std::string& join, const std::string& fill_rule) {
    // An empty point list still yields a node, with an empty path and the given stroke and fill.
    PathNode node;
    if (!points.empty()) {
        // A polyline: MoveTo, then one LineTo per further point, each owning
        // its point, so the point list is the path's as it stands.
        const std::size_t n = points.size();
        node.path.verbs.reserve(n + (close ? 1 : 0));
        node.path.verbs.push_back(Verb::MoveTo);
        // resize keeps the MoveTo and appends LineTo up to n verbs in all, one verb per point; for
        // n = 3 that gives MoveTo, LineTo, LineTo.
        node.path.verbs.resize(n, Verb::LineTo);
        // Closing appends after the n point verbs, which the reserve of n + 1 verbs allows for.
        if (close) node.path.close();
        node.path.points = std::move(points);
    }
    // Dash, cap and join are parsed only when a stroke colour is given; the fill rule is parsed
    // either way.
    if (stroke_color) {
        Stroke s;
        s.width = stroke_width;
        s.color = *stroke_color;
        s.dash = keep_dash(std::move(dash));
        s.cap = parse_cap(cap);
        s.join = parse_join(join);
        node.stroke = std::move(s);
    }
    node.fill = fill_color;
    node.fill_rule = parse_fill_rule(fill_rule);
    push_node(b, Node(std::move(node)));
}

// -------------------------------------------------------------- data lines

namespace {

// Single forward pass of the line simplifier over one run, fed one point at
// a time. The run's last point needs special handling, so the caller says
// which point is last (the builder keeps one point of lookahead). Emitted
// vertices go to `emit`; they are always points of the run, in order, and
// include its first and last points.
//
// Every point of the run stays within the threshold t of the output: the
// points taken into the current segment from the last vertex O lie in a
// strip along a reference direction R whose two half-widths add up to at
// most t, and never behind O, and the segment ends at the point that got
// furthest along R. A point that would break that (widen the strip past t,
// or run back behind O) ends the segment at the furthest point, so
// reversals and spikes keep their extreme points.
template <class Emit>
class Simplifier {
public:
    // t2_ caches t squared so that distance tests against t need no square root.
    Simplifier(double t, Emit& emit) : t_(t), t2_(t * t), emit_(emit) {}

    void push(const Point& p, bool last) {
        // The run's first point is emitted at once and becomes the first segment start O_.
        if (count_++ == 0) {
            out(p);
            O_ = p;
        } else {
            step(p);
        }
        // finish runs after the point has been taken in, so it sees the state that the last point
        // left.
        if (last) finish(p);
    }

private:
    // Starts a segment at O_ towards p when p lies beyond the threshold;
    // nearer points are within t of O_ itself.
    void start_from(const Point& p) {
        // R is the unnormalised direction from O_ to p, so later projections onto it are scaled by
        // its length. fmax_ starts at r2 because p's own projection R . R equals r2.
        const double rx = p.x - O_.x, ry = p.y - O_.y;
        const double r2 = rx * rx + ry * ry;
        // Without a reference direction, the next step tries its point as the direction, so points
        // near O_ are skipped until one lies beyond t.
        has_ref_ = r2 > t2_;
        if (!has_ref_) return;
        Rx_ = rx;
        Ry_ = ry;
        R2_ = r2;
        F_ = p;
        fmax_ = r2;
        // A new segment starts with an empty strip on both sides.
        dL_ = dR_ = sL_ = sR_ = 0;
    }

    void step(const Point& p) {
        if (!has_ref_) {
            start_from(p);
            return;
        }
        const double vx = p.x - O_.x, vy = p.y - O_.y;
        const double v2 = vx * vx + vy * vy;
        if (v2 <= t2_) return;  // within t of the segment's start
        // proj is |R| times the signed distance of p along R; a negative value means p lies behind
        // O_, and the segment ends.
        const double proj = Rx_ * vx + Ry_ * vy;
        if (proj >= 0) {
            // Squared distance of p from the line through O_ along R: |v|^2 minus the squared
            // projection length. max guards against rounding below zero.
            const double perp2 = std::max(v2 - proj * proj / R2_, 0.0);
            // The sign of the cross product puts p on the left (zero included) or the right of R;
            // each side keeps its own widest offset.
            const double cross = Rx_ * vy - Ry_ * vx;
            double dL = dL_, dR = dR_, sL = sL_, sR = sR_;
            if (cross >= 0 && perp2 > dL) {
                dL = perp2;
                sL = std::sqrt(perp2);
            } else if (cross < 0 && perp2 > dR) {
                dR = perp2;
                sR = std::sqrt(perp2);
            }
            // The two half-widths are added as roots, so the strip's full width is bounded by t.
            // For t = 0.1, offsets of 0.06 on the left and 0.05 on the right give 0.11 and end the
            // segment.
            if (sL + sR <= t_) {
                dL_ = dL;
                dR_ = dR;
                sL_ = sL;
                sR_ = sR;
                // F_ tracks the accepted point furthest along R, which becomes the next vertex.
                // For O = (0, 0), R = (1, 0) and t = 0.1, both (2, 0.05) and (3, 0) fit the strip,
                // and F moves to (3, 0).
                if (proj > fmax_) {
                    fmax_ = proj;
                    F_ = p;
                }
                return;
            }
        }
        // p leaves the segment: it ends at its furthest point, and the next
        // one starts there.
        out(F_);
        // The next segment starts at the emitted vertex and p is tried as its direction, so p
        // itself is not lost.
        O_ = F_;
        start_from(p);
    }

    // Emits the held furthest point unless it is the last point or was just emitted, then emits
    // the last point unless it was just emitted, so no vertex is output twice in a row. Tracing
    // (0, 0), (1, 0), (2, 0.05), (3, 0) with t = 0.1: only (0, 0) was emitted before and F is the
    // last point, so the output is (0, 0), (3, 0).
    void finish(const Point& last) {
        if (has_ref_ && (F_.x != last.x || F_.y != last.y) &&
            (F_.x != last_out_.x || F_.y != last_out_.y))
            out(F_);
        if (last_out_.x != last.x || last_out_.y != last.y) out(last);
    }

    // last_out_ records the latest vertex for the duplicate checks in finish.
    void out(const Point& p) {
        last_out_ = p;
        emit_(p);
    }

    double t_, t2_;
    Emit& emit_;
    std::size_t count_ = 0;
    Point O_, F_, last_out_;
    bool has_ref_ = false;
    double Rx_ = 0, Ry_ = 0, R2_ = 0, fmax_ = 0;
    double dL_ = 0, dR_ = 0, sL_ = 0, sR_ = 0;  // strip half-widths squared, and their roots
};

}  // namespace

// Feeds the m points in order and flags the final one as last; vertices are appended after
// whatever out already holds.
void simplify_run(const Point* P, std::size_t m, double t, std::vector<Point>& out) {
    auto emit = [&](const Point& p) { out.push_back(p); };
    Simplifier<decltype(emit)> s(t, emit);
    for (std::size_t i = 0; i < m; ++i) s.push(P[i], i + 1 == m);
}

namespace {

// Maps points and splits runs at non-finite points, streaming each run into
// the path (raw or through the simplifier) with one point of lookahead so
// the simplifier knows a run's last point.
template <class MapX, class MapY>
Path line_path(const double* xs, const double* ys, std::size_t n, MapX map_x, MapY map_y,
               bool simplify, double threshold) {
    Path path;
    // A threshold of zero or less turns simplifying off, and every finite point is kept.
    const bool do_simplify = simplify && threshold > 0;
    // The reserve is only a guess: half the points plus two when simplifying, every point
    // otherwise.
    std::size_t guess = do_simplify ? n / 2 + 2 : n;
    path.reserve(guess, guess);
    bool run_open = false;  // a vertex of the current run has been emitted
    // The first vertex of each run opens a subpath with move_to; the rest extend it with line_to.
    auto emit = [&](const Point& p) {
        if (run_open) {
            path.line_to(p);
        } else {
            path.move_to(p);
            run_open = true;
        }
    };
    using Emit = decltype(emit);
    // A fresh Simplifier is emplaced at each run's first point, so no state carries over between
    // runs. It holds a reference to emit, which outlives it here.
    std::optional<Simplifier<Emit>> simp;
    // pending holds the latest finite point; it is fed only once the next point shows whether it
    // was the run's last.
    Point pending{};
    std::size_t run_len = 0;
    auto feed = [&](const Point& p, bool last) {
        if (!do_simplify) {
            emit(p);
            return;
        }
        simp->push(p, last);
    };
    // Ends the current run by feeding the held point as last, then resets the run state so the
    // next finite point starts a new subpath. With no run open, for example after two non-finite
    // points in a row, it does nothing.
    auto flush = [&] {
        if (run_len == 0) return;
        // A two-point run whose points coincide gets only its first point from the simplifier,
        // which leaves a bare MoveTo, so the second point is added by hand below.
        feed(pending, true);
        // Runs of one or two points are kept as they are, even when their
        // two points coincide.
        if (do_simplify && run_len == 2 && path.verbs.back() == Verb::MoveTo) path.line_to(pending);
        run_len = 0;
        run_open = false;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double x = map_x(xs[i]);
        const double y = map_y(ys[i]);
        // A NaN or infinite mapped coordinate ends the current run and is itself dropped. For x =
        // 1, 2, NaN, 4, 5 the path gets two subpaths, over the points at 1 and 2 and at 4 and 5.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            flush();
            continue;
        }
        // On a run's first point only the simplifier is prepared; nothing is fed until a second
        // point or the run's end arrives.
        if (run_len == 0) {
            if (do_simplify) simp.emplace(threshold, emit);
        } else {
            feed(pending, false);
        }
        pending = {x, y};
        ++run_len;
    }
    flush();
    return path;
}

}  // namespace

Path build_line_path(const double* xs, const double* ys, std::size_t n, const DeviceMap& map,
                     bool simplify, double threshold) {
    // For linear scales the four coefficients are copied into the lambdas, so each point is mapped
    // with one multiply and one add instead of going through the DeviceMap. line_path is
    // instantiated once for each pair of mappers.
    const double ax = map.ax, bx = map.bx, ay = map.ay, by = map.by;
    auto lin_x = [=](double v) { return ax * v + bx; };
    auto lin_y = [=](double v) { return ay * v + by; };
    auto any_x = [&](double v) { return map.map_x(v); };
    auto any_y = [&](double v) { return map.map_y(v); };
    const bool linear = map.fx.kind == ScaleFn::Kind::Linear && map.fy.kind == ScaleFn::Kind::Linear;
    if (linear) return line_path(xs, ys, n, lin_x, lin_y, simplify, threshold);
    return line_path(xs, ys, n, any_x, any_y, simplify, threshold);
}

namespace {
// Pairs the scale functions parsed from the two names with the affine coefficients of each axis.
DeviceMap make_map(double ax, double bx, double ay, double by, const std::string& xs,
                   const std::string& ys) {
    DeviceMap m;
    m.fx = ScaleFn::parse(xs);
    m.fy = ScaleFn::parse(ys);
    m.ax = ax;
    m.bx = bx;
    m.ay = ay;
    m.by = by;
    return m;
}
}  // namespace

void add_line_xform(SceneBuilder& b, const std::vector<double>& xs, const std::vector<double>& ys,
                    double ax, double bx, double ay, double by, Color stroke_color,
                    const LineOptions& opt) {
    DeviceMap map = make_map(ax, bx, ay, by, opt.x_scale, opt.y_scale);
    // Values past the shorter of xs and ys are ignored.
    std::size_t n = std::min(xs.size(), ys.size());
    PathNode node;
    // Only a stroke is set on this node. The path is empty when no point maps to finite
    // coordinates.
    node.path = build_line_path(xs.data(), ys.data(), n, map, opt.simplify, opt.simplify_threshold);
    Stroke s;
    s.width = opt.stroke_width;
    s.color = stroke_color;
    s.dash = keep_dash(opt.dash);
    s.cap = parse_cap(opt.cap);
    s.join = parse_join(opt.join);
    node.stroke = std::move(s);
    push_node(b, Node(std::move(node)));
}

std::optional<Path> build_band_path(const std::vector<double>& seq, const std::vector<double>& lo,
                                    const std::vector<double>& hi, const DeviceMap& map,
                                    bool swap_axes) {
    // Only the first n entries of each vector are used, and fewer than two positions give no band.
    std::size_t n = std::min({seq.size(), lo.size(), hi.size()});
    if (n < 2) return std::nullopt;
    std::vector<Point> lower, upper;
    lower.reserve(n);
    upper.reserve(n);
    // With swap_axes the sequence runs along y and the values along x. Points that map to
    // non-finite coordinates are dropped without splitting the polygon.
    auto map_point = [&](double s, double v, std::vector<Point>& out) {
        double x = swap_axes ? v : s;
        double y = swap_axes ? s : v;
        double mx = map.map_x(x), my = map.map_y(y);
        if (std::isfinite(mx) && std::isfinite(my)) out.push_back({mx, my});
    };
    for (std::size_t i = 0; i < n; ++i) {
        map_point(seq[i], lo[i], lower);
        // upper is filled from the end backwards, so walking lower and then upper traces the
        // outline once: forwards along lo and back along hi. For n = 3 the vertices are lo0, lo1,
        // lo2, hi2, hi1, hi0.
        std::size_t j = n - 1 - i;
        map_point(seq[j], hi[j], upper);
    }
    // Two or fewer surviving points enclose no area.
    if (lower.size() + upper.size() <= 2) return std::nullopt;
    Path p;
    // The one extra verb is for close.
    p.reserve(lower.size() + upper.size() + 1, lower.size() + upper.size());
    bool first = true;
    for (const auto* list : {&lower, &upper})
        for (const Point& q : *list) {
            if (first) {
                p.move_to(q);
                first = false;
            } else {
                p.line_to(q);
            }
        }
    p.close();
    return p;
}

void add_band_xform(SceneBuilder& b, const std::vector<double>& seq, const std::vector<double>& lo,
                    const std::vector<double>& hi, double ax, double bx, double ay, double by,
                    Color fill_color, bool swap_axes, const std::string& x_scale,
                    const std::string& y_scale) {
    DeviceMap map = make_map(ax, bx, ay, by, x_scale, y_scale);
    auto path = build_band_path(seq, lo, hi, map, swap_axes);
    if (!path) return;
    PathNode node;
    node.path = std::move(*path);
    node.fill = fill_color;
    push_node(b, Node(std::move(node)));
}

// ----------------------------------------------------------------- markers

void append_marker(Path& path, const std::string& code, double r) {
    // Codes longer or shorter than one character become NUL and fall through to the circle.
    char c = code.size() == 1 ? code[0] : '\0';
    switch (c) {
        case '+':
            // '+' and 'x' are two separate open strokes each and enclose no area, which is why
            // add_markers_xform strokes them instead of filling them.
            path.move_to({-r, 0});
            path.line_to({r, 0});
            path.move_to({0, -r});
            path.line_to({0, r});
            return;
        case 'x':
            path.move_to({-r, -r});
            path.line_to({r, r});
            path.move_to({-r, r});
            path.line_to({r, -r});
            return;
        case 's':
            path.move_to({-r, -r});
            path.line_to({r, -r});
            path.line_to({r, r});
            path.line_to({-r, r});
            path.close();
            return;
        case 'D':
            path.move_to({0, -r});
            path.line_to({0.8 * r, 0});
            path.line_to({0, r});
            path.line_to({-0.8 * r, 0});
            path.close();
            return;
        case '^':
            path.move_to({0, -r});
            path.line_to({0.95 * r, 0.8 * r});
            path.line_to({-0.95 * r, 0.8 * r});
            path.close();
            return;
        case 'v':
            path.move_to({0, r});
            path.line_to({-0.95 * r, -0.8 * r});
            path.line_to({0.95 * r, -0.8 * r});
            path.close();
            return;
        default:
            append_circle(path, 0.0, 0.0, r, 0.2);
            return;
    }
}

namespace {
// Round caps and joins for marker outlines; the width is whatever the caller passes.
Stroke marker_stroke(Color c, double width) {
    Stroke s;
    s.width = width;
    s.color = c;
    s.cap = LineCap::Round;
    s.join = LineJoin::Round;
    return s;
}
}  // namespace

void add_markers_xform(SceneBuilder& b, const std::vector<double>& xs, const std::vector<double>& ys,
                       double ax, double bx, double ay, double by, const std::string& marker,
                       double diameter, Color fill_color, const MarkerOptions& opt) {
    DeviceMap map = make_map(ax, bx, ay, by, opt.x_scale, opt.y_scale);
    MarkersNode node;
    // The outline is built once, centred on the origin with radius diameter / 2, and the node
    // holds it beside the list of positions.
    append_marker(node.marker, marker, diameter * 0.5);
    std::size_t n = std::min(xs.size(), ys.size());
    node.positions.reserve(n);
    // Only positions with finite mapped x and y are kept; the rest are skipped with no
    // placeholder.
    for (std::size_t i = 0; i < n; ++i) {
        double x = map.map_x(xs[i]), y = map.map_y(ys[i]);
        if (std::isfinite(x) && std::isfinite(y)) node.positions.push_back({x, y});
    }
    // The open '+' and 'x' markers would vanish as fills, so they are stroked in the edge colour,
    // or in the fill colour when there is none, at a width of at least 1. fmax also turns a NaN
    // edge width into 1.
    if (marker == "+" || marker == "x") {
        node.stroke = marker_stroke(opt.edge_color.value_or(fill_color), std::fmax(opt.edge_width, 1.0));
    } else {
        // Filled shapes get an outline only when an edge colour is given.
        node.fill = fill_color;
        if (opt.edge_color) node.stroke = marker_stroke(*opt.edge_color, opt.edge_width);
    }
    push_node(b, Node(std::move(node)));
}

void add_markers_xform_colored(SceneBuilder& b, const std::vector<double>& xs,
                               const std::vector<double>& ys, double ax, double bx, double ay,
                               double by, const std::string& marker, double diameter,
                               const std::vector<Color>& colors, const MarkerOptions& opt) {
    DeviceMap map = make_map(ax, bx, ay, by, opt.x_scale, opt.y_scale);
    MarkersNode node;
    append_marker(node.marker, marker, diameter * 0.5);
    // colors is cut to the same length as the coordinates, so each point is paired with the colour
    // at its own index.
    std::size_t n = std::min({xs.size(), ys.size(), colors.size()});
    std::vector<Color> kept;
    kept.reserve(n);
    node.positions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = map.map_x(xs[i]), y = map.map_y(ys[i]);
        if (std::isfinite(x) && std::isfinite(y)) {
            node.positions.push_back({x, y});
            // kept stays index-aligned with positions: the colour of each skipped point is dropped
            // along with the point.
            kept.push_back(colors[i]);
        }
    }
    // The first kept colour also goes to node.fill; with no kept point, fill stays unset.
    if (!kept.empty()) node.fill = kept.front();
    node.colors = std::move(kept);
    if (opt.edge_color) node.stroke = marker_stroke(*opt.edge_color, opt.edge_width);
    push_node(b, Node(std::move(node)));
}

// ------------------------------------------------------------------ images

std::array<double, 4> image_rect(double x, double y, double w, double h) {
    // xe or ye is NaN when a coordinate or size is NaN, or when the sum is infinity minus
    // infinity; that axis then collapses to its start value. For x = 10 and w = -4 the x range is
    // 6 to 10.
    double xe = x + w, ye = y + h;
    double x0 = x, x1 = x, y0 = y, y1 = y;
    if (!std::isnan(xe)) {
        x0 = std::min(x, xe);
        x1 = std::max(x, xe);
    }
    if (!std::isnan(ye)) {
        y0 = std::min(y, ye);
        y1 = std::max(y, ye);
    }
    return {x0, y0, x1, y1};
}

namespace {
// width * height * k, or nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> pixel_bytes(std::uint32_t w, std::uint32_t h, std::uint64_t k) {
    // Widening both 32-bit sizes to 128 bits keeps the product exact, since even (2^32 - 1)^2 * 4
    // is far below 2^128; only the final range check can fail.
    unsigned __int128 n = static_cast<unsigned __int128>(w) * h * k;
    if (n > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// image_rect orders each axis, so x0 <= x1 and y0 <= y1 for finite inputs.
void push_image(SceneBuilder& b, ImageData img, double x, double y, double w, double h) {
    auto r = image_rect(x, y, w, h);
    ImageNode node;
    node.image = std::move(img);
    node.x0 = r[0];
    node.y0 = r[1];
    node.x1 = r[2];
    node.y1 = r[3];
    push_node(b, Node(std::move(node)));
}
}  // namespace

std::optional<std::string> add_image(SceneBuilder& b, Bytes rgba, std::uint32_t width,
                                     std::uint32_t height, double x, double y, double w, double h,
                                     bool flip_x, bool flip_y) {
    // A buffer of any other length is refused: a short one cannot be drawn,
    // and a long one would be drawn by some paths and dropped by others.
    auto need = pixel_bytes(width, height, 4);
    // A size too large for 64 bits cannot match any buffer, so it gets the same message.
    if (!need || rgba.size() != *need) {
        return "rgba has " + std::to_string(rgba.size()) + " bytes, but a " +
               std::to_string(width) + " x " + std::to_string(height) +
               " image needs width * height * 4 bytes";
    }
    ImageData img;
    img.width = width;
    img.height = height;
    // Flipping copies into a new buffer. Otherwise the caller's vector is moved into shared
    // ownership, so its bytes are not copied.
    if (flip_x || flip_y) {
        Bytes out(*need);
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        for (std::size_t i = 0; i < height; ++i) {
            // flip_y reads source rows bottom up; with height 3, output row 0 comes from source
            // row 2.
            std::size_t src_row = flip_y ? height - 1 - i : i;
            const std::uint8_t* src = rgba.data() + src_row * row;
            std::uint8_t* dst = out.data() + i * row;
            if (flip_x) {
                // flip_x reverses the order of the 4-byte pixels within a row and keeps each
                // pixel's channel order.
                for (std::size_t j = 0; j < width; ++j)
                    std::copy_n(src + (width - 1 - j) * 4, 4, dst + j * 4);
            } else {
                std::copy_n(src, row, dst);
            }
        }
        img.rgba = std::make_shared<const Bytes>(std::move(out));
    } else {
        img.rgba = std::make_shared<const Bytes>(std::move(rgba));
    }
    push_image(b, std::move(img), x, y, w, h);
    return std::nullopt;
}

ColormappedImage colormap_image(const std::vector<double>& values, std::uint32_t width,
                                std::uint32_t height, double vmin, double vmax, const Bytes& lut,
                                bool origin_upper, const std::string& norm, bool flip_x) {
    ColormappedImage out;
    auto n = pixel_bytes(width, height, 1);
    // Values past width * height are ignored; only too few values is an error.
    if (!n || values.size() < *n) {
        out.error = "values has " + std::to_string(values.size()) + " entries, but a " +
                    std::to_string(width) + " x " + std::to_string(height) +
                    " image needs width * height values";
        return out;
    }
    // Only the first 1024 bytes of lut are read for colours, but the whole of it is attached to
    // the image below.
    if (lut.size() < 1024) {
        out.error = "lut has " + std::to_string(lut.size()) +
                    " bytes, but a colour lookup table needs 1024 (256 RGBA entries)";
        return out;
    }
    ColorMapper mapper(norm, vmin, vmax);
    const std::size_t count = static_cast<std::size_t>(*n);
    // Pixels that fail to normalise keep (0, 0, 0, 0) here and NaN in the field.
    Bytes rgba(count * 4, 0);
    std::vector<float> field(count, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < height; ++r) {
        // With origin_upper, the first row of values becomes the top output row. Otherwise rows
        // are read bottom up, so for height 4 output row 0 reads values row 3.
        std::size_t sr = origin_upper ? r : height - 1 - r;
        const double* src = values.data() + sr * width;
        for (std::size_t c = 0; c < width; ++c) {
            std::size_t sc = flip_x ? width - 1 - c : c;
            float u;
            // normalise applies the norm and [vmin, vmax]; a false return skips the pixel.
            if (!mapper.normalise(src[sc], u)) continue;
            std::size_t o = r * width + c;
            field[o] = u;
            // index_of picks the LUT entry for u, and each entry is 4 bytes wide.
            std::size_t idx = ColorMapper::index_of(u);
            std::copy_n(lut.data() + 4 * idx, 4, rgba.data() + 4 * o);
        }
    }
    out.image.rgba = std::make_shared<const Bytes>(std::move(rgba));
    out.image.width = width;
    out.image.height = height;
    // The image is replaced by the result of with_field, which attaches the normalised field and a
    // copy of the LUT.
    out.image = out.image.with_field(std::move(field), Bytes(lut.begin(), lut.end()));
    return out;
}

std::optional<std::string> add_colormapped_image(SceneBuilder& b, const std::vector<double>& values,
                                                 std::uint32_t width, std::uint32_t height,
                                                 double vmin, double vmax, const Bytes& lut,
                                                 bool origin_upper, double x, double y, double w,
                                                 double h, const std::string& norm, bool flip_x) {
    auto img = colormap_image(values, width, height, vmin, vmax, lut, origin_upper, norm, flip_x);
    // On error nothing is pushed to the builder.
    if (img.error) return img.error;
    push_image(b, std::move(img.image), x, y, w, h);
    return std::nullopt;
}

}  // namespace vexil::core
