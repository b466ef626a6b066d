/*
 * Parses scale names into ScaleFn values and applies log10, logit and symlog transforms, which
 * return NaN outside their domains. ColorMapper normalises scaled values to [0, 1] for LUT lookup.
 */
#include "core/scale.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vexil::core {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Linear-region scale of symlog for base 10: 1 / (1 - 1/10).
constexpr double SYMLOG_C = 1.1111111111111112;
constexpr double LN10 = 2.302585092994046;
}  // namespace

ScaleFn ScaleFn::parse(const std::string& name) {
    if (name == "log") return {Kind::Log, 1.0};
    if (name == "logit") return {Kind::Logit, 1.0};
    if (name == "symlog") return {Kind::Symlog, 1.0};
    auto colon = name.find(':');
    // Only a name of the form symlog:<t> reaches here. t is used only when it parses fully as a
    // positive finite number, so "symlog:+2.5" gives 2.5, while "symlog:0" and "symlog:2x" keep 1.
    if (colon == 6 && name.compare(0, 6, "symlog") == 0) {
        double t = 1.0;
        const char* first = name.data() + 7;
        const char* last = name.data() + name.size();
        double v = 0.0;
        // A leading '+' is a usual decimal form that from_chars rejects.
        if (first != last && *first == '+') ++first;
        auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && ptr == last && first != last && v > 0.0 && std::isfinite(v)) t = v;
        return {Kind::Symlog, t};
    }
    return {Kind::Linear, 1.0};
}

double ScaleFn::log_scale(double v) { return v > 0.0 ? std::log10(v) : NaN; }

// The transform is linear (v * SYMLOG_C) inside |v| <= t and logarithmic outside. Both pieces give
// t * SYMLOG_C at |v| = t, and with t = 1, v = 10 maps to 1 + 1.111 = 2.111.
double ScaleFn::symlog_scale(double v, double t) {
    if (std::isnan(v)) return NaN;
    double a = std::fabs(v);
    if (a <= t) return v * SYMLOG_C;
    double s = v < 0 ? -1.0 : 1.0;
    return s * t * (std::log(a / t) / LN10 + SYMLOG_C);
}

double ScaleFn::logit_scale(double v) {
    if (v > 0.0 && v < 1.0) return std::log10(v / (1.0 - v));
    return NaN;
}

// With the log norm, vmin 1 and vmax 100 give lo 0 and span 2, so a value of 10 normalises to 0.5.
ColorMapper::ColorMapper(const std::string& norm, double vmin, double vmax)
    : scale(ScaleFn::parse(norm)) {
    lo = scale.apply(vmin);
    double hi = scale.apply(vmax);
    span = lo < hi ? hi - lo : 1.0;
}

// A non-finite scaled value, such as the log of a non-positive number, returns false and leaves u
// unchanged. Other values are clamped to [0, 1].
bool ColorMapper::normalise(double v, float& u) const {
    double t = scale.apply(v);
    if (!std::isfinite(t)) return false;
    double x = (t - lo) / span;
    if (x < 0.0) x = 0.0;
    else if (x > 1.0) x = 1.0;
    u = static_cast<float>(x);
    return true;
}

std::uint8_t ColorMapper::index_of(float u) {
    float x = std::round(u * 255.0f);
    if (!(x > 0.0f)) return 0;  // NaN and negatives
    if (x >= 255.0f) return 255;
    return static_cast<std::uint8_t>(x);
}

}  // namespace vexil::core
