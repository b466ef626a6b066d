// Raster renderer and marker stamping: the rules fixed to the number (work
// estimate, band geometry, stamp placement, tile compositing, clip product),
// the error paths, and whole renders checked pixel by pixel.
#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/builders.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/scene.h"
#include "raster/render.h"

using namespace vexil;
using namespace vexil::raster;

namespace {

core::Path polyline(std::initializer_list<core::Point> pts, bool close = false) {
    core::Path p;
    bool first = true;
    for (auto q : pts) {
        if (first) p.move_to(q);
        else p.line_to(q);
        first = false;
    }
    if (close) p.close();
    return p;
}

core::Node filled_rect(double x, double y, double w, double h, core::Color c) {
    core::PathNode n;
    n.path = polyline({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true);
    n.fill = c;
    return n;
}

const std::uint8_t* px(const PixelBuffer& b, std::uint32_t x, std::uint32_t y) {
    return b.data.data() + (std::size_t(y) * b.width + x) * 4;
}

core::FontData font_file(const char* name) {
    std::ifstream f(std::string(VEXIL_SOURCE_DIR) + "/resources/fonts/" + name, std::ios::binary);
    core::Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return core::FontData{std::make_shared<const core::Bytes>(std::move(bytes)), 0};
}

int max_diff(const PixelBuffer& a, const PixelBuffer& b) {
    int d = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) d = std::max(d, std::abs(int(a.data[i]) - int(b.data[i])));
    return d;
}

}  // namespace

// ------------------------------------------------------------ work estimate

TEST(SceneWork, SumsEveryNodeKindUnderComposedTransforms) {
    std::vector<core::Node> nodes;
    // 3 commands, vertical extent 10 pt -> 20 px at scale 2.
    core::PathNode p;
    p.path = polyline({{0, 0}, {5, 10}, {1, 3}});
    nodes.push_back(p);
    // Text: 4 glyphs at 12 pt, |d| = 2 -> 24 per glyph.
    core::TextNode t;
    core::GlyphRun run;
    run.glyphs.resize(4);
    run.size = 12.f;
    t.runs.push_back(run);
    nodes.push_back(t);
    // Image 40 x 40 pt -> 80 x 80 px = 6400 / 32 = 200.
    core::ImageNode im;
    im.x1 = 40;
    im.y1 = 40;
    nodes.push_back(im);
    // Markers: 5 positions, outline box 4 x 2 pt -> 8 x 4 px.
    core::MarkersNode mk;
    mk.marker = polyline({{-2, -1}, {2, 1}});
    mk.positions.resize(5);
    nodes.push_back(mk);
    const Affine s2{2, 0, 0, 2, 7, 9};
    EXPECT_EQ(scene_work(nodes, s2), 3u * 20 + 4u * 24 + 200 + 5u * 8 * 4);

    // The same nodes inside a group scaled by 3 on y only: path extent 60,
    // text 12 * 6, image 80 x 240 / 32, markers 8 x 12.
    core::Group g;
    g.transform = {1, 0, 0, 3, 0, 0};
    g.children = nodes;
    EXPECT_EQ(scene_work({core::Node(g)}, s2), 3u * 60 + 4u * 72 + 600 + 5u * 8 * 12);
}

TEST(SceneWork, DegenerateAndSaturatingCases) {
    core::PathNode empty;  // no commands: 0 x max(1, 0)
    core::PathNode flat;
    flat.path = polyline({{0, 5}, {100, 5}});  // extent 0 counts as 1
    EXPECT_EQ(scene_work({core::Node(empty), core::Node(flat)}, IDENTITY), 2u);
    core::ImageNode nan_image;
    nan_image.x1 = NAN;
    nan_image.y1 = 10;
    EXPECT_EQ(scene_work({core::Node(nan_image)}, IDENTITY), 0u);
    core::ImageNode huge;
    huge.x1 = 1e300;
    huge.y1 = 1e300;
    core::PathNode tall;
    tall.path = polyline({{0, 0}, {0, 1e300}});
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(scene_work({core::Node(huge)}, IDENTITY), max >> 5);
    EXPECT_EQ(scene_work({core::Node(tall), core::Node(tall)}, IDENTITY), max);
}

// ---------------------------------------------------------------- banding

TEST(Banding, DecisionAndGeometry) {
    struct Case {
        std::uint32_t w, h;
        std::uint64_t work;
        std::uint32_t bands, rows;
    };
    const Case cases[] = {
        {2500, 100, 400000, 4, 25},     // ceil(100/32) = 4 bands of 25 rows
        {1000, 1000, 400000, 32, 32},   // 32 bands, the last of 8 rows
        {1111, 833, 400000, 27, 31},    // ceil(833/27) = 31
        {2500, 100, 399999, 1, 100},    // too little work
        {2499, 100, 400000, 1, 100},    // 249900 pixels: too small
        {100000, 32, 1u << 30, 1, 32},  // one band of rows only
        {10000, 33, 1u << 30, 2, 17},
    };
    // Many elements band a raster below the pixel threshold.
    EXPECT_EQ(plan_bands(400, 300, 500000, BAND_MANY_ELEMENTS).bands, 10u);
    EXPECT_EQ(plan_bands(400, 300, 500000, BAND_MANY_ELEMENTS - 1).bands, 1u);
    EXPECT_EQ(plan_bands(400, 300, 1000, BAND_MANY_ELEMENTS).bands, 1u);
    for (const Case& c : cases) {
        const BandPlan p = plan_bands(c.w, c.h, c.work);
        EXPECT_EQ(p.bands, c.bands) << c.w << "x" << c.h;
        EXPECT_EQ(p.rows_per_band, c.rows) << c.w << "x" << c.h;
        EXPECT_GE(std::uint64_t(p.bands) * p.rows_per_band, c.h);
        EXPECT_LT(std::uint64_t(p.bands - 1) * p.rows_per_band, c.h);
    }
}

