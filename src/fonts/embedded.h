// The seven font files built into the module. Their bytes live in the
// library's read-only data; each is copied once, on first use, into shared
// storage so it can be handed out as a FontData like any host face.
#pragma once

#include <cstdint>
#include <span>

#include "core/scene.h"

namespace vexil::fonts {

enum class EmbeddedFace : std::uint8_t {
    LiberationSansRegular,
    LiberationSansBold,
    LiberationSansItalic,
    LiberationSansBoldItalic,
    FiraMath,
    StixTwoMath,
    DejaVuSansSubset,
};

inline constexpr int EMBEDDED_FACE_COUNT = 7;

// The raw bytes in the module image (no copy).
std::span<const std::uint8_t> embedded_bytes(EmbeddedFace face);

// The shared copy of the face's bytes (built once), face index 0.
core::FontData embedded_font(EmbeddedFace face);

// The Liberation Sans face of a body style.
EmbeddedFace liberation_face(bool bold, bool italic);

namespace fira_math_font {
const core::FontData& FONT();
}
namespace stix_math_font {
const core::FontData& FONT();
}
namespace math_symbol_font {
const core::FontData& FONT();
}

}  // namespace vexil::fonts
