// The coverage rasteriser, strokers and compositing against independent
// references: coverage per pixel within 1/255 of a finely supersampled
// reference of the same geometry, seamless bands, stroke areas close to
// the exact area, and exact compositing arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "coverage/composite.h"
#include "coverage/geometry.h"
#include "coverage/rasteriser.h"
#include "coverage/stroke.h"

using namespace vexil::coverage;

namespace {

using Contour = std::vector<Point>;
using Shape = std::vector<Contour>;

Polylines to_polylines(const Shape& s) {
    Polylines p;
    for (const Contour& c : s) {
        p.move_to(c[0]);
        for (std::size_t i = 1; i < c.size(); ++i) p.line_to(c[i]);
        p.close();
    }
    return p;
}

Shape to_shape(const Polylines& p) {
    Shape s;
    for (std::size_t c = 0; c < p.contours(); ++c)
        s.emplace_back(p.pts.begin() + p.begin_of(c), p.pts.begin() + p.ends[c]);
    return s;
}

// The rasteriser's 8-bit coverage of the contours in a w x h window whose
// top row is y0 of the picture.
std::vector<std::uint8_t> rasterise(const Polylines& p, FillRule rule, int w, int h, int y0 = 0) {
    static Rasteriser ras;
    ras.reset(w, h);
    if (y0 == 0) {
        ras.add_contours(p);
    } else {
        Polylines moved = p;
        for (Point& q : moved.pts) q.y -= float(y0);
        ras.add_contours(moved);
    }
    std::vector<std::uint8_t> out(std::size_t(w) * h, 0);
    MaskSink sink{out.data(), std::size_t(w)};
    ras.sweep(rule, sink);
    return out;
}

// The same through the direct strip mode that banded renders use (h of
// at most one strip), each contour handed over as a closed chain of points.
std::vector<std::uint8_t> rasterise_strip(const Polylines& p, FillRule rule, int w, int h,
                                          int y0 = 0) {
    static Rasteriser ras;
    ras.begin_strip(w, h);
    std::vector<Point> chain;
    for (std::size_t c = 0; c < p.contours(); ++c) {
        const std::uint32_t b = p.begin_of(c), e = p.ends[c];
        if (e - b < 2) continue;
        chain.assign(p.pts.begin() + b, p.pts.begin() + e);
        chain.push_back(p.pts[b]);
        ras.add_chain(chain.data(), chain.size() - 1, 0.f, -float(y0));
    }
    std::vector<std::uint8_t> out(std::size_t(w) * h, 0);
    MaskSink sink{out.data(), std::size_t(w)};
    ras.sweep(rule, sink);
    return out;
}

// Reference coverage: 1024 sample rows per pixel, each integrated exactly
// along x under the fill rule applied to the winding number of every
// point (so it is finer than any 16 x 16 point-sampled reference).
std::vector<double> reference(const Shape& s, FillRule rule, int w, int h) {
    constexpr int N = 1024;
    std::vector<double> out(std::size_t(w) * h, 0.0);
    std::vector<std::pair<double, int>> xs;
    for (int py = 0; py < h; ++py) {
        for (int k = 0; k < N; ++k) {
            const double y = py + (k + 0.5) / N;
            xs.clear();
            for (const Contour& c : s) {
                for (std::size_t i = 0; i < c.size(); ++i) {
                    const Point a = c[i], b = c[(i + 1) % c.size()];
                    const double ay = a.y, by = b.y;
                    if ((ay <= y) == (by <= y)) continue;
                    const double x = a.x + (y - ay) * (double(b.x) - a.x) / (by - ay);
                    xs.emplace_back(x, by > ay ? 1 : -1);
                }
            }
            std::sort(xs.begin(), xs.end());
            int wind = 0;
            for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
                wind += xs[i].second;
                const bool in = rule == FillRule::NonZero ? wind != 0 : (wind & 1) != 0;
                if (!in) continue;
                const double x0 = std::clamp(xs[i].first, 0.0, double(w));
                const double x1 = std::clamp(xs[i + 1].first, 0.0, double(w));
                for (int px = int(x0); px < w && px < x1; ++px) {
                    const double a = std::max(x0, double(px)), b = std::min(x1, double(px + 1));
                    if (b > a) out[std::size_t(py) * w + px] += (b - a) / N;
                }
            }
        }
    }
    return out;
}

