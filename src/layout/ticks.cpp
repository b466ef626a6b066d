#include "layout/ticks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace vexil::layout {

double pow10i(int p) {
    // Binary exponentiation on the magnitude, reciprocal at the end for a
    // negative power: exact up to 10^22, and the same rounding on every
    // platform (unlike the general power function).
    const bool recip = p < 0;
    unsigned long long b = recip ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(p))
                                 : static_cast<unsigned long long>(p);
    double a = 10.0;
    double r = 1.0;
    while (true) {
        if (b & 1ULL) r *= a;
        b >>= 1;
        if (b == 0) break;
        a *= a;
    }
    return recip ? 1.0 / r : r;
}

double tick_step(double span, std::uint64_t n) {
    const double nd = static_cast<double>(n);
    const double base = std::pow(10.0, std::floor(std::log10(span / nd)));
    const double limit = (nd - 1.0) + 1e-9;
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
        const double step = m * base;
        if (limit >= span / step) return step;
    }
    return 10.0 * base;
}

int label_decimals(double step) {
    const double a = std::fabs(step);
    for (int d = 0; d <= 17; ++d) {
        const double t = a * pow10i(d);
        if (t >= 0.999999999 && std::fabs(t - std::round(t)) < 1e-6 * t) return d;
    }
    return 17;
}

double clean_tick(double v) {
    if (v != 0.0 && std::isfinite(v)) {
        const int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
        const double s = pow10i(11 - e);
        if (std::isfinite(s) && s != 0.0) v = std::round(v * s) / s;
    }
    if (v == 0.0) v = 0.0;  // drops the sign of a negative zero
    return v;
}

double clean_tick(double v, double step) {
    if (v != 0.0 && std::isfinite(v) && step > 0.0 && std::isfinite(step)) {
        const int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
        const int es = static_cast<int>(std::floor(std::log10(step)));
        if (e - es > 9) {
            // 12 significant digits of v would round to 10^(e - 11), coarser
            // than a hundredth of the step's decade, merging or bending ticks.
            const double s = pow10i(2 - es);
            // Past 2^52 the product has no fraction left to round away.
            if (std::isfinite(s) && s != 0.0 && std::fabs(v * s) < 4503599627370496.0)
                v = std::round(v * s) / s;
            if (v == 0.0) v = 0.0;
            return v;
        }
    }
    return clean_tick(v);
}

std::string format_fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    decimals = std::clamp(decimals, 0, 17);
    // Longest text: sign, 309 integer digits, point, 17 decimals.
    std::array<char, 400> buf;
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                             decimals);
    return std::string(buf.data(), res.ptr);
}

std::string tick_label(double v, int decimals) {
    if (v == 0.0) v = 0.0;  // drops the sign of a negative zero
    std::string s = format_fixed(v, decimals);
    // A negative value that rounds to zero reads as zero, without its sign.
    if (s.size() >= 2 && s[0] == '-' && s[1] == '0' &&
        s.find_first_not_of("0.", 1) == std::string::npos)
        s.erase(0, 1);
    return s;
}

std::vector<Tick> nice_ticks(double vmin, double vmax, std::uint64_t max_ticks) {
    const std::uint64_t n = std::clamp<std::uint64_t>(max_ticks, 2, MAX_TICK_BUDGET);

    // Ordered ends. With a NaN end, lo is vmax and hi is vmin, so a NaN vmax
    // gives a single NaN tick and a NaN vmin the single tick vmax.
    const double lo = vmin <= vmax ? vmin : vmax;
    const double hi = (vmax < vmin || std::isnan(vmin) || std::isnan(vmax)) ? vmin : vmax;

    std::vector<double> values;
    if (!std::isfinite(lo) || !std::isfinite(hi) || vmin == vmax) {
        values.push_back(lo);  // degenerate interval: the one end, as given
    } else {
        const double span = hi - lo;
        // A span that overflows (ends near +-1e308) would ask for more unit
        // steps than any list can hold; the ends themselves are the ticks.
        const double step = std::isfinite(span) ? tick_step(span, n) : 0.0;
        bool ends_only = !(step > 0.0) || !std::isfinite(step);
        double k0 = 0.0, k1 = -1.0;
        if (!ends_only) {
            const double tol = 1e-9 * step;
            k0 = std::ceil((lo - tol) / step);
            k1 = std::floor((hi + tol) / step);
            // The step divides the span into at most n steps, so at most
            // n + 1 multiples fit; anything else is a degenerate power of ten
            // (subnormal spans) and gets the ends instead of a runaway loop.
            const double count = k1 - k0 + 1.0;
            ends_only = !(k1 >= k0) || !std::isfinite(count) ||
                        count > static_cast<double>(n) + 2.0;
        }
        if (ends_only) {
            values = {lo, hi};
        } else {
            const auto count = static_cast<std::size_t>(k1 - k0 + 1.0);
            values.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                const double k = k0 + static_cast<double>(i);
                const double v = clean_tick(step * k, step);
                // A step below the spacing of the doubles near the ends can
                // land two multiples on one double: keep it once.
                if (values.empty() || v > values.back()) values.push_back(v);
            }
        }
    }

    // The label step comes from the ends alone, ignoring a NaN end.
    const double llo = std::fmin(vmin, vmax);
    const double lhi = std::fmax(vmin, vmax);
    const double lspan = lhi - llo;
    const double label_step =
        (lspan == 0.0 || !std::isfinite(lspan)) ? 1.0 : tick_step(lspan, n);
    const int d = label_decimals(label_step);

    std::vector<Tick> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(Tick{v, tick_label(v, d)});
    return out;
}

}  // namespace vexil::layout
