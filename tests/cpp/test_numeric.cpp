// Ranges, histograms, density, contours and projection, checked against
// hand-worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "numeric/contour.h"
#include "numeric/histogram.h"
#include "numeric/projection.h"

#include <tbb/global_control.h>
#include "numeric/ranges.h"

namespace vexil::numeric {
namespace {

// NaN and both infinities are the non-finite inputs that most cases below mix into their data, to
// check what each routine does with them.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Exact comparison that also tells 0.0 from -0.0.
void expect_same(double got, double want, const std::string& what) {
    EXPECT_EQ(got, want) << what;
    // EXPECT_EQ alone passes for 0.0 against -0.0 because they compare equal; the signbit check
    // separates them, so a range expected to start at -0.0 fails if it comes back as 0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << what << " (sign of zero)";
}

// ------------------------------------------------------------------ ranges

TEST(Ranges, SingleArrayCases) {
    // Picks which routine a case runs: Data calls data_range and Positive calls positive_range,
    // both on the same values.
    enum Fn { Data, Positive };
    struct Case {
        Fn fn;
        std::vector<double> values;
        std::optional<Range> want;
    };
    // The zero cases expect the first zero seen to fix the sign of both ends: {0.0, -0.0} gives
    // (0.0, 0.0) and {-0.0, 0.0} gives (-0.0, -0.0). positive_range drops zeros of both signs and
    // negatives, but keeps the subnormal 1e-320 as the minimum.
    const Case cases[] = {
        {Data, {}, std::nullopt},
        {Data, {NaN, Inf, -Inf}, std::nullopt},
        {Data, {3, NaN, -2, Inf}, Range{-2.0, 3.0}},
        {Data, {0.0, -0.0}, Range{0.0, 0.0}},
        {Data, {-0.0, 0.0}, Range{-0.0, -0.0}},
        {Data, {-0.0, 1.0, 0.0, -1.0}, Range{-1.0, 1.0}},
        {Positive, {0.0, -1.0}, std::nullopt},
        {Positive, {-0.0, NaN, Inf}, std::nullopt},
        {Positive, {-5, 0, 1e-320, 7}, Range{1e-320, 7.0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto got = c.fn == Data ? data_range(c.values) : positive_range(c.values);
        // ASSERT rather than EXPECT, so a case whose presence differs stops before the optional is
        // dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "case " << i;
        // Both sides are empty here, so there is nothing left to compare for this case.
        if (!got) continue;
        expect_same(got->min, c.want->min, "min of case " + std::to_string(i));
        expect_same(got->max, c.want->max, "max of case " + std::to_string(i));
    }
}

// A vertex counts only if both coordinates are finite. The x value 100 pairs with a NaN y, so it
// is dropped and the x range starts at 1.
TEST(Ranges, PairedDropsWholeVertices) {
    EXPECT_EQ(paired_range(std::vector<double>{100.0, 1.0, 2.0}, std::vector<double>{NaN, 5.0, 6.0}),
              (PairedRange{{1.0, 2.0}, {5.0, 6.0}}));
    // Only the first min(len) vertices count.
    EXPECT_EQ(paired_range(std::vector<double>{1.0, 2.0, 3.0}, std::vector<double>{4.0}),
              (PairedRange{{1.0, 1.0}, {4.0, 4.0}}));
    // Each vertex has one non-finite coordinate, (1, NaN) and (Inf, 2), so no vertex survives.
    EXPECT_EQ(paired_range(std::vector<double>{1.0, Inf}, std::vector<double>{NaN, 2.0}),
              std::nullopt);
    // One empty side leaves zero vertices, whatever the other side holds.
    EXPECT_EQ(paired_range(std::vector<double>{}, std::vector<double>{1.0}), std::nullopt);
}

// Two-sided cases take value - offset and value + offset; one-sided cases take only value +
// offset. For 1e308 ± 1e308 the sum overflows to Inf and is skipped, but the difference 0 stays,
// which gives (0, 0). For {1, 5, 9} with offsets {1}, only the first pair is used, giving (0, 2).
// For -Inf with offset Inf, the difference is -Inf and the sum is NaN, so nothing is left.
TEST(Ranges, OffsetSidesAndOverflow) {
    struct Case {
        std::vector<double> values, offsets;
        bool two_sided;
        std::optional<Range> want;
    };
    const Case cases[] = {
        {{10.0}, {2.0}, true, Range{8.0, 12.0}},
        {{10.0}, {2.0}, false, Range{12.0, 12.0}},  // the base itself is not included
        {{1e308}, {1e308}, true, Range{0.0, 0.0}},  // the sum overflows and is skipped
        {{1e308}, {1e308}, false, std::nullopt},
        {{1.0, 5.0, 9.0}, {1.0}, true, Range{0.0, 2.0}},
        {{NaN, 3.0}, {1.0, NaN}, true, std::nullopt},
        {{-Inf}, {Inf}, true, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(offset_range(c.values, c.offsets, c.two_sided), c.want) << "case " << i;
    }
}

// -------------------------------------------------------------- histograms

TEST(Histogram, Cases) {
    // range is an optional explicit (lo, hi), and density switches counts to count / (counted
    // values × bin width). edges always holds bins + 1 values.
    struct Case {
        std::vector<double> values;
        std::uint64_t bins;
        std::optional<std::array<double, 2>> range;
        bool density;
        std::vector<double> edges, counts;
    };
    // Worked case: {1, 2, 2, 3, 4} with 3 bins gets edges 1..4 of width 1, and 4 sits on the top
    // edge but goes in the last bin, so counts are 1, 2, 2. With density each count is divided by
    // 5 × 1, giving 0.2, 0.4, 0.4. Equal data 5 opens to (5, 6), and empty or all-non-finite data
    // falls back to (0, 1). A bin count of 0 still yields one bin.
    const Case cases[] = {
        {{1, 2, 2, 3, 4}, 3, std::nullopt, false, {1, 2, 3, 4}, {1, 2, 2}},
        {{1, 2, 2, 3, 4}, 3, std::nullopt, true, {1, 2, 3, 4}, {0.2, 0.4, 0.4}},
        {{5, 5, 5}, 2, std::nullopt, false, {5, 5.5, 6}, {3, 0}},
        {{}, 4, std::nullopt, false, {0, 0.25, 0.5, 0.75, 1}, {0, 0, 0, 0}},
        {{}, 0, std::nullopt, true, {0, 1}, {0}},
        {{NaN, Inf, -Inf}, 2, std::nullopt, false, {0, 0.5, 1}, {0, 0}},
        {{0, 10, 20}, 2, std::array<double, 2>{0, 10}, false, {0, 5, 10}, {1, 1}},
        {{2, NaN, 8}, 1, std::nullopt, false, {2, 8}, {2}},
        // Reversed explicit range: descending edges, nothing counted.
        {{1, 2, 3}, 2, std::array<double, 2>{4, 0}, false, {4, 2, 0}, {0, 0}},
        // Non-finite explicit range falls back to (0, 1).
        {{0.5}, 2, std::array<double, 2>{NaN, 3}, false, {0, 0.5, 1}, {0, 1}},
        // Density over the counted values only: 20 is outside the range.
        {{0, 10, 20}, 2, std::array<double, 2>{0, 10}, true, {0, 5, 10}, {0.1, 0.1}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // histogram returns either a result or a Failure; every case here is expected to succeed.
        auto h = histogram(c.values, c.bins, c.range, c.density);
        ASSERT_TRUE(h) << "case " << i;
        EXPECT_EQ(h->edges, c.edges) << "case " << i;
        EXPECT_EQ(h->counts, c.counts) << "case " << i;
    }
}

// The edges must come out exact: -1e308, 0.0, 1e308. Each half gets two values.
TEST(Histogram, RangeWiderThanTheDoublesKeepsFiniteEdges) {
    // hi - lo overflows to infinity; the edges and the bins must stay sound.
    const std::vector<double> v{-1e308, -1e307, 1e307, 1e308};
    auto h = histogram(v, 2, std::nullopt, false);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->edges, (std::vector<double>{-1e308, 0.0, 1e308}));
    EXPECT_EQ(h->counts, (std::vector<double>{2, 2}));
}

// The size is reported at 16 bytes per bin: 1e12 × 16 = 1.6e13 bytes, which is 16000.0 GB with GB
// taken as 1e9 bytes.
TEST(Histogram, HugeBinCountIsAMemoryFailure) {
    auto h = histogram(std::vector<double>{1.0}, 1'000'000'000'000ull, std::nullopt, false);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, Failure::Kind::Memory);
    EXPECT_EQ(h.error().message,
              "histogram would allocate 1000000000000 bins (16000.0 GB, limit 4 GB); reduce the "
              "resolution or the bin count");
}

// The trailing argument is a per-value cost added to the 8 native bytes. 240M bins × 2 values × (8
// + 40) bytes is 23.04 GB, shown as 23.0, while 240M × 16 native bytes is only 3.84 GB.
TEST(MemoryGuard, ResultsCountWhatTheCallerReceives) {
    // 240M bins fit in 4 GB natively but not once every edge and count is a
    // caller-side object; the native check still speaks first.
    auto h = histogram(std::vector<double>{1.0}, 240'000'000, std::nullopt, false, 40.0);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, Failure::Kind::Memory);
    EXPECT_EQ(h.error().message,
              "histogram would allocate 240000000 bins (23.0 GB, limit 4 GB); reduce the "
              "resolution or the bin count");
    const std::vector<double> none;
    // 9e8 bins × 8 bytes is 7.2 GB. This is over the limit even before any per-value cost, and the
    // message reports that native size.
    auto big = hist2d(none, none, 30000, 30000, 0, 1, 0, 1, 40.0);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message,
              "hist2d would allocate 30000 x 30000 bins (7.2 GB, limit 4 GB); reduce the "
              "resolution or the bin count");
    // 1e8 bins is 0.8 GB natively, so only the added cost refuses it: 1e8 × (8 + 40) bytes is 4.8
    // GB.
    auto mid = hist2d(none, none, 10000, 10000, 0, 1, 0, 1, 40.0);
    ASSERT_FALSE(mid);
    EXPECT_EQ(mid.error().message.rfind("hist2d would allocate 10000 x 10000 bins (4.8 GB", 0), 0u);
    // 8000 × 4618 gives 8001 × 4619 + 8000 × 4618 = 73,900,619 hexagons. At 24 native bytes plus
    // 168 each, that is 192 bytes × 73.9M, about 14.2 GB, while the native size alone would be
    // about 1.8 GB.
    auto hex = hexbin(none, none, 8000, 0, 1, 0, 1, 168.0);
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().message.rfind("hexbin would allocate 8000 x 4618 hexagons (14.2 GB", 0),
              0u);
}

TEST(MemoryGuard, LimitIsInclusiveAndMessageIsExact) {
    // Exactly 4e9 bytes passes, so the limit is inclusive; one byte more is refused and reported
    // as 4.0 GB.
    EXPECT_TRUE(check_alloc("s", "t", 4e9));
    auto over = check_alloc("s", "t", 4e9 + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              "s would allocate t (4.0 GB, limit 4 GB); reduce the resolution or the bin count");
}

// The inputs have 7 xs and 6 ys, so 9.0 has no partner and is ignored.
TEST(Hist2d, BinsBoundsAndErrors) {
    // 2 x 3 bins over [0, 2] x [0, 3]; (2, 3) sits on both upper bounds and
    // lands in the last bin of each axis.
    const std::vector<double> xs{0.0, 1.0, 2.0, 2.5, NaN, 0.5, 9.0};
    const std::vector<double> ys{0.0, 1.0, 3.0, 1.0, 1.0, -0.1};
    // Counts are laid out with x fastest, at index y × nx + x. (0, 0) goes to 0, (1, 1) to 3, and
    // (2, 3) to 5. (2.5, 1), the NaN point and (0.5, -0.1) fall outside and are not counted.
    auto c = hist2d(xs, ys, 2, 3, 0, 2, 0, 3);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (std::vector<double>{1, 0, 0, 1, 0, 1}));