// A heavy scene: banded rendering (cache, stamps sorted into bands, clip
// masks and layers per band) must match drawing the same nodes into one
// full-size target, and must not depend on the number of threads.
TEST(Banding, MatchesUnbandedAndIsThreadCountIndependent) {
    core::SceneBuilder b;
    b.scene.width = 300;
    b.scene.height = 200;
    std::vector<double> xs, ys;
    for (int i = 0; i < 3000; ++i) {
        xs.push_back(std::fmod(i * 0.618034, 1.0));
        ys.push_back(std::fmod(i * 0.414214, 1.0));
    }
    core::begin_group(b, {1, 0, 0, 1, 0, 0}, std::array<double, 4>{20, 20, 260, 160}, 0.7f,
                      std::nullopt);
    core::add_markers_xform(b, xs, ys, 300, 0, 200, 0, "o", 5.0, {200, 30, 30, 255},
                            core::MarkerOptions{core::Color{0, 0, 0, 255}, 1.0});
    core::add_path(b, {{0, 0}, {300, 200}, {0, 200}}, core::Color{0, 90, 200, 200}, 2.5,
                   std::nullopt, true, std::nullopt, "butt", "miter", "nonzero");
    core::end_group(b);
    // A long open zigzag leaving the page: prepared once and stroked per
    // band from the runs of points that reach it.
    std::vector<core::Point> zig;
    for (int i = 0; i < 6000; ++i)
        zig.push_back({-20.0 + i * 0.06, 100.0 + 140.0 * std::sin(i * 0.05)});
    core::add_path(b, zig, core::Color{20, 160, 20, 255}, 1.5, std::nullopt, false, std::nullopt,
                   "round", "round", "nonzero");
    // Glyphs across band edges: prepared once from outlines read once per
    // glyph and size, and filled per band.
    core::TextNode text;
    text.x = 7.3;
    text.y = 40.6;
    text.color = {10, 10, 120, 230};
    core::GlyphRun run;
    run.font = font_file("LiberationSans-Regular.ttf");
    run.size = 17.5f;
    for (int i = 0; i < 60; ++i) {
        core::PositionedGlyph g;
        g.glyph_id = static_cast<std::uint16_t>(36 + i % 26);
        g.x = float(i % 15) * 18.9f;
        g.y = float(i / 15) * 37.3f;
        run.glyphs.push_back(g);
    }
    text.runs.push_back(run);
    b.scene.nodes.push_back(text);
    const double s = 4.0;
    auto banded = render_pixmap(b.scene, s, false);
    ASSERT_TRUE(banded);
    ASSERT_GT(plan_bands(banded->width, banded->height, scene_work(b.scene.nodes, {s, 0, 0, s, 0, 0})).bands, 1u);

    PixelBuffer whole{banded->width, banded->height,
                      std::vector<std::uint8_t>(banded->data.size(), 255)};
    const Target t{whole.data.data(), whole.width, whole.height};
    for (const auto& n : b.scene.nodes) render_node(t, n, {s, 0, 0, s, 0, 0}, nullptr, nullptr);
    // Band transforms differ from the whole one only by f32 rounding.
    EXPECT_LE(max_diff(*banded, whole), 3);

    // Renders nested inside pool jobs (as animated export does) band on the
    // same pool and give the same bytes.
    std::vector<std::vector<std::uint8_t>> frames(4);
    tbb::parallel_for(std::size_t(0), frames.size(), [&](std::size_t i) {
        auto f = render_pixmap(b.scene, s, false);
        if (f) frames[i] = std::move(f->data);
    });
    for (const auto& f : frames) EXPECT_EQ(f, banded->data);

    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto serial = render_pixmap(b.scene, s, false);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->data, banded->data);
}

