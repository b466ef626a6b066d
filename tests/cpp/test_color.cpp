// Colour spaces, the colormap registry, stops, LUTs, value mapping and the
// colour-vision measures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "color/colorspace.h"
#include "color/cvd.h"
#include "color/interp.h"
#include "color/registry.h"
#include "color/registry_data.h"
#include "core/error.h"

using namespace vexil::color;

namespace {

// Quiet NaN, used to probe how the converters, byte rounding, stop sorting and value mapping treat
// input that is not a number.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Builds a neutral sRGB byte triple with all three channels set to v; v is cast straight to
// uint8_t, so callers keep it within 0..255.
Rgb8 grey(int v) { return {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}; }

}  // namespace

// ------------------------------------------------------------ colour spaces

TEST(ColorSpace, TransferFunctionAndBytes) {
    // The linear segment is c * (1 / 12.92), bit for bit.
    Vec3 dark = srgb_to_linear(grey(10));
    // Byte 10 is 10/255 ≈ 0.039, below the point where the sRGB curve turns into its power
    // segment, so the decode must equal the scaled value exactly, not merely come out close to it.
    for (double c : dark) EXPECT_EQ(c, (10.0 / 255.0) * (1.0 / 12.92));
    Vec3 white = srgb_to_linear(grey(255));
    for (double c : white) EXPECT_EQ(c, 1.0);
    // Encode works on the raw values; only the byte step clamps.
    EXPECT_EQ(linear_to_srgb({-0.5, 0.5, 2.0}), (Rgb8{0, 188, 255}));
    // Worked values: NaN lands on 0; 1e-4 is on the linear segment, 12.92 × 1e-4 × 255 ≈ 0.33,
    // which rounds to 0; 0.0031308 gives 12.92 × 0.0031308 ≈ 0.0405, times 255 ≈ 10.3, so byte 10.
    // On the line above, 0.5 encodes to about 0.735 of full scale, 187.5, which rounds up to 188.
    EXPECT_EQ(linear_to_srgb({NaN, 1e-4, 0.0031308}), (Rgb8{0, 0, 10}));

    // Each case pairs a unit value with the byte unit_to_byte must give: halves round up (0.5/255
    // gives 1, 1.5/255 gives 2), 254.49/255 rounds down, and values below 0, above 1 or NaN clamp
    // to 0 or 255.
    struct Case { double unit; int byte; };
    for (auto c : {Case{0.5 / 255.0, 1}, Case{1.5 / 255.0, 2}, Case{-1.0, 0}, Case{NaN, 0},
                   Case{254.49 / 255.0, 254}, Case{1.0000001, 255}}) {
        EXPECT_EQ(unit_to_byte(c.unit), c.byte) << c.unit;
    }
    // Every byte survives decode and encode.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(linear_to_srgb(srgb_to_linear(grey(v))), grey(v));
}

// White must not exceed the reference white in X or Z, and its Y is expected to be exactly 1,
// matching the exact L* of 100 checked below.
TEST(ColorSpace, XyzAndLab) {
    Vec3 w = srgb_to_xyz(grey(255));
    EXPECT_NEAR(w[0], WHITE_X, 1e-6);
    EXPECT_DOUBLE_EQ(w[1], 1.0);  // clamped
    EXPECT_NEAR(w[2], WHITE_Z, 1e-6);
    // These bounds catch a white that overshoots the reference by rounding error, which the 1e-6
    // nearness checks above would let through.
    EXPECT_LE(w[0], WHITE_X);
    EXPECT_LE(w[2], WHITE_Z);
    EXPECT_EQ(xyz_to_srgb(w), grey(255));

    Vec3 lab_w = srgb_to_lab(grey(255));
    EXPECT_EQ(lab_w[0], 100.0);
    EXPECT_NEAR(lab_w[1], 0.0, 1e-3);
    EXPECT_NEAR(lab_w[2], 0.0, 1e-3);
    // Black must map to the exact zero vector, with no tiny a* or b* left over from rounding.
    EXPECT_EQ(srgb_to_lab(grey(0)), (Vec3{0.0, 0.0, 0.0}));
    // Published CIELAB (D65) of sRGB red.
    Vec3 red = srgb_to_lab({255, 0, 0});
    EXPECT_NEAR(red[0], 53.2408, 1e-3);
    EXPECT_NEAR(red[1], 80.0925, 1e-3);
    EXPECT_NEAR(red[2], 67.2032, 1e-3);
    // Out of gamut: each channel clips on its own instead of the colour being scaled.
    EXPECT_EQ(lab_to_srgb({50.0, 120.0, 0.0})[1], 0);
    // Both probes are far outside the gamut. Above, L* 50 with a* 120 must clip green to 0. Here
    // only the clipped channels are checked: red saturates at 255 and blue at 0.
    Rgb8 hot = lab_to_srgb({90.0, 100.0, 100.0});
    EXPECT_EQ(hot[0], 255);
    EXPECT_EQ(hot[2], 0);
    // Each of these in-gamut colours, near-black {1, 2, 3} included, must come back byte for byte
    // after going to Lab and back.
    for (Rgb8 c : {Rgb8{12, 200, 99}, Rgb8{255, 0, 0}, Rgb8{1, 2, 3}, Rgb8{250, 250, 10}})
        EXPECT_EQ(lab_to_srgb(srgb_to_lab(c)), c);
}

