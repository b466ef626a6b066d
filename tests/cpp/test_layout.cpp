// Tick location and the figure layout solver.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "layout/solve.h"
#include "layout/ticks.h"

using namespace vexil::layout;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

struct TickCase {
    double vmin, vmax;
    std::uint64_t max_ticks;
    std::vector<double> values;
    std::vector<std::string> labels;
};

void expect_ticks(const TickCase& c) {
    SCOPED_TRACE(testing::Message() << "nice_ticks(" << c.vmin << ", " << c.vmax << ", "
                                    << c.max_ticks << ")");
    auto ticks = nice_ticks(c.vmin, c.vmax, c.max_ticks);
    ASSERT_EQ(ticks.size(), c.values.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // Exact comparison: cleaned ticks must be the nearest doubles (0.6,
        // not 0.6000000000000001); NaN compares by kind.
        if (std::isnan(c.values[i]))
            EXPECT_TRUE(std::isnan(ticks[i].value)) << i;
        else
            EXPECT_EQ(ticks[i].value, c.values[i]) << i;
        EXPECT_FALSE(std::signbit(ticks[i].value) && ticks[i].value == 0.0) << i;
        EXPECT_EQ(ticks[i].label, c.labels[i]) << i;
    }
}

}  // namespace

TEST(NiceTicks, Examples) {
    const std::vector<TickCase> cases = {
        {0, 1, 7, {0, 0.2, 0.4, 0.6, 0.8, 1}, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {0, 100, 7, {0, 20, 40, 60, 80, 100}, {"0", "20", "40", "60", "80", "100"}},
        {0, 10, 7, {0, 2, 4, 6, 8, 10}, {"0", "2", "4", "6", "8", "10"}},
        {0, 15, 7, {0, 2.5, 5, 7.5, 10, 12.5, 15},
         {"0.0", "2.5", "5.0", "7.5", "10.0", "12.5", "15.0"}},
        {-3, 7, 7, {-2, 0, 2, 4, 6}, {"-2", "0", "2", "4", "6"}},
        {1e-5, 3e-5, 7, {1e-5, 1.5e-5, 2e-5, 2.5e-5, 3e-5},
         {"0.000010", "0.000015", "0.000020", "0.000025", "0.000030"}},
        // Swapped ends give the same ticks.
        {1, 0, 7, {0, 0.2, 0.4, 0.6, 0.8, 1}, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {7, -3, 7, {-2, 0, 2, 4, 6}, {"-2", "0", "2", "4", "6"}},
        // Budgets 0 and 1 act as 2.
        {0, 1, 0, {0, 1}, {"0", "1"}},
        {0, 1, 1, {0, 1}, {"0", "1"}},
        // Ticks on multiples of 0.1 near negative values: cleaned, zero unsigned.
        {-0.3, 0.3, 7, {-0.3, -0.2, -0.1, 0, 0.1, 0.2, 0.3},
         {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}},
        // Equal ends: one tick, label rounded half to even, "-0" loses its sign.
        {0.5, 0.5, 7, {0.5}, {"0"}},
        {1.5, 1.5, 7, {1.5}, {"2"}},
        {-0.0001, -0.0001, 7, {-0.0001}, {"0"}},
        // No multiple of the step (10) inside: the two ends.
        {0.5, 9.5, 2, {0.5, 9.5}, {"0", "10"}},
        // NaN and infinite ends.
        {NaN, 1.0, 7, {1.0}, {"1"}},
        {1.0, NaN, 7, {NaN}, {"NaN"}},
        {0, Inf, 7, {0}, {"0"}},
        {-Inf, 0, 7, {-Inf}, {"-inf"}},
        {Inf, Inf, 7, {Inf}, {"inf"}},
    };
    for (const auto& c : cases) expect_ticks(c);
}

TEST(NiceTicks, DegenerateEndKeepsNegativeZero) {
    auto t = nice_ticks(-0.0, -0.0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(std::signbit(t[0].value));  // returned unchanged
    EXPECT_EQ(t[0].label, "0");
}

TEST(NiceTicks, StepCandidates) {
    // span / n picks the power of ten; the first candidate that fits wins.
    struct {
        double span;
        std::uint64_t n;
        double step;
    } cases[] = {
        {1, 7, 0.2}, {15, 7, 2.5}, {10, 7, 2}, {100, 7, 20}, {6, 7, 1},
        {9, 2, 10},   // none of 1, 2, 2.5, 5 fits: 10 x base, untested
        {2e-5, 7, 5e-6}, {1000, 11, 100},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(tick_step(c.span, c.n), c.step) << c.span;
}

TEST(NiceTicks, LabelDecimals) {
    struct {
        double step;
        int d;
    } cases[] = {{1, 0}, {20, 0}, {0.2, 1}, {2.5, 1}, {0.25, 2}, {5e-6, 6}, {1e-17, 17},
                 {1e-20, 17}, {0, 17}, {-0.5, 1}};
    for (const auto& c : cases) EXPECT_EQ(label_decimals(c.step), c.d) << c.step;
}

TEST(NiceTicks, FixedLabelsRoundExactBinaryValueTiesToEven) {
    struct {
        double v;
        int d;
        const char* text;
    } cases[] = {
        {0.5, 0, "0"},      {1.5, 0, "2"},       {2.5, 0, "2"},     {-2.5, 0, "-2"},
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"},  // exact binary ties
        {2.675, 2, "2.67"}, {1.005, 2, "1.00"},  // just below the decimal tie in binary
        {0.1, 17, "0.10000000000000001"},
        {1e22, 0, "10000000000000000000000"},
        {123456789.0, 3, "123456789.000"},
        {-0.0004, 3, "0.000"}, {-0.0004, 4, "-0.0004"}, {-0.0, 2, "0.00"},
        {NaN, 2, "NaN"}, {Inf, 0, "inf"}, {-Inf, 3, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(tick_label(c.v, c.d), c.text) << c.v << " " << c.d;
    // The longest possible label fits.
    EXPECT_EQ(tick_label(-std::numeric_limits<double>::max(), 17).size(), 1u + 309 + 1 + 17);
}

TEST(NiceTicks, CleaningKeepsTwelveSignificantDigits) {
    EXPECT_EQ(clean_tick(3 * 0.1), 0.3);
    EXPECT_EQ(clean_tick(0.6000000000000001), 0.6);
    EXPECT_EQ(clean_tick(-7 * 0.1), -0.7);
    EXPECT_DOUBLE_EQ(clean_tick(1.23456789012345e20), 1.23456789012e20);
    EXPECT_DOUBLE_EQ(clean_tick(-9.87654321098765e-20), -9.87654321099e-20);
    // Exact halves at the twelfth digit round away from zero.
    EXPECT_EQ(clean_tick(123456789012.5), 123456789013.0);
    EXPECT_EQ(clean_tick(-123456789012.5), -123456789013.0);
    EXPECT_FALSE(std::signbit(clean_tick(-0.0)));
    EXPECT_EQ(clean_tick(5e-324), 5e-324);  // the scale overflows: left as is
    EXPECT_EQ(pow10i(0), 1.0);
    EXPECT_EQ(pow10i(22), 1e22);
    EXPECT_EQ(pow10i(-3), 1.0 / 1000.0);
    EXPECT_TRUE(std::isinf(pow10i(400)));
}

TEST(NiceTicks, HostileInputsStayBounded) {
    // Ends whose difference overflows: the two ends, never a unit-step walk.
    auto wide = nice_ticks(-1e308, 1e308);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].value, -1e308);
    EXPECT_EQ(wide[1].value, 1e308);
    EXPECT_EQ(wide[1].label.substr(0, 4), "1000");

    // A huge budget acts as the cap and stays within it.
    auto many = nice_ticks(0, 1, std::numeric_limits<std::uint64_t>::max());
    EXPECT_LE(many.size(), MAX_TICK_BUDGET + 1);
    EXPECT_GT(many.size(), MAX_TICK_BUDGET / 4);
    for (std::size_t i = 1; i < many.size(); ++i) ASSERT_LT(many[i - 1].value, many[i].value);

    // Subnormal spans: a step that underflows gives the ends; others a few ticks.
    for (double hi : {5e-324, 1e-323, 1e-322, 1e-310}) {
        auto t = nice_ticks(0, hi);
        EXPECT_GE(t.size(), 1u) << hi;
        EXPECT_LE(t.size(), 8u) << hi;
        for (const auto& tick : t) EXPECT_TRUE(tick.value >= 0 && tick.value <= hi * 1.0001) << hi;
    }

    // Ends one unit in the last place apart at a huge magnitude.
    auto narrow = nice_ticks(1e300, std::nextafter(1e300, Inf));
    EXPECT_GE(narrow.size(), 1u);
    EXPECT_LE(narrow.size(), 8u);
}

TEST(NiceTicks, TinySpansBesideLargeValuesKeepDistinctTicks) {
    // Epoch seconds zoomed to a millisecond: twelve significant digits of
    // the values cannot tell the ticks apart; cleaning follows the step.
    auto t = nice_ticks(1.7e9, 1.7e9 + 0.001);
    ASSERT_EQ(t.size(), 5u);
    const char* labels[] = {"1700000000.0000", "1700000000.0002", "1700000000.0004",
                            "1700000000.0006", "1700000000.0008"};
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].label, labels[i]);
        EXPECT_EQ(t[i].value, 1.7e9 + 0.0002 * static_cast<double>(i)) << i;
    }
    struct Span {
        double lo, hi;
    };
    for (Span c : {Span{1.7e9, 1.7e9 + 3e-7}, Span{1.7e9, 1.7e9 + 5e-6}, Span{-1.7e9 - 0.01, -1.7e9},
                   Span{123456.789, 123456.7891}, Span{1e15, 1e15 + 1.0}, Span{1e20, 1e20 + 1e6}}) {
        auto ticks = nice_ticks(c.lo, c.hi);
        ASSERT_GE(ticks.size(), 2u) << c.lo;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_GE(ticks[i].value, c.lo) << c.lo;
            EXPECT_LE(ticks[i].value, c.hi) << c.lo;
            if (i > 0) {
                EXPECT_LT(ticks[i - 1].value, ticks[i].value) << c.lo << " tick " << i;
                EXPECT_NE(ticks[i - 1].label, ticks[i].label) << c.lo << " tick " << i;
            }
        }
    }
    // Ordinary intervals keep the twelve-digit cleaning.
    EXPECT_EQ(clean_tick(3 * 0.1, 0.1), 0.3);
    EXPECT_EQ(clean_tick(1e6 + 0.2, 0.2), clean_tick(1e6 + 0.2));
}