TEST(Banding, EachBandVisitsTheRootNodesThatReachItInPaintOrder) {
    // Many small overlapping squares at the root (so each band visits only
    // its own), with a group, text, a path that paints nothing and one off
    // the page between them: the banded render matches drawing every node
    // in order, so nothing is skipped where it draws and the order holds.
    // With a node that reaches every band after each square, the band lists
    // would grow past their budget and every band visits every node instead.
  for (bool interleave : {false, true}) {
    SCOPED_TRACE(interleave);
    core::SceneBuilder b;
    b.scene.width = 200;
    b.scene.height = 150;
    auto square = [&](double x, double y, double d, core::Color c) {
        core::add_path(b, {{x, y}, {x + d, y}, {x + d, y + d}, {x, y + d}}, core::Color{0, 0, 0, 255},
                       0.6, c, true, std::nullopt, "butt", "miter", "nonzero");
    };
    auto text = [&](double x, double y, core::Color c) {
        core::TextNode t;
        t.x = x;
        t.y = y;
        t.color = c;
        core::GlyphRun run;
        run.font = font_file("LiberationSans-Regular.ttf");
        run.size = 14.0f;
        for (int i = 0; i < 12; ++i) {
            core::PositionedGlyph g;
            g.glyph_id = static_cast<std::uint16_t>(40 + i);
            g.x = float(i) * 9.5f;
            run.glyphs.push_back(g);
        }
        t.runs.push_back(run);
        b.scene.nodes.push_back(t);
    };
    text(5, 12, {200, 0, 0, 255});
    for (int i = 0; i < 2500; ++i) {
        const double x = std::fmod(i * 7.31, 190.0), y = std::fmod(i * 3.77, 140.0);
        square(x, y, 6.5, core::Color{std::uint8_t(i * 37), std::uint8_t(i * 91), std::uint8_t(255 - i), 255});
        if (interleave) {
            core::begin_group(b, {1, 0, 0, 1, 0, 0}, std::nullopt, 1.0f, std::nullopt);
            square(std::fmod(i * 5.3, 190.0), 70, 3, core::Color{90, 90, 90, 255});
            core::end_group(b);
        }
        if (i == 300) {
            core::begin_group(b, {1, 0, 0, 1, 0, 0}, std::nullopt, 0.5f, std::nullopt);
            square(50, 50, 60, core::Color{0, 200, 0, 255});
            core::end_group(b);
            core::add_path(b, {{0, 0}, {200, 150}}, std::nullopt, 1.0, std::nullopt, false,
                           std::nullopt, "butt", "round", "nonzero");
            square(500, 40, 10, core::Color{0, 0, 0, 255});
            text(20, 80, {0, 0, 0, 0});
        }
        if (i == 500) text(30, 100, {0, 0, 150, 200});
    }
    const double s = 6.0;
    auto banded = render_pixmap(b.scene, s, false);
    ASSERT_TRUE(banded);
    ASSERT_GT(plan_bands(banded->width, banded->height, scene_work(b.scene.nodes, {s, 0, 0, s, 0, 0}),
                         scene_elements(b.scene.nodes)).bands, 1u);
    PixelBuffer whole{banded->width, banded->height,
                      std::vector<std::uint8_t>(banded->data.size(), 255)};
    const Target t{whole.data.data(), whole.width, whole.height};
    for (const auto& n : b.scene.nodes) render_node(t, n, {s, 0, 0, s, 0, 0}, nullptr, nullptr);
    EXPECT_LE(max_diff(*banded, whole), 3);
  }
}

// ----------------------------------------------------------- render_pixmap

TEST(RenderPixmap, ScaleSanitisingAndSizes) {
    core::Scene sc;
    sc.width = 100;
    sc.height = 50;
    for (double bad : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = render_pixmap(sc, bad, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->width, 100u);
        EXPECT_EQ(r->height, 50u);
    }
    core::Scene tiny;
    tiny.width = tiny.height = 1;
    auto r = render_pixmap(tiny, 0.1, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 1u);
    EXPECT_EQ(r->height, 1u);
    // round half away from zero: 2.5 -> 3
    core::Scene half;
    half.width = 2.5;
    half.height = 1.5;
    r = render_pixmap(half, 1.0, false);
    EXPECT_EQ(r->width, 3u);
    EXPECT_EQ(r->height, 2u);
}

TEST(RenderPixmap, BackgroundBytes) {
    core::Scene sc;
    sc.width = 7;
    sc.height = 3;
    auto opaque = render_pixmap(sc, 1.0, false);
    auto clear = render_pixmap(sc, 1.0, true);
    ASSERT_TRUE(opaque && clear);
    EXPECT_EQ(opaque->data, std::vector<std::uint8_t>(7 * 3 * 4, 0xFF));
    EXPECT_EQ(clear->data, std::vector<std::uint8_t>(7 * 3 * 4, 0x00));
}

