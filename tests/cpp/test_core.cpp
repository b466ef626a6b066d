// Scene building rules: circles, scales, data lines and their simplifier,
// bands, markers, images, colour mapping and resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "core/builders.h"
#include "core/resample.h"
#include "core/scale.h"

using namespace vexil::core;

namespace {
// Quiet NaN, used for dropped points, NaN radii and no-data pixels.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Most recent top-level node. It reflects the last add only when no group is open, and the scene
// must not be empty.
const Node& last_root(const SceneBuilder& b) { return b.scene.nodes.back(); }

// Counts how often verb v appears in a path's verb list.
int count(const Path& p, Verb v) {
    int n = 0;
    for (Verb x : p.verbs) n += x == v;
    return n;
}
}  // namespace

// ------------------------------------------------------------------ circles

TEST(Circle, SegmentCountAndArms) {
    // Expected CurveTo counts: radii up to at least 254.99 use 4 segments and 1000 uses 6. A
    // negative radius gets the count of its magnitude, and radius 0 still gives 4.
    struct Case {
        double r;
        int curves;
    } cases[] = {{10.0, 4}, {254.99, 4}, {1000.0, 6}, {-1000.0, 6}, {0.0, 4}};
    for (const auto& c : cases) {
        Path p = circle_to_path(5.0, 7.0, c.r);
        EXPECT_EQ(p.verbs.front(), Verb::MoveTo) << c.r;
        EXPECT_EQ(p.verbs.back(), Verb::Close) << c.r;
        EXPECT_EQ(count(p, Verb::CurveTo), c.curves) << c.r;
        // The path starts at angle 0, (cx + r, cy), which lies left of the centre when r is
        // negative.
        EXPECT_EQ(p.points.front(), (Point{5.0 + c.r, 7.0})) << c.r;
        // The last segment ends exactly on the start point.
        EXPECT_EQ(p.points.back(), (Point{5.0 + c.r, 7.0})) << c.r;
    }
    Path p = circle_to_path(0, 0, 10);
    // First control point: (r, r*k) with the four-segment arm length.
    EXPECT_DOUBLE_EQ(p.points[1].x, 10.0);
    EXPECT_DOUBLE_EQ(p.points[1].y, 10.0 * 0.551915024494);
    // Increasing angle runs clockwise on a y-down page: first end is (0, r).
    EXPECT_NEAR(p.points[3].x, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.points[3].y, 10.0);
}

// Huge, infinite and NaN radii must still give between 4 and 1024 curves, so the segment count is
// bounded both ways.
TEST(Circle, AbsurdRadiiStayBounded) {
    for (double r : {1e300, -1e300, std::numeric_limits<double>::infinity(), NaN}) {
        Path p = circle_to_path(0, 0, r);
        EXPECT_LE(count(p, Verb::CurveTo), 1024) << r;
        EXPECT_GE(count(p, Verb::CurveTo), 4) << r;
    }
}

// ------------------------------------------------------------------- scales

TEST(Scale, Parse) {
    // Accepted names are exactly "linear", "log", "logit", "symlog" and "symlog:" plus a
    // threshold. A threshold that is negative, zero, infinite, empty or unparsable falls back to
    // 1. Any other name, "LOG" included, parses as Linear.
    struct Case {
        const char* name;
        ScaleFn::Kind kind;
        double t;
    } cases[] = {
        {"linear", ScaleFn::Kind::Linear, 1},     {"log", ScaleFn::Kind::Log, 1},
        {"logit", ScaleFn::Kind::Logit, 1},       {"symlog", ScaleFn::Kind::Symlog, 1},
        {"symlog:0.5", ScaleFn::Kind::Symlog, 0.5}, {"symlog:1e-1", ScaleFn::Kind::Symlog, 0.1},
        {"symlog:-2", ScaleFn::Kind::Symlog, 1},  {"symlog:abc", ScaleFn::Kind::Symlog, 1},
        {"symlog:", ScaleFn::Kind::Symlog, 1},    {"symlog:inf", ScaleFn::Kind::Symlog, 1},
        {"symlog:0", ScaleFn::Kind::Symlog, 1},   {"LOG", ScaleFn::Kind::Linear, 1},
        {"logx", ScaleFn::Kind::Linear, 1},       {"symlogx:2", ScaleFn::Kind::Linear, 1},
        {"sym:log", ScaleFn::Kind::Linear, 1},    {"", ScaleFn::Kind::Linear, 1},
    };
    for (const auto& c : cases) {
        ScaleFn f = ScaleFn::parse(c.name);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        // Threshold is only compared for Symlog results.
        if (f.kind == ScaleFn::Kind::Symlog) {
            EXPECT_DOUBLE_EQ(f.threshold, c.t) << c.name;
        }
    }
}

TEST(Scale, Apply) {
    ScaleFn lg = ScaleFn::parse("log");
    // Log is base 10, so 100 gives 2. Zero and negatives give NaN.
    EXPECT_DOUBLE_EQ(lg.apply(100.0), 2.0);
    EXPECT_TRUE(std::isnan(lg.apply(0.0)));
    EXPECT_TRUE(std::isnan(lg.apply(-1.0)));
    ScaleFn sl = ScaleFn::parse("symlog");
    // With threshold 1, symlog(1) is exactly 1.1111111111111112. The next double above 1 must not
    // exceed that by 1e-12 or more, so the two branches meet at the threshold.
    EXPECT_EQ(sl.apply(1.0), 1.1111111111111112);
    EXPECT_EQ(sl.apply(std::nextafter(1.0, 2.0)) - 1.1111111111111112 < 1e-12, true);
    // Odd symmetry: -10 is one decade past the threshold, so it adds 1 to the threshold value and
    // then takes the negative.
    EXPECT_DOUBLE_EQ(sl.apply(-10.0), -(1.0 + 1.1111111111111112));
    EXPECT_TRUE(std::isnan(sl.apply(NaN)));
    ScaleFn lt = ScaleFn::parse("logit");
    // logit(0.5) is 0, while 0 and 1 are NaN.
    EXPECT_DOUBLE_EQ(lt.apply(0.5), 0.0);
    EXPECT_TRUE(std::isnan(lt.apply(1.0)));
    EXPECT_TRUE(std::isnan(lt.apply(0.0)));
}