    // A zero bin count is a Value failure, checked apart from the Memory guard below.
    auto zero = hist2d(xs, ys, 0, 3, 0, 2, 0, 3);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, Failure::Kind::Value);
    EXPECT_EQ(zero.error().message, "hist2d needs at least one bin on each axis; got nx=0 or ny=0");

    auto big = hist2d(xs, ys, 30000, 30000, 0, 2, 0, 3);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, Failure::Kind::Memory);
    EXPECT_EQ(big.error().message,
              "hist2d would allocate 30000 x 30000 bins (7.2 GB, limit 4 GB); reduce the "
              "resolution or the bin count");
}

TEST(Hist2d, DegenerateAndNaNBoxes) {
    // A zero-width axis takes exactly the points on it, in bin 0.
    auto flat = hist2d(std::vector<double>{1.0, 1.0, 2.0}, std::vector<double>{0.0, 1.0, 1.0}, 2, 1,
                       1, 1, 0, 1);
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, (std::vector<double>{2, 0}));
    // A NaN bound contains no point.
    auto nan_box = hist2d(std::vector<double>{0.5}, std::vector<double>{0.5}, 1, 1, NaN, 1, 0, 1);
    ASSERT_TRUE(nan_box);
    EXPECT_EQ(*nan_box, (std::vector<double>{0}));
}