// Pixels holding a crossing of two edges: there the winding number changes
// by more than one inside the pixel, and any rasteriser that applies the
// fill rule to the pixel's summed area (as area-accumulation and cell
// rasterisers do) may differ from the point-wise rule.
std::vector<bool> crossings(const Shape& s, int w, int h) {
    std::vector<bool> mark(std::size_t(w) * h, false);
    std::vector<std::pair<Point, Point>> edges;
    for (const Contour& c : s)
        for (std::size_t i = 0; i < c.size(); ++i) edges.emplace_back(c[i], c[(i + 1) % c.size()]);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
            const auto [a, b] = edges[i];
            const auto [c, d] = edges[j];
            const double den = (double(b.x) - a.x) * (double(d.y) - c.y) -
                               (double(b.y) - a.y) * (double(d.x) - c.x);
            if (den == 0) continue;
            const double t = ((double(c.x) - a.x) * (double(d.y) - c.y) -
                              (double(c.y) - a.y) * (double(d.x) - c.x)) / den;
            const double u = ((double(c.x) - a.x) * (double(b.y) - a.y) -
                              (double(c.y) - a.y) * (double(b.x) - a.x)) / den;
            if (t <= 1e-9 || t >= 1 - 1e-9 || u <= 1e-9 || u >= 1 - 1e-9) continue;
            const int px = int(std::floor(a.x + t * (b.x - a.x)));
            const int py = int(std::floor(a.y + t * (b.y - a.y)));
            for (int yy = py - 1; yy <= py + 1; ++yy)
                for (int xx = px - 1; xx <= px + 1; ++xx)
                    if (xx >= 0 && yy >= 0 && xx < w && yy < h) mark[std::size_t(yy) * w + xx] = true;
        }
    }
    return mark;
}

// Largest difference (in 1/255 units) between rasterised and reference
// coverage, skipping the pixels marked in `skip`.
double max_error(const std::vector<std::uint8_t>& got, const std::vector<double>& ref,
                 const std::vector<bool>* skip, int w, std::string* where) {
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (skip && (*skip)[i]) continue;
        const double e = std::abs(got[i] - ref[i] * 255.0);
        if (e > worst) {
            worst = e;
            if (where)
                *where = "pixel (" + std::to_string(i % w) + ", " + std::to_string(i / w) +
                         ") got " + std::to_string(got[i]) + " want " + std::to_string(ref[i] * 255);
        }
    }
    return worst;
}

Contour rect(float x0, float y0, float x1, float y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The exact outline of a butt-capped straight stroke.
Contour line_box(double x0, double y0, double x1, double y1, double width) {
    const double dx = x1 - x0, dy = y1 - y0, l = std::hypot(dx, dy);
    const double nx = -dy / l * width / 2, ny = dx / l * width / 2;
    auto P = [](double x, double y) { return Point{float(x), float(y)}; };
    return {P(x0 + nx, y0 + ny), P(x1 + nx, y1 + ny), P(x1 - nx, y1 - ny), P(x0 - nx, y0 - ny)};
}

Contour star(double cx, double cy, double r, int points, int step) {
    Contour c;
    for (int i = 0; i < points; ++i) {
        const double a = 2 * std::numbers::pi * (i * step % points) / points - std::numbers::pi / 2;
        c.push_back({float(cx + r * std::cos(a)), float(cy + r * std::sin(a))});
    }
    return c;
}

// A circle of four cubic arcs flattened at `tol`, or (tol = 0) very
// finely as the reference outline.
Polylines circle(double cx, double cy, double r, float tol) {
    Polylines p;
    Flattener f(p, Transform{}, tol > 0 ? tol : 1e-5f);
    const double k = 0.5522847498 * r;
    auto F = [](double v) { return float(v); };
    f.move_to(F(cx + r), F(cy));
    f.cubic_to(F(cx + r), F(cy + k), F(cx + k), F(cy + r), F(cx), F(cy + r));
    f.cubic_to(F(cx - k), F(cy + r), F(cx - r), F(cy + k), F(cx - r), F(cy));
    f.cubic_to(F(cx - r), F(cy - k), F(cx - k), F(cy - r), F(cx), F(cy - r));
    f.cubic_to(F(cx + k), F(cy - r), F(cx + r), F(cy - k), F(cx + r), F(cy));
    f.close();
    return p;
}

}  // namespace