TEST(ColorSpace, OklabAndOklch) {
    // Published Oklab of sRGB red.
    Vec3 red = srgb_to_oklab({255, 0, 0});
    EXPECT_NEAR(red[0], 0.627955, 1e-6);
    EXPECT_NEAR(red[1], 0.224863, 1e-6);
    EXPECT_NEAR(red[2], 0.125846, 1e-6);
    // White's Oklab L may reach 1 but must never exceed it.
    EXPECT_LE(srgb_to_oklab(grey(255))[0], 1.0);
    // Each colour must round-trip exactly through both Oklab and Oklch, so the polar form adds no
    // byte error.
    for (Rgb8 c : {Rgb8{12, 200, 99}, Rgb8{255, 0, 0}, Rgb8{0, 0, 255}, Rgb8{128, 128, 128}}) {
        EXPECT_EQ(oklab_to_srgb(srgb_to_oklab(c)), c);
        EXPECT_EQ(oklch_to_srgb(srgb_to_oklch(c)), c);
    }
    // Far out of gamut clips per channel.
    Rgb8 vivid = oklab_to_srgb({0.7, 0.4, 0.0});
    EXPECT_EQ(vivid[0], 255);
    EXPECT_EQ(vivid[1], 0);

    // A mid grey has a and b near zero, so its Oklch chroma must fall below 1e-6.
    Vec3 g = srgb_to_oklch(grey(128));
    EXPECT_LT(g[1], 1e-6);
    Vec3 lch_red = srgb_to_oklch({255, 0, 0});
    // Oklch hue is atan2(b, a) in degrees, taken from the Oklab red above; both a and b are
    // positive, so the hue is about 29° and needs no reduction.
    EXPECT_NEAR(lch_red[2], std::atan2(red[2], red[1]) * 180.0 / M_PI, 1e-9);
    Vec3 lch_blue = srgb_to_oklch({0, 0, 255});
    EXPECT_GT(lch_blue[2], 180.0);  // negative b lands in [180, 360)
    EXPECT_LT(lch_blue[2], 360.0);
    // A negative chroma is treated as zero: grey.
    EXPECT_EQ(oklch_to_srgb({0.5, -0.3, 40.0}), oklch_to_srgb({0.5, 0.0, 0.0}));
}

TEST(ColorSpace, HueReduction) {
    // reduce_hue maps an angle into [0, 360): 370 gives 10, -90 gives 270, whole turns give 0. The
    // subnormal 1e-310 must also come out as exactly 0.
    struct Case { double in, out; };
    for (auto c : {Case{0.0, 0.0}, Case{360.0, 0.0}, Case{720.0, 0.0}, Case{-90.0, 270.0},
                   Case{370.0, 10.0}, Case{-1e-17, 0.0},  // -1e-17 + 360 is exactly 360
                   Case{1e-310, 0.0}}) {
        EXPECT_EQ(reduce_hue(c.in), c.out) << c.in;
    }
}

