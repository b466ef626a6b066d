/*
 * Picks the faces for text and math from two process-wide settings, the sans-serif family list and
 * the math fontset, each kept in a function-local static behind its own mutex. Body faces are
 * resolved against the host font database in list order, falling back to the embedded Liberation
 * Sans, and cached per style until set_sans_serif empties the cache. When both locks are needed
 * BODY_CACHE is taken first and SANS_SERIF inside it, and set_sans_serif releases SANS_SERIF
 * before taking BODY_CACHE, so the two are never taken in opposite orders. The fallback chain is
 * built on its first request and kept for the life of the process.
 */
#include "fonts/registry.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "fonts/embedded.h"

namespace vexil::fonts {
namespace {

// Width in percent of normal, so host queries prefer normal-width faces.
constexpr int NORMAL_STRETCH = 100;

// Preferred families; absent means the default list.
struct SansSerif {
    std::mutex mutex;
    std::optional<std::vector<std::string>> families;
};
SansSerif& SANS_SERIF() {
    static SansSerif s;
    return s;
}

// Resolved body faces by style; absent until first needed and after every
// change of preference.
struct BodyCache {
    std::mutex mutex;
    std::optional<std::map<FaceStyle, ResolvedFace>> faces;
};
BodyCache& BODY_CACHE() {
    static BodyCache c;
    return c;
}

// True for the "stix" set, false for "sans" (the initial value).
struct MathFontsetFlag {
    std::mutex mutex;
    bool stix = false;
};
MathFontsetFlag& MATH_FONTSET() {
    static MathFontsetFlag f;
    return f;
}

bool math_fontset_is_stix() {
    std::lock_guard lock(MATH_FONTSET().mutex);
    return MATH_FONTSET().stix;
}

// Read under the SANS_SERIF lock; callers may already hold BODY_CACHE.
std::vector<std::string> preferred_families() {
    std::lock_guard lock(SANS_SERIF().mutex);
    // Returns a copy, so callers use the list after the lock is released.
    return SANS_SERIF().families ? *SANS_SERIF().families : default_sans_serif();
}

ResolvedFace builtin_face(bool bold, bool italic) {
    // Indexed [bold][italic], each bool converting to 0 or 1; bold and not italic gives
    // "LiberationSans-Bold".
    static constexpr const char* NAMES[2][2] = {
        {"LiberationSans-Regular", "LiberationSans-Italic"},
        {"LiberationSans-Bold", "LiberationSans-BoldItalic"}};
    return ResolvedFace{"Liberation Sans", NAMES[bold][italic],
                        embedded_font(liberation_face(bold, italic))};
}

bool contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

// Resolves every style the cache lacks; the caller holds BODY_CACHE.
ResolvedFace& cached_body(std::map<FaceStyle, ResolvedFace>& cache, FaceStyle style,
                          std::optional<std::vector<std::string>>& families) {
    // families is filled at most once across calls that share it, and only when a style is
    // missing, so a fully cached lookup never takes the SANS_SERIF lock; the returned reference
    // stays valid because std::map does not move elements on insert.
    auto it = cache.find(style);
    if (it != cache.end()) return it->second;
    if (!families) families = preferred_families();
    return cache.emplace(style, resolve_from_host(*families, style.bold, style.italic)).first->second;
}

}  // namespace

std::vector<std::string> default_sans_serif() { return {"Arial", "Helvetica", "Liberation Sans"}; }

ResolvedFace resolve_from_host(const FontDatabase& db, const std::vector<std::string>& families,
                               bool bold, bool italic) {
    for (const std::string& name : families) {
        // query returns the nearest face of any family present, so a family without a bold face
        // still yields its regular one here; bold asks for weight 700, regular for 400.
        const FaceRecord* face = db.query(name, bold ? 700 : 400, NORMAL_STRETCH,
                                          italic ? FontStyle::Italic : FontStyle::Normal);
        if (!face) continue;
        auto font = db.load(*face);
        if (!font) continue;  // an unreadable file counts as not found
        // The face's own primary family name is reported, or the requested name when the record
        // has none.
        return ResolvedFace{face->families.empty() ? name : face->families.front(),
                            face->postscript_name, std::move(*font)};
    }
    // Reached only when no listed family is both found and readable.
    return builtin_face(bold, italic);
}

ResolvedFace resolve_from_host(const std::vector<std::string>& families, bool bold, bool italic) {
    return resolve_from_host(font_db(), families, bold, italic);
}

ResolvedFace resolve_body(bool bold, bool italic) {
    std::lock_guard lock(BODY_CACHE().mutex);
    // A cache emptied by set_sans_serif is recreated empty here and refilled style by style.
    auto& cache = BODY_CACHE().faces;
    if (!cache) cache.emplace();
    std::optional<std::vector<std::string>> families;
    // Returns a copy of the cached entry, which stays usable after the lock is released.
    return cached_body(*cache, FaceStyle{bold, italic}, families);
}

std::array<core::FontData, 4> body_faces() {
    std::lock_guard lock(BODY_CACHE().mutex);
    auto& cache = BODY_CACHE().faces;
    if (!cache) cache.emplace();
    std::optional<std::vector<std::string>> families;  // read once, if needed
    std::array<core::FontData, 4> out;
    // Follows BODY_STYLES order, regular, bold, italic, bold-italic; one read of the preference
    // serves all four lookups.
    for (std::size_t i = 0; i < BODY_STYLES.size(); ++i)
        out[i] = cached_body(*cache, BODY_STYLES[i], families).font;
    return out;
}

core::FontData font_for_kind(std::string_view selector) {
    // Four-character selectors are matched whole: "math" and "bold" are recognized, and any other,
    // such as "Bold", gives the regular face.
    if (selector.size() == 4) {
        if (selector == "math") return math_font();
        if (selector == "bold") return resolve_body(true, false).font;
        return resolve_body(false, false).font;
    }
    // Longer selectors are searched for case-sensitive substrings, e.g. "semibold-oblique" gives
    // bold italic; an empty selector gives regular.
    bool bold = contains(selector, "bold");
    bool italic = contains(selector, "italic") || contains(selector, "oblique");
    return resolve_body(bold, italic).font;
}

core::FontData math_font() {
    return math_fontset_is_stix() ? stix_math_font::FONT() : fira_math_font::FONT();
}

MathFontSet math_fonts(const core::FontData& math, const std::array<core::FontData, 4>& body,
                       std::string_view selector) {
    MathFontSet set;
    // body must be in BODY_STYLES order for these roles to line up.
    set.regular = body[0];
    set.bold_face = body[1];
    set.italic_face = body[2];
    set.bold_italic = body[3];
    set.math = math;
    set.symbols = math_symbol_font::FONT();
    // The chain is built once, so its first entry is the math font selected at that first call,
    // whatever the fontset is now.
    set.fallbacks = fallback_faces();
    set.stix = math_fontset_is_stix();
    // Under "sans" STIX Two Math is carried as an extra face; under "stix" it is already the math
    // face.
    if (!set.stix) set.extra_stix = stix_math_font::FONT();
    set.bold = contains(selector, "bold");
    set.italic = contains(selector, "italic") || contains(selector, "oblique");
    return set;
}

std::vector<core::FontData> build_fallback_faces(const FontDatabase& db, const core::FontData& first) {
    static constexpr const char* FAMILIES[] = {
        "DejaVu Sans",     "Noto Sans Symbols 2", "Noto Sans Symbols", "Noto Sans Math",
        "Segoe UI Symbol", "Symbola",             "FreeSerif",         "Noto Sans CJK JP",
        "Noto Sans",       "Arial Unicode MS"};
    // The given face always leads; each listed family follows in order when installed and
    // readable, and the rest are skipped.
    std::vector<core::FontData> out{first};
    for (const char* family : FAMILIES) {
        const FaceRecord* face = db.query(family, 400, NORMAL_STRETCH, FontStyle::Normal);
        if (!face) continue;
        if (auto font = db.load(*face)) out.push_back(std::move(*font));
    }
    return out;
}

const std::vector<core::FontData>& fallback_faces() {
    static const std::vector<core::FontData> FALLBACK_FACES = build_fallback_faces(font_db(), math_font());
    return FALLBACK_FACES;
}

void set_sans_serif(std::vector<std::string> families) {
    {
        std::lock_guard lock(SANS_SERIF().mutex);
        // An empty list clears the preference, so default_sans_serif applies again.
        if (families.empty())
            SANS_SERIF().families.reset();
        else
            SANS_SERIF().families = std::move(families);
    }
    // The cache is emptied so every style resolves again against the new list on its next request.
    std::lock_guard lock(BODY_CACHE().mutex);
    BODY_CACHE().faces.reset();
}

std::vector<std::string> get_sans_serif() { return preferred_families(); }

std::expected<void, std::string> set_mathtext_fontset(std::string_view name) {
    // Any other name is refused before the lock is taken, leaving the setting unchanged; the body
    // cache is not touched either way.
    if (name != "sans" && name != "stix")
        return std::unexpected("unknown mathtext fontset " + quote_escaped(name) +
                               "; expected 'sans' or 'stix'");
    std::lock_guard lock(MATH_FONTSET().mutex);
    MATH_FONTSET().stix = name == "stix";
    return {};
}

std::string get_mathtext_fontset() { return math_fontset_is_stix() ? "stix" : "sans"; }

std::string quote_escaped(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // Other C0 controls, DEL and the C1 controls (U+0080..U+009F, two
        // bytes C2 80..C2 9F in UTF-8) are shown as code points.
        unsigned cp = 0;
        if (c < 0x20 || c == 0x7f) {
            cp = c;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            cp = static_cast<unsigned char>(s[++i]);
        } else {
            // Every other byte, including the rest of any UTF-8 sequence, is copied as is.
            out += static_cast<char>(c);
            continue;
        }
        char buf[16];
        // Code points print in lowercase hex without padding.
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
    }
    out += '"';
    return out;
}

}  // namespace vexil::fonts
