// The round-join stroker against AGG's general stroker: the same shapes
// must come out, up to arc flattening and overlap effects at the edges.
#include <gtest/gtest.h>

#include <agg_conv_stroke.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_gray.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_p.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "raster/round_stroke.h"

using namespace vexil::raster;

namespace {

// Canvas for both renderings: one gray byte per pixel, so a buffer holds W * H = 32000 coverage
// values.
constexpr int W = 200, H = 160;
using Ras = agg::rasterizer_scanline_aa<>;

// Fills a zeroed buffer (row stride W) from whatever the rasterizer has collected, in full white
// at full alpha, so each byte ends up as that pixel's anti-aliased coverage from 0 to 255 and the
// two renderings compare byte for byte.
std::vector<std::uint8_t> render(Ras& ras) {
    std::vector<std::uint8_t> px(W * H, 0);
    agg::rendering_buffer rbuf(px.data(), W, H, W);
    agg::pixfmt_gray8 pf(rbuf);
    agg::renderer_base<agg::pixfmt_gray8> rb(pf);
    agg::scanline_p8 sl;
    agg::render_scanlines_aa_solid(ras, sl, rb, agg::gray8(255, 255));
    return px;
}

// Reference rendering: AGG's general stroker with round joins and the requested cap. The non-zero
// rule keeps overlapping pieces of the outline from cancelling each other.
std::vector<std::uint8_t> with_agg(agg::path_storage& path, double width, agg::line_cap_e cap) {
    Ras ras;
    ras.filling_rule(agg::fill_non_zero);
    agg::conv_stroke<agg::path_storage> st(path);
    st.width(width);
    st.line_join(agg::round_join);
    st.line_cap(cap);
    ras.add_path(st);
    return render(ras);
}

// Passes the stroker's outline calls straight to the rasterizer's double-precision entry points,
// so the same rasterizer and render() serve both strokers.
struct Sink {
    Ras& ras;
    void move_to(double x, double y) { ras.move_to_d(x, y); }
    void line_to(double x, double y) { ras.line_to_d(x, y); }
    void close() { ras.close_polygon(); }
};

// The path is first split with collect_subpaths, and the stroker is given half of `width`, so both
// strokers get the same full line width.
std::vector<std::uint8_t> with_ours(agg::path_storage& path, double width, RoundStrokeCap cap) {
    Ras ras;
    ras.filling_rule(agg::fill_non_zero);
    StrokeSubpaths sp;
    collect_subpaths(path, sp);
    Sink sink{ras};
    RoundStroker<Sink> st(width / 2, cap, 1.0, sink);
    st.stroke(sp);
    return render(ras);
}

struct Diff {
    double ink_a = 0, ink_b = 0;
    int big = 0;  // pixels differing by more than a quarter of full coverage
};

// Expects two buffers of the same size. It sums the total ink of each and counts pixels whose
// values differ by more than 64 of 255.
Diff compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Diff d;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d.ink_a += a[i];
        d.ink_b += b[i];
        if (std::abs(int(a[i]) - int(b[i])) > 64) ++d.big;
    }
    return d;
}

}  // namespace

// The fixed seed makes the random cases, and so the limits below, the same on every run.
TEST(RoundStroke, MatchesGeneralStroker) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(10, W - 10), uy(10, H - 10), step(-6, 6);
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> pts;
        bool closed;
        double width;
        int big_allowed = 6;  // pixels allowed to differ by more than 1/4
    };
    std::vector<Case> cases = {
        {"zigzag", {{20, 20}, {60, 120}, {100, 30}, {140, 130}, {180, 40}}, false, 6},
        {"u-turn", {{30, 80}, {150, 80}, {40, 80}}, false, 9},
        {"closed square", {{40, 40}, {150, 40}, {150, 120}, {40, 120}}, true, 7},
        // Segments shorter than the width: the general stroker leaves a
        // notch inside the butt-capped start that the true outline (union of
        // segment rectangles and vertex discs) does not have; ours fills it.
        {"short segments", {{50, 50}, {51, 50.5}, {51.5, 52}, {50.2, 53}, {120, 90}}, false, 12, 30},
        {"duplicates", {{30, 30}, {30, 30}, {90, 100}, {90, 100}, {170, 40}}, false, 4},
    };
    // A dense wiggle: 400 points 0.4 apart in x, so x ends at 20 + 399 * 0.4 = 179.6, under the
    // 190 clamp. Each step moves y by up to 6, and y is kept 10 pixels from the edges.
    Case walk{"random walk", {}, false, 3};
    double x = 20, y = 80;
    for (int i = 0; i < 400; ++i) {
        walk.pts.emplace_back(x, y);
        x = std::fmin(W - 10, x + 0.4);
        y = std::fmin(H - 10, std::fmax(10, y + step(rng)));
    }
    cases.push_back(walk);
    // Thirty random points joined by long segments at a thin width, so the stroke makes many sharp
    // joins and crossings.
    Case scatter{"long jumps", {}, false, 2.5};
    for (int i = 0; i < 30; ++i) scatter.pts.emplace_back(ux(rng), uy(rng));
    cases.push_back(scatter);

    // Each pair is the same cap in both libraries. Every case runs with all three, giving 7 * 3 =
    // 21 comparisons.
    const std::pair<agg::line_cap_e, RoundStrokeCap> caps[] = {
        {agg::butt_cap, RoundStrokeCap::Butt},
        {agg::round_cap, RoundStrokeCap::Round},
        {agg::square_cap, RoundStrokeCap::Square},
    };
    for (const auto& c : cases) {
        for (const auto& [acap, ocap] : caps) {
            agg::path_storage p;
            // The first point starts the path and the rest are line segments. close_polygon is
            // added only for closed cases.
            p.move_to(c.pts[0].first, c.pts[0].second);
            for (std::size_t i = 1; i < c.pts.size(); ++i) p.line_to(c.pts[i].first, c.pts[i].second);
            if (c.closed) p.close_polygon();
            auto a = with_agg(p, c.width, acap);
            auto b = with_ours(p, c.width, ocap);
            Diff d = compare(a, b);

            SCOPED_TRACE(testing::Message() << c.name << " cap " << int(ocap));
            // The assert stops the case before the ratio below can divide by zero. The total ink
            // must then agree within 2%, and large per-pixel differences must stay within the
            // case's allowance (6 by default).
            ASSERT_GT(d.ink_a, 0);
            EXPECT_NEAR(d.ink_b / d.ink_a, 1.0, 0.02);
            EXPECT_LE(d.big, c.big_allowed);
        }
    }
}

// Only our stroker runs here, and every pixel of its rendering must stay zero.
TEST(RoundStroke, DegenerateInput) {
    agg::path_storage p;
    p.move_to(50, 50);  // a lone point draws nothing
    p.move_to(60, 60);
    p.line_to(60, 60);  // a zero-length segment draws nothing
    auto b = with_ours(p, 8, RoundStrokeCap::Round);
    for (auto v : b) ASSERT_EQ(v, 0);
}