// Steps of 5 from 0 to 255 give 52 levels per channel, 140,608 colours in all. ASSERT_EQ stops at
// the first mismatch and prints its triple.
TEST(ColorSpace, Cam16UcsRoundTripsInGamut) {
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 5) {
                Rgb8 c{std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)};
                ASSERT_EQ(cam16ucs_to_srgb(srgb_to_cam16ucs(c)), c) << r << "," << g << "," << b;
            }
}

TEST(ColorSpace, Cam16UcsValues) {
    // White's J' must be 100 and black's 0, both within 1e-9. Black's second component must be
    // exactly 0, and white's third, checked as an angle, must lie in [0, 360).
    Vec3 white = srgb_to_cam16ucs(grey(255));
    EXPECT_NEAR(white[0], 100.0, 1e-9);
    Vec3 black = srgb_to_cam16ucs(grey(0));
    EXPECT_NEAR(black[0], 0.0, 1e-9);
    EXPECT_EQ(black[1], 0.0);
    EXPECT_GE(white[2], 0.0);
    EXPECT_LT(white[2], 360.0);
    // The black-to-white distance is essentially the J' gap of 100, with at most 0.5 contributed
    // by the other components.
    EXPECT_NEAR(cam16ucs_distance(grey(0), grey(255)), 100.0, 0.5);
    // Identical colours must give a distance of exactly 0, not merely a tiny one.
    for (Rgb8 c : {grey(0), grey(77), Rgb8{255, 0, 0}, Rgb8{3, 200, 180}})
        EXPECT_EQ(cam16ucs_distance(c, c), 0.0);
    // Lightness is monotone along the grey ramp.
    double prev = -1.0;
    // v runs 0, 15, …, 255, 18 greys, and each must be strictly lighter than the one before.
    for (int v = 0; v < 256; v += 15) {
        double j = srgb_to_cam16ucs(grey(v))[0];
        EXPECT_GT(j, prev);
        prev = j;
    }
    // J' = 0 is black whatever the other two values.
    EXPECT_EQ(cam16ucs_to_srgb({0.0, 25.0, 90.0}), grey(0));
    // Symmetric, and larger for a larger hue difference at equal lightness.
    EXPECT_DOUBLE_EQ(cam16ucs_distance({255, 0, 0}, {0, 0, 255}),
                     cam16ucs_distance({0, 0, 255}, {255, 0, 0}));
    // At a red of 200, adding 20 of green must move the colour less than switching to pure green
    // of the same level.
    EXPECT_LT(cam16ucs_distance({200, 0, 0}, {200, 20, 0}), cam16ucs_distance({200, 0, 0}, {0, 200, 0}));
}

// ----------------------------------------------------------------- registry