TEST(Hexbin, LatticesAndLimits) {
    // gridsize 1: four lattice-A centres, then one lattice-B centre.
    auto h = hexbin(std::vector<double>{0.5, 0.02, 5.0, NaN}, std::vector<double>{0.5, 0.98, 0.5, 0.5},
                    1, 0, 1, 0, 1);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 5u);
    // p is the tiny widening of the x limits, and sx is the horizontal spacing of centres, (1 +
    // 2p) / gridsize.
    const double p = 1e-9;
    const double sx = (1 + 2 * p);
    // Lattice A comes first, row by row with x fastest: (-p, 0), (-p + sx, 0), (-p, 1), (-p + sx,
    // 1). The one lattice-B centre, at the middle, comes last. (0.5, 0.5) is nearest B, and (0.02,
    // 0.98) is nearest A's (-p, 1).
    const HexCount want[] = {{-p, 0, 0}, {-p + sx, 0, 0}, {-p, 1, 1}, {-p + sx, 1, 0},
                             {-p + 0.5 * sx, 0.5, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ((*h)[i].x, want[i].x) << i;
        EXPECT_DOUBLE_EQ((*h)[i].y, want[i].y) << i;
        EXPECT_EQ((*h)[i].count, want[i].count) << i;  // (5, 0.5) is outside: dropped
    }

    // Zero-width limits open up to -0.1 ... 0.1 (then the tiny x widening).
    auto z = hexbin(std::vector<double>{0.0}, std::vector<double>{0.0}, 1, 0, 0, 0, 0);
    ASSERT_TRUE(z);
    EXPECT_NEAR((*z)[0].x, -0.1, 1e-9);
    EXPECT_NEAR((*z)[1].x, 0.1, 1e-9);
    // y limits get no p widening, so these compare exactly.
    EXPECT_EQ((*z)[0].y, -0.1);
    EXPECT_EQ((*z)[2].y, 0.1);
    EXPECT_EQ((*z)[4].count, 1.0);
    // Non-zero degenerate limits widen by 10% of their magnitude.
    auto d = hexbin(std::vector<double>{}, std::vector<double>{}, 1, 5, 5, 0, 1);
    ASSERT_TRUE(d);
    EXPECT_NEAR((*d)[0].x, 4.5, 1e-8);
    EXPECT_NEAR((*d)[1].x, 5.5, 1e-8);
}

TEST(Hexbin, RowsAndGuard) {
    // gridsize 10: ny = 5, so 11 x 6 + 10 x 5 centres; every point counted once.
    std::vector<double> xs, ys;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for (int i = 0; i < 1000; ++i) {
        xs.push_back(uni(rng));
        ys.push_back(uni(rng));
    }
    // ny = 5 gives centre rows 0.2 apart. Lattice A has 11 per row, so index 11 starts its second
    // row at y = 0.2.
    auto h = hexbin(xs, ys, 10, 0, 1, 0, 1);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 11u * 6u + 10u * 5u);
    double total = 0;
    for (const HexCount& c : *h) total += c.count;
    // Every point lies inside [0, 1]² and is counted in exactly one hexagon, so the total must
    // equal the 1000 points drawn.
    EXPECT_EQ(total, 1000.0);
    EXPECT_EQ((*h)[11].y, 0.2);  // second row of lattice A

    auto big = hexbin(xs, ys, 1'000'000, 0, 1, 0, 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, Failure::Kind::Memory);
    // Only the prefix is checked, since the size in GB depends on the per-hexagon cost. 577350
    // rows is the gridsize-1e6 counterpart of 4618 for 8000 and 5 for 10.
    EXPECT_EQ(big.error().message.rfind("hexbin would allocate 1000000 x 577350 hexagons (", 0), 0u)
        << big.error().message;
}