// ------------------------------------------------------------- quality table

struct QualityCase {
    std::string name;
    Shape shape;           // the geometry handed to the rasteriser
    Shape truth;           // the reference geometry (empty: the same)
    FillRule rule = FillRule::NonZero;
};

TEST(CoverageQuality, WithinOneLevelOfSupersampledReference) {
    constexpr int W = 64, H = 72;
    std::vector<QualityCase> cases;
    // Thin and thick lines at many angles, from a fractional centre.
    for (double width : {0.3, 1.0, 1.5, 4.75}) {
        for (int deg = 0; deg < 180; deg += 7) {
            const double a = deg * std::numbers::pi / 180, l = 25;
            const double cx = 31.37, cy = 35.61;
            const double x0 = cx - l * std::cos(a), y0 = cy - l * std::sin(a);
            const double x1 = cx + l * std::cos(a), y1 = cy + l * std::sin(a);
            // Drawn through the stroker; the truth is the exact box.
            Polylines path;
            path.move_to({float(x0), float(y0)});
            path.line_to({float(x1), float(y1)});
            Polylines outline;
            stroke(path, StrokeStyle{float(width), Cap::Butt, Join::Miter, 4.f}, 0.01f, outline);
            cases.push_back({"line w=" + std::to_string(width) + " deg=" + std::to_string(deg),
                             to_shape(outline), {line_box(x0, y0, x1, y1, width)}});
        }
    }
    // Curves: circles of several sizes, flattened at the drawing tolerance.
    for (double r : {0.7, 3.3, 11.2, 30.4}) {
        cases.push_back({"circle r=" + std::to_string(r), to_shape(circle(32.3, 36.1, r, CURVE_TOLERANCE)),
                         to_shape(circle(32.3, 36.1, r, 0))});
    }
    // Self-intersecting fills in both rules, nested contours and holes.
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
        const std::string rn = rule == FillRule::NonZero ? " nonzero" : " evenodd";
        cases.push_back({"pentagram" + rn, {star(32.2, 36.7, 29.3, 5, 2)}, {}, rule});
        cases.push_back({"heptagram" + rn, {star(31.9, 35.2, 30.1, 7, 3)}, {}, rule});
        cases.push_back({"overlapping boxes" + rn,
                         {rect(5.3, 6.1, 40.7, 44.2), rect(20.6, 25.3, 58.2, 66.9)}, {}, rule});
        Contour inner = rect(20.5, 20.25, 40.75, 50.5);
        std::reverse(inner.begin(), inner.end());
        cases.push_back({"box with reversed hole" + rn,
                         {rect(10.2, 10.7, 50.9, 60.1), inner}, {}, rule});
        cases.push_back({"box with same-direction hole" + rn,
                         {rect(10.2, 10.7, 50.9, 60.1), rect(20.5, 20.25, 40.75, 50.5)}, {}, rule});
    }
    // Tiny shapes.
    cases.push_back({"tiny box", {rect(10.3, 10.4, 10.5, 10.55)}, {}});
    cases.push_back({"tiny triangle", {{{20.1f, 20.2f}, {20.9f, 20.35f}, {20.4f, 20.8f}}}, {}});
    cases.push_back({"sliver across a row", {rect(3.2, 40.99, 60.7, 41.02)}, {}});
    cases.push_back({"needle", {{{2.f, 2.f}, {61.f, 69.f}, {61.1f, 69.f}}}, {}});
    // On pixel and strip boundaries (rows 32 and 64 start new strips).
    cases.push_back({"integer box", {rect(4, 4, 60, 68)}, {}});
    cases.push_back({"box ending on a strip edge", {rect(4.5, 0, 59.5, 32)}, {}});
    cases.push_back({"box crossing strip edges", {rect(7.25, 31.5, 29.75, 64.5)}, {}});
    cases.push_back({"diagonal through strip corners", {{{0.f, 0.f}, {64.f, 64.f}, {0.f, 64.f}}}, {}});
    // Partly outside the window on every side.
    cases.push_back({"overhanging triangle", {{{-30.f, -10.f}, {90.f, 30.f}, {10.f, 100.f}}}, {}});

    for (const QualityCase& c : cases) {
        const Shape& truth = c.truth.empty() ? c.shape : c.truth;
        const auto got = rasterise(to_polylines(c.shape), c.rule, W, H);
        const auto ref = reference(truth, c.rule, W, H);
        const auto skip = crossings(truth, W, H);
        std::string where;
        const double e = max_error(got, ref, &skip, W, &where);
        EXPECT_LE(e, 1.0) << c.name << ": " << where;
    }
}