TEST(Registry, NamesCategoriesAndTables) {
    // There are 127 registered names in strictly ascending order. The loop compares neighbours
    // with <, so a repeated name fails too.
    auto names = list_colormaps();
    ASSERT_EQ(names.size(), 127u);
    EXPECT_EQ(names[0], "Blues");
    EXPECT_EQ(names[1], "BrBG");
    EXPECT_EQ(names[2], "BuGn");
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);

    // 122 stored tables; by content two pairs coincide in the published data
    // (gray and gist_gray, binary and gist_yarg are the same linear ramps).
    std::set<std::size_t> stored;
    // Collects whole tables by content, so identical data under different indices counts only
    // once.
    std::set<std::vector<Rgb8>> distinct;
    // COLORMAP_NAMES must list names in the same order as list_colormaps, entry by entry. Each
    // entry's stored-table index is gathered.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], data::COLORMAP_NAMES[i].name);
        stored.insert(data::COLORMAP_NAMES[i].table);
        auto t = colormap_table(names[i]);
        ASSERT_TRUE(t) << names[i];
        ASSERT_EQ(t->size(), 256u);
        distinct.insert(*t);
    }
    // 122 distinct indices whose largest is 121 means the stored tables 0..121 are all used, with
    // no gap. Contents give 120 because two pairs coincide.
    EXPECT_EQ(stored.size(), 122u);
    EXPECT_EQ(*stored.rbegin(), 121u);
    EXPECT_EQ(distinct.size(), 120u);
    // Equal contents. table_index below shows that gray and gist_gray still point at different
    // stored tables.
    EXPECT_EQ(colormap_table("gray"), colormap_table("gist_gray"));
    EXPECT_EQ(colormap_table("binary"), colormap_table("gist_yarg"));

    struct Cat { const char* name; std::size_t count; };
    std::size_t total = 0;
    // The five category counts, 5 + 69 + 27 + 6 + 20, sum to the full 127 names.
    for (auto c : {Cat{"perceptually_uniform", 5}, Cat{"sequential", 69}, Cat{"diverging", 27},
                   Cat{"cyclic", 6}, Cat{"miscellaneous", 20}}) {
        EXPECT_EQ(list_colormaps(std::string(c.name)).size(), c.count) << c.name;
        total += c.count;
    }
    EXPECT_EQ(total, 127u);
    EXPECT_EQ(list_colormaps(std::string("cyclic")),
              (std::vector<std::string>{"cet_colorwheel", "cet_isolum", "cmo_phase", "hsv", "twilight",
                                        "twilight_shifted"}));
    // Category names match case-sensitively. An unknown category yields an empty list, not an
    // error.
    EXPECT_TRUE(list_colormaps(std::string("Sequential")).empty());

    auto viridis = *colormap_table("viridis");
    EXPECT_EQ(viridis.front(), (Rgb8{68, 1, 84}));
    EXPECT_EQ(viridis.back(), (Rgb8{253, 231, 37}));
    // Greys runs from white to black, gray from black to white.
    EXPECT_EQ(colormap_table("Greys")->front(), grey(255));
    EXPECT_EQ(colormap_table("Greys")->back(), grey(0));
    EXPECT_EQ(colormap_table("gray")->front(), grey(0));
    EXPECT_EQ(colormap_table("gray")->back(), grey(255));
    // Aliases share one stored table.
    auto table_index = [](std::string_view n) {
        // Linear search of the registry for the name's stored-table index; -1 when the name is
        // absent.
        for (const auto& e : data::COLORMAP_NAMES)
            if (n == e.name) return int(e.table);
        return -1;
    };
    for (auto [a, b] : {std::pair{"Greys", "Grays"}, {"Greys", "grays"}, {"gist_gray", "gist_grey"},
                        {"gist_yarg", "gist_yerg"}, {"gray", "grey"}})
        EXPECT_EQ(table_index(a), table_index(b)) << a << " " << b;
    // Aliases share one index, but gray and gist_gray do not, even though their contents are
    // equal.
    EXPECT_NE(table_index("gray"), table_index("gist_gray"));
}

// A trailing "_r" gives the reversed table. The suffix is case-sensitive, applies only once and
// needs a known base name; "_r" alone is rejected.
TEST(Registry, ReversedAndUnknownNames) {
    auto v = *colormap_table("viridis");
    auto r = *colormap_table("viridis_r");
    // Entry i of the reversed table is entry 255 - i of the original.
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(r[i], v[255 - i]);
    for (const char* missing : {"Viridis", "nosuch_r", "_r", "", "viridis_r_r", "viridis_R"})
        EXPECT_FALSE(colormap_table(missing)) << missing;
}

TEST(Registry, Palettes) {
    struct Pal { const char* name; std::size_t size; };
    const Pal expected[] = {
        {"Accent", 8}, {"Dark2", 8}, {"Paired", 12}, {"Pastel1", 9}, {"Pastel2", 8}, {"Set1", 9},
        {"Set2", 8}, {"Set3", 12}, {"cet_glasbey", 256}, {"cet_glasbey_cool", 256},
        {"cet_glasbey_dark", 256}, {"cet_glasbey_hv", 256}, {"cet_glasbey_light", 256},
        {"cet_glasbey_warm", 256}, {"okabe_ito", 8}, {"sns_bright", 10}, {"sns_colorblind", 10},
        {"sns_dark", 10}, {"sns_deep", 10}, {"sns_muted", 10}, {"sns_pastel", 10}, {"tab10", 10},
        {"tab20", 20}, {"tab20b", 20}, {"tab20c", 20},
    };
    // There are 25 palettes in ascending order. Sizes range from 8 to 256 and are checked one by
    // one.
    auto names = list_palettes();
    ASSERT_EQ(names.size(), std::size(expected));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], expected[i].name);
        auto p = categorical_palette(names[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->size(), expected[i].size) << names[i];
    }
    EXPECT_EQ(categorical_palette("okabe_ito")->front(), grey(0));
    EXPECT_EQ(categorical_palette("tab10")->front(), (Rgb8{31, 119, 180}));
    // Palettes have no reversed "_r" form, and colormap names are not palettes.
    EXPECT_FALSE(categorical_palette("tab10_r"));
    EXPECT_FALSE(categorical_palette("viridis"));
}