TEST(GaussianKde, Cases) {
    // sqrt(2π), the Gaussian normalising factor. A lone sample at distance 0 with bandwidth 1
    // gives density 1/c.
    const double c = 2.5066282746310002;
    struct Case {
        std::vector<double> samples, grid;
        double bandwidth;
        std::vector<double> want;
    };
    // Samples {0, 2} have mean 1 and population deviation 1, and n = 2, so Scott's factor is 1 ×
    // 2^(-1/5).
    const double scott = std::pow(2.0, -0.2);  // samples {0, 2}: sigma 1, n 2
    const Case cases[] = {
        {{0.0}, {0.0}, 1.0, {1.0 / c}},
        {{1, 1, 1}, {1.0}, 0.0, {1.0 / c}},  // all equal: bandwidth falls back to 1
        {{0, 2}, {1.0}, -1.0, {(1.0 / (2 * scott * c)) * (2 * std::exp(-0.5 / (scott * scott)))}},
        {{}, {0.0, 1.0}, 1.0, {0.0, 0.0}},
        {{0.0}, {}, 1.0, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto got = gaussian_kde(cases[i].samples, cases[i].grid, cases[i].bandwidth);
        ASSERT_EQ(got.size(), cases[i].want.size()) << i;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], cases[i].want[k]) << i;
    }
    // A NaN sample with a NaN bandwidth must carry NaN through, not fall back to a finite density.
    auto nan = gaussian_kde(std::vector<double>{0.0, NaN}, std::vector<double>{0.0}, NaN);
    EXPECT_TRUE(std::isnan(nan[0]));
}

// ---------------------------------------------------------------- contours

using Pts = std::vector<core::Point>;

// Same fields as ContourLine, with a defaulted ==, so whole results can be compared with
// EXPECT_EQ.
struct Line {
    std::uint32_t level;
    bool closed;
    Pts points;
    friend bool operator==(const Line&, const Line&) = default;
};

// Copies the level index, closed flag and points of each traced line into the comparable Line
// type, keeping their order.
std::vector<Line> plain(const std::vector<ContourLine>& in) {
    std::vector<Line> out;
    for (const auto& l : in) out.push_back(Line{l.level, l.closed, l.points});
    return out;
}

// gtest finds PrintTo by argument-dependent lookup, so a failed comparison prints each line's
// points rather than raw bytes.
void PrintTo(const Line& l, std::ostream* os) {
    *os << "(" << l.level << ", " << (l.closed ? "closed" : "open") << ",";
    for (const auto& p : l.points) *os << " (" << p.x << ", " << p.y << ")";
    *os << ")";
}

TEST(ContourLines, Cases) {
    struct Case {
        const char* what;
        std::vector<double> values;
        std::uint64_t w, h;
        std::vector<double> levels;
        std::vector<Line> want;
    };
    // A 3×3 grid with 1 in the centre. Values are row-major, with index y × w + x, and points are
    // in grid coordinates (x, y).
    const std::vector<double> bump{0, 0, 0, 0, 1, 0, 0, 0, 0};
    const Pts ring{{1, 0.5}, {0.5, 1}, {1, 1.5}, {1.5, 1}};
    // For {0, 0, 0, 1} at level 0.5, only corner (1, 1) is at or above it. The crossings sit
    // halfway along the right side at (1, 0.5) and the top side at (0.5, 1). The level index is
    // the position in the levels vector, so a level of 2.0 traces nothing and the repeated 0.5 is
    // reported as index 2.
    const Case cases[] = {
        {"open two-point line", {0, 0, 0, 1}, 2, 2, {0.5}, {{0, false, {{1, 0.5}, {0.5, 1}}}}},
        {"closed ring", bump, 3, 3, {0.5}, {{0, true, ring}}},
        {"level indices", bump, 3, 3, {0.5, 2.0, 0.5}, {{0, true, ring}, {2, true, ring}}},
        {"case 9 is no saddle", {1, 0, 1, 0}, 2, 2, {0.5}, {{0, false, {{0.5, 0}, {0.5, 1}}}}},
        {"saddle 10, mean at level", {1, 0, 0, 1}, 2, 2, {0.5},
         {{0, false, {{0.5, 0}, {1, 0.5}}}, {0, false, {{0.5, 1}, {0, 0.5}}}}},
        {"saddle 10, mean below", {1, 0, 0, 1}, 2, 2, {0.6},
         {{0, false, {{0, 0.4}, {0.4, 0}}}, {0, false, {{1, 0.6}, {0.6, 1}}}}},
        {"saddle 5, mean at level", {0, 1, 1, 0}, 2, 2, {0.5},
         {{0, false, {{0, 0.5}, {0.5, 0}}}, {0, false, {{1, 0.5}, {0.5, 1}}}}},
        {"saddle 5, mean below", {0, 1, 1, 0}, 2, 2, {0.6},
         {{0, false, {{0.6, 0}, {1, 0.4}}}, {0, false, {{0.4, 1}, {0, 0.6}}}}},
        {"level equal to every corner", {0, 0, 0, 1}, 2, 2, {0.0}, {}},
        {"level equal to the high corner", {0, 0, 0, 1}, 2, 2, {1.0}, {{0, false, {{1, 1}, {1, 1}}}}},
        {"stitched across cells", {0, 0, 0, 1, 1, 1}, 3, 2, {0.5},
         {{0, false, {{0, 0.5}, {1, 0.5}, {2, 0.5}}}}},
        {"non-finite cell breaks the line", {0, 0, NaN, 1, 1, 1}, 3, 2, {0.5},
         {{0, false, {{1, 0.5}, {0, 0.5}}}}},
        {"flat side crossed in the middle", {0, 0, 1, 1}, 2, 2, {0.0}, {}},
        {"extra values ignored", {0, 0, 0, 1, 99, 99}, 2, 2, {0.5},
         {{0, false, {{1, 0.5}, {0.5, 1}}}}},
        {"too narrow", {0, 1, 2}, 1, 3, {0.5}, {}},
        {"NaN level", bump, 3, 3, {NaN}, {}},
    };
    for (const Case& c : cases) {
        auto got = contour_lines(c.values, c.w, c.h, c.levels);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(plain(*got), c.want) << c.what;
    }
}

