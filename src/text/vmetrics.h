// Vertical metrics, underline and strikeout placement of a face, with a
// process-wide cache of the unscaled values.
#pragma once

#include <cstddef>

#include "core/scene.h"

namespace vexil::text {

// Unscaled metrics in font units, y up, as the font stores them.
struct RawVMetrics {
    float units_per_em = 0.f;
    float ascender = 0.f;
    float descender = 0.f;
    float line_gap = 0.f;
    float underline_position = 0.f;
    float underline_thickness = 0.f;
    float strikeout_position = 0.f;
    float strikeout_thickness = 0.f;
};

// Metrics in points at a size; offsets are baseline-relative with y down.
struct VMetrics {
    float ascent = 0.f;
    float descent = 0.f;
    float line_gap = 0.f;
    float underline_offset = 0.f;
    float underline_thickness = 0.f;
    float strikeout_offset = 0.f;
    float strikeout_thickness = 0.f;
};

// Reads the metrics from the face's tables; false when it does not parse.
bool read_raw_vmetrics(const core::FontData& font, RawVMetrics& out);

// The face's metrics scaled to `size` points, through the cache. Throws
// core::InternalFailure("invalid font data") when the face does not parse.
VMetrics font_vmetrics(const core::FontData& font, float size);

// The cache of unscaled metrics keyed by the identity of the byte buffer
// and the face index; it holds at most 64 faces and is emptied whole when a
// new one arrives.
namespace raw_vmetrics_cache {
inline constexpr std::size_t CAPACITY = 64;
std::size_t size();
bool contains(const core::FontData& font);
}  // namespace raw_vmetrics_cache

}  // namespace vexil::text