// ---------------------------------------------------------------- from stops

TEST(Stops, SpacesAndInterpolation) {
    // Two-stop black-to-white ramp. In sRGB mixing, entry i sits at t = i/255, so it must equal
    // grey(i) exactly.
    std::vector<Stop> bw{{0.0, grey(0)}, {1.0, grey(255)}};
    auto srgb = colormap_table_from_stops(bw, MixSpace::Srgb);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(srgb[i], grey(i));
    // Mixing in linear light is lighter in the middle.
    auto linear = colormap_table_from_stops(bw, MixSpace::Linear);
    // Worked: entry 127 has linear grey 127/255 ≈ 0.498, which encodes to about 187.2, so 187;
    // entry 128 gives 188. Both are far above the 127 and 128 of the sRGB mix.
    EXPECT_EQ(linear[127], grey(187));
    EXPECT_EQ(linear[128], grey(188));
    // Oklab L is the cube root of linear grey: L = t gives encode(t^3).
    auto oklab = colormap_table_from_stops(bw, MixSpace::Oklab);
    for (int i : {64, 127, 128, 200}) {
        double t = i / 255.0;
        // Worked: for i = 128, t ≈ 0.502 and t³ ≈ 0.1265, which encodes to ≈ 0.391, times 255 ≈
        // 99.6, so 100. The check allows 1 byte either way.
        int expect = std::lround(255.0 * (1.055 * std::pow(t * t * t, 1.0 / 2.4) - 0.055));
        EXPECT_NEAR(oklab[i][0], expect, 1) << i;
    }
    auto lab = colormap_table_from_stops(bw, MixSpace::Lab);
    EXPECT_EQ(lab.front(), grey(0));
    EXPECT_EQ(lab.back(), grey(255));
    EXPECT_NEAR(lab[128][0], 119, 1);  // L* 50 is sRGB 119
    EXPECT_EQ(parse_mix_space("oklab"), MixSpace::Oklab);
    // Parsing does not fold case: "LAB" does not select Lab, and the result is the Oklab value.
    EXPECT_EQ(parse_mix_space("LAB"), MixSpace::Oklab);
}

TEST(Stops, OrderingAndEdges) {
    const Rgb8 red{255, 0, 0}, blue{0, 0, 255};
    // A single stop fills all 256 entries with its colour, whatever its position and mix space.
    auto one = colormap_table_from_stops({{0.3, red}}, MixSpace::Oklab);
    for (const auto& c : one) EXPECT_EQ(c, red);

    // Before 0.2 and after 0.8 the end colours are held; between them the colour is interpolated.
    auto clamped = colormap_table_from_stops({{0.2, red}, {0.8, blue}}, MixSpace::Srgb);
    for (int i = 0; i < 256; ++i) {
        double t = i / 255.0;
        if (t <= 0.2) {
            EXPECT_EQ(clamped[i], red) << i;
        } else if (t >= 0.8) {
            EXPECT_EQ(clamped[i], blue) << i;
        }
    }
    // Fraction (0.50196 - 0.2) / 0.6 ≈ 0.5033: red 255 × 0.4967 ≈ 126.7 gives 127, blue 255 ×
    // 0.5033 ≈ 128.3 gives 128.
    EXPECT_EQ(clamped[128], (Rgb8{127, 0, 128}));  // t = 0.50196

    // Stops may be passed in any order, because they are sorted by position before mixing.
    auto sorted = colormap_table_from_stops({{1.0, grey(255)}, {0.0, grey(0)}}, MixSpace::Srgb);
    EXPECT_EQ(sorted, colormap_table_from_stops({{0.0, grey(0)}, {1.0, grey(255)}}, MixSpace::Srgb));

    // Two stops at one position: a hard edge, the earlier-given one on the left.
    auto edge = colormap_table_from_stops({{0.0, red}, {0.5, red}, {0.5, blue}, {1.0, blue}},
                                          MixSpace::Srgb);
    // Entry 127 (t ≈ 0.498) is left of the 0.5 edge and entry 128 (t ≈ 0.502) is right of it.
    EXPECT_EQ(edge[127], red);
    EXPECT_EQ(edge[128], blue);

    // Total order: -0.0 sorts before +0.0, so the -0.0 stop is the first.
    auto zeros = colormap_table_from_stops({{0.0, red}, {-0.0, blue}}, MixSpace::Srgb);
    EXPECT_EQ(zeros[0], blue);
    // A NaN position sorts after every number and never wins a segment.
    std::vector<Stop> with_nan{{NaN, red}, {0.0, grey(0)}, {1.0, grey(255)}};
    EXPECT_EQ(colormap_table_from_stops(with_nan, MixSpace::Srgb),
              colormap_table_from_stops({{0.0, grey(0)}, {1.0, grey(255)}}, MixSpace::Srgb));
}

