// Major tick positions and labels of a linear axis.
//
// A step of 1, 2, 2.5 or 5 times a power of ten is chosen from the tick
// budget; every multiple of the step inside the interval becomes a tick
// (the interval is never widened), tick values are cleaned of binary noise
// to 12 significant digits, and all labels share the fewest decimals that
// show the step exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexil::layout {

struct Tick {
    double value;
    std::string label;
};

// Budgets above this act as this many ticks: no axis can show more, and a
// larger budget would only build a list too long to hold in memory.
inline constexpr std::uint64_t MAX_TICK_BUDGET = 100000;

// Ticks of the interval between vmin and vmax (either order), ascending.
// A budget of 0, 1 or 2 acts as 2. Never fails; NaN and infinite ends give
// a single tick.
std::vector<Tick> nice_ticks(double vmin, double vmax, std::uint64_t max_ticks = 7);

// The step for an interval of width span under budget n (n >= 2): the first
// of 1, 2, 2.5, 5 times 10^floor(log10(span / n)) that divides the span into
// at most n - 1 steps, else 10 times that power.
double tick_step(double span, std::uint64_t n);

// The fewest decimals (0 to 17) that show the step exactly.
int label_decimals(double step);

// Rounds v to 12 significant digits (halves away from zero); a negative zero
// becomes +0.0. Non-finite values are returned unchanged.
double clean_tick(double v);

// clean_tick for a tick on a multiple of `step`: 12 significant digits of v
// while they resolve the step to a hundredth, otherwise (an interval tiny
// beside its values, such as epoch seconds zoomed to milliseconds) digits
// down to a hundredth of the step's decade, so ticks stay distinct.
double clean_tick(double v, double step);

// v in fixed-point with exactly `decimals` digits (0 to 17) after the point,
// correctly rounded from the exact binary value (ties to even), sign kept;
// "inf", "-inf" and "NaN" for non-finite values.
std::string format_fixed(double v, int decimals);

// v in fixed-point with exactly `decimals` digits after the point, correctly
// rounded from the exact binary value (ties to even); "inf", "-inf", "NaN"
// for non-finite values. A negative zero is written without its sign, and so
// is any value that rounds to all zeros ("-0.00" becomes "0.00").
std::string tick_label(double v, int decimals);

// 10 raised to an integer power by binary exponentiation (repeated
// multiplication; negative powers take the reciprocal at the end).
double pow10i(int p);

}  // namespace vexil::layout