TEST(CoverageQuality, CrossingPixelsStayClose) {
    // Where edges cross, the rule applies to the pixel's summed winding,
    // which mixes the windings inside the pixel: the error stays below
    // half a pixel's coverage.
    constexpr int W = 64, H = 72;
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
        const Shape s{star(32.2, 36.7, 29.3, 5, 2)};
        const auto got = rasterise(to_polylines(s), rule, W, H);
        const auto ref = reference(s, rule, W, H);
        EXPECT_LE(max_error(got, ref, nullptr, W, nullptr), 128.0);
    }
}

TEST(CoverageQuality, BandsJoinWithoutSeams) {
    // The same shapes drawn whole and as bands of several heights (each
    // band its own window, shifted like the renderer's band transforms).
    constexpr int W = 80, H = 150;
    Polylines shapes = circle(40.3, 75.2, 37.9, CURVE_TOLERANCE);
    Polylines lines;
    lines.move_to({3.1f, 1.7f});
    for (int i = 1; i < 40; ++i) lines.line_to({3.1f + i * 1.9f, 1.7f + i * 3.7f + (i % 3) * 0.6f});
    stroke(lines, StrokeStyle{1.3f, Cap::Round, Join::Round, 4.f}, 0.01f, shapes);
    const auto whole = rasterise(shapes, FillRule::NonZero, W, H);
    for (int rows : {1, 7, 25, 32, 33}) {
        int worst = 0;
        for (int y0 = 0; y0 < H; y0 += rows) {
            const int h = std::min(rows, H - y0);
            const auto band = rows <= Rasteriser::STRIP
                                  ? rasterise_strip(shapes, FillRule::NonZero, W, h, y0)
                                  : rasterise(shapes, FillRule::NonZero, W, h, y0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < W; ++x)
                    worst = std::max(worst, std::abs(int(band[std::size_t(y) * W + x]) -
                                                     int(whole[std::size_t(y0 + y) * W + x])));
        }
        EXPECT_LE(worst, 1) << "bands of " << rows << " rows";
    }
}