// An empty stop list throws InternalFailure with exactly this message, not an error value.
TEST(Stops, NoStopsIsAnInternalFailure) {
    try {
        colormap_table_from_stops({}, MixSpace::Oklab);
        // Reached only if no exception was thrown.
        FAIL() << "expected a failure";
    } catch (const vexil::core::InternalFailure& e) {
        EXPECT_STREQ(e.what(), "table_from_stops needs at least one stop");
    }
}

// ------------------------------------------------------------ LUT and mapping

TEST(Lut, AlphaAndSize) {
    // Alpha becomes round(alpha × 255), clamped: 0.5 gives 127.5, so 128; 2.0 gives 255; -1 and
    // NaN give 0. The colour bytes copy the table unchanged.
    auto table = *colormap_table("viridis");
    struct Case { double alpha; int byte; };
    for (auto c : {Case{0.5, 128}, Case{2.0, 255}, Case{-1.0, 0}, Case{NaN, 0}, Case{1.0, 255}}) {
        auto lut = colormap_rgba_lut(table, c.alpha);
        ASSERT_TRUE(lut);
        // 256 entries of four bytes, RGBA.
        ASSERT_EQ(lut->size(), 1024u);
        for (std::size_t i = 0; i < 256; ++i) {
            ASSERT_EQ((*lut)[4 * i + 3], c.byte);
            ASSERT_EQ((*lut)[4 * i], table[i][0]);
            ASSERT_EQ((*lut)[4 * i + 2], table[i][2]);
        }
    }
    // Only exactly 256 entries are accepted. Tables of 0, 255 and 257 entries all get the same
    // error text.
    for (std::size_t n : {0u, 255u, 257u}) {
        auto bad = colormap_rgba_lut(std::vector<Rgb8>(n), 1.0);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "colormap_rgba_lut needs exactly 256 entries");
    }
}

namespace {
// Entry k of this LUT is (k, 255 - k, 7, 200), so the index shows in the colour.
std::vector<std::uint8_t> index_lut() {
    std::vector<std::uint8_t> lut(1024);
    for (int k = 0; k < 256; ++k) {
        lut[4 * k] = std::uint8_t(k);
        lut[4 * k + 1] = std::uint8_t(255 - k);
        lut[4 * k + 2] = 7;
        lut[4 * k + 3] = 200;
    }
    return lut;
}
// The Rgba8 that map_colors should return for LUT index k of index_lut.
Rgba8 entry(int k) { return {std::uint8_t(k), std::uint8_t(255 - k), 7, 200}; }
}  // namespace