// --------------------------------------------------------------- add_path

TEST(AddPath, GeometryAndStyles) {
    // Even an empty point list appends a PathNode, with an empty path.
    SceneBuilder b;
    add_path(b, {}, Color{1, 2, 3, 4}, 1.0, std::nullopt, true, std::nullopt, "butt", "round",
             "nonzero");
    const auto& empty = std::get<PathNode>(last_root(b));
    EXPECT_TRUE(empty.path.empty());

    // One point with closing on gives MoveTo then Close. "EvenOdd" is matched case-sensitively and
    // falls back to NonZero.
    add_path(b, {{1, 2}}, std::nullopt, 1.0, std::nullopt, true, std::vector<float>{1, 2}, "Round",
             "weird", "EvenOdd");
    const auto& one = std::get<PathNode>(last_root(b));
    EXPECT_EQ(one.path.verbs, (std::vector<Verb>{Verb::MoveTo, Verb::Close}));
    EXPECT_FALSE(one.stroke);  // no stroke colour: not stroked, dash discarded
    EXPECT_FALSE(one.fill);
    EXPECT_EQ(one.fill_rule, FillRule::NonZero);

    // Unknown or wrong-case caps fall back to Butt, unknown joins to Round, and unknown or empty
    // rules to NonZero.
    struct StyleCase {
        const char *cap, *join, *rule;
        LineCap c;
        LineJoin j;
        FillRule r;
    } styles[] = {
        {"round", "miter", "evenodd", LineCap::Round, LineJoin::Miter, FillRule::EvenOdd},
        {"square", "bevel", "nonzero", LineCap::Square, LineJoin::Bevel, FillRule::NonZero},
        {"Round", "weird", "EvenOdd", LineCap::Butt, LineJoin::Round, FillRule::NonZero},
        {"butt", "round", "", LineCap::Butt, LineJoin::Round, FillRule::NonZero},
    };
    for (const auto& s : styles) {
        // The fill colour passes straight through to the node, and closing off leaves no Close
        // verb, so two points give MoveTo, LineTo.
        add_path(b, {{0, 0}, {1, 1}}, Color{9, 9, 9, 9}, 2.5, Color{1, 1, 1, 1}, false,
                 std::vector<float>{3.0f}, s.cap, s.join, s.rule);
        const auto& n = std::get<PathNode>(last_root(b));
        ASSERT_TRUE(n.stroke);
        EXPECT_EQ(n.stroke->cap, s.c);
        EXPECT_EQ(n.stroke->join, s.j);
        EXPECT_EQ(n.fill_rule, s.r);
        EXPECT_EQ(n.stroke->width, 2.5);
        EXPECT_FALSE(n.stroke->dash);  // a one-entry dash strokes solid
        EXPECT_EQ(n.fill, (Color{1, 1, 1, 1}));
        EXPECT_EQ(n.path.verbs, (std::vector<Verb>{Verb::MoveTo, Verb::LineTo}));
    }
    // A dash of two entries is kept exactly as given.
    add_path(b, {{0, 0}, {1, 1}}, Color{9, 9, 9, 9}, 1, std::nullopt, false,
             std::vector<float>{3.0f, 1.0f}, "butt", "round", "nonzero");
    EXPECT_EQ(std::get<PathNode>(last_root(b)).stroke->dash, (std::vector<float>{3.0f, 1.0f}));
}

// ------------------------------------------------------------------ groups

TEST(Groups, StackAndNesting) {
    SceneBuilder b;
    end_group(b);  // nothing open: no effect
    EXPECT_TRUE(b.scene.nodes.empty());

    // The clip rectangle {1, 2, 3, 4} is x, y, width, height, giving corners (1,2), (4,2), (4,6),
    // (1,6).
    begin_group(b, {1, 0, 0, 1, 0, 0}, std::array<double, 4>{1, 2, 3, 4}, 0.5f, std::nullopt);
    begin_group(b, {2, 0, 0, 2, 0, 0}, std::nullopt, 1.0f, std::nullopt);
    add_path(b, {{0, 0}}, std::nullopt, 1, std::nullopt, false, std::nullopt, "", "", "");
    // The first end_group closes the inner group into the outer group's children, not into the
    // scene.
    end_group(b);
    EXPECT_TRUE(b.scene.nodes.empty());  // inner group landed in the open outer group
    end_group(b);
    ASSERT_EQ(b.scene.nodes.size(), 1u);
    const auto& outer = std::get<Group>(b.scene.nodes[0]);
    EXPECT_FLOAT_EQ(outer.opacity, 0.5f);
    ASSERT_TRUE(outer.clip);
    EXPECT_EQ(outer.clip->path.points,
              (std::vector<Point>{{1, 2}, {4, 2}, {4, 6}, {1, 6}}));
    ASSERT_EQ(outer.children.size(), 1u);
    const auto& inner = std::get<Group>(outer.children[0]);
    EXPECT_EQ(inner.transform[0], 2.0);
    EXPECT_EQ(inner.children.size(), 1u);

    // An unclosed group stays out of the scene.
    begin_group(b, {1, 0, 0, 1, 0, 0}, std::nullopt, 1.0f, std::nullopt);
    add_path(b, {{0, 0}}, std::nullopt, 1, std::nullopt, false, std::nullopt, "", "", "");
    // Still 1, from the earlier group; the open group and its path are not in the scene.
    EXPECT_EQ(b.scene.nodes.size(), 1u);
}

