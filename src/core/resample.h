// Separable box-filter resampling shared by all backends.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vexil::core {

// Per-axis taps from S source to D destination pixels: run e holds
// entries[offsets[e] .. offsets[e + 1]] of (source index, weight), weights
// summing to 1.
struct AxisTaps {
    std::vector<std::pair<std::uint32_t, float>> entries;
    std::vector<std::uint32_t> offsets;  // D + 1 entries
};

AxisTaps box_filter(std::uint32_t S, std::uint32_t D);

}  // namespace vexil::core