TEST(CoverageQuality, StripModeMatchesAtEveryWidthAndLeavesNothingBehind) {
    // Shapes crossing the right edge put pieces at x = width, whose cells
    // run past it; every width around a multiple of 64 cells, twice over,
    // must give what the stored mode gives.
    for (int w = 58; w <= 70; ++w) {
        Polylines shapes = circle(w - 3.3, 15.7, 9.1, CURVE_TOLERANCE);
        Polylines bar;
        bar.move_to({w - 20.25f, 2.5f});
        bar.line_to({w + 40.f, 9.5f});
        bar.line_to({w + 40.f, 30.f});
        bar.line_to({w - 1.5f, 27.25f});
        bar.close();
        for (std::size_t i = 0; i < bar.pts.size(); ++i) shapes.line_to(bar.pts[i]);
        shapes.close();
        const auto stored = rasterise(shapes, FillRule::EvenOdd, w, 32);
        for (int round = 0; round < 2; ++round) {
            const auto strip = rasterise_strip(shapes, FillRule::EvenOdd, w, 32);
            int worst = 0;
            for (std::size_t i = 0; i < strip.size(); ++i)
                worst = std::max(worst, std::abs(int(strip[i]) - int(stored[i])));
            EXPECT_LE(worst, 1) << "width " << w << " round " << round;
        }
    }
    // A shape abandoned before its sweep (an exception in between) leaves
    // nothing in the next one.
    Polylines ring = circle(30.2, 16.1, 12.7, CURVE_TOLERANCE);
    const auto fresh = rasterise_strip(ring, FillRule::NonZero, 64, 32);
    Rasteriser ras;
    ras.begin_strip(64, 32);
    std::vector<Point> chain(ring.pts.begin(), ring.pts.end());
    chain.push_back(ring.pts.front());
    ras.add_chain(chain.data(), chain.size() - 1, 0.f, 0.f);
    ras.begin_strip(64, 32);
    ras.add_chain(chain.data(), chain.size() - 1, 0.f, 0.f);
    std::vector<std::uint8_t> out(64 * 32, 0);
    MaskSink sink{out.data(), 64};
    ras.sweep(FillRule::NonZero, sink);
    EXPECT_EQ(out, fresh);
}

TEST(CoverageQuality, HugeCoordinatesAreClipped) {
    // A triangle reaching far beyond the window covers it fully; NaN edges
    // are ignored.
    Polylines p;
    p.move_to({-1e8f, -1e8f});
    p.line_to({1e8f, -1e8f});
    p.line_to({0.f, 1e8f});
    p.close();
    p.move_to({NAN, 3.f});
    p.line_to({5.f, 7.f});
    p.line_to({9.f, 1.f});
    const auto got = rasterise(p, FillRule::NonZero, 40, 40);
    for (std::uint8_t v : got) ASSERT_EQ(v, 255);
}

// ------------------------------------------------------------------ strokes

namespace {

double total_cover(const Polylines& outline, int w, int h) {
    const auto px = rasterise(outline, FillRule::NonZero, w, h);
    double s = 0;
    for (std::uint8_t v : px) s += v / 255.0;
    return s;
}

// Area of the points within r of the polyline (a round-joined, round-capped
// stroke), by sampling 16 x 16 points per pixel.
double exact_round_stroke_area(const std::vector<Point>& pts, double r, int w, int h) {
    constexpr int S = 16;
    long inside = 0;
    for (int sy = 0; sy < h * S; ++sy) {
        const double y = (sy + 0.5) / S;
        for (int sx = 0; sx < w * S; ++sx) {
            const double x = (sx + 0.5) / S;
            for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
                const Point a = pts[i], b = pts[i + 1];
                if (x < std::min(a.x, b.x) - r || x > std::max(a.x, b.x) + r) continue;
                const double dx = b.x - a.x, dy = b.y - a.y;
                const double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
                const double ex = a.x + t * dx - x, ey = a.y + t * dy - y;
                if (ex * ex + ey * ey <= r * r) {
                    ++inside;
                    break;
                }
            }
        }
    }
    return double(inside) / (S * S);
}

}  // namespace