TEST(ContourLines, EverySegmentUsedOnceOnANoisyGrid) {
    // Stitching must neither drop nor repeat segments: an open line of k
    // points uses k - 1 segments, a closed one k.
    const std::uint64_t w = 60, h = 45;
    std::vector<double> v(w * h);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (double& x : v) x = uni(rng);
    v[100] = NaN;
    v[777] = Inf;
    for (double z : {0.0, 0.3, -0.7}) {
        // The raw segment count from march_squares is the total that the stitched lines must
        // account for.
        const std::size_t segs = march_squares(v, w, h, z).size();
        auto lines = contour_lines(v, w, h, std::vector<double>{z});
        ASSERT_TRUE(lines);
        std::size_t used = 0, closed = 0;
        for (const auto& l : *lines) {
            // An open line of k points consumed k - 1 segments; a closed one also used the segment
            // back to its start, so k.
            used += l.closed ? l.points.size() : l.points.size() - 1;
            closed += l.closed;
            // Consecutive points of a line are in neighbouring cells.
            for (std::size_t i = 1; i < l.points.size(); ++i) {
                EXPECT_LE(std::fabs(l.points[i].x - l.points[i - 1].x), 1.0);
                EXPECT_LE(std::fabs(l.points[i].y - l.points[i - 1].y), 1.0);
            }
        }
        EXPECT_EQ(used, segs) << "level " << z;
        // Random noise always forms small loops, so each level must produce at least one closed
        // ring.
        EXPECT_GT(closed, 0u) << "level " << z;
    }
}

TEST(ContourLines, WideGridMarchedInStripsMatchesWholeGrid) {
    // Rows this wide are marched one strip per row across all levels; the
    // result must equal marching and stitching each level over the whole grid.
    const std::uint64_t w = 40000, h = 4;
    std::vector<double> v(w * h);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (double& x : v) x = uni(rng);
    const std::vector<double> levels{0.2, -0.4};
    std::vector<Line> want;
    // Reference order is all lines of level 0, then all of level 1. contour_lines must return them
    // in the same order.
    for (std::uint32_t k = 0; k < levels.size(); ++k) {
        auto lines = plain(stitch_segments(march_squares(v, w, h, levels[k]), k));
        want.insert(want.end(), lines.begin(), lines.end());
    }
    auto got = contour_lines(v, w, h, levels);
    ASSERT_TRUE(got);
    // Guards against a vacuous comparison on a grid that traced little.
    ASSERT_GT(want.size(), 1000u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure reports a boolean instead of printing
    // thousands of lines.
    EXPECT_TRUE(plain(*got) == want);
}

// Stitching exactly as the rule is stated: a map from side to the segments
// on it in segment order (first slot, then second), open lines from sides
// touched once, then closed rings, each walk continuing with the first
// untaken segment registered on the side it leaves through.
std::vector<Line> reference_stitch(const std::vector<IsoSeg>& segs, std::uint32_t level) {
    // Maps each side to the indices of segments touching it. Each segment is registered under
    // side_a and then side_b, so a side's list is in segment order.
    std::map<std::uint64_t, std::vector<std::size_t>> on;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        on[segs[i].side_a].push_back(i);
        on[segs[i].side_b].push_back(i);
    }
    std::vector<bool> taken(segs.size(), false);
    std::vector<Line> lines;
    // Returns the end point of segment g that lies on the given side.
    auto point_on = [&](std::size_t g, std::uint64_t side) {
        return segs[g].side_a == side ? segs[g].a : segs[g].b;
    };
    // Starts at side s0 with that side's point. It then repeatedly leaves each segment through its
    // other side and appends the point there. When it returns to s0 the line is marked closed
    // without repeating the start point. Otherwise it stops when no untaken segment is left on the
    // exit side.
    auto walk = [&](std::uint64_t s0, std::size_t g) {
        Line line{level, false, {point_on(g, s0)}};
        std::uint64_t entered = s0;
        while (true) {
            taken[g] = true;
            const std::uint64_t e = segs[g].side_a == entered ? segs[g].side_b : segs[g].side_a;
            if (e == s0) {
                line.closed = true;
                break;
            }
            line.points.push_back(point_on(g, e));
            std::optional<std::size_t> next;
            for (std::size_t cand : on[e])
                if (!taken[cand]) {
                    next = cand;
                    break;
                }
            if (!next) break;
            g = *next;
            entered = e;
        }
        lines.push_back(line);
    };
    // First pass: a segment with a side touched by no other segment ends an open line, so the walk
    // starts from that lone side and runs inward.
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (taken[i]) continue;
        if (on[segs[i].side_a].size() == 1) walk(segs[i].side_a, i);
        else if (on[segs[i].side_b].size() == 1) walk(segs[i].side_b, i);
    }
    // Second pass: whatever is still untaken has no loose end and is walked as a ring from its
    // side_a.
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (!taken[i]) walk(segs[i].side_a, i);
    return lines;
}

