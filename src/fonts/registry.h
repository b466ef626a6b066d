// Face resolution: the preferred sans-serif families, the cached body faces
// in their four styles, the math font set, the selector rule of the text
// operations and the per-character fallback chain.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.h"
#include "fonts/font_db.h"

namespace vexil::fonts {

struct FaceStyle {
    bool bold = false;
    bool italic = false;
    friend auto operator<=>(const FaceStyle&, const FaceStyle&) = default;
};

// The four body styles in their fixed order.
inline constexpr std::array<FaceStyle, 4> BODY_STYLES{
    FaceStyle{false, false}, FaceStyle{true, false}, FaceStyle{false, true}, FaceStyle{true, true}};

struct ResolvedFace {
    std::string family;           // the face's first family name
    std::string postscript_name;
    core::FontData font;
};

// What math layout needs: the body faces by role, the math and symbol faces,
// the fallback chain, the extra STIX Two Math face of the "sans" set, and the
// style flags of the caller's selector.
struct MathFontSet {
    core::FontData regular;
    core::FontData italic_face;
    core::FontData bold_face;
    core::FontData bold_italic;
    core::FontData math;
    core::FontData symbols;
    std::vector<core::FontData> fallbacks;
    std::optional<core::FontData> extra_stix;  // only under the "sans" set
    bool bold = false;
    bool italic = false;
    bool stix = false;
};

// "Arial", "Helvetica", "Liberation Sans".
std::vector<std::string> default_sans_serif();

// The first family of `families` the database can match and load, in the
// wanted style; else the built-in Liberation Sans face of that style.
ResolvedFace resolve_from_host(const FontDatabase& db, const std::vector<std::string>& families,
                               bool bold, bool italic);
ResolvedFace resolve_from_host(const std::vector<std::string>& families, bool bold, bool italic);

// The body face of a style against the current preference, cached until the
// preference changes.
ResolvedFace resolve_body(bool bold, bool italic);
// The four body faces in the fixed style order.
std::array<core::FontData, 4> body_faces();

// The face for a text operation's `font` selector; never fails.
core::FontData font_for_kind(std::string_view selector);

// STIX Two Math under the "stix" set, Fira Math under "sans".
core::FontData math_font();
MathFontSet math_fonts(const core::FontData& math, const std::array<core::FontData, 4>& body,
                       std::string_view selector);

// The per-character fallback chain, built once.
const std::vector<core::FontData>& fallback_faces();
// The chain for a given first face, matched against db (the family order
// of the process-wide chain).
std::vector<core::FontData> build_fallback_faces(const FontDatabase& db,
                                                 const core::FontData& first);

// Settings. An empty list restores the default; either way the body cache
// is emptied.
void set_sans_serif(std::vector<std::string> families);
std::vector<std::string> get_sans_serif();
// "sans" or "stix"; any other name gives the error text and changes nothing.
std::expected<void, std::string> set_mathtext_fontset(std::string_view name);
std::string get_mathtext_fontset();

// The name in double quotes with control characters, quotes and
// backslashes escaped, as error messages show user text.
std::string quote_escaped(std::string_view s);

}  // namespace vexil::fonts