TEST(Groups, CircleClipAndBothClipsIntersect) {
    SceneBuilder b;
    // A circle clip {cx, cy, r} = {5, 5, 10} is four curves starting at (15, 5).
    begin_group(b, {1, 0, 0, 1, 0, 0}, std::nullopt, 1.0f, std::array<double, 3>{5, 5, 10});
    end_group(b);
    const auto& g = std::get<Group>(b.scene.nodes.back());
    ASSERT_TRUE(g.clip);
    EXPECT_EQ(count(g.clip->path, Verb::CurveTo), 4);
    EXPECT_EQ(g.clip->path.points.front(), (Point{15, 5}));

    // Both clips: the rectangle on an outer group with the transform, the
    // circle (and the opacity) on an inner identity group; one end_group
    // closes both.
    begin_group(b, {2, 0, 0, 2, 1, 1}, std::array<double, 4>{0, 0, 10, 10}, 0.25f,
                std::array<double, 3>{5, 5, 3});
    // The path lands inside the inner group.
    add_path(b, {{0, 0}}, std::nullopt, 1, std::nullopt, false, std::nullopt, "", "", "");
    end_group(b);
    // One end_group closes both groups the double clip opened.
    EXPECT_TRUE(b.group_stack.empty());
    ASSERT_EQ(b.scene.nodes.size(), 2u);
    const auto& outer = std::get<Group>(b.scene.nodes[1]);
    EXPECT_EQ(outer.transform, (std::array<double, 6>{2, 0, 0, 2, 1, 1}));
    // The rectangle clip is MoveTo plus three LineTo to the other corners.
    EXPECT_EQ(count(outer.clip->path, Verb::LineTo), 3);
    EXPECT_FLOAT_EQ(outer.opacity, 1.0f);
    const auto& inner = std::get<Group>(outer.children.at(0));
    EXPECT_EQ(inner.transform, (std::array<double, 6>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(count(inner.clip->path, Verb::CurveTo), 4);
    EXPECT_FLOAT_EQ(inner.opacity, 0.25f);
    EXPECT_EQ(inner.children.size(), 1u);
}

// -------------------------------------------------------------- data lines

TEST(Simplify, Cases) {
    // Each case gives input points, threshold and expected vertices. In the first, the 0.05 bump
    // is under 0.1 and goes; in the second, the 0.2 bump is above and stays.
    struct Case {
        std::vector<Point> in;
        double t;
        std::vector<Point> out;
    } cases[] = {
        {{{0, 0}, {1, 0}, {2, 0.05}, {3, 0}}, 0.1, {{0, 0}, {3, 0}}},
        {{{0, 0}, {1, 0}, {2, 0.2}, {3, 0}}, 0.1, {{0, 0}, {1, 0}, {2, 0.2}, {3, 0}}},
        // A point running backwards past the origin makes the turning point a vertex.
        {{{0, 0}, {2, 0}, {-1, 0}, {3, 0}}, 0.1, {{0, 0}, {2, 0}, {-1, 0}, {3, 0}}},
        // Backtracking that stays ahead of the origin is not a turn.
        {{{0, 0}, {2, 0}, {1, 0}, {3, 0}}, 0.1, {{0, 0}, {3, 0}}},
        // Points within the threshold of the origin set no direction.
        {{{0, 0}, {0.01, 0}, {0.02, 0}, {5, 0}}, 0.1, {{0, 0}, {5, 0}}},
        // Deviations on both sides add up.
        {{{0, 0}, {1, 0}, {2, 0.06}, {3, -0.06}, {4, 0}}, 0.1,
         {{0, 0}, {2, 0.06}, {3, -0.06}, {4, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<Point> out;
        simplify_run(c.in.data(), c.in.size(), c.t, out);
        EXPECT_EQ(out, c.out);
    }
    std::vector<Point> line;
    // 1000 collinear points along slope 0.5 reduce to their two endpoints.
    for (int i = 0; i < 1000; ++i) line.push_back({i * 0.5, i * 0.25});
    std::vector<Point> out;
    simplify_run(line.data(), line.size(), 0.1, out);
    EXPECT_EQ(out, (std::vector<Point>{line.front(), line.back()}));
}

TEST(LineXform, RunsAndOptions) {
    SceneBuilder b;
    // Identity affine map (1, 0, 1, 0). The helper returns a copy of the node just added.
    auto line = [&](std::vector<double> xs, std::vector<double> ys, LineOptions opt = {}) {
        add_line_xform(b, xs, ys, 1, 0, 1, 0, Color{1, 2, 3, 255}, opt);
        return std::get<PathNode>(last_root(b));
    };
    // Extra entries of the longer array are ignored.
    auto n = line({0, 1, 2, 3, 4}, {0, 5, 0});
    // Only three (x, y) pairs are formed. Default lines get a round cap and no fill.
    EXPECT_EQ(n.path.points.size(), 3u);
    EXPECT_EQ(n.stroke->cap, LineCap::Round);
    EXPECT_FALSE(n.fill);
    // A NaN splits the line into two subpaths; a trailing NaN changes nothing.
    n = line({0, 1, NaN, 3, 4, 5}, {0, 9, 2, 3, 9, 5});
    // The NaN at index 2 splits the data into runs {0, 1} and {3, 4, 5}, each starting with a
    // MoveTo.
    EXPECT_EQ(count(n.path, Verb::MoveTo), 2);
    n = line({0, 1, 2, NaN}, {0, 9, 0, 1});
    // The run 0, 9, 0 keeps all three points because the spike far exceeds the threshold.
    EXPECT_EQ(count(n.path, Verb::MoveTo), 1);
    EXPECT_EQ(n.path.points.size(), 3u);
    // All-NaN data still appends a node with an empty path.
    std::size_t before = b.scene.nodes.size();
    n = line({NaN, NaN}, {1, 2});
    EXPECT_EQ(b.scene.nodes.size(), before + 1);
    EXPECT_TRUE(n.path.empty());
    // A run of one point is a lone MoveTo.
    n = line({1, NaN, 2}, {1, 1, 2});
    // Runs {1} and {2} each have one point, so each is a lone MoveTo with no LineTo.
    EXPECT_EQ(n.path.verbs, (std::vector<Verb>{Verb::MoveTo, Verb::MoveTo}));
    // Threshold 0 and simplify off keep every point.
    std::vector<double> xs{0, 1, 2, 3}, ys{0, 0, 0.05, 0};
    LineOptions keep;
    keep.simplify_threshold = 0;
    EXPECT_EQ(line(xs, ys, keep).path.points.size(), 4u);
    keep = {};
    keep.simplify = false;
    EXPECT_EQ(line(xs, ys, keep).path.points.size(), 4u);
    // With defaults the 0.05 bump is removed, leaving the two ends, so the default threshold
    // exceeds 0.05.
    EXPECT_EQ(line(xs, ys).path.points.size(), 2u);
    // Log scale drops x <= 0; the affine map applies after the scale.
    LineOptions lg;
    lg.x_scale = "log";
    lg.simplify = false;
    // Worked, affine (2, 1, 3, 0) after log10 of x: x 10 gives 2·1 + 1 = 3 and y 3 gives 9; x 100
    // gives 5 and y 4 gives 12. x -1 and 0 are dropped.
    add_line_xform(b, {-1, 0, 10, 100}, {1, 2, 3, 4}, 2, 1, 3, 0, Color{}, lg);
    n = std::get<PathNode>(last_root(b));
    EXPECT_EQ(n.path.points, (std::vector<Point>{{3, 9}, {5, 12}}));
    // Dash lists shorter than two entries are dropped.
    LineOptions d;
    d.dash = std::vector<float>{};
    EXPECT_FALSE(line({0, 1}, {0, 1}, d).stroke->dash);
}

TEST(Band, Polygon) {
    // A default DeviceMap maps points unchanged, as the expected points show.
    DeviceMap id;
    auto p = build_band_path({0, 1}, {0, 0}, {1, 1}, id, false);
    ASSERT_TRUE(p);
    // The lower edge runs forward and the upper edge backward, then the path closes.
    EXPECT_EQ(p->points, (std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    EXPECT_EQ(p->verbs.back(), Verb::Close);
    auto s = build_band_path({0, 1}, {0, 0}, {1, 1}, id, true);
    // With axes swapped, the band values become page x and the positions page y.
    EXPECT_EQ(s->points, (std::vector<Point>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
    // A single position gives no polygon.
    EXPECT_FALSE(build_band_path({0}, {0}, {1}, id, false));
    // Non-finite points are dropped without splitting; two survivors make no polygon.
    auto d = build_band_path({0, 1, 2}, {0, NaN, 0}, {1, 1, 1}, id, false);
    // 5 = 2 surviving lower points + 3 upper points, so each edge drops its own non-finite points.
    EXPECT_EQ(d->points.size(), 5u);
    // Only one upper point survives and no lower point, too few for a polygon.
    EXPECT_FALSE(build_band_path({0, 1}, {NaN, NaN}, {1, NaN}, id, false));
    // With swapped axes the horizontal scale still applies to the page x.
    DeviceMap lg;
    lg.fx = ScaleFn::parse("log");
    auto l = build_band_path({0, 1}, {10, 100}, {1000, 1000}, lg, true);
    // Worked: log10 of 10, 100 and 1000 gives page x 1, 2 and 3; positions 0 and 1 become page y.
    EXPECT_EQ(l->points, (std::vector<Point>{{1, 0}, {2, 1}, {3, 1}, {3, 0}}));

    SceneBuilder b;
    // A one-point band appends no node.
    add_band_xform(b, {0}, {0}, {1}, 1, 0, 1, 0, Color{}, false, "linear", "linear");
    EXPECT_TRUE(b.scene.nodes.empty());
}

// ----------------------------------------------------------------- markers

TEST(Markers, Outlines) {
    Path o;
    // "o" of size 3 starts at (3, 0), so size acts as the radius.
    append_marker(o, "o", 3.0);
    EXPECT_EQ(o.points.front(), (Point{3, 0}));
    EXPECT_EQ(count(o, Verb::CurveTo), 4);
    EXPECT_EQ(o.verbs.back(), Verb::Close);
    // Unknown codes, including wrong case such as "O", fall back to the circle.
    for (const char* code : {"xx", "", "X", "d", "O"}) {
        Path c;
        append_marker(c, code, 1.0);
        EXPECT_EQ(count(c, Verb::CurveTo), 4) << code;
    }
    Path d;
    append_marker(d, "D", 2.0);
    // "D" at size 2 spans ±2 vertically and ±1.6 horizontally, a half-width of 0.8 × size.
    EXPECT_EQ(d.points, (std::vector<Point>{{0, -2}, {1.6, 0}, {0, 2}, {-1.6, 0}}));
    Path up;
    append_marker(up, "^", 1.0);
    // "^" has its apex at (0, -size) and its base at y = 0.8·size with half-width 0.95·size.
    EXPECT_EQ(up.points, (std::vector<Point>{{0, -1}, {0.95, 0.8}, {-0.95, 0.8}}));
    Path plus;
    append_marker(plus, "+", 1.0);
    // "+" is two open strokes, with no Close.
    EXPECT_EQ(plus.verbs, (std::vector<Verb>{Verb::MoveTo, Verb::LineTo, Verb::MoveTo, Verb::LineTo}));
}

TEST(Markers, Styles) {
    SceneBuilder b;
    MarkerOptions opt;
    opt.edge_width = 0.5;
    // The NaN y drops the second point. A "+" marker has no fill and is stroked in the face
    // colour; an edge width of 0.5 comes out as 1.0.
    add_markers_xform(b, {0, 1}, {0, NaN}, 1, 0, 1, 0, "+", 4, Color{1, 1, 1, 1}, opt);
    auto m = std::get<MarkersNode>(last_root(b));
    EXPECT_EQ(m.positions.size(), 1u);
    EXPECT_FALSE(m.fill);
    EXPECT_EQ(m.stroke->color, (Color{1, 1, 1, 1}));
    EXPECT_EQ(m.stroke->width, 1.0);
    EXPECT_EQ(m.stroke->cap, LineCap::Round);

    opt.edge_color = Color{2, 2, 2, 2};
    opt.edge_width = 2;
    // An explicit edge colour replaces the face colour for the stroke, and width 2 is kept.
    add_markers_xform(b, {0}, {0}, 1, 0, 1, 0, "x", 4, Color{1, 1, 1, 1}, opt);
    m = std::get<MarkersNode>(last_root(b));
    EXPECT_EQ(m.stroke->color, (Color{2, 2, 2, 2}));
    EXPECT_EQ(m.stroke->width, 2.0);

    opt.edge_width = 0.5;
    // A filled "s" takes the face colour as fill and keeps the 0.5 edge width. The edge colour set
    // above still applies.
    add_markers_xform(b, {0}, {0}, 1, 0, 1, 0, "s", 4, Color{1, 1, 1, 1}, opt);
    m = std::get<MarkersNode>(last_root(b));
    EXPECT_EQ(m.fill, (Color{1, 1, 1, 1}));
    EXPECT_EQ(m.stroke->width, 0.5);
    EXPECT_FALSE(m.colors);

    // Colour-mapped: a dropped point drops its colour; colours limit the count.
    std::vector<Color> colors{{1, 0, 0, 255}, {2, 0, 0, 255}, {3, 0, 0, 255}};
    // Four points but three colours, so only the first three points are considered. Point 1 is NaN
    // and drops with its colour, leaving (0,0) and (2,2). The fill is the first kept colour, and
    // default options give no stroke.
    add_markers_xform_colored(b, {0, 1, 2, 3}, {0, NaN, 2, 3}, 1, 0, 1, 0, "o", 4, colors, {});
    m = std::get<MarkersNode>(last_root(b));
    EXPECT_EQ(m.positions, (std::vector<Point>{{0, 0}, {2, 2}}));
    EXPECT_EQ(*m.colors, (std::vector<Color>{{1, 0, 0, 255}, {3, 0, 0, 255}}));
    EXPECT_EQ(m.fill, (Color{1, 0, 0, 255}));
    EXPECT_FALSE(m.stroke);
    // Empty input still appends a node, with no positions and no fill.
    add_markers_xform_colored(b, {}, {}, 1, 0, 1, 0, "o", 4, {}, {});
    m = std::get<MarkersNode>(last_root(b));
    EXPECT_TRUE(m.positions.empty());
    EXPECT_FALSE(m.fill);
}

// ------------------------------------------------------------------ images

TEST(Images, FlipsAndRect) {
    // 2x2 image, pixel k has bytes (k, k, k, k).
    Bytes px{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    // The first byte of each pixel, which here equals its original index.
    auto first_bytes = [](const SceneBuilder& b) {
        const auto& n = std::get<ImageNode>(b.scene.nodes.back());
        std::vector<int> out;
        for (std::size_t i = 0; i < n.image.rgba->size(); i += 4) out.push_back((*n.image.rgba)[i]);
        return out;
    };
    SceneBuilder b;
    // add_image returns an error text, empty on success. The first flag mirrors columns and the
    // second rows, as the expected orders show.
    ASSERT_FALSE(add_image(b, px, 2, 2, 0, 0, 1, 1, false, true));
    EXPECT_EQ(first_bytes(b), (std::vector<int>{2, 3, 0, 1}));
    ASSERT_FALSE(add_image(b, px, 2, 2, 0, 0, 1, 1, true, false));
    EXPECT_EQ(first_bytes(b), (std::vector<int>{1, 0, 3, 2}));
    ASSERT_FALSE(add_image(b, px, 2, 2, 0, 0, 1, 1, true, true));
    EXPECT_EQ(first_bytes(b), (std::vector<int>{3, 2, 1, 0}));
    // Negative width: rectangle normalised, pixels not mirrored.
    ASSERT_FALSE(add_image(b, px, 2, 2, 10, 20, -4, 3, false, false));
    const auto& n = std::get<ImageNode>(b.scene.nodes.back());
    // x 10 with width -4 normalises to x0 6, x1 10; y spans 20..23.
    EXPECT_EQ((std::array<double, 4>{n.x0, n.y0, n.x1, n.y1}), (std::array<double, 4>{6, 20, 10, 23}));
    EXPECT_EQ(first_bytes(b), (std::vector<int>{0, 1, 2, 3}));
    // A NaN width is treated as zero, so x1 equals x0 = 1.
    EXPECT_EQ(image_rect(1, 2, NaN, 3), (std::array<double, 4>{1, 2, 1, 5}));
    // Buffers of any length but width * height * 4 are refused, longer ones
    // too (they were drawn with a flip and dropped without one).
    Bytes longer = px;
    longer.push_back(7);
    std::size_t before = b.scene.nodes.size();
    for (bool flip : {false, true}) {
        // The length check gives the same message with or without flipping.
        auto err = add_image(b, longer, 2, 2, 0, 0, 1, 1, false, flip);
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "rgba has 17 bytes, but a 2 x 2 image needs width * height * 4 bytes");
    }
    // Buffers that are too short, and sizes whose width × height × 4 cannot match 4 bytes, are
    // refused too.
    EXPECT_TRUE(add_image(b, Bytes(15), 2, 2, 0, 0, 1, 1, true, false));
    EXPECT_TRUE(add_image(b, Bytes(4), 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 1, 1, false, false));
    // Refused calls append nothing.
    EXPECT_EQ(b.scene.nodes.size(), before);
}

TEST(ColorMapper, Indices) {
    // index_of rounds u × 255: 0.5 gives 127.5, so 128. NaN gives 0.
    EXPECT_EQ(ColorMapper::index_of(0.5f), 128);
    EXPECT_EQ(ColorMapper::index_of(0.0f), 0);
    EXPECT_EQ(ColorMapper::index_of(1.0f), 255);
    EXPECT_EQ(ColorMapper::index_of(std::numeric_limits<float>::quiet_NaN()), 0);
    // Equal bounds give span 1. normalise clamps: 1 gives -1, so 0; 3.5 gives 1.5, so 1.
    ColorMapper same("linear", 2.0, 2.0);
    EXPECT_EQ(same.span, 1.0);
    float u;
    ASSERT_TRUE(same.normalise(1.0, u));
    EXPECT_EQ(u, 0.0f);
    ASSERT_TRUE(same.normalise(3.5, u));
    EXPECT_EQ(u, 1.0f);
    // A NaN bound also falls back to span 1.
    ColorMapper nan_bound("linear", NaN, 1.0);
    EXPECT_EQ(nan_bound.span, 1.0);
    // Log over 1..100: 10 gives 0.5, so index 128. 0 and NaN make normalise return false.
    ColorMapper lg("log", 1.0, 100.0);
    ASSERT_TRUE(lg.normalise(10.0, u));
    EXPECT_EQ(ColorMapper::index_of(u), 128);
    EXPECT_FALSE(lg.normalise(0.0, u));
    EXPECT_FALSE(lg.normalise(NaN, u));
}

TEST(ColormappedImage, OrientationAndNoData) {
    // Red byte equals the LUT index, and every entry is opaque, so alpha 0 in the output marks
    // no-data.
    Bytes lut(1024);
    for (int i = 0; i < 256; ++i) {
        lut[4 * i] = static_cast<std::uint8_t>(i);
        lut[4 * i + 3] = 255;
    }
    // 2x2 data, row 0 = (0, 1/3), row 1 = (2/3, NaN); vmin 0, vmax 1.
    std::vector<double> v{0.0, 1.0 / 3, 2.0 / 3, NaN};
    // Red byte of each pixel, or -1 where alpha is 0.
    auto red = [](const ImageData& img) {
        std::vector<int> out;
        for (std::size_t i = 0; i < img.rgba->size(); i += 4)
            out.push_back((*img.rgba)[i + 3] ? (*img.rgba)[i] : -1);
        return out;
    };
    // Worked: 1/3 × 255 = 85 and 2/3 × 255 = 170. The NaN cell is transparent.
    auto upper = colormap_image(v, 2, 2, 0, 1, lut, true, "linear", false);
    ASSERT_FALSE(upper.error);
    EXPECT_EQ(red(upper.image), (std::vector<int>{0, 85, 170, -1}));
    ASSERT_TRUE(upper.image.field);
    // The field keeps the data as floats, with NaN where there is no data.
    EXPECT_TRUE(std::isnan((*upper.image.field->values)[3]));
    EXPECT_FLOAT_EQ((*upper.image.field->values)[1], 1.0f / 3);
    // Origin lower: data row 0 at the bottom. flip_x: column 0 at the right.
    EXPECT_EQ(red(colormap_image(v, 2, 2, 0, 1, lut, false, "linear", false).image),
              (std::vector<int>{170, -1, 0, 85}));
    EXPECT_EQ(red(colormap_image(v, 2, 2, 0, 1, lut, true, "linear", true).image),
              (std::vector<int>{85, 0, -1, 170}));
    // log norm: values <= 0 become no-data.
    EXPECT_EQ(red(colormap_image({-1, 1, 10, 100}, 2, 2, 1, 100, lut, true, "log", false).image),
              (std::vector<int>{-1, 0, 128, 255}));
    // Too few values or a short LUT are refused before anything is built.
    EXPECT_TRUE(colormap_image({1, 2, 3}, 2, 2, 0, 1, lut, true, "linear", false).error);
    // A 1023-byte LUT is refused.
    EXPECT_TRUE(colormap_image(v, 2, 2, 0, 1, Bytes(1023), true, "linear", false).error);
    SceneBuilder b;
    // One value for a 2 × 2 image is refused, and no node is appended.
    EXPECT_TRUE(add_colormapped_image(b, {1}, 2, 2, 0, 1, lut, true, 0, 0, 1, 1, "linear", false));
    EXPECT_TRUE(b.scene.nodes.empty());
}

// -------------------------------------------------------------- resampling

TEST(Resample, BoxFilter) {
    // Splits the flat entry list at the offsets into one (source index, weight) list per output
    // pixel.
    auto runs = [](const AxisTaps& t) {
        std::vector<std::vector<std::pair<std::uint32_t, float>>> out;
        for (std::size_t e = 0; e + 1 < t.offsets.size(); ++e)
            out.emplace_back(t.entries.begin() + t.offsets[e], t.entries.begin() + t.offsets[e + 1]);
        return out;
    };
    // Upscaling 2 to 4: each output takes one source, index e/2, at weight 1.
    auto up = runs(box_filter(2, 4));
    ASSERT_EQ(up.size(), 4u);
    std::uint32_t expect_src[] = {0, 0, 1, 1};
    for (int e = 0; e < 4; ++e) {
        ASSERT_EQ(up[e].size(), 1u);
        EXPECT_EQ(up[e][0].first, expect_src[e]);
        EXPECT_EQ(up[e][0].second, 1.0f);
    }
    // 3 to 2: output 0 covers source span [0, 1.5), all of pixel 0 and half of pixel 1, normalised
    // to 2/3 and 1/3. Output 1 starts with 1/3 of pixel 1 and continues into pixel 2.
    auto down = runs(box_filter(3, 2));
    ASSERT_EQ(down.size(), 2u);
    ASSERT_EQ(down[0].size(), 2u);
    EXPECT_EQ(down[0][0].first, 0u);
    EXPECT_NEAR(down[0][0].second, 2.0f / 3, 1e-6);
    EXPECT_NEAR(down[0][1].second, 1.0f / 3, 1e-6);
    EXPECT_EQ(down[1][0].first, 1u);
    EXPECT_NEAR(down[1][0].second, 1.0f / 3, 1e-6);
    EXPECT_EQ(down[1][1].first, 2u);
    // Equal sizes give exactly one tap per output pixel.
    auto same = runs(box_filter(5, 5));
    for (std::size_t e = 0; e < 5; ++e) EXPECT_EQ(same[e].size(), 1u);
}

TEST(Resample, ScalarPath) {
    // Red equals the index and alpha is 200 in every entry.
    Bytes lut(1024);
    for (int i = 0; i < 256; ++i) {
        lut[4 * i] = static_cast<std::uint8_t>(i);
        lut[4 * i + 3] = 200;
    }
    ImageData img;
    // Eight zero bytes. The colours checked below come from the field and LUT attached by
    // with_field.
    img.rgba = std::make_shared<const Bytes>(Bytes(8));
    img.width = 2;
    img.height = 1;
    img = img.with_field({0.0f, std::numeric_limits<float>::quiet_NaN()}, lut);
    // Worked: one valid value, 0, out of two gives entry 0 with alpha 200 × 1/2 = 100.
    ImageData r = img.resampled_to(1, 1);
    ASSERT_EQ(r.rgba->size(), 4u);
    EXPECT_EQ((*r.rgba)[0], 0);
    EXPECT_EQ((*r.rgba)[3], 100);  // half the LUT alpha
    ASSERT_TRUE(r.field);
    EXPECT_EQ((*r.field->values)[0], 0.0f);
    EXPECT_EQ(r.field->lut->size(), 1024u);
    // Averaging happens on data: 0 and 1 give the middle entry, not a colour mix.
    img = img.with_field({0.0f, 1.0f}, lut);
    r = img.resampled_to(1, 1);
    // The mean of 0 and 1 is 0.5, so entry 128 at full LUT alpha.
    EXPECT_EQ((*r.rgba)[0], 128);
    EXPECT_EQ((*r.rgba)[3], 200);
    // All no-data: transparent, NaN field.
    img = img.with_field({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()}, lut);
    r = img.resampled_to(1, 1);
    EXPECT_EQ(*r.rgba, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(std::isnan((*r.field->values)[0]));
}

TEST(Resample, ColorPathAndPassThrough) {
    ImageData img;
    // An opaque (200, 100, 50) next to a fully transparent black pixel.
    img.rgba = std::make_shared<const Bytes>(Bytes{200, 100, 50, 255, 0, 0, 0, 0});
    img.width = 2;
    img.height = 1;
    ImageData r = img.resampled_to(1, 1);
    // The transparent neighbour does not darken the colour; only alpha halves, 127.5 rounding to
    // 128.
    EXPECT_EQ(*r.rgba, (Bytes{200, 100, 50, 128}));
    EXPECT_FALSE(r.field);
    // Upscaling by an integer factor replicates pixels.
    r = img.resampled_to(4, 2);
    // 2 × 1 to 4 × 2: each source covers 2 × 2 outputs. Pixel 1 is row 0 column 1 (source 0),
    // pixel 5 row 1 column 1 (source 0, opaque), pixel 7 row 1 column 3 (source 1, transparent).
    ASSERT_EQ(r.rgba->size(), 32u);
    EXPECT_EQ((*r.rgba)[4 * 1 + 0], 200);
    EXPECT_EQ((*r.rgba)[4 * 5 + 3], 255);
    EXPECT_EQ((*r.rgba)[4 * 7 + 3], 0);
    // Both pass orders give the same result on a square ratio change.
    ImageData tall;
    Bytes px;
    for (int i = 0; i < 12; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(i * 20), 0, 0, 255});
    tall.rgba = std::make_shared<const Bytes>(px);
    tall.width = 3;
    tall.height = 4;
    // 3 × 4 to 2 × 2 yields 2 × 2 × 4 = 16 bytes.
    EXPECT_EQ(tall.resampled_to(2, 2).rgba->size(), 16u);
    // A buffer of the wrong length, or a zero size, passes through unchanged.
    ImageData bad;
    bad.rgba = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    bad.width = 1;
    bad.height = 1;
    // The bytes stay unchanged but the width becomes 5, so the result is not well formed.
    r = bad.resampled_to(5, 5);
    EXPECT_EQ(*r.rgba, (Bytes{1, 2, 3}));
    EXPECT_EQ(r.width, 5u);
    EXPECT_FALSE(r.well_formed());
    // A zero target width returns the original 8 bytes.
    r = img.resampled_to(0, 3);
    EXPECT_EQ(r.rgba->size(), 8u);
}

TEST(LineXform, StreamingMatchesRunByRunSimplification) {
    // Random walk with non-finite breaks, including runs of one and two
    // points (one of them two equal points, which stay as they are).
    std::vector<double> xs, ys;
    // A fixed seed makes the walk repeat run after run. rnd takes the top 24 state bits over 2^24,
    // giving [0, 1), then subtracts 0.5.
    std::uint32_t seed = 1;
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24) - 0.5;
    };
    double y = 0;
    for (int i = 0; i < 5000; ++i) {
        y += rnd();
        xs.push_back(i * 0.01);
        // Breaks fall at multiples of 997, at i ≡ 2 mod 1500 and at 3001. The breaks at 0 and 2
        // leave a one-point run at i = 1.
        ys.push_back(i % 997 == 0 || i % 1500 == 2 || i == 3001 ? NaN : y);
    }
    // Four extra points: two equal finite points, a NaN break and a lone final point.
    xs.insert(xs.end(), {1.0, 1.0, NaN, 2.0});
    ys.insert(ys.end(), {5.0, 5.0, 0.0, 3.0});
    // ax 3, ay -2 and by 50; the fields left unset keep their defaults.
    DeviceMap map;
    map.ax = 3.0;
    map.ay = -2.0;
    map.by = 50.0;
    for (double t : {0.1, 0.5}) {
        Path got = build_line_path(xs.data(), ys.data(), xs.size(), map, true, t);
        Path want;
        std::vector<Point> run, out;
        // Builds the expected path for one run: runs of more than two points go through
        // simplify_run, shorter ones are copied, and each becomes a MoveTo plus LineTos.
        auto flush = [&] {
            if (run.empty()) return;
            out.clear();
            if (run.size() > 2) simplify_run(run.data(), run.size(), t, out);
            else out = run;
            want.move_to(out[0]);
            for (std::size_t k = 1; k < out.size(); ++k) want.line_to(out[k]);
            run.clear();
        };
        // The reference splits wherever either mapped coordinate is non-finite, then compares the
        // result with the streaming builder's path.
        for (std::size_t i = 0; i < xs.size(); ++i) {
            double px = map.map_x(xs[i]), py = map.map_y(ys[i]);
            if (!std::isfinite(px) || !std::isfinite(py)) {
                flush();
                continue;
            }
            run.push_back({px, py});
        }
        flush();
        EXPECT_EQ(got, want) << t;
        // More than half the input points must also be removed.
        EXPECT_LT(got.points.size(), xs.size() / 2);
    }
}

namespace {

// Projects p onto segment ab, clamps the parameter to [0, 1] and returns the distance to that
// point. A zero-length segment uses a.
double dist_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    double u = l2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / l2 : 0.0;
    u = std::clamp(u, 0.0, 1.0);
    return std::hypot(p.x - a.x - u * dx, p.y - a.y - u * dy);
}

// Largest distance of an input point to the output polyline.
double worst_distance(const std::vector<Point>& in, const std::vector<Point>& out) {
    double worst = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        double best = INFINITY;
        for (std::size_t j = 0; j + 1 < out.size(); ++j)
            best = std::min(best, dist_to_segment(in[i], out[j], out[j + 1]));
        // A one-point output has no segments, so the loop above leaves INFINITY; the distance to
        // that point is used instead.
        if (out.size() == 1) best = std::hypot(in[i].x - out[0].x, in[i].y - out[0].y);
        worst = std::max(worst, best);
    }
    return worst;
}

// One million points of a Gaussian random walk on the 400 x 300 pt page of
// the line benchmark.
std::vector<Point> bench_walk() {
    // Fixed seed, so the same million points every run.
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> step;
    const std::size_t n = 1000000;
    std::vector<double> w(n);
    double acc = 0.0;
    for (double& v : w) v = (acc += step(rng));
    const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
    // Worked: ay = -300/(hi - lo) and by = -ay·hi, so the highest value maps to y 0 and the lowest
    // to y 300; x spans 0..400.
    const double ay = -300.0 / (*hi - *lo), by = -ay * *hi;
    std::vector<Point> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = {400.0 * double(i) / double(n - 1), ay * w[i] + by};
    return pts;
}

}  // namespace

// Six shapes at three thresholds. Every input point must lie within t of the output (relative
// slack 1e-9), both ends must be kept, and the vertices must be input points in input order.
TEST(LineSimplifier, EveryInputPointStaysWithinTheThreshold) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::pair<const char*, std::vector<Point>>> cases;
    {
        std::vector<Point> walk{{0, 0}};
        for (int i = 0; i < 3000; ++i) walk.push_back({walk.back().x + g(rng), walk.back().y + g(rng)});
        cases.emplace_back("random walk", walk);
    }
    {
        std::vector<Point> sine;
        for (int i = 0; i < 3000; ++i) sine.push_back({i * 0.05, 5 * std::sin(i * 0.01) + 0.3 * g(rng)});
        cases.emplace_back("noisy sine", sine);
    }
    {
        std::vector<Point> back;
        for (int i = 0; i <= 100; ++i) back.push_back({double(i), 7});
        for (int i = 99; i >= 0; --i) back.push_back({double(i), 7});
        cases.emplace_back("out and back", back);
    }
    // The jump to y 55 must survive even though the next point falls back.
    cases.emplace_back("spike", std::vector<Point>{{0, 5}, {10, 5}, {10, 55}, {10, 30}, {20, 30}});
    {
        std::vector<Point> dense;
        for (int i = 0; i < 3000; ++i) dense.push_back({i * 0.001, u(rng)});
        cases.emplace_back("dense noise", dense);
    }
    {
        std::vector<Point> zig;
        for (int i = 0; i < 500; ++i) zig.push_back({i * 0.01, (i % 7) * 0.04});
        cases.emplace_back("zigzag near the threshold", zig);
    }
    for (const auto& [name, pts] : cases) {
        for (double t : {0.05, 0.1, 1.0}) {
            std::vector<Point> out;
            simplify_run(pts.data(), pts.size(), t, out);
            EXPECT_LE(worst_distance(pts, out), t * (1 + 1e-9)) << name << " t=" << t;
            EXPECT_EQ(out.front(), pts.front()) << name;
            EXPECT_EQ(out.back(), pts.back()) << name;
            // Vertices are input points, in order.
            std::size_t j = 0;
            // j is never reset, so each vertex must be found at or after the previous one's
            // position.
            for (const Point& v : out) {
                while (j < pts.size() && !(pts[j] == v)) ++j;
                ASSERT_LT(j, pts.size()) << name;
            }
        }
    }
    // The two shapes keep their extreme points.
    std::vector<Point> out;
    simplify_run(cases[3].second.data(), cases[3].second.size(), 0.1, out);
    EXPECT_NE(std::find(out.begin(), out.end(), Point{10, 55}), out.end());
    out.clear();
    simplify_run(cases[2].second.data(), cases[2].second.size(), 0.1, out);
    // Out-and-back keeps the turning point (100, 7) between its two ends.
    EXPECT_EQ(out, (std::vector<Point>{{0, 7}, {100, 7}, {0, 7}}));
}

TEST(LineSimplifier, ReducesTheBenchmarkLine) {
    const auto pts = bench_walk();
    std::vector<Point> out;
    simplify_run(pts.data(), pts.size(), 0.1, out);
    // A million points across 400 pt: at most a few vertices per
    // 0.1 pt column of the page survive.
    EXPECT_LT(out.size(), 30000u);
    // Between 1000 and 30,000 of the million points must remain.
    EXPECT_GT(out.size(), 1000u);
    // Reports the kept count in the test output.
    std::printf("benchmark line: %zu of %zu points kept\n", out.size(), pts.size());
}