TEST(RenderPixmap, ErrorTexts) {
    core::Scene sc;
    sc.width = 40000;
    sc.height = 40000;
    auto r = render_pixmap(sc, 1.0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "raster would be 40000 x 40000 px (6.4 GB, limit 4 GB); reduce the figure size or "
              "the dpi");
    sc.width = 1e12;  // saturates to u32 max
    sc.height = 1;
    r = render_pixmap(sc, 1.0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "raster would be 4294967295 x 1 px (17.2 GB, limit 4 GB); reduce the figure size "
              "or the dpi");
    // Within the byte limit but wider than the rasteriser accepts.
    sc.width = double(1u << 29);
    r = render_pixmap(sc, 1.0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot allocate a 536870912 x 1 px raster");
}

// ----------------------------------------------------------- conversions

TEST(Conversion, RasterPathRules) {
    core::Path p;
    p.move_to({0, 0});
    p.move_to({5, 5});  // replaces the previous MoveTo
    p.line_to({9, 5});
    p.close();
    p.close();  // dropped
    auto r = to_raster_path(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->verbs, (std::vector<core::Verb>{core::Verb::MoveTo, core::Verb::LineTo,
                                                 core::Verb::Close}));
    EXPECT_EQ(r->xy, (std::vector<float>{5, 5, 9, 5}));
    EXPECT_EQ(r->min_x, 5.f);
    EXPECT_EQ(r->max_x, 9.f);

    core::Path one;
    one.move_to({1, 1});
    one.close();
    EXPECT_FALSE(to_raster_path(one));
    EXPECT_FALSE(to_raster_path(core::Path{}));
    EXPECT_FALSE(to_raster_path(polyline({{0, 0}, {NAN, 1}})));
    EXPECT_FALSE(to_raster_path(polyline({{0, 0}, {1e39, 1}})));  // infinite as f32
}

TEST(Conversion, StrokeDashValidity) {
    struct Case {
        std::optional<std::vector<float>> dash;
        bool kept;
    };
    const Case cases[] = {
        {std::vector<float>{4}, false},         {std::vector<float>{4, 2, 1}, false},
        {std::vector<float>{4, -1}, false},     {std::vector<float>{0, 0}, false},
        {std::vector<float>{NAN, 1}, false},    {std::vector<float>{INFINITY, 1}, false},
        {std::vector<float>{}, false},          {std::nullopt, false},
        {std::vector<float>{4, 2}, true},       {std::vector<float>{0, 2}, true},
    };
    for (const Case& c : cases) {
        core::Stroke s;
        s.width = 2.5;
        s.dash = c.dash;
        s.cap = core::LineCap::Square;
        s.join = core::LineJoin::Miter;
        const RasterStroke r = to_raster_stroke(s);
        EXPECT_EQ(!r.dash.empty(), c.kept);
        EXPECT_EQ(r.width, 2.5f);
        EXPECT_EQ(r.miter_limit, 4.f);
        EXPECT_EQ(r.cap, RasterCap::Square);
        EXPECT_EQ(r.join, RasterJoin::Miter);
    }
}

// ------------------------------------------------------------------ images

TEST(Images, TargetSize) {
    core::ImageNode n;
    n.image.width = 10;
    n.image.height = 10;
    n.x1 = 200;
    n.y1 = 10;
    // 200 / 10 = 20 > 8: not resampled wide; 10 / 10 tall unchanged.
    auto t = image_target_size(n, IDENTITY);
    EXPECT_EQ(t.width, 10u);
    EXPECT_EQ(t.height, 10u);
    n.image.width = 8000;
    n.image.height = 4000;
    n.x1 = 8000;
    n.y1 = 4000;
    t = image_target_size(n, IDENTITY);
    EXPECT_EQ(t.width, 5657u);
    EXPECT_EQ(t.height, 2828u);
    // Rotation: hypot of the transformed sides.
    n.image.width = 100;
    n.image.height = 100;
    n.x1 = 30;
    n.y1 = 40;
    t = image_target_size(n, {0, 2, -2, 0, 0, 0});
    EXPECT_EQ(t.width, 60u);
    EXPECT_EQ(t.height, 80u);
    // Degenerate: the source size.
    n.x1 = 0;
    t = image_target_size(n, IDENTITY);
    EXPECT_EQ(t.width, 100u);
}

TEST(Images, PixmapPremultipliesAndRejectsMalformedBuffers) {
    core::ImageData im;
    im.width = 2;
    im.height = 1;
    im.rgba = std::make_shared<const core::Bytes>(core::Bytes{200, 100, 51, 128, 9, 8, 7, 255});
    auto pm = image_pixmap(im, 2, 1);
    ASSERT_TRUE(pm);
    // (c * a + 127) / 255
    EXPECT_EQ(pm->data, (std::vector<std::uint8_t>{100, 50, 26, 128, 9, 8, 7, 255}));

    core::ImageData shorter = im;
    shorter.rgba = std::make_shared<const core::Bytes>(core::Bytes{1, 2, 3, 4});
    EXPECT_FALSE(image_pixmap(shorter, 2, 1));
    EXPECT_FALSE(image_pixmap(shorter, 40, 20));  // pass-through resampling, still short
    core::ImageData empty;
    empty.rgba = std::make_shared<const core::Bytes>();
    EXPECT_FALSE(image_pixmap(empty, 0, 0));

    // Drawing such nodes draws nothing and reads nothing out of bounds.
    core::Scene sc;
    sc.width = sc.height = 20;
    core::ImageNode node;
    node.image = shorter;
    node.x1 = node.y1 = 20;
    sc.nodes.push_back(node);
    node.image = empty;
    sc.nodes.push_back(node);
    auto r = render_pixmap(sc, 1.0, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, std::vector<std::uint8_t>(20 * 20 * 4, 255));
}

TEST(Images, NearestNeighbourPlacement) {
    // A 2 x 1 image (red | blue) drawn 20 x 10 px: each source pixel covers
    // 10 columns exactly.
    core::Scene sc;
    sc.width = 30;
    sc.height = 10;
    core::ImageNode n;
    n.image.width = 2;
    n.image.height = 1;
    n.image.rgba = std::make_shared<const core::Bytes>(core::Bytes{255, 0, 0, 255, 0, 0, 255, 255});
    n.x0 = 5;
    n.x1 = 25;
    n.y1 = 10;
    sc.nodes.push_back(n);
    auto r = render_pixmap(sc, 1.0, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(px(*r, 4, 5)[1], 255);  // background left of the image
    EXPECT_EQ(px(*r, 5, 5)[2], 0);    // first red column
    EXPECT_EQ(px(*r, 5, 5)[0], 255);
    EXPECT_EQ(px(*r, 14, 5)[0], 255);
    EXPECT_EQ(px(*r, 15, 5)[2], 255);  // first blue column
    EXPECT_EQ(px(*r, 24, 5)[2], 255);
    EXPECT_EQ(px(*r, 25, 5)[1], 255);  // background again
}

// ------------------------------------------------------------------ stamps

TEST(Stamping, PhaseAndOffset) {
    struct Case {
        float device, anchor;
        int phase;
        std::int32_t offset;
    };
    const Case cases[] = {
        {10.97f, 7.f, 0, 4},   // 0.97 * 8 = 7.76 rounds to 8, wraps to 0; round(3.97) = 4
        {11.03f, 7.f, 0, 4},   // 0.24 rounds to 0; round(4.03) = 4
        {10.5f, 7.f, 4, 3},    // 3.5 - 0.5 = 3
        {10.0625f, 7.f, 1, 3},  // 0.5 rounds away from zero to phase 1
        {10.9f, 7.f, 7, 3},    // 7.2 -> 7; round(3.9 - 0.875) = 3
        {-0.3f, 5.f, 6, -6},   // frac 0.7 -> 5.6 -> 6; round(-5.3 - 0.75) = -6
        {-2.5f, 0.f, 4, -3},   // frac 0.5 -> 4; round(-3.0) = -3
    };
    for (const Case& c : cases) {
        const StampPlace p = stamp_place(c.device, c.anchor);
        EXPECT_EQ(p.phase, c.phase) << c.device;
        EXPECT_EQ(p.offset, c.offset) << c.device;
    }
}

TEST(Stamping, BlitArithmetic) {
    const std::vector<std::uint8_t> white_bg{255, 255, 255, 255};
    struct Case {
        std::vector<std::uint8_t> src;  // one tile pixel, premultiplied
        std::optional<core::Color> tint;
        std::uint8_t mask;
        std::vector<std::uint8_t> expect;  // on an opaque white target
    };
    const Case cases[] = {
        {{10, 20, 30, 255}, std::nullopt, 255, {10, 20, 30, 255}},  // plain copy
        {{0, 0, 0, 0}, std::nullopt, 255, {255, 255, 255, 255}},    // skipped
        // 50 + (255 * 127 + 127) / 255 = 50 + 127
        {{50, 0, 0, 128}, std::nullopt, 255, {177, 127, 127, 255}},
        // mask 128: (200 * 128 + 127) / 255 = 100 etc.
        {{200, 0, 0, 255}, std::nullopt, 128, {227, 127, 127, 255}},
        // tinted: alpha = 255 * 255 -> 255; colour = tint
        {{255, 255, 255, 255}, core::Color{0, 128, 255, 255}, 255, {0, 128, 255, 255}},
        // tinted half: alpha = (128 * 255 + 127) / 255 = 128, R = (128 * 255 + 127) / 255 = 128
        {{128, 128, 128, 128}, core::Color{255, 0, 0, 255}, 255, {255, 127, 127, 255}},
        // tinted, product below 128 is skipped: 1 * 127
        {{1, 1, 1, 1}, core::Color{0, 0, 0, 127}, 255, {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> target = white_bg;
        ClipMask mask{1, 1, {c.mask}};
        blit_tile(target.data(), 1, 1, c.src, 1, 0, 0, c.mask == 255 ? nullptr : &mask, c.tint);
        EXPECT_EQ(target, c.expect);
    }
    // A half-transparent pixel onto transparent black keeps premultiplied
    // values: A' = 128, c' = min(128, c).
    std::vector<std::uint8_t> clear(4, 0);
    blit_tile(clear.data(), 1, 1, std::vector<std::uint8_t>{100, 50, 0, 128}, 1, 0, 0, nullptr,
              std::nullopt);
    EXPECT_EQ(clear, (std::vector<std::uint8_t>{100, 50, 0, 128}));
}

TEST(Stamping, BlitClipsToTheTarget) {
    // A 3 x 3 opaque tile (values 1..9 in R) placed partly outside a 4 x 4
    // target at each corner; only the overlapping pixels are written.
    std::vector<std::uint8_t> tile;
    for (int i = 1; i <= 9; ++i) tile.insert(tile.end(), {std::uint8_t(i), 0, 0, 255});
    struct Case {
        int x, y;
        int written;
    };
    for (Case c : {Case{-2, -2, 1}, Case{3, 3, 1}, Case{-1, 2, 4}, Case{1, 1, 9}, Case{4, 0, 0},
                   Case{-3, 0, 0}, Case{0, -3, 0}}) {
        std::vector<std::uint8_t> target(4 * 4 * 4, 0);
        blit_tile(target.data(), 4, 4, tile, 3, c.x, c.y, nullptr, std::nullopt);
        int written = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const std::uint8_t* p = &target[(y * 4 + x) * 4];
                const int sx = x - c.x, sy = y - c.y;
                if (sx >= 0 && sx < 3 && sy >= 0 && sy < 3) {
                    EXPECT_EQ(p[0], sy * 3 + sx + 1);
                    ++written;
                } else {
                    EXPECT_EQ(p[3], 0);
                }
            }
        EXPECT_EQ(written, c.written) << c.x << "," << c.y;
    }
}

TEST(Stamping, TileSizeLimit) {
    RasterPath box;
    auto make = [](float half) {
        RasterPathBuilder b;
        b.move_to(-half, -half);
        b.line_to(half, -half);
        b.line_to(half, half);
        b.close();
        return *b.finish();
    };
    // floor(-h - 1.5) .. ceil(h + 1.5): 95 wide gives 97 or more.
    EXPECT_FALSE(build_stamp_tiles(make(47.5f), core::Color{0, 0, 0, 255}, std::nullopt,
                                   std::nullopt, core::FillRule::NonZero, false, IDENTITY));
    auto ok = build_stamp_tiles(make(46.f), core::Color{0, 0, 0, 255}, std::nullopt, std::nullopt,
                                core::FillRule::NonZero, false, IDENTITY);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tile_width, 96u);
    EXPECT_EQ(ok->anchor_x, 48.f);
    EXPECT_EQ(ok->fill_tiles.size(), 64u);
    EXPECT_TRUE(ok->edge_tiles.empty());
    // Separate edge tiles only with per-point colours and an edge.
    RasterStroke edge;
    auto sep = build_stamp_tiles(make(3.f), core::Color{0, 0, 0, 255}, edge,
                                 core::Color{0, 0, 0, 255}, core::FillRule::NonZero, true, IDENTITY);
    ASSERT_TRUE(sep);
    EXPECT_EQ(sep->edge_tiles.size(), 64u);
}

// ------------------------------------------------------------------ clips

TEST(Clips, IntersectionIsTheExactRoundedProduct) {
    ClipMask a{256, 256, std::vector<std::uint8_t>(65536)};
    ClipMask b{256, 256, std::vector<std::uint8_t>(65536)};
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) {
            a.cover[x * 256 + y] = std::uint8_t(x);
            b.cover[x * 256 + y] = std::uint8_t(y);
        }
    intersect_clip(a, b);
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y)
            ASSERT_EQ(a.cover[x * 256 + y], std::lround(x * y / 255.0)) << x << "*" << y;
}