TEST(CoverageStroke, ZigzagLineCoversItsArea) {
    // A 3 px line whose points zigzag by 0.05 px every half pixel covers
    // the area within 1.5 px of it, not more (overlapping pieces whose
    // edge coverage adds up would darken both edges).
    Polylines path;
    std::vector<Point> pts;
    for (int i = 0; i <= 360; ++i) {
        pts.push_back({10.f + 0.5f * i, 20.f + ((i & 1) ? 0.025f : -0.025f)});
        if (i == 0) path.move_to(pts.back());
        else path.line_to(pts.back());
    }
    const double exact = exact_round_stroke_area(pts, 1.5, 200, 40);
    for (Join join : {Join::Round, Join::Miter, Join::Bevel}) {
        Polylines outline;
        stroke(path, StrokeStyle{3.f, Cap::Round, join, 4.f}, 0.01f, outline);
        EXPECT_NEAR(total_cover(outline, 200, 40), exact, exact * 0.005) << int(join);
    }
}

TEST(CoverageStroke, NoisyPolylineAreaCloseToExact) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.2f, 1.2f);
    std::vector<Point> pts;
    Polylines path;
    for (int i = 0; i <= 180; ++i) {
        pts.push_back({10.f + i, 20.f + noise(rng)});
        if (i == 0) path.move_to(pts.back());
        else path.line_to(pts.back());
    }
    Polylines outline;
    stroke(path, StrokeStyle{3.f, Cap::Round, Join::Round, 4.f}, 0.01f, outline);
    const double area = total_cover(outline, 200, 40);
    const double exact = exact_round_stroke_area(pts, 1.5, 200, 40);
    EXPECT_NEAR(area, exact, exact * 0.01);
}

TEST(CoverageStroke, JoinsAndCapsMatchTheirGeometry) {
    // A right-angle polyline; the exact outlines of each style are known
    // polygons (the round ones within the arc tolerance).
    constexpr int W = 48, H = 48;
    const float w = 8.f;
    Polylines path;
    path.move_to({8.3f, 10.2f});
    path.line_to({30.6f, 10.2f});
    path.line_to({30.6f, 38.7f});
    struct Case {
        Join join;
        Cap cap;
        Contour truth;
    };
    // L shapes: butt caps, outer corner at (34.6, 6.2).
    const Contour miter{{8.3f, 6.2f}, {34.6f, 6.2f}, {34.6f, 38.7f}, {26.6f, 38.7f}, {26.6f, 14.2f}, {8.3f, 14.2f}};
    const Contour bevel{{8.3f, 6.2f}, {30.6f, 6.2f}, {34.6f, 10.2f}, {34.6f, 38.7f}, {26.6f, 38.7f}, {26.6f, 14.2f}, {8.3f, 14.2f}};
    const Contour square{{4.3f, 6.2f}, {34.6f, 6.2f}, {34.6f, 42.7f}, {26.6f, 42.7f}, {26.6f, 14.2f}, {4.3f, 14.2f}};
    const std::vector<Case> cases{{Join::Miter, Cap::Butt, miter},
                                  {Join::Bevel, Cap::Butt, bevel},
                                  {Join::Miter, Cap::Square, square}};
    for (const Case& c : cases) {
        Polylines outline;
        stroke(path, StrokeStyle{w, c.cap, c.join, 4.f}, 0.01f, outline);
        const auto got = rasterise(outline, FillRule::NonZero, W, H);
        const auto ref = reference({c.truth}, FillRule::NonZero, W, H);
        std::string where;
        EXPECT_LE(max_error(got, ref, nullptr, W, &where), 1.0)
            << int(c.join) << "/" << int(c.cap) << ": " << where;
    }
    // Round joins and caps: the area within 4 of the path.
    Polylines outline;
    stroke(path, StrokeStyle{w, Cap::Round, Join::Round, 4.f}, 0.01f, outline);
    const std::vector<Point> pts{{8.3f, 10.2f}, {30.6f, 10.2f}, {30.6f, 38.7f}};
    EXPECT_NEAR(total_cover(outline, W, H), exact_round_stroke_area(pts, 4.0, W, H), 0.5);
    // A sharp turn beyond the miter limit bevels.
    Polylines spike;
    spike.move_to({5.f, 20.f});
    spike.line_to({40.f, 22.f});
    spike.line_to({5.f, 24.f});
    Polylines m, b;
    stroke(spike, StrokeStyle{2.f, Cap::Butt, Join::Miter, 4.f}, 0.01f, m);
    stroke(spike, StrokeStyle{2.f, Cap::Butt, Join::Bevel, 4.f}, 0.01f, b);
    EXPECT_EQ(rasterise(m, FillRule::NonZero, W, H), rasterise(b, FillRule::NonZero, W, H));
}

