/*
 * Computes autoscale extents in one pass each, keeping only finite (or finite and positive) values
 * and feeding them to a running Extent that stays empty until its first value. Each function
 * returns nullopt when no value qualified.
 */
#include "numeric/ranges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexil::numeric {
namespace {

// Running extent: starts empty at (+inf, -inf) and takes values in order.
struct Extent {
    // Starting at +inf and -inf lets the first added value replace both ends through the strict
    // tests. `any` tells an empty extent apart from one that saw values.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool any = false;

    // Strict comparisons keep the first of equal values: adding 0.0 and then -0.0 leaves lo at
    // 0.0.
    void add(double v) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        any = true;
    }
    std::optional<Range> result() const {
        if (!any) return std::nullopt;
        return Range{lo, hi};
    }
};

}  // namespace

std::optional<Range> data_range(std::span<const double> values) {
    Extent e;
    for (double v : values)
        if (std::isfinite(v)) e.add(v);
    return e.result();
}

std::optional<Range> positive_range(std::span<const double> values) {
    Extent e;
    for (double v : values)
        if (std::isfinite(v) && v > 0.0) e.add(v);
    return e.result();
}

std::optional<PairedRange> paired_range(std::span<const double> xs, std::span<const double> ys) {
    Extent ex, ey;
    const std::size_t n = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A vertex with one non-finite coordinate is never drawn, so it must
        // not stretch either axis.
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
        ex.add(xs[i]);
        ey.add(ys[i]);
    }
    // ex and ey are always added together, so testing ex alone covers both.
    if (!ex.any) return std::nullopt;
    return PairedRange{Range{ex.lo, ex.hi}, Range{ey.lo, ey.hi}};
}

std::optional<Range> offset_range(std::span<const double> values, std::span<const double> offsets,
                                  bool two_sided) {
    Extent e;
    const std::size_t n = std::min(values.size(), offsets.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (two_sided) {
            // lo is added before hi at each position, so the first-wins rule sees the lower end
            // first.
            const double lo = values[i] - offsets[i];
            if (std::isfinite(lo)) e.add(lo);
        }
        const double hi = values[i] + offsets[i];
        if (std::isfinite(hi)) e.add(hi);
    }
    return e.result();
}

}  // namespace vexil::numeric