TEST(Clips, SinglePointClipDoesNotHideButZeroAreaClipDoes) {
    core::Scene sc;
    sc.width = sc.height = 10;
    core::Group g;
    core::Path point;
    point.move_to({5, 5});
    point.close();
    g.clip = core::ClipPath{point};
    g.children.push_back(filled_rect(0, 0, 10, 10, {0, 0, 0, 255}));
    sc.nodes.push_back(g);
    auto r = render_pixmap(sc, 1.0, false);
    EXPECT_EQ(px(*r, 1, 1)[0], 0);
    std::get<core::Group>(sc.nodes[0]).clip = core::ClipPath{polyline({{5, 5}, {5, 5}, {5, 5}}, true)};
    r = render_pixmap(sc, 1.0, false);
    EXPECT_EQ(px(*r, 1, 1)[0], 255);
}

// ------------------------------------------------------------------- text

TEST(Text, GlyphOutlinesAreFilledAtTheirOrigin) {
    core::Scene sc;
    sc.width = 60;
    sc.height = 40;
    core::TextNode t;
    t.x = 10;
    t.y = 30;
    t.color = {0, 0, 0, 255};
    core::GlyphRun run;
    run.font = font_file("LiberationSans-Regular.ttf");
    run.size = 24.f;
    core::PositionedGlyph g;
    g.glyph_id = 36;  // 'A' in Liberation Sans
    g.x = 5;
    run.glyphs.push_back(g);
    t.runs.push_back(run);
    sc.nodes.push_back(t);
    auto r = render_pixmap(sc, 1.0, false);
    ASSERT_TRUE(r);
    // Ink only between the origin and the cap height above the baseline.
    int ink = 0;
    for (std::uint32_t y = 0; y < r->height; ++y)
        for (std::uint32_t x = 0; x < r->width; ++x)
            if (px(*r, x, y)[0] < 128) {
                ++ink;
                EXPECT_GE(x, 14u);
                EXPECT_LE(x, 33u);
                EXPECT_GE(y, 12u);
                EXPECT_LE(y, 30u);
            }
    EXPECT_GT(ink, 40);

    sc.nodes.clear();
    run.font.bytes = std::make_shared<const core::Bytes>(core::Bytes{1, 2, 3, 4});
    t.runs = {run};
    sc.nodes.push_back(t);
    EXPECT_THROW((void)render_pixmap(sc, 1.0, false), core::InternalFailure);
}

