// Autoscale ranges: the finite extent of float data in one pass.
#pragma once

#include <optional>
#include <span>

namespace vexil::numeric {

struct Range {
    double min = 0.0;
    double max = 0.0;
    friend bool operator==(const Range&, const Range&) = default;
};

struct PairedRange {
    Range x;
    Range y;
    friend bool operator==(const PairedRange&, const PairedRange&) = default;
};

// (min, max) of the finite values; nullopt when there is none. Strict
// comparisons: among values that compare equal (0.0 and -0.0) the first wins.
std::optional<Range> data_range(std::span<const double> values);

// As data_range over the values that are finite and strictly positive, the
// domain of logarithmic scales.
std::optional<Range> positive_range(std::span<const double> values);

// Extents over the vertices whose two coordinates are both finite, walking
// the first min(len(xs), len(ys)) vertices.
std::optional<PairedRange> paired_range(std::span<const double> xs, std::span<const double> ys);

// Extent of the finite values[i] + offsets[i] and, when two_sided, of the
// finite values[i] - offsets[i] (tested first); values[i] itself is not
// included. Walks the first min(len(values), len(offsets)) positions.
std::optional<Range> offset_range(std::span<const double> values, std::span<const double> offsets,
                                  bool two_sided);

}  // namespace vexil::numeric