TEST(MapColors, NormsAndNoData) {
    const Rgba8 none{0, 0, 0, 0};
    auto lut = index_lut();
    // Worked log case, vmin 1, vmax 100: log10 spans 0..2. 10 gives 1, so u 0.5 and index 128. 1
    // gives index 0. 1000 gives 3, clamped to 255. 0, -5, NaN and infinity give none.
    auto log = map_colors({10.0, 0.0, -5.0, 1000.0, 1.0, NaN, INFINITY}, lut, 1.0, 100.0, "log");
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, (std::vector<Rgba8>{entry(128), none, none, entry(255), entry(0), none, none}));

    // An unrecognised norm name maps linearly: 0.25 × 255 = 63.75 gives 64, and -3 and 9 clamp to
    // the two ends.
    auto lin = map_colors({0.0, 0.25, 0.5, 1.0, -3.0, 9.0}, lut, 0.0, 1.0, "no such norm");
    EXPECT_EQ(*lin, (std::vector<Rgba8>{entry(0), entry(64), entry(128), entry(255), entry(0), entry(255)}));

    // vmin == vmax: span 1, so s - lo clamped to [0, 1] picks the entry.
    auto flat = map_colors({4.0, 5.0, 5.5, 7.0}, lut, 5.0, 5.0, "linear");
    // Worked: lo 5, span 1. 4 gives -1, so 0; 5.5 gives 0.5, so 128; 7 gives 2, so 255.
    EXPECT_EQ(*flat, (std::vector<Rgba8>{entry(0), entry(0), entry(128), entry(255)}));
    // A NaN low bound (vmin <= 0 under log) sends every finite value to entry 0.
    auto nan_lo = map_colors({1.0, 50.0, 1e6, -1.0}, lut, 0.0, 100.0, "log");
    // -1 still becomes none, since its own log is NaN. Finite logs all fall to entry 0.
    EXPECT_EQ(*nan_lo, (std::vector<Rgba8>{entry(0), entry(0), entry(0), none}));
    auto logit = map_colors({0.5, 0.0, 1.0}, lut, 0.1, 0.9, "logit");
    // logit over 0.1..0.9 is symmetric about 0, so 0.5 gives 0, then u 0.5, then 128. 0 and 1 have
    // no finite logit and become none.
    EXPECT_EQ(*logit, (std::vector<Rgba8>{entry(128), none, none}));
}

// The LUT length is checked against 1024 bytes before any value is mapped. The error text must
// mention 1024.
TEST(MapColors, ShortLutIsRefused) {
    auto lut = index_lut();
    lut.resize(1020);
    auto r = map_colors({0.0}, lut, 0.0, 1.0, "linear");  // would only need entry 0
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("1024"), std::string::npos);
    // Empty values with a valid LUT give an empty success, not an error.
    EXPECT_TRUE(map_colors({}, index_lut(), 0.0, 1.0, "linear")->empty());
}

// ---------------------------------------------------------------------- CVD

TEST(Cvd, SimulationAndKindErrors) {
    // For every kind, black stays black and each channel of white stays within 5 of 255.
    for (auto kind : {CvdKind::Protanopia, CvdKind::Deuteranopia, CvdKind::Tritanopia}) {
        EXPECT_EQ(simulate_cvd(grey(0), kind), grey(0));
        Rgb8 w = simulate_cvd(grey(255), kind);
        for (auto c : w) EXPECT_GE(c, 250);
    }
    // Red and green collapse towards one hue under red-green deficiencies.
    Rgb8 r = simulate_cvd(Rgb8{255, 0, 0}, CvdKind::Protanopia);
    // Under protanopia, simulated pure red keeps more green than blue.
    EXPECT_GT(r[1], r[2]);

    struct Case { std::string kind, message; };
    for (const auto& c : std::vector<Case>{
             {"Protanopia", "unknown CVD kind \"Protanopia\""},
             {"achromatopsia", "unknown CVD kind \"achromatopsia\""},
             {"", "unknown CVD kind \"\""},
             {"a\"b\\c", "unknown CVD kind \"a\\\"b\\\\c\""},
             {"x\ny\tz\r", "unknown CVD kind \"x\\ny\\tz\\r\""},
             {std::string("n\0l", 3), "unknown CVD kind \"n\\0l\""},
             {"\x1b[0m\x7f", "unknown CVD kind \"\\u{1b}[0m\\u{7f}\""},
             {"\xc2\x85\xc3\xa9", "unknown CVD kind \"\\u{85}\xc3\xa9\""},
         }) {
        auto s = simulate_cvd(grey(0), c.kind);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.message);
        // cvd_safety_ratio rejects the same kinds with the same text, even for an empty table.
        EXPECT_EQ(cvd_safety_ratio({}, c.kind).error(), c.message);
    }
}