// ----------------------------------------------------------- robustness

TEST(Robustness, NonFiniteAndHugeGeometryIsDroppedNotCrashing) {
    core::Scene sc;
    sc.width = sc.height = 50;
    core::PathNode p;
    p.path = polyline({{0, 0}, {1e30, 1e30}, {-1e30, 40}});
    p.fill = core::Color{0, 0, 0, 255};
    p.stroke = core::Stroke{3.0, {0, 0, 0, 255}, std::vector<float>{2, 2}};
    sc.nodes.push_back(p);
    core::Group g;
    g.transform = {NAN, 0, 0, 1, 0, 0};
    g.children.push_back(filled_rect(0, 0, 50, 50, {255, 0, 0, 255}));
    sc.nodes.push_back(g);
    core::Group inf;
    inf.transform = {1e308, 0, 0, 1e308, 0, 0};
    inf.children.push_back(filled_rect(1, 1, 50, 50, {255, 0, 0, 255}));
    core::MarkersNode mk;
    mk.marker = polyline({{-1, -1}, {1, -1}, {1, 1}}, true);
    mk.fill = core::Color{0, 0, 255, 255};
    mk.positions.assign(100, core::Point{NAN, 10});
    mk.positions.push_back({1e30, -1e30});
    inf.children.push_back(mk);
    sc.nodes.push_back(inf);
    // A clip circle far larger than any pixel grid, an absurd stroke width
    // with round joins and a pattern finer than a pixel: all bounded work.
    core::Group big;
    big.clip = core::ClipPath{core::circle_to_path(25, 25, 1e20)};
    core::PathNode wide;
    wide.path = polyline({{0, 0}, {10, 40}, {20, 0}});
    wide.stroke = core::Stroke{1e30, {0, 200, 0, 255}, std::nullopt, core::LineCap::Round,
                               core::LineJoin::Round};
    big.children.push_back(wide);
    core::PathNode fine = wide;
    fine.stroke = core::Stroke{1.0, {0, 200, 0, 255}, std::vector<float>{1e-9f, 1e-9f}};
    big.children.push_back(fine);
    sc.nodes.push_back(big);
    auto r = render_pixmap(sc, 2.0, false);
    ASSERT_TRUE(r);
    // The NaN group drew nothing red anywhere; the wide stroke inside the
    // huge clip covers everything.
    for (std::size_t i = 0; i < r->data.size(); i += 4) ASSERT_FALSE(r->data[i] == 255 && r->data[i + 1] == 0);
    EXPECT_EQ(px(*r, 99, 99)[1], 200);
}