// ------------------------------------------------------------------ solver

namespace {

CellBands bands(std::array<double, 9> t) { return CellBands::from_array(t); }

FigureSpec grid(double w, double h, std::uint64_t nr, std::uint64_t nc,
                std::vector<CellBands> cells = {}) {
    FigureSpec f;
    f.width = w;
    f.height = h;
    f.nrows = nr;
    f.ncols = nc;
    f.cells = std::move(cells);
    return f;
}

Layout solve(const FigureSpec& f) {
    auto r = solve_layout(f);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(Layout{});
}

}  // namespace

TEST(Tracks, WeightsGapsAndOffsets) {
    auto t = tracks(2, std::nullopt, 390, 10);
    EXPECT_EQ(t.sizes, (std::vector<double>{190, 190}));
    EXPECT_EQ(t.offsets, (std::vector<double>{0, 200}));

    EXPECT_EQ(tracks(2, std::vector<double>{1, 3}, 200, 0).sizes, (std::vector<double>{50, 150}));
    // Ratios of the wrong count, zero, negative or non-finite fall back to equal.
    for (const auto& r : std::vector<std::vector<double>>{
             {1, 0}, {1, 2, 3}, {1}, {-1, 2}, {NaN, 1}, {Inf, 1}, {}})
        EXPECT_EQ(tracks(2, r, 200, 0).sizes, (std::vector<double>{100, 100}));
    // Gaps wider than the total leave tracks of zero size, offsets still step.
    t = tracks(3, std::nullopt, 10, 20);
    EXPECT_EQ(t.sizes, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(t.offsets, (std::vector<double>{0, 20, 40}));
}

TEST(SolveLayout, SingleCellWithoutBands) {
    auto l = solve(grid(400, 300, 1, 1, {CellBands{}}));
    ASSERT_EQ(l.axes.size(), 1u);
    const auto& a = l.axes[0];
    EXPECT_EQ(rect_repr(a.cell), "Rect(x=5.00, y=5.00, w=390.00, h=290.00)");
    EXPECT_EQ(rect_repr(a.plot), "Rect(x=5.00, y=5.00, w=390.00, h=290.00)");
    EXPECT_EQ(rect_repr(a.title), "Rect(x=5.00, y=5.00, w=390.00, h=0.00)");
    EXPECT_EQ(rect_repr(a.x_tick), "Rect(x=5.00, y=295.00, w=390.00, h=0.00)");
    EXPECT_EQ(rect_repr(a.xlabel), "Rect(x=5.00, y=295.00, w=390.00, h=0.00)");
    EXPECT_EQ(rect_repr(a.ylabel), "Rect(x=5.00, y=5.00, w=0.00, h=290.00)");
    EXPECT_EQ(rect_repr(a.y_tick), "Rect(x=5.00, y=5.00, w=0.00, h=290.00)");
    EXPECT_EQ(rect_repr(a.cbar), "Rect(x=395.00, y=5.00, w=0.00, h=290.00)");
    EXPECT_EQ(rect_repr(l.suptitle), "Rect(x=5.00, y=5.00, w=390.00, h=0.00)");
    EXPECT_EQ(rect_repr(l.legend), "Rect(x=395.00, y=5.00, w=0.00, h=290.00)");
    EXPECT_EQ(a.cell.x1(), 395.0);
    EXPECT_EQ(a.cell.y1(), 295.0);
}

TEST(SolveLayout, AllBandsOfOneAxes) {
    // title 10, xlabel 12, ylabel 14, x_tick 8, y_tick 20, cbar_w 15, cbar_h 0,
    // y_band_min_w 30 (wider than the tick band), cbar_pad_w 5.
    auto f = grid(400, 300, 1, 1, {bands({10, 12, 14, 8, 20, 15, 0, 30, 5})});
    f.suptitle_h = 20;
    f.legend_w = 50;
    auto l = solve(f);
    const auto& a = l.axes[0];
    // Inner 390 x 290; grid width 340; rows 270 below the suptitle.
    EXPECT_EQ(rect_repr(a.cell), "Rect(x=5.00, y=25.00, w=340.00, h=270.00)");
    // plot.x = 5 + 14 + max(20, 30); plot.w = 345 - 15 - 5 - 49.
    EXPECT_EQ(rect_repr(a.plot), "Rect(x=49.00, y=35.00, w=276.00, h=240.00)");
    EXPECT_EQ(rect_repr(a.title), "Rect(x=5.00, y=25.00, w=340.00, h=10.00)");
    EXPECT_EQ(rect_repr(a.x_tick), "Rect(x=49.00, y=275.00, w=276.00, h=8.00)");
    EXPECT_EQ(rect_repr(a.xlabel), "Rect(x=49.00, y=283.00, w=276.00, h=12.00)");
    EXPECT_EQ(rect_repr(a.ylabel), "Rect(x=5.00, y=25.00, w=14.00, h=270.00)");
    EXPECT_EQ(rect_repr(a.y_tick), "Rect(x=19.00, y=35.00, w=20.00, h=240.00)");
    EXPECT_EQ(rect_repr(a.cbar), "Rect(x=330.00, y=25.00, w=15.00, h=270.00)");
    EXPECT_EQ(rect_repr(l.suptitle), "Rect(x=5.00, y=5.00, w=390.00, h=20.00)");
    EXPECT_EQ(rect_repr(l.legend), "Rect(x=345.00, y=25.00, w=50.00, h=270.00)");

    // A horizontal colorbar goes below the x-label band with the plot's width;
    // cbar_w and cbar_pad_w still narrow the plot.
    f.cells[0].cbar_h = 6;
    const auto b = solve(f).axes[0];
    EXPECT_EQ(rect_repr(b.plot), "Rect(x=49.00, y=35.00, w=276.00, h=234.00)");
    EXPECT_EQ(rect_repr(b.cbar), "Rect(x=49.00, y=289.00, w=276.00, h=6.00)");
    // A NaN cbar_h selects the vertical form (and its NaN height shrinks to 0).
    f.cells[0].cbar_h = NaN;
    const auto c = solve(f).axes[0];
    EXPECT_EQ(rect_repr(c.cbar), "Rect(x=330.00, y=25.00, w=15.00, h=270.00)");
}

TEST(SolveLayout, GridPlacement) {
    // Two columns, wspace 10: columns of 190 at 0 and 200.
    auto f = grid(400, 300, 1, 2);
    f.wspace = 10;
    auto l = solve(f);
    ASSERT_EQ(l.axes.size(), 2u);
    EXPECT_EQ(rect_repr(l.axes[1].cell), "Rect(x=205.00, y=5.00, w=190.00, h=290.00)");

    // width_ratios [1, 3] on a 200-point grid; axes are row-major.
    f = grid(210, 110, 2, 2);
    f.width_ratios = std::vector<double>{1, 3};
    f.height_ratios = std::vector<double>{3, 1};
    f.hspace = 0;
    l = solve(f);
    ASSERT_EQ(l.axes.size(), 4u);
    EXPECT_EQ(rect_repr(l.axes[0].cell), "Rect(x=5.00, y=5.00, w=50.00, h=75.00)");
    EXPECT_EQ(rect_repr(l.axes[1].cell), "Rect(x=55.00, y=5.00, w=150.00, h=75.00)");
    EXPECT_EQ(rect_repr(l.axes[2].cell), "Rect(x=5.00, y=80.00, w=50.00, h=25.00)");
    EXPECT_EQ(rect_repr(l.axes[3].cell), "Rect(x=55.00, y=80.00, w=150.00, h=25.00)");

    // cells shorter than the grid: the rest get zero bands (plot = cell);
    // surplus cells are ignored; 0 rows or columns act as 1.
    f = grid(400, 300, 0, 2, {bands({10, 0, 0, 0, 0, 0, 0, 0, 0})});
    l = solve(f);
    ASSERT_EQ(l.axes.size(), 2u);
    EXPECT_EQ(rect_repr(l.axes[0].plot), "Rect(x=5.00, y=15.00, w=195.00, h=280.00)");
    EXPECT_EQ(rect_repr(l.axes[1].plot), rect_repr(l.axes[1].cell));
    f = grid(400, 300, 1, 0, std::vector<CellBands>(5));
    EXPECT_EQ(solve(f).axes.size(), 1u);
}

TEST(SolveLayout, Spans) {
    struct {
        Span span;
        const char* cell;
    } cases[] = {
        {{0, 0, 1, 2}, "Rect(x=5.00, y=5.00, w=200.00, h=100.00)"},   // both columns of row 0
        {{5, 5, 3, 3}, "Rect(x=105.00, y=105.00, w=100.00, h=100.00)"},  // cut to the corner
        {{1, 0, 0, 0}, "Rect(x=5.00, y=105.00, w=100.00, h=100.00)"},  // 0 covers one track
        {{0, 0, 9, 9}, "Rect(x=5.00, y=5.00, w=200.00, h=200.00)"},
        // Spans near 2^64 must not wrap around to an empty range.
        {{1, 1, ~std::uint64_t{0}, ~std::uint64_t{0}},
         "Rect(x=105.00, y=105.00, w=100.00, h=100.00)"},
        {{~std::uint64_t{0}, 0, ~std::uint64_t{0}, 1},
         "Rect(x=5.00, y=105.00, w=100.00, h=100.00)"},
    };
    for (const auto& c : cases) {
        auto f = grid(210, 210, 2, 2);
        f.spans = std::vector<Span>{c.span};
        auto l = solve(f);
        ASSERT_EQ(l.axes.size(), 1u);
        EXPECT_EQ(rect_repr(l.axes[0].cell), c.cell) << c.span.row << "," << c.span.col;
    }
    // Bands follow span order; an empty span list gives no axes.
    auto f = grid(210, 210, 2, 2, {CellBands{}, bands({7, 0, 0, 0, 0, 0, 0, 0, 0})});
    f.spans = std::vector<Span>{{0, 0, 1, 1}, {1, 1, 1, 1}, {0, 1, 1, 1}};
    auto l = solve(f);
    ASSERT_EQ(l.axes.size(), 3u);
    EXPECT_EQ(l.axes[1].plot.y, 112.0);
    EXPECT_EQ(l.axes[2].plot.y, l.axes[2].cell.y);
    f.spans = std::vector<Span>{};
    EXPECT_TRUE(solve(f).axes.empty());
}

TEST(SolveLayout, OversizedBandsShrinkToZero) {
    auto f = grid(100, 100, 1, 1, {bands({200, 0, 300, 0, 0, 0, 0, 0, 0})});
    auto a = solve(f).axes[0];
    EXPECT_EQ(a.plot.w, 0.0);
    EXPECT_EQ(a.plot.h, 0.0);
    // Negative bands are not clamped: they enlarge the plot.
    f.cells[0] = bands({-10, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(solve(f).axes[0].plot.h, 100.0);
    // A legend wider than the inner width leaves a grid of width 0.
    f = grid(100, 100, 1, 1);
    f.legend_w = 500;
    auto l = solve(f);
    EXPECT_EQ(l.axes[0].cell.w, 0.0);
    EXPECT_EQ(rect_repr(l.legend), "Rect(x=-405.00, y=5.00, w=500.00, h=90.00)");
    // NaN page sizes shrink to zero rather than spreading NaN.
    f = grid(NaN, 100, 1, 1);
    EXPECT_EQ(solve(f).axes[0].cell.w, 0.0);
}

TEST(SolveLayout, RefusesGridsTooLargeToHold) {
    struct {
        std::uint64_t nr, nc;
        bool spans;
    } cases[] = {
        {MAX_GRID_AXES + 1, 1, false},
        {1000, 1000, false},
        {~std::uint64_t{0}, ~std::uint64_t{0}, false},  // the product would wrap
        {MAX_GRID_AXES + 1, 1, true},
    };
    for (const auto& c : cases) {
        auto f = grid(100, 100, c.nr, c.nc);
        if (c.spans) f.spans = std::vector<Span>{{0, 0, 1, 1}};
        auto r = solve_layout(f);
        ASSERT_FALSE(r.has_value()) << c.nr << " x " << c.nc;
        EXPECT_NE(r.error().find("too large"), std::string::npos);
    }
    // With spans only the tracks are allocated: a 1000 x 1000 grid is fine.
    auto f = grid(100, 100, 1000, 1000);
    f.spans = std::vector<Span>{{999, 999, 1, 1}};
    EXPECT_TRUE(solve_layout(f).has_value());
    EXPECT_EQ(solve_layout(grid(100, 100, MAX_GRID_AXES, 1)).value().axes.size(), MAX_GRID_AXES);
}