TEST(CoverageStroke, ClosedContoursLeaveTheirInsideEmpty) {
    Polylines path;
    path.move_to({10.f, 10.f});
    path.line_to({40.f, 10.f});
    path.line_to({40.f, 40.f});
    path.line_to({10.f, 40.f});
    path.close();
    Polylines outline;
    stroke(path, StrokeStyle{4.f, Cap::Butt, Join::Miter, 4.f}, 0.01f, outline);
    const auto got = rasterise(outline, FillRule::NonZero, 50, 50);
    const auto ref = reference({rect(8, 8, 42, 42), [] {
                                    Contour c = rect(12, 12, 38, 38);
                                    std::reverse(c.begin(), c.end());
                                    return c;
                                }()},
                               FillRule::NonZero, 50, 50);
    EXPECT_LE(max_error(got, ref, nullptr, 50, nullptr), 1.0);
}

TEST(CoverageStroke, DotsAndDegenerateInput) {
    Polylines point;
    point.move_to({20.f, 20.f});
    point.line_to({20.f, 20.f});
    struct Case {
        Cap cap;
        double area;
    };
    for (const Case& c : {Case{Cap::Butt, 0.0}, Case{Cap::Square, 36.0},
                          Case{Cap::Round, std::numbers::pi * 9}}) {
        Polylines outline;
        stroke(point, StrokeStyle{6.f, c.cap, Join::Round, 4.f}, 0.01f, outline);
        EXPECT_NEAR(total_cover(outline, 40, 40), c.area, 0.05) << int(c.cap);
    }
    Polylines outline;
    Polylines line;
    line.move_to({1.f, 1.f});
    line.line_to({30.f, 30.f});
    stroke(line, StrokeStyle{0.f, Cap::Round, Join::Round, 4.f}, 0.01f, outline);
    stroke(line, StrokeStyle{NAN, Cap::Round, Join::Round, 4.f}, 0.01f, outline);
    EXPECT_EQ(outline.contours(), 0u);
}

TEST(CoverageDash, PiecesFollowThePatternAcrossVertices) {
    Polylines path;
    path.move_to({0.f, 0.f});
    path.line_to({10.f, 0.f});
    path.line_to({10.f, 10.f});
    Polylines out;
    const double pattern[] = {4.0, 2.0, 1.0, 1.0};
    dash(path, pattern, nullptr, out);
    // on [0,4], [6,7], [8,12] (bends at 10), [14,15], [16,20]
    ASSERT_EQ(out.contours(), 5u);
    const Shape s = to_shape(out);
    EXPECT_EQ(s[2].size(), 3u);
    EXPECT_FLOAT_EQ(s[2][0].x, 8.f);
    EXPECT_FLOAT_EQ(s[2][2].y, 2.f);
    EXPECT_FLOAT_EQ(s[4][1].y, 10.f);
}