TEST(Strokes, LongDashListsAreDashed) {
    // 34 entries is beyond AGG's own generator; the stroke must still show
    // gaps where the pattern is off.
    core::Scene sc;
    sc.width = 200;
    sc.height = 10;
    core::PathNode p;
    p.path = polyline({{0, 5}, {200, 5}});
    std::vector<float> dash;
    for (int i = 0; i < 17; ++i) {
        dash.push_back(4);
        dash.push_back(6);
    }
    p.stroke = core::Stroke{4.0, {0, 0, 0, 255}, dash};
    sc.nodes.push_back(p);
    auto r = render_pixmap(sc, 1.0, false);
    ASSERT_TRUE(r);
    for (int period = 0; period < 17; ++period) {
        EXPECT_EQ(px(*r, period * 10 + 2, 5)[0], 0) << period;    // on
        EXPECT_EQ(px(*r, period * 10 + 7, 5)[0], 255) << period;  // off
    }
    // A short pattern on a line that starts far outside the target: the
    // visible dashes keep the phase of the whole line (1003 = 100 periods
    // plus 3, so dashes start at x = 7, 17, ...).
    p.path = polyline({{-1003, 5}, {200, 5}});
    p.stroke->dash = std::vector<float>{4, 6};
    sc.nodes = {p};
    r = render_pixmap(sc, 1.0, false);
    ASSERT_TRUE(r);
    for (int period = 0; period < 19; ++period) {
        EXPECT_EQ(px(*r, period * 10 + 9, 5)[0], 0) << period;
        EXPECT_EQ(px(*r, period * 10 + 4, 5)[0], 255) << period;
    }
}

// ------------------------------------------------- hostile group nesting

namespace {

// depth nested groups with the given opacity and clip around one node.
core::Scene nested_scene(int depth, float opacity, std::optional<core::ClipPath> clip,
                         core::Node inner, double w = 640, double h = 480) {
    core::Scene scene;
    scene.width = w;
    scene.height = h;
    core::Node node = std::move(inner);
    for (int i = 0; i < depth; ++i) {
        core::Group g;
        g.opacity = opacity;
        g.clip = clip;
        g.children.push_back(std::move(node));
        node = core::Node(std::move(g));
    }
    scene.nodes.push_back(std::move(node));
    return scene;
}

}  // namespace

TEST(GroupLayers, EmptyAndInvisibleGroupsAllocateNothing) {
    core::Scene scene;
    scene.width = 640;
    scene.height = 480;
    for (int i = 0; i < 1000; ++i) {
        core::Group g;
        g.opacity = 0.5f;
        scene.nodes.push_back(g);
    }
    // Content entirely outside the raster.
    scene.nodes.push_back(nested_scene(50, 0.5f, std::nullopt,
                                       filled_rect(-500, -500, 10, 10, {0, 0, 0, 255}))
                              .nodes[0]);
    RenderStats stats;
    auto pm = render_pixmap(scene, 200.0 / 72.0, false, &stats);
    ASSERT_TRUE(pm.has_value());
    EXPECT_EQ(stats.layers, 0u);
    EXPECT_EQ(stats.buffer_bytes, 0u);
}

TEST(GroupLayers, LayersAndMasksAreSizedToTheGroupsContent) {
    // A 10 x 10 pt square under 300 translucent, clipped levels at 200 dpi:
    // every layer and mask covers about 30 x 30 pixels, not the page.
    core::ClipPath clip{polyline({{0, 0}, {300, 0}, {300, 300}, {0, 300}}, true),
                        core::FillRule::NonZero};
    auto scene = nested_scene(300, 0.999f, clip, filled_rect(100, 100, 10, 10, {0, 0, 0, 255}));
    RenderStats stats;
    auto pm = render_pixmap(scene, 200.0 / 72.0, false, &stats);
    ASSERT_TRUE(pm.has_value());
    EXPECT_EQ(stats.layers, 300u);
    EXPECT_EQ(stats.masks, 300u);
    EXPECT_LT(stats.buffer_bytes, 300u * 36 * 36 * 5);
    EXPECT_EQ(px(*pm, 290, 290)[0], 0);
    EXPECT_EQ(px(*pm, 270, 270)[0], 255);
}

TEST(GroupLayers, SubRectangleDrawingMatchesThePlainPicture) {
    // A clip group and a translucent group give the pixels of the same
    // content drawn with the equivalent plain operations.
    core::ClipPath clip{polyline({{5, 5}, {35, 5}, {35, 35}, {5, 35}}, true),
                        core::FillRule::NonZero};
    core::PathNode tri;
    tri.path = polyline({{0, 0}, {40, 10}, {12, 40}}, true);
    tri.fill = core::Color{200, 30, 30, 255};
    auto a = nested_scene(3, 1.0f, clip, tri, 40, 40);
    auto b = nested_scene(1, 1.0f, clip, tri, 40, 40);
    auto pa = render_pixmap(a, 3.0, false), pb = render_pixmap(b, 3.0, false);
    ASSERT_TRUE(pa && pb);
    EXPECT_LE(max_diff(*pa, *pb), 1);
    auto c = nested_scene(1, 0.5f, std::nullopt, tri, 40, 40);
    core::PathNode half = tri;
    half.fill->a = 128;
    core::Scene d;
    d.width = d.height = 40;
    d.nodes.push_back(half);
    auto pc = render_pixmap(c, 3.0, false), pd = render_pixmap(d, 3.0, false);
    ASSERT_TRUE(pc && pd);
    EXPECT_LE(max_diff(*pc, *pd), 2);
}

TEST(SceneTree, DeepNestingIsWalkedCopiedAndDestroyedWithoutRecursion) {
    auto scene = nested_scene(200000, 1.0f, std::nullopt, filled_rect(1, 1, 2, 2, {0, 0, 0, 255}),
                              4, 4);
    EXPECT_EQ(scene_work(scene.nodes, IDENTITY), 5u * 2);
    core::Scene copy = scene;
    auto pm = render_pixmap(copy, 1.0, false);
    ASSERT_TRUE(pm.has_value());
    EXPECT_EQ(px(*pm, 2, 2)[0], 0);
}