TEST(ContourLines, StitchingFollowsTheStatedRuleOnDenseAndSparseGrids) {
    // Uniform noise uses nearly every side (the direct side table); a smooth
    // bump on a large grid touches few of them (the hashed one).
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const std::uint64_t nw = 120, nh = 90;
    std::vector<double> noise(nw * nh);
    for (double& x : noise) x = uni(rng);
    noise[500] = NaN;
    const std::uint64_t bw = 400, bh = 300;
    std::vector<double> bump(bw * bh);
    for (std::uint64_t y = 0; y < bh; ++y)
        for (std::uint64_t x = 0; x < bw; ++x) {
            const double dx = (double(x) - 200.0) / 15.0, dy = (double(y) - 150.0) / 10.0;
            // A Gaussian bump centred at (200, 150) plus a lower ridge at dx = 9, so some levels
            // cut two separate shapes.
            bump[y * bw + x] = std::exp(-(dx * dx + dy * dy)) + 0.3 * std::exp(-(dx - 9) * (dx - 9));
        }
    struct Grid {
        const std::vector<double>& v;
        std::uint64_t w, h;
        std::vector<double> levels;
    };
    for (const Grid& g : {Grid{noise, nw, nh, {0.5, 0.1, 0.93}}, Grid{bump, bw, bh, {0.5, 0.2, 0.05}}}) {
        for (std::uint32_t k = 0; k < g.levels.size(); ++k) {
            const std::vector<IsoSeg> segs = march_squares(g.v, g.w, g.h, g.levels[k]);
            // Guards against comparing two empty results at a level that traced nothing.
            ASSERT_FALSE(segs.empty());
            EXPECT_EQ(plain(stitch_segments(segs, k)), reference_stitch(segs, k))
                << "level " << g.levels[k];
        }
    }
}

TEST(ContourLines, OversizedResultIsRefusedBeforeTracing) {
    // 1000 x 1000 uniform noise at 100 levels traces about 10^8 segments:
    // with each point's caller-side cost the call is refused by counting,
    // before any segment is stored.
    const std::uint64_t w = 1000, h = 1000;
    std::vector<double> v(w * h);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for (double& x : v) x = uni(rng);
    std::vector<double> levels;
    // 100 levels evenly inside (0, 1), the range of the noise, so every level cuts the grid
    // densely.
    for (int i = 1; i <= 100; ++i) levels.push_back(i / 101.0);
    // 136.0 is the per-point caller-side cost. It joins the native size in the allocation check,
    // as in the histogram guard above.
    auto r = contour_lines(v, w, h, levels, 136.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::Memory);
    EXPECT_EQ(r.error().message.rfind("contour_lines would allocate ", 0), 0u) << r.error().message;
    // Only the fixed parts of the message are checked, since the segment count and size depend on
    // the noise.
    EXPECT_NE(r.error().message.find(" segments ("), std::string::npos) << r.error().message;
    // Levels outside the data trace nothing, however many there are.
    std::vector<double> outside(5000, 2.0);
    outside.push_back(NaN);
    outside.push_back(0.0);  // at or below every value: all cells at or above it
    auto none = contour_lines(v, w, h, outside, 136.0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ContourLines, GridChecks) {
    // Eight values for a 3×3 grid is a shape error of kind Value, reported before any tracing.
    auto short_grid = contour_lines(std::vector<double>(8, 0.0), 3, 3, std::vector<double>{0.5});
    ASSERT_FALSE(short_grid);
    EXPECT_EQ(short_grid.error().kind, Failure::Kind::Value);
    EXPECT_EQ(short_grid.error().message,
              "contour_lines: grid is 3x3 = 9 values but only 8 were given; rows must all be the "
              "same length");
    // 2^33 × 2^31 = 2^64 does not fit in 64 bits, so the shape is refused before anything is read.
    auto overflow = contourf_image(std::vector<double>{}, 1ull << 33, 1ull << 31,
                                   std::vector<double>{0, 1}, std::vector<std::uint8_t>(4), 1);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, "contourf_image: grid shape 8589934592x2147483648 overflows");
}

// A 4-byte RGBA pixel of a band image.
std::array<std::uint8_t, 4> px(const BandImage& img, std::uint64_t col, std::uint64_t row) {
    // Pixels are row-major, 4 bytes each, with output row 0 at the top.
    const std::uint8_t* p = img.rgba.data() + 4 * (row * img.width + col);
    return {p[0], p[1], p[2], p[3]};
}

TEST(ContourfImage, BandsToleranceAndOrientation) {
    // Two bands, 4 RGBA bytes each: band 0 is (10, 11, 12, 255) and band 1 is (20, 21, 22, 255). A
    // pixel in no band is all zeros.
    const std::vector<std::uint8_t> lut{10, 11, 12, 255, 20, 21, 22, 255};
    const std::array<std::uint8_t, 4> none{0, 0, 0, 0}, band0{10, 11, 12, 255},
        band1{20, 21, 22, 255};
    // Grid row 0 is (1, 2 + 1e-10), row 1 is (-0.5, 0.5); upsample 0 acts as
    // 1 and the top output row shows grid row 1.
    auto img = contourf_image(std::vector<double>{1, 2 + 1e-10, -0.5, 0.5}, 2, 2,
                              std::vector<double>{0, 1, 2}, lut, 0);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(px(*img, 0, 0), none);   // -0.5: below the first edge
    EXPECT_EQ(px(*img, 1, 0), band0);
    EXPECT_EQ(px(*img, 0, 1), band1);  // exactly on an inner edge: the band above
    // 2 + 1e-10 lies just above the last edge 2, but is still painted as the top band.
    EXPECT_EQ(px(*img, 1, 1), band1);  // past the last edge within tolerance

    // Upsampling interpolates: 0 .. 2 across three columns.
    auto up = contourf_image(std::vector<double>{0, 2, 0, 2}, 2, 2, std::vector<double>{0, 1, 2},
                             lut, 2);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->width, 3u);
    EXPECT_EQ(up->height, 3u);
    for (std::uint64_t row = 0; row < 3; ++row) {
        EXPECT_EQ(px(*up, 0, row), band0);
        EXPECT_EQ(px(*up, 1, row), band1);
        EXPECT_EQ(px(*up, 2, row), band1);
    }
    // A non-finite value blanks every pixel whose four interpolation corners
    // include it (weight zero or not); the other pixels are painted.
    auto hole = contourf_image(std::vector<double>{0, 0, 0, 0, 0, NaN}, 3, 2,
                               std::vector<double>{-1, 1}, lut, 2);
    ASSERT_TRUE(hole);
    ASSERT_EQ(hole->width, 5u);
    for (std::uint64_t row = 0; row < 3; ++row)
        for (std::uint64_t col = 0; col < 5; ++col)
            EXPECT_EQ(px(*hole, col, row), col < 2 ? band0 : none) << col << "," << row;

    // A grid one row tall gives a zero-width image with no pixel bytes.
    auto empty = contourf_image(std::vector<double>{0, 1}, 2, 1, std::vector<double>{0, 1}, lut, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->width, 0u);
    EXPECT_TRUE(empty->rgba.empty());
}