TEST(Cvd, SafetyRatio) {
    // No colours, or just one, give NaN.
    EXPECT_TRUE(std::isnan(*cvd_safety_ratio({}, "protanopia")));
    EXPECT_TRUE(std::isnan(*cvd_safety_ratio({{10, 20, 30}}, "protanopia")));
    // With its first colour repeated, this three-entry table yields exactly 1.0.
    EXPECT_EQ(*cvd_safety_ratio({{10, 20, 30}, {200, 0, 0}, {10, 20, 30}}, "protanopia"), 1.0);

    // A grey ramp keeps its steps under every deficiency (up to byte rounding).
    std::vector<Rgb8> ramp;
    for (int i = 0; i < 256; ++i) ramp.push_back(grey(i));
    for (const char* k : {"protanopia", "deuteranopia", "tritanopia"}) {
        double r = *cvd_safety_ratio(ramp, k);
        // A grey ramp keeps a ratio between 0.9 and 1 under each of the three kinds.
        EXPECT_GT(r, 0.9) << k;
        EXPECT_LE(r, 1.0) << k;
    }
    // Red against green collapses for deuteranopia far more than for tritanopia.
    std::vector<Rgb8> rg{{200, 60, 0}, {90, 140, 0}};
    // This orange-red and olive-green pair keeps less than half its separation under deuteranopia.
    EXPECT_LT(*cvd_safety_ratio(rg, "deuteranopia"), 0.5);
    EXPECT_GT(*cvd_safety_ratio(rg, "tritanopia"), *cvd_safety_ratio(rg, "deuteranopia"));
}

TEST(Cvd, SafetyRatioSamplesEvery17thOf256) {
    // Sampled entries (k * 17) come from hsv; every other entry repeats entry
    // 0's colour. Sampling anything but k * 17 would meet a duplicate and
    // report 1.0.
    auto hsv = *colormap_table("hsv");
    // All 256 entries are hsv[0] except entries 0, 17, …, 255, which take their own hsv colour.
    std::vector<Rgb8> table(256, hsv[0]);
    for (int k = 0; k < 16; ++k) table[k * 17] = hsv[k * 17];
    std::vector<Rgb8> samples;
    for (int k = 0; k < 16; ++k) samples.push_back(table[k * 17]);
    double full = *cvd_safety_ratio(table, "deuteranopia");
    EXPECT_LT(full, 1.0);
    // The full table must score below 1 and match, to double precision, the ratio of those 16
    // sampled colours alone.
    EXPECT_DOUBLE_EQ(full, *cvd_safety_ratio(samples, "deuteranopia"));
}

TEST(Cvd, PerceptualUniformity) {
    // Empty input, two entries (a single step) and a constant table all give 0.
    EXPECT_EQ(perceptual_uniformity({}), 0.0);
    EXPECT_EQ(perceptual_uniformity({{0, 0, 0}, {255, 255, 255}}), 0.0);
    EXPECT_EQ(perceptual_uniformity(std::vector<Rgb8>(256, Rgb8{30, 60, 90})), 0.0);
    // Three entries: population sd over mean of two steps is |s0 - s1| / (s0 + s1).
    Rgb8 a{0, 0, 0}, b{100, 30, 0}, c{255, 255, 255};
    double s0 = cam16ucs_distance(a, b), s1 = cam16ucs_distance(b, c);
    EXPECT_NEAR(perceptual_uniformity({a, b, c}), std::fabs(s0 - s1) / (s0 + s1), 1e-12);
    // Equal CAM16-UCS lightness steps give nearly 0.
    std::vector<Rgb8> even;
    // J' runs from 20 to 80 in steps of 10, with the other two components at 0. Byte rounding
    // keeps the score near 0 but not exactly 0.
    for (int k = 0; k <= 6; ++k) even.push_back(cam16ucs_to_srgb({20.0 + 10.0 * k, 0.0, 0.0}));
    EXPECT_LT(perceptual_uniformity(even), 0.05);
    // Viridis must score lower, that is more uniform, than jet.
    EXPECT_LT(perceptual_uniformity(*colormap_table("viridis")),
              perceptual_uniformity(*colormap_table("jet")));
}