// ------------------------------------------------------------ cancellation

TEST(Cancellation, StopsABandedRenderOnEveryThreadAndLeavesThemUsable) {
    core::Scene scene;
    scene.width = scene.height = 400;
    core::PathNode line;
    for (int i = 0; i < 20000; ++i) {
        const core::Point p{i * 0.02, 200 + 150 * std::sin(i * 0.01)};
        if (i == 0) line.path.move_to(p);
        else line.path.line_to(p);
    }
    line.stroke = core::Stroke{};
    line.stroke->color = {0, 0, 0, 255};
    scene.nodes.push_back(line);
    ASSERT_GT(plan_bands(800, 800, scene_work(scene.nodes, {2, 0, 0, 2, 0, 0})).bands, 1u);
    {
        core::Cancellation cancel;
        cancel.cancel();
        core::ActiveCancellation active(&cancel);
        EXPECT_THROW((void)render_pixmap(scene, 2.0, false), core::Cancelled);
    }
    // A poll that asks to stop is run on the owner thread only.
    {
        static std::atomic<int> calls{0};
        core::Cancellation cancel(+[](void*) { return ++calls > 0; });
        core::ActiveCancellation active(&cancel);
        std::thread other([&] {
            core::ActiveCancellation a(&cancel);
            for (int i = 0; i < 100000; ++i) core::checkpoint();
        });
        other.join();
        EXPECT_EQ(calls.load(), 0);
    }
    auto again = render_pixmap(scene, 2.0, false);
    ASSERT_TRUE(again.has_value());
    int dark = 0;
    for (std::uint32_t y = 0; y < again->height; ++y) dark += px(*again, 200, y)[0] < 128;
    EXPECT_GT(dark, 0);
}

// ------------------------------------------------------------ time bombs

namespace {

// Vertices the rasteriser receives for one render of scene.
std::uint64_t vertices_for(const core::Scene& scene, double scale) {
    const std::uint64_t before = rasterised_vertices();
    auto pm = render_pixmap(scene, scale, false);
    EXPECT_TRUE(pm.has_value());
    return rasterised_vertices() - before;
}

core::Scene one_stroke(core::Path path, std::optional<std::vector<float>> dash,
                       std::array<double, 6> transform = {1, 0, 0, 1, 0, 0}) {
    core::PathNode n;
    n.path = std::move(path);
    n.stroke = core::Stroke{};
    n.stroke->color = {0, 0, 0, 255};
    n.stroke->dash = std::move(dash);
    core::Group g;
    g.transform = transform;
    g.children.push_back(n);
    core::Scene scene;
    scene.width = 400;
    scene.height = 300;
    scene.nodes.push_back(g);
    return scene;
}

}  // namespace

TEST(TimeBombs, DashWorkIsBoundedByDeviceLengthUnderAnyTransform) {
    // 150000 user units long, 12.5 million dashes in user space, but about
    // 430 pixels on the page: the pattern is sub-pixel along the segment.
    auto aniso = one_stroke(polyline({{0, 0}, {0.4, 150000}}), std::vector<float>{0.006f, 0.006f},
                            {1000, 0, 0, 0.001, 0, 0});
    auto solid = one_stroke(polyline({{0, 0}, {0.4, 150000}}), std::nullopt,
                            {1000, 0, 0, 0.001, 0, 0});
    EXPECT_LE(vertices_for(aniso, 1.0), 2 * vertices_for(solid, 1.0) + 64);

    // A noisy line with a 0.04-pixel pattern draws like the solid line.
    core::Path noisy;
    std::uint32_t seed = 1;
    for (int i = 0; i < 50000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const core::Point p{20 + 360.0 * i / 50000, 150 + 40.0 * (seed >> 8) / 16777216.0 - 20};
        if (i == 0) noisy.move_to(p);
        else noisy.line_to(p);
    }
    auto dashed = one_stroke(noisy, std::vector<float>{0.02f, 0.02f});
    auto plain = one_stroke(noisy, std::nullopt);
    EXPECT_LE(vertices_for(dashed, 1.0), 2 * vertices_for(plain, 1.0));
    // Patterns of a pixel or more are still dashed.
    auto coarse = one_stroke(polyline({{0, 150}, {400, 150}}), std::vector<float>{4.f, 4.f});
    auto pm = render_pixmap(coarse, 1.0, false);
    ASSERT_TRUE(pm.has_value());
    EXPECT_LT(px(*pm, 2, 150)[0], 128);
    EXPECT_EQ(px(*pm, 6, 150)[0], 255);
}

TEST(TimeBombs, FarAwayGeometryIsNotSubdividedOrStroked) {
    // 1,000 markers 1e30 points across with an edge: each covers the page,
    // none of their outline can be seen.
    core::MarkersNode mk;
    mk.marker = core::circle_to_path(0, 0, 5e29);
    mk.fill = core::Color{255, 0, 0, 255};
    mk.stroke = core::Stroke{};
    mk.stroke->color = {0, 0, 0, 255};
    for (int i = 0; i < 1000; ++i) mk.positions.push_back({i * 0.4, i * 0.3});
    core::Scene scene;
    scene.width = 400;
    scene.height = 300;
    scene.nodes.push_back(mk);
    const std::size_t curves = mk.marker.verbs.size();
    EXPECT_LT(vertices_for(scene, 1.0), 1000u * 8 * (curves + 8));
    auto pm = render_pixmap(scene, 1.0, false);
    ASSERT_TRUE(pm.has_value());
    EXPECT_EQ(px(*pm, 200, 150)[0], 255);
    EXPECT_EQ(px(*pm, 200, 150)[1], 0);
}