TEST(ContourfImage, ShortLutAndHugeUpsample) {
    // Values 1.5 fall in band 1, so this grid needs an 8-byte table.
    const std::vector<double> grid{0.5, 0.5, 1.5, 1.5};
    // A one-band table suffices while no pixel reaches band 1.
    EXPECT_TRUE(contourf_image(std::vector<double>{0.5, 0.5, 0.5, 0.5}, 2, 2,
                               std::vector<double>{0, 1, 2}, std::vector<std::uint8_t>(4, 9), 1));
    auto short_lut = contourf_image(grid, 2, 2, std::vector<double>{0, 1, 2},
                                    std::vector<std::uint8_t>(4, 9), 1);
    ASSERT_FALSE(short_lut);
    EXPECT_EQ(short_lut.error().kind, Failure::Kind::Value);
    EXPECT_EQ(short_lut.error().message,
              "contourf_image: band_lut holds 4 bytes but a pixel falls into band 1, which needs 8 "
              "bytes (4 per band, 8 for 2 bands)");

    auto huge = contourf_image(grid, 2, 2, std::vector<double>{0, 1, 2},
                               std::vector<std::uint8_t>(8), 1ull << 63);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, Failure::Kind::Memory);
    EXPECT_EQ(huge.error().message.rfind(
                  "contourf_image would allocate 9223372036854775809 x 9223372036854775809 px (", 0),
              0u)
        << huge.error().message;
}

TEST(ContourfImage, BandLookupMatchesTheScanForAnyEdgeOrder) {
    // With upsample 1 every pixel's value is a grid value; its band must be
    // the one the edge-by-edge scan finds, for sorted, unsorted and NaN edges.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> uni(-1.0, 11.0);
    const std::uint64_t w = 40, h = 30;
    std::vector<double> grid(w * h);
    for (double& x : grid) x = uni(rng);
    grid[3] = 5.0;  // exactly on an inner edge
    std::vector<std::vector<double>> edge_sets = {
        {-2, 0, 1, 2, 3, 5, 8, 12},
        {-2, 6, 1, 9, 3, 5, 2, 12},
        {-2, 1, NaN, 4, 12},
        {-2, 3, 3, 3, 7, 12},
        {-2, 12},
    };
    for (const auto& edges : edge_sets) {
        const std::size_t m = edges.size();
        std::vector<std::uint8_t> lut;
        // Band b's red byte is b, so the red channel of each pixel reveals the band chosen.
        for (std::size_t b = 0; b + 1 < m; ++b) lut.insert(lut.end(), {std::uint8_t(b), 0, 0, 255});
        auto img = contourf_image(grid, w, h, edges, lut, 1);
        ASSERT_TRUE(img);
        for (std::uint64_t i = 0; i < h; ++i)
            for (std::uint64_t j = 0; j < w; ++j) {
                // Output row i shows grid row h - 1 - i, because the image is flipped vertically.
                const double v = grid[(h - 1 - i) * w + j];
                std::size_t k = 0;
                while (k + 2 < m && v >= edges[k + 1]) ++k;
                ASSERT_EQ(px(*img, j, i)[0], k) << "value " << v << " edges " << m;
            }
    }
}

TEST(ContourfImage, ManyEdgesCostLogarithmicTime) {
    // A million edges on a tiny upsampled grid: each of the million pixels
    // finds its band by bisection (a scan would take minutes).
    std::vector<double> edges(1'000'000);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<double>(i) / 999'999.0;
    // One band per gap, 999999 bands. The red byte is the band index mod 251, so it fits in a
    // byte.
    std::vector<std::uint8_t> lut(4 * (edges.size() - 1));
    for (std::size_t b = 0; b + 1 < edges.size(); ++b) lut[4 * b] = static_cast<std::uint8_t>(b % 251);
    // (2 - 1) × 1000 + 1 = 1001 pixels per side, about a million pixels.
    auto img = contourf_image(std::vector<double>{0.0, 0.25, 0.75, 1.0}, 2, 2, edges, lut, 1000);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 1001u);
    // The bottom-left pixel is the grid's (0, 0) = 0.0, band 0; the top-right
    // one is 1.0, in the last band.
    EXPECT_EQ(px(*img, 0, 1000)[0], 0);
    // Grid (1, 1) = 1.0 is the top-right pixel and lands in the last band, index 999998.
    EXPECT_EQ(px(*img, 1000, 0)[0], (edges.size() - 2) % 251);
}

// -------------------------------------------------------------- projection