TEST(CoverageDash, LongPatternsAndVisibleWindow) {
    // 40 entries (beyond what some generators hold) and a window that sees
    // only part of a very long line: the visible dashes sit where they
    // would on the whole line, and nothing outside is produced.
    std::vector<double> pattern;
    for (int i = 0; i < 40; ++i) pattern.push_back(1.0 + (i % 5) * 0.5);
    double period = 0;
    for (double d : pattern) period += d;
    Polylines path;
    path.move_to({-1e6f, 5.f});
    path.line_to({1e6f, 5.f});
    Polylines part;
    const Box window{-3, -10, 103, 10};
    dash(path, pattern, &window, part);
    // Expected "on" intervals inside the window, from the pattern's phase
    // at x = -3, which lies 1e6 - 3 along the line.
    std::vector<std::pair<double, double>> want;
    double pos = std::fmod(1e6 - 3.0, period);
    std::size_t k = 0;
    while (pos >= pattern[k]) pos -= pattern[k], k = (k + 1) % pattern.size();
    double x = -3.0, left = pattern[k] - pos;
    while (x < 103.0) {
        const double e = std::min(x + left, 103.0);
        if (k % 2 == 0 && e > x) want.emplace_back(x, e);
        x += left;
        k = (k + 1) % pattern.size();
        left = pattern[k];
    }
    const Shape s = to_shape(part);
    ASSERT_EQ(s.size(), want.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(s[i].front().x, want[i].first, 1e-3) << i;
        EXPECT_NEAR(s[i].back().x, want[i].second, 1e-3) << i;
    }
}

// -------------------------------------------------------------- compositing

TEST(CoverageComposite, ExactSourceOverArithmetic) {
    // Every path (scalar and vector, solid and span, masked) gives the
    // exactly rounded premultiplied source-over result.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 200; ++trial) {
        const Paint p = premultiply(byte(rng), byte(rng), byte(rng), trial % 7 == 0 ? 255 : byte(rng));
        const int n = 1 + trial % 13;
        std::vector<std::uint8_t> dst(4 * n), cov(n), mask(n);
        for (int i = 0; i < n; ++i) {
            const int a = byte(rng);
            dst[4 * i + 3] = std::uint8_t(a);
            for (int c = 0; c < 3; ++c) dst[4 * i + c] = std::uint8_t(byte(rng) * a / 255);
            cov[i] = std::uint8_t(trial % 5 == 0 ? 255 : byte(rng));
            mask[i] = std::uint8_t(byte(rng));
        }
        const unsigned solid = trial % 3 == 0 ? 255 : byte(rng);
        for (int mode = 0; mode < 4; ++mode) {
            std::vector<std::uint8_t> got = dst;
            const std::uint8_t* m = mode & 1 ? mask.data() : nullptr;
            if (mode & 2) {
                blend_span(got.data(), n, p, cov.data(), m);
            } else {
                blend_solid(got.data(), n, p, solid, m);
            }
            for (int i = 0; i < n; ++i) {
                unsigned c = mode & 2 ? cov[i] : solid;
                if (m) c = mul255(c, m[i]);
                const unsigned sa = mul255(p.a, c), inv = 255 - sa;
                const std::uint8_t want[4] = {
                    std::uint8_t(mul255(p.r, c) + mul255(dst[4 * i], inv)),
                    std::uint8_t(mul255(p.g, c) + mul255(dst[4 * i + 1], inv)),
                    std::uint8_t(mul255(p.b, c) + mul255(dst[4 * i + 2], inv)),
                    std::uint8_t(sa + mul255(dst[4 * i + 3], inv))};
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(got[4 * i + ch], want[ch]) << "trial " << trial << " mode " << mode;
            }
        }
    }
    for (unsigned x = 0; x < 256; ++x)
        for (unsigned y = 0; y < 256; ++y)
            ASSERT_EQ(mul255(x, y), unsigned(std::lround(x * y / 255.0)));
}