TEST(Projection, CubeBoxes) {
    struct Case {
        double elev, azim;
        std::array<double, 4> want;
    };
    // The box half-width is 0.5 × (|cos azim| + |sin azim|): at azim -60 that is 0.5 × (0.5 +
    // 0.866) = 0.683. The half-height is 0.5 × (cos elev + sin elev × 1.366), which is 0.7745 at
    // elev 30.
    const Case cases[] = {
        {0, 0, {-0.5, 0.5, -0.5, 0.5}},
        {30, -60, {-0.683013, 0.683013, -0.774519, 0.774519}},
        {90, 0, {-0.5, 0.5, -0.5, 0.5}},   // top view: right falls back to x
        {-90, 0, {-0.5, 0.5, -0.5, 0.5}},
    };
    for (const Case& c : cases) {
        auto got = cube_screen_bbox(c.elev, c.azim);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << c.elev << " " << c.azim;
    }
    // At elev 0 and azim 0 the view normal is +x, right is +y and up is +z.
    const Camera cam = camera_basis(0, 0);
    EXPECT_NEAR(cam.n.x, 1.0, 1e-15);
    EXPECT_NEAR(cam.r.y, 1.0, 1e-15);
    EXPECT_NEAR(cam.u.z, 1.0, 1e-15);
}

TEST(Projection, Points) {
    ProjectionParams p;
    p.elev = 30;
    p.azim = -60;
    // The box spans 0..4 on each axis, so (2, 2, 2) is its centre.
    p.xmin = p.ymin = p.zmin = 0;
    p.xspan = p.yspan = p.zspan = 4;
    p.ccx = 100;
    p.ccy = 200;
    p.scx = 0.1;
    p.scy = 0.2;
    p.scale = 50;
    // (1, 2, 3), the box centre, and lengths 3, 5, 4 giving three outputs.
    auto r = project3d(std::vector<double>{1, 2, NaN}, std::vector<double>{2, 2, 0, 0, 0},
                       std::vector<double>{3, 2, 0, 0}, p);
    ASSERT_EQ(r.x.size(), 3u);
    ASSERT_EQ(r.depth.size(), 3u);
    EXPECT_NEAR(r.x[0], 84.174682, 1e-6);
    EXPECT_NEAR(r.y[0], 196.049682, 1e-6);
    EXPECT_NEAR(r.depth[0], 0.016747, 1e-6);
    // The box centre projects to depth 0 and lands at ccx - scale × scx, ccy + scale × scy, that
    // is (95, 210).
    EXPECT_NEAR(r.x[1], 100 - 50 * 0.1, 1e-12);
    EXPECT_NEAR(r.y[1], 200 + 50 * 0.2, 1e-12);
    EXPECT_NEAR(r.depth[1], 0.0, 1e-15);
    // A NaN coordinate makes the whole projected point NaN, including its depth.
    EXPECT_TRUE(std::isnan(r.x[2]) && std::isnan(r.y[2]) && std::isnan(r.depth[2]));
}

}  // namespace
}  // namespace vexil::numeric

// Outside the anonymous namespace, so the routines are named in full.
TEST(HistogramParallel, LargeInputsCountLikeOneSequentialPass) {
    // Long enough to be counted in parallel blocks; with non-finite values,
    // values outside the range, and zeros of both signs at the low end.
    std::vector<double> v(700001);
    std::uint32_t seed = 9;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A 32-bit linear congruential step. The top 24 bits scaled by 10 give values in [0, 10).
        seed = seed * 1664525u + 1013904223u;
        v[i] = (seed >> 8) / double(1 << 24) * 10.0;
    }
    v[5] = std::numeric_limits<double>::quiet_NaN();
    v[400000] = std::numeric_limits<double>::infinity();
    v[70000] = -0.0;
    v[600000] = 0.0;
    for (auto range : {std::optional<std::array<double, 2>>{}, std::optional<std::array<double, 2>>{{{2.0, 7.5}}}}) {
        auto h = vexil::numeric::histogram(v, 37, range, false);
        ASSERT_TRUE(h);
        // Without an explicit range, the lowest edge is the data minimum. The planted zeros are
        // the smallest values, since every generated value is at least 0.
        const double lo = range ? (*range)[0] : 0.0;
        std::vector<double> want(37, 0.0);
        const double w = (h->edges.back() - h->edges.front()) / 37;
        for (double x : v) {
            // Sequential reference: skip non-finite values and values outside the returned edges.
            // It uses the same width the result's edges imply.
            if (!std::isfinite(x) || x < h->edges.front() || x > h->edges.back()) continue;
            double q = (x - h->edges.front()) / w;
            // q ≤ 0 covers both zeros at the low edge, and the clamp to 36 puts the top edge value
            // in the last bin.
            std::size_t k = q <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(q), 36);
            want[k] += 1.0;
        }
        // Counts must match bin for bin, so the parallel blocks may neither lose nor double-count
        // a value.
        EXPECT_EQ(h->counts, want);
        EXPECT_EQ(h->edges.front(), lo);
    }
}

TEST(KdeParallel, SameDensitiesWithOneThread) {
    std::vector<double> samples(3000), grid(400);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(i * 0.37) * 3.0 + (i % 7) * 0.1;
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = -4.0 + i * 0.02;
    // Bandwidth 0.0 as in the all-equal case above, but here the samples vary.
    auto parallel = vexil::numeric::gaussian_kde(samples, grid, 0.0);
    std::vector<double> single;
    {
        // Caps TBB at one thread only while this object lives, so the second call runs
        // sequentially.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        single = vexil::numeric::gaussian_kde(samples, grid, 0.0);
    }
    // Exact equality: splitting the work across threads must not change any density, not even in
    // the last bit.
    EXPECT_EQ(parallel, single);
    double peak = *std::max_element(parallel.begin(), parallel.end());
    // Guards against both runs agreeing only because every density came out zero.
    EXPECT_GT(peak, 0.0);
}
