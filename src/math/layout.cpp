/*
 * Turns TeX-like math source into positioned draw lists. build_layout splits a label at dollar
 * signs, shapes the plain segments as text and hands each math segment to an Engine. The Engine
 * decodes the source to code points, pre-matches braces and brackets, and then parses recursively:
 * parse_items walks one range and turns commands, scripts, groups and single characters into
 * Items, and assemble sets those Items left to right with class-based spacing. The make_* builders
 * combine child Layouts into a parent and move the child draws with place(), in y-down coordinates
 * with the baseline at y = 0. Metrics come from the primary face's MATH constants, or from
 * em-fraction replacements when it has none.
 */
#include "math/layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <variant>

#include "text/shape.h"
#include "text/vmetrics.h"

namespace vexil::math {
namespace {

// Marks a brace that has no partner in brace_match_.
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Maximum where a NaN operand yields the other operand.
inline float fmx(float a, float b) { return std::fmax(a, b); }
inline float fmx(float a, float b, float c) { return std::fmax(std::fmax(a, b), c); }
inline float fmn(float a, float b) { return std::fmin(a, b); }

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Whether a source slice spells an ASCII name.
bool spells(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<unsigned char>(b[i])) return false;
    return true;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each code point is encoded on its own; the reserve assumes about one byte per character.
    for (char32_t c : s) out += text::encode_utf8(c);
    return out;
}

// Only draws that still have no colour take c, so an inner textcolor, applied first while its body
// is parsed, wins over an outer one.
void set_color(std::vector<Draw>& draws, core::Color c) {
    for (Draw& d : draws)
        std::visit([&](auto& x) {
            if (!x.color) x.color = c;
        }, d);
}

void translate_path(core::Path& p, double dx, double dy) {
    for (core::Point& pt : p.points) {
        pt.x += dx;
        pt.y += dy;
    }
}

// An open polyline for stroking: a move to the first pair, then a line to each later pair; it is
// never closed.
core::Path stroke_poly(std::initializer_list<std::pair<float, float>> pts) {
    core::Path p;
    bool first = true;
    for (auto [x, y] : pts) {
        if (first) p.move_to({x, y});
        else p.line_to({x, y});
        first = false;
    }
    return p;
}

// Latin letters, digits, Greek and the listed signs: the characters the
// body faces draw under the "sans" set.
bool body_draws(char32_t c) {
    if (is_ascii_letter(c) || (c >= U'0' && c <= U'9')) return true;
    if ((c >= 0x391 && c <= 0x3A9) || (c >= 0x3B1 && c <= 0x3C9)) return true;
    switch (c) {
        case 0x3D1: case 0x3D5: case 0x3D6: case 0x3F0: case 0x3F1: case 0x3F5:
        case U'!': case U'%': case U'\'': case U'(': case U')': case U'+': case U',':
        case U'.': case U'/': case U':': case U';': case U'<': case U'=': case U'>':
        case U'?': case U'[': case U'\\': case U']': case U'|': case 0xAC: case 0xB0:
        case 0xB1: case 0xB7: case 0xD7: case 0xF7: case 0x2248: case 0x2260: case 0x2261:
        case 0x2264: case 0x2265: case 0x2190: case 0x2192: case 0x2194: case 0x2202:
        case 0x2212: case 0x221E: case 0x2026: case 0x2032: case 0x2033:
            return true;
        default:
            return false;
    }
}
bool is_small_greek(char32_t c) { return c >= 0x3B1 && c <= 0x3C9; }
bool is_greek_letter(char32_t c) {
    return (c >= 0x391 && c <= 0x3A9) || is_small_greek(c) || c == 0x3D1 || c == 0x3D5 ||
           c == 0x3D6 || c == 0x3F0 || c == 0x3F1 || c == 0x3F5;
}

// The character a style draws from the math faces: the style's alphabet,
// and in the default style small Greek as Mathematical Italic.
char32_t math_styled_char(char32_t c, FontStyle style) {
    if (style == FontStyle::Default && is_small_greek(c)) return 0x1D6FC + (c - 0x3B1);
    return styled_char(c, style);
}

}  // namespace

// ------------------------------------------------------------------ helpers

void place(std::vector<Draw>& into, std::vector<Draw>&& draws, float dx, float dy) {
    // A zero offset skips the translation loop entirely.
    if (dx != 0.f || dy != 0.f) {
        for (Draw& d : draws) {
            // Glyph draws carry an offset instead of moved geometry, while fill draws move their
            // paths; anything that is neither is handled as a stroke.
            if (auto* g = std::get_if<GlyphsDraw>(&d)) {
                g->dx += dx;
                g->dy += dy;
            } else if (auto* f = std::get_if<FillDraw>(&d)) {
                translate_path(f->path, dx, dy);
            } else {
                translate_path(std::get<StrokeDraw>(d).path, dx, dy);
            }
        }
    }
    // When the target is empty, the whole vector is moved in, which avoids moving each draw one by
    // one.
    if (into.empty()) {
        into = std::move(draws);
        return;
    }
    into.insert(into.end(), std::make_move_iterator(draws.begin()), std::make_move_iterator(draws.end()));
}

core::Path rect_path(float x0, float y0, float x1, float y1) {
    core::Path p;
    p.move_to({x0, y0});
    p.line_to({x1, y0});
    p.line_to({x1, y1});
    p.line_to({x0, y1});
    p.close();
    return p;
}

// Accepts hex colour text with optional surrounding spaces and an optional '#'. Three or four
// digits are each doubled (17 × digit), six or eight are read in pairs, and the fourth channel is
// alpha, 255 by default. Any non-hex character, or any other length including empty, gives
// nothing. Example: '#0f8' gives (0, 255, 136, 255).
std::optional<core::Color> parse_color(std::string_view t) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s;
    };
    t = trim(t);
    // Spaces between the '#' and the digits are trimmed as well.
    if (!t.empty() && t.front() == '#') t = trim(t.substr(1));
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (char c : t)
        if (hex(c) < 0) return std::nullopt;
    std::uint8_t v[4] = {0, 0, 0, 255};
    if (t.size() == 3 || t.size() == 4) {
        for (std::size_t k = 0; k < t.size(); ++k) v[k] = static_cast<std::uint8_t>(17 * hex(t[k]));
    } else if (t.size() == 6 || t.size() == 8) {
        for (std::size_t k = 0; k < t.size() / 2; ++k)
            v[k] = static_cast<std::uint8_t>(16 * hex(t[2 * k]) + hex(t[2 * k + 1]));
    } else {
        return std::nullopt;
    }
    return core::Color{v[0], v[1], v[2], v[3]};
}

// The body faces are stored as regular, italic, bold, bold-italic, so that styled_glyph_box can
// index them as 2 × bold + slant.
MathFaces::MathFaces(const LabelFonts& set)
    : body{MathFont(set.regular), MathFont(set.italic_face), MathFont(set.bold_face),
           MathFont(set.bold_italic)},
      primary(set.math),
      body_font{set.regular, set.italic_face, set.bold_face, set.bold_italic},
      fallbacks(set.fallbacks),
      bold(set.bold),
      italic(set.italic),
      stix(set.stix) {
    // The optional faces are built only when the set provides them.
    if (set.symbols) symbols.emplace(*set.symbols);
    if (set.secondary) secondary.emplace(*set.secondary);
}

// ------------------------------------------------------------------ engine

Engine::Engine(const MathFaces& faces, std::string_view source) : faces_(faces) {
    // The source is held as code points, so every index in the Engine counts characters, not
    // bytes.
    for (const text::Utf8Char& ch : text::decode_utf8(source)) src_.push_back(ch.cp);
    const std::size_t n = src_.size();
    brace_match_.assign(n, NONE);
    next_bracket_.assign(n + 1, static_cast<std::uint32_t>(n));
    std::vector<std::uint32_t> open;
    // A single pass with a stack pairs each brace with its partner. An unmatched closing brace is
    // ignored, and an unmatched opening brace keeps NONE.
    for (std::size_t i = 0; i < n; ++i) {
        if (src_[i] == U'{') {
            open.push_back(static_cast<std::uint32_t>(i));
        } else if (src_[i] == U'}' && !open.empty()) {
            brace_match_[open.back()] = static_cast<std::uint32_t>(i);
            open.pop_back();
        }
    }
    // A backward pass sets next_bracket_[i] to the first ']' at or after i, or to n when there is
    // none, so a '[' finds its close in constant time. Example: for 'a]b]' the table is 1, 1, 3,
    // 3, 4.
    for (std::size_t i = n; i-- > 0;)
        next_bracket_[i] = src_[i] == U']' ? static_cast<std::uint32_t>(i) : next_bracket_[i + 1];
}

std::string Engine::utf8(Range r) const { return to_utf8(slice(r)); }

// The math axis height, 0.25 em without constants; fractions, operators, delimiters and grids are
// centred on it.
float Engine::axis(float size) const {
    return faces_.primary.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0.25f, size);
}

// A partner at or beyond the current range end counts as missing, so a group never escapes the
// range it is parsed in; in that case the range end stands in for the close.
std::size_t Engine::match_brace(std::size_t open, std::size_t end) const {
    std::uint32_t m = brace_match_[open];
    return (m == NONE || m >= end) ? end : m;
}

// Reads the name of the command whose backslash is at i: a run of ASCII letters, or else the
// single character that follows. Example: '\alpha2' gives 'alpha' with next at '2', and a double
// backslash gives the one-character name '\'. A backslash at the end gives an empty name.
std::u32string_view Engine::command_name(std::size_t i, std::size_t end, std::size_t& next) const {
    end = std::min(end, src_.size());
    if (i + 1 >= end) {
        next = end;
        return {};
    }
    std::size_t j = i + 1;
    if (is_ascii_letter(src_[j])) {
        while (j < end && is_ascii_letter(src_[j])) ++j;
    } else {
        ++j;
    }
    next = j;
    return slice({i + 1, j});
}

// Runs the same scan as command_name but returns the name as UTF-8; a lone backslash at the range
// end gives an empty name with next = end.
Engine::Command Engine::read_command(std::size_t i, std::size_t end) const {
    end = std::min(end, src_.size());
    if (i + 1 >= end) return {std::string(), end};
    std::size_t j = i + 1;
    if (is_ascii_letter(src_[j])) {
        while (j < end && is_ascii_letter(src_[j])) ++j;
        return {utf8({i + 1, j}), j};
    }
    return {text::encode_utf8(src_[j]), j + 1};
}

// Reads one argument. Leading spaces are skipped, but the last character is kept even if it is a
// space. The argument is then a whole command, a braced group without its braces, or one
// character; an unclosed brace runs to the range end. Example: ' {ab}c' gives the range over 'ab',
// with next at 'c'.
Engine::Arg Engine::read_arg(std::size_t start, std::size_t end) const {
    end = std::min(end, src_.size());
    if (start >= end) return {{start, start}, start};
    std::size_t i = start;
    while (i + 1 < end && is_space(src_[i])) ++i;
    if (src_[i] == U'\\') {
        Command c = read_command(i, end);
        // The range includes the backslash, so parsing it parses the command again.
        return {{i, c.next}, c.next};
    }
    if (src_[i] == U'{') {
        std::size_t close = match_brace(i, end);
        return {{i + 1, close}, close < end ? close + 1 : end};
    }
    return {{i, i + 1}, i + 1};
}

// An empty remainder, or a command that is not a known delimiter, gives '.', which means no
// delimiter.
Engine::Delim Engine::read_delim(std::size_t start, std::size_t end) const {
    end = std::min(end, src_.size());
    std::size_t i = start;
    while (i < end && is_space(src_[i])) ++i;
    if (i >= end) return {U'.', i};
    if (src_[i] == U'\\') {
        Command c = read_command(i, end);
        auto d = delimiter(c.name);
        return {d ? *d : U'.', c.next};
    }
    return {src_[i], i + 1};
}

// Finds the \right that closes the current \left, counting nested pairs. The body is the text
// before it, and next points past its delimiter. When there is no \right, the body runs to the end
// and the right side is '.'.
Engine::RightMatch Engine::read_until_right(std::size_t start, std::size_t end) const {
    end = std::min(end, src_.size());
    std::size_t i = start;
    int nest = 0;
    while (i < end) {
        if (src_[i] != U'\\') {
            ++i;
            continue;
        }
        std::size_t next = 0;
        std::u32string_view name = command_name(i, end, next);
        if (spells(name, "left")) {
            ++nest;
        } else if (spells(name, "right")) {
            if (nest == 0) {
                Delim d = read_delim(next, end);
                return {{start, i}, d.ch, d.next};
            }
            --nest;
        }
        // Jumping to next skips the whole letter run, so a name such as 'leftarrow' never counts
        // as 'left'.
        i = next;
    }
    return {{start, end}, U'.', end};
}

// Gives the size one script level down. Level 0 scales by the script percentage. Level 1 scales by
// scriptscript / script, because the size passed in is already the script size. Deeper levels keep
// their size. With the fallbacks 70 and 50, a 10 pt base gives 7, then 5, then 5. The level caps
// at 2 and the size never drops below 4 pt.
std::pair<int, float> Engine::script_child(int level, float size) const {
    float sp = static_cast<float>(faces_.primary.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN));
    float ssp = static_cast<float>(
        faces_.primary.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN));
    // A missing or non-positive percentage, including the 0 returned without constants, takes the
    // fallback; the !(x > 0) form also catches NaN.
    if (!(sp > 0.f)) sp = 70.f;
    if (!(ssp > 0.f)) ssp = 50.f;
    float r = level == 0 ? sp / 100.f : level == 1 ? ssp / sp : 1.f;
    return {std::min(level + 1, 2), fmx(size * r, 4.0f)};
}

// A radical degree always gets level 2. From level 0 or 1 its size scales once by scriptscript /
// script, so a 10 pt root gives a degree of about 7.14 pt with the fallbacks; from deeper levels
// the size is kept.
std::pair<int, float> Engine::radical_degree_child(int level, float size) const {
    float sp = static_cast<float>(faces_.primary.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN));
    float ssp = static_cast<float>(
        faces_.primary.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN));
    if (!(sp > 0.f)) sp = 70.f;
    if (!(ssp > 0.f)) ssp = 50.f;
    const int lv = std::max(level, 1);
    const float r = lv == 1 ? ssp / sp : 1.f;
    return {2, fmx(size * r, 4.0f)};
}

// ------------------------------------------------------------------ glyph boxes

namespace {
// Builds the box of one glyph. The width is the advance; ascent and descent come from the bounding
// box and are clamped at 0. The run's text is the source character, which may differ from the code
// point actually drawn.
Layout glyph_layout(const MathFont& f, std::uint16_t gid, float size, bool primary, float italic,
                    char32_t source_ch) {
    Layout L;
    core::GlyphRun run;
    run.text = text::encode_utf8(source_ch);
    run.font = f.font();
    run.size = size;
    core::PositionedGlyph g;
    g.advance = f.advance(gid, size);
    g.glyph_id = gid;
    run.glyphs.push_back(g);
    L.width = g.advance;
    if (auto bb = f.bounding_box(gid, size)) {
        L.ascent = fmx((*bb)[3], 0.f);
        L.descent = fmx(-(*bb)[1], 0.f);
    }
    L.italic = italic;
    // first and last keep the glyph for the script kerning in make_scripts; `primary` says whether
    // the primary face's MATH kern table applies to it.
    L.first = L.last = GlyphRef{primary, gid, size};
    L.draws.push_back(GlyphsDraw{std::move(run), 0.f, 0.f, std::nullopt});
    return L;
}
}  // namespace

// Tries the primary face first, then the secondary; when neither maps the character, the primary
// face's glyph 0 is drawn with no italic correction.
Layout Engine::math_glyph_box(char32_t ch, float size, char32_t source_ch) const {
    const MathFont& p = faces_.primary;
    if (auto g = p.glyph(ch)) return glyph_layout(p, *g, size, true, p.italic(*g, size), source_ch);
    if (faces_.secondary)
        if (auto g = faces_.secondary->glyph(ch))
            return glyph_layout(*faces_.secondary, *g, size, false,
                                faces_.secondary->italic(*g, size), source_ch);
    return glyph_layout(p, 0, size, true, 0.f, source_ch);
}

// For a slanted face, the italic correction is the ink that overhangs the advance, and it is never
// negative: a box x_max of 5.6 with a width of 5.0 gives 0.6.
std::optional<Layout> Engine::plain_glyph_box(const MathFont& face, char32_t ch, float size,
                                              bool slanted, char32_t source_ch) const {
    auto g = face.glyph(ch);
    if (!g) return std::nullopt;
    Layout L = glyph_layout(face, *g, size, false, 0.f, source_ch);
    if (slanted)
        if (auto bb = face.bounding_box(*g, size)) L.italic = fmx((*bb)[2] - L.width, 0.f);
    return L;
}

Layout Engine::styled_glyph_box(char32_t ch, FontStyle style, float size) const {
    const char32_t source_ch = ch;
    // With the stix flag set, every character comes from the math faces in its styled alphabet,
    // and the body faces are never tried.
    if (faces_.stix) return math_glyph_box(math_styled_char(ch, style), size, source_ch);
    const bool body_style = style == FontStyle::Default || style == FontStyle::Roman ||
                            style == FontStyle::Bold || style == FontStyle::Italic ||
                            style == FontStyle::BoldItalic;
    // Only the body-face styles combined with characters the body faces draw go to those faces;
    // every other case, and any glyph the body face lacks, falls through to the math faces.
    if (body_style && body_draws(ch)) {
        const bool latin = is_ascii_letter(ch);
        bool bold = false, slant = false;
        // Default and Italic slant Latin letters and small Greek. Roman slants letters only when
        // the set's italic flag is on. Bold stays upright. BoldItalic slants Latin and all Greek.
        // The set's bold flag makes the non-bold styles bold.
        switch (style) {
            case FontStyle::Default:
            case FontStyle::Italic:
                bold = faces_.bold;
                slant = latin || is_small_greek(ch);
                break;
            case FontStyle::Roman:
                bold = faces_.bold;
                slant = faces_.italic && (latin || is_greek_letter(ch));
                break;
            case FontStyle::Bold: bold = true; break;
            default:  // BoldItalic
                bold = true;
                slant = latin || is_greek_letter(ch);
                break;
        }
        // Indexes the face order from the constructor: +2 for bold, +1 for slant.
        const MathFont& body = faces_.body[(bold ? 2 : 0) + (slant ? 1 : 0)];
        if (auto L = plain_glyph_box(body, ch, size, slant, source_ch)) return std::move(*L);
        // The symbols face is tried only upright.
        if (faces_.symbols)
            if (auto L = plain_glyph_box(*faces_.symbols, ch, size, false, source_ch)) return std::move(*L);
    }
    return math_glyph_box(math_styled_char(ch, style), size, source_ch);
}

Layout Engine::upright_run(std::u32string_view chars, float size) const {
    // Consecutive glyphs of one face share a run, so a long run (an unknown
    // command, or source set as plain text past the depth limit) is a few
    // draws however many characters it has.
    Layout out;
    float x = 0.f;
    bool first = true;
    GlyphsDraw* open = nullptr;
    for (char32_t c : chars) {
        Layout g = styled_glyph_box(c, FontStyle::Roman, size);
        // first comes from the first character, while last and italic come from the final one, so
        // scripts attach to the end of the run.
        if (first) out.first = g.first;
        first = false;
        out.last = g.last;
        out.italic = g.italic;
        out.ascent = fmx(out.ascent, g.ascent);
        out.descent = fmx(out.descent, g.descent);
        GlyphsDraw& d = std::get<GlyphsDraw>(g.draws.front());
        // A glyph can join the open run only when both use the same font. Its cluster is the byte
        // offset of its text inside the merged run, taken before that text is appended.
        if (open && open->run.font == d.run.font) {
            core::PositionedGlyph pg = d.run.glyphs.front();
            pg.x = x;
            pg.cluster = static_cast<std::uint32_t>(open->run.text.size());
            open->run.glyphs.push_back(pg);
            open->run.text += d.run.text;
        } else {
            // A new run starts at the pen position. open points into out.draws and is set again
            // right after each push_back, so a reallocation never leaves it dangling.
            d.run.glyphs.front().x = x;
            out.draws.push_back(std::move(g.draws.front()));
            open = &std::get<GlyphsDraw>(out.draws.back());
        }
        x += g.width;
    }
    out.width = x;
    return out;
}

// The text of \text is shaped as one run in the label body face; its ascent and descent are that
// face's line metrics, not the ink of the glyphs.
Layout Engine::text_run(std::string_view text, float size) const {
    const core::FontData& face = faces_.label_body();
    core::GlyphRun run = text::shape_text(face, text, size);
    text::VMetrics m = text::font_vmetrics(face, size);
    Layout out;
    for (const core::PositionedGlyph& g : run.glyphs) out.width += g.advance;
    out.ascent = fmx(m.ascent, 0.f);
    out.descent = fmx(m.descent, 0.f);
    out.draws.push_back(GlyphsDraw{std::move(run), 0.f, 0.f, std::nullopt});
    return out;
}

// The width sums the glyph advances of every run returned by fallback shaping, and the vertical
// extent is the largest line ascent and descent among the faces used.
Layout shaped_text_layout(const core::FontData& body, const std::vector<core::FontData>& fallbacks,
                          std::string_view text, float size) {
    Layout out;
    std::vector<core::GlyphRun> runs = text::shape_with_fallback(body, fallbacks, text, size);
    for (core::GlyphRun& run : runs) {
        for (const core::PositionedGlyph& g : run.glyphs) out.width += g.advance;
        text::VMetrics m = text::font_vmetrics(run.font, size);
        out.ascent = fmx(out.ascent, m.ascent);
        out.descent = fmx(out.descent, m.descent);
        out.draws.push_back(GlyphsDraw{std::move(run), 0.f, 0.f, std::nullopt});
    }
    return out;
}

// A glyph of the primary math face (secondary when missing, glyph 0 when in
// neither), optionally replaced by a vertical variant of at least `target`
// and centred on the axis. The base glyph stays a glyph run; a larger
// variant is drawn as a filled outline.
namespace {
Layout centred_glyph(const MathFaces& faces, char32_t ch, std::optional<float> target, float axis,
                     float size) {
    const MathFont* f = &faces.primary;
    std::uint16_t base = 0;
    if (auto g = f->glyph(ch)) {
        base = *g;
    } else if (faces.secondary && faces.secondary->glyph(ch)) {
        f = &*faces.secondary;
        base = *f->glyph(ch);
    }
    const std::uint16_t gid = target ? f->vertical_variant(base, *target, size) : base;
    const bool primary = f == &faces.primary;
    Layout L;
    // Without a box, the glyph is only lifted by the axis height and has zero height and depth.
    float dy = -axis;
    if (auto bb = f->bounding_box(gid, size)) {
        // Centres the ink on the axis. Example: a box from y = -2 to 8 (font y up) with an axis of
        // 2.5 has its middle at 3, so dy = 0.5, ascent 7.5 and descent 2.5; the middle then sits
        // at 2.5.
        dy = ((*bb)[1] + (*bb)[3]) / 2.f - axis;
        L.ascent = fmx((*bb)[3] - dy, 0.f);
        L.descent = fmx(dy - (*bb)[1], 0.f);
    }
    L.width = f->advance(gid, size);
    L.italic = f->italic(gid, size);
    L.first = L.last = GlyphRef{primary, gid, size};
    if (gid == base) {
        core::GlyphRun run;
        run.text = text::encode_utf8(ch);
        run.font = f->font();
        run.size = size;
        core::PositionedGlyph g;
        g.advance = L.width;
        g.glyph_id = gid;
        run.glyphs.push_back(g);
        L.draws.push_back(GlyphsDraw{std::move(run), 0.f, dy, std::nullopt});
    } else {
        L.draws.push_back(FillDraw{f->outline_to_path(gid, 0.0, dy, size), std::nullopt});
    }
    return L;
}
}  // namespace

// In display style, a big operator asks for a variant at least the display minimum height; that is
// 1.4 em without constants, and also when the constant reads non-positive. In text style the base
// glyph is used. Either way the glyph is centred on the axis.
Layout Engine::op_glyph(char32_t ch, bool display, float size) const {
    std::optional<float> target;
    if (display) {
        float h = faces_.primary.constant(HB_OT_MATH_CONSTANT_DISPLAY_OPERATOR_MIN_HEIGHT, 1.4f, size);
        if (!(h > 0.f)) h = 1.4f * size;
        target = h;
    }
    return centred_glyph(faces_, ch, target, axis(size), size);
}

Layout Engine::stretchy_delim(char32_t ch, float height, float ax, float size) const {
    return centred_glyph(faces_, ch, height, ax, size);
}

Layout Engine::make_delim(Layout body, char32_t left, char32_t right, float size) const {
    const float ax = axis(size);
    // The delimiters cover the body symmetrically about the axis, at twice the larger of its reach
    // above and below it. Example: ascent 8, descent 3 and axis 2.5 give 2 × max(5.5, 5.5, 0) =
    // 11.
    const float h = 2.f * fmx(body.ascent - ax, body.descent + ax, 0.f);
    Layout out;
    float x = 0.f;
    out.first = body.first;
    out.last = body.last;
    out.ascent = body.ascent;
    out.descent = body.descent;
    // A '.' side draws nothing and adds no gap; a real delimiter is separated from the body by
    // 0.05 em.
    if (left != U'.') {
        Layout L = stretchy_delim(left, h, ax, size);
        out.first = L.first;
        out.ascent = fmx(out.ascent, L.ascent);
        out.descent = fmx(out.descent, L.descent);
        place(out.draws, std::move(L.draws), 0.f, 0.f);
        x = L.width + 0.05f * size;
    }
    place(out.draws, std::move(body.draws), x, 0.f);
    x += body.width;
    if (right != U'.') {
        Layout R = stretchy_delim(right, h, ax, size);
        x += 0.05f * size;
        out.last = R.last;
        out.ascent = fmx(out.ascent, R.ascent);
        out.descent = fmx(out.descent, R.descent);
        place(out.draws, std::move(R.draws), x, 0.f);
        x += R.width;
    }
    out.width = x;
    return out;
}

Layout Engine::make_fraction(Layout U, Layout D, bool ruled, float size) const {
    const MathFont& m = faces_.primary;
    const float ax = axis(size);
    // An unruled fraction (binom) uses zero thickness and 0.05 em gaps.
    float t = 0.f, gN = 0.05f * size, gD = 0.05f * size;
    if (ruled) {
        t = m.constant(HB_OT_MATH_CONSTANT_FRACTION_RULE_THICKNESS, 0.04f, size);
        // With constants the MATH minimum gaps are used; without them each gap equals the rule
        // thickness.
        gN = m.has_constants() ? m.constant(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_GAP_MIN, 0.f, size) : t;
        gD = m.has_constants() ? m.constant(HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_GAP_MIN, 0.f, size) : t;
    }
    // Each shift is the larger of the font's shift and the smallest shift that keeps the gap to
    // the rule. Example at size 10 without constants: rule 0.4, gap 0.4 and axis 2.5; a numerator
    // with descent 1 gets uN = max(4, 0.4 + 1 + 2.5 + 0.2) = 4.1.
    const float uN = fmx(m.constant(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_SHIFT_UP, 0.4f, size),
                         gN + U.descent + ax + t / 2.f);
    const float uD = fmx(m.constant(HB_OT_MATH_CONSTANT_FRACTION_DENOMINATOR_SHIFT_DOWN, 0.4f, size),
                         gD + D.ascent - ax + t / 2.f);
    // Both parts are centred in the wider one, with 0.12 em of padding on each side; the rule is
    // inset by a quarter of that padding at each end.
    const float pad = 0.12f * size;
    const float M = fmx(U.width, D.width);
    Layout out;
    out.width = M + 2.f * pad;
    out.ascent = fmx(uN + U.ascent, 0.f);
    out.descent = fmx(uD + D.descent, 0.f);
    out.first = U.first;
    out.last = D.last;
    const float uw = U.width, dw = D.width;
    place(out.draws, std::move(U.draws), (M - uw) / 2.f + pad, -uN);
    place(out.draws, std::move(D.draws), (M - dw) / 2.f + pad, uD);
    // The rule is centred on the axis, at y = -axis in y-down terms.
    if (ruled)
        out.draws.push_back(FillDraw{rect_path(0.25f * pad, -ax - t / 2.f, out.width - 0.25f * pad,
                                               -ax + t / 2.f),
                                     std::nullopt});
    return out;
}

Layout Engine::make_radical(Layout R, std::optional<Layout> G, float size) const {
    const MathFont& m = faces_.primary;
    const float t = m.constant(HB_OT_MATH_CONSTANT_RADICAL_RULE_THICKNESS, 0.04f, size);
    const float gap = m.constant(HB_OT_MATH_CONSTANT_RADICAL_VERTICAL_GAP, 0.05f, size);
    const float extra = m.constant(HB_OT_MATH_CONSTANT_RADICAL_EXTRA_ASCENDER, 0.04f, size);
    const float kb = m.constant(HB_OT_MATH_CONSTANT_RADICAL_KERN_BEFORE_DEGREE, 0.05f, size);
    const float ka = m.constant(HB_OT_MATH_CONSTANT_RADICAL_KERN_AFTER_DEGREE, -0.1f, size);
    // The fraction of `top` that lifts the degree's baseline: the MATH percentage when constants
    // exist, else 0.6.
    const float p = m.has_constants()
                        ? static_cast<float>(m.raw_constant(HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT)) / 100.f
                        : 0.6f;
    // The sign must reach from the body's descent up to the rule top, so it is sized to cover the
    // body plus the gap and the rule thickness.
    const float top = R.ascent + gap + t;
    const float target = R.ascent + R.descent + gap + t;

    const MathFont* f = &faces_.primary;
    std::uint16_t base = 0;
    if (auto g = f->glyph(0x221A)) {
        base = *g;
    } else if (faces_.secondary && faces_.secondary->glyph(0x221A)) {
        f = &*faces_.secondary;
        base = *f->glyph(0x221A);
    }
    const std::uint16_t gid = f->vertical_variant(base, target, size);
    const float adv = f->advance(gid, size);
    float oy = -top, below = 0.f;
    if (auto bb = f->bounding_box(gid, size)) {
        // oy puts the top of the glyph's box exactly at -top; `below` is how far the sign reaches
        // under the baseline.
        oy = (*bb)[3] - top;
        below = oy - (*bb)[1];
    }
    // A degree pushes the sign right by its width plus the two kerns, never negative. Example:
    // degree width 3, kb 0.5 and ka -1 give xr = 2.5.
    const float xr = G ? fmx(G->width + kb + ka, 0.f) : 0.f;

    Layout out;
    out.first = G ? G->first : R.first;
    out.last = R.last;
    out.draws.push_back(FillDraw{f->outline_to_path(gid, xr, oy, size), std::nullopt});
    const float rx = xr + adv;
    // The rule starts where the sign's advance ends and spans the body width.
    out.draws.push_back(FillDraw{rect_path(rx, -top, rx + R.width, -(R.ascent + gap)), std::nullopt});
    out.width = rx + R.width;
    out.ascent = top + extra;
    out.descent = fmx(R.descent, below, 0.f);
    place(out.draws, std::move(R.draws), rx, 0.f);
    if (G) {
        // The degree ends before the sign start, less any positive after-kern, and is kept at x ≥
        // 0. Its baseline sits p × top above the body baseline and is raised further by its own
        // descent.
        const float gx = fmx(xr - fmx(ka, 0.f) - G->width, 0.f);
        const float gy = -(p * top + G->descent);
        // A tall degree may reach above the sign; the box must hold it.
        out.ascent = fmx(out.ascent, G->ascent - gy);
        place(out.draws, std::move(G->draws), gx, gy);
    }
    return out;
}

Layout Engine::make_scripts(Item N, std::optional<Layout> P, std::optional<Layout> B, float size,
                            bool display) const {
    const MathFont& m = faces_.primary;
    Layout& n = N.box;
    Layout out;
    out.first = n.first;
    out.last = n.last;
    const float w = n.width, a = n.ascent, d = n.descent;

    // Limits take two values here: 1 always stacks the scripts, and 2 (the default) stacks them
    // only in display style. Stacked scripts are centred above and below the nucleus in the widest
    // of the three widths.
    if (N.cls == AtomClass::Op && (N.limits == 1 || (N.limits == 2 && display))) {
        const float W = fmx(fmx(w, P ? P->width : 0.f), B ? B->width : 0.f);
        out.width = W;
        out.ascent = a;
        out.descent = d;
        place(out.draws, std::move(n.draws), (W - w) / 2.f, 0.f);
        if (P) {
            // The upper limit rises by the larger of gap plus extents and the minimum baseline
            // rise.
            const float shift =
                fmx(m.constant(HB_OT_MATH_CONSTANT_UPPER_LIMIT_GAP_MIN, 0.1f, size) + a + P->descent,
                    m.constant(HB_OT_MATH_CONSTANT_UPPER_LIMIT_BASELINE_RISE_MIN, 0.15f, size) + a);
            out.ascent = fmx(out.ascent, shift + P->ascent);
            const float pw = P->width;
            place(out.draws, std::move(P->draws), (W - pw) / 2.f, -shift);
        }
        if (B) {
            const float shift =
                fmx(m.constant(HB_OT_MATH_CONSTANT_LOWER_LIMIT_GAP_MIN, 0.1f, size) + d + B->ascent,
                    m.constant(HB_OT_MATH_CONSTANT_LOWER_LIMIT_BASELINE_DROP_MIN, 0.3f, size) + d);
            out.descent = fmx(out.descent, shift + B->descent);
            const float bw = B->width;
            place(out.draws, std::move(B->draws), (W - bw) / 2.f, shift);
        }
        return out;
    }

    const float sup_shift = m.constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_SHIFT_UP, 0.45f, size);
    const float sup_drop = m.constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BASELINE_DROP_MAX, 0.3f, size);
    const float sup_bottom = m.constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MIN, 0.125f, size);
    const float sub_shift = m.constant(HB_OT_MATH_CONSTANT_SUBSCRIPT_SHIFT_DOWN, 0.15f, size);
    const float sub_drop = m.constant(HB_OT_MATH_CONSTANT_SUBSCRIPT_BASELINE_DROP_MIN, 0.05f, size);
    const float sub_top = m.constant(HB_OT_MATH_CONSTANT_SUBSCRIPT_TOP_MAX, 0.4f, size);
    float u = 0.f, v = 0.f;
    // The superscript shift is the largest of the default shift, the nucleus top less the allowed
    // drop, and the lift that keeps the superscript's bottom above its minimum.
    if (P) u = fmx(sup_shift, a - sup_drop, P->descent + sup_bottom);
    if (B && !P) v = fmx(sub_shift, d + sub_drop, B->ascent - sub_top);
    // With both scripts, the subscript is pushed down until the gap between them reaches the
    // minimum. Then, if the superscript's bottom lies below its limit, both scripts move up by the
    // excess e. Example: a gap of 0.1 against a minimum of 0.2 moves v down by 0.1.
    if (B && P) {
        v = fmx(sub_shift, d + sub_drop);
        const float gap_min = m.constant(HB_OT_MATH_CONSTANT_SUB_SUPERSCRIPT_GAP_MIN, 0.2f, size);
        const float gap = (u - P->descent) - (B->ascent - v);
        if (gap < gap_min) v += gap_min - gap;
        const float e = m.constant(HB_OT_MATH_CONSTANT_SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT, 0.35f, size) -
                        (u - P->descent);
        if (e > 0.f) {
            u += e;
            v -= e;
        }
    }
    // MATH cut-in kerning applies only to glyphs of the primary face; others add 0. The height is
    // measured from the baseline: u for the superscript, -v for the subscript.
    auto kern = [&](const GlyphRef& r, KernCorner c, float h) {
        return r.primary ? m.math_kern(r.glyph, c, h, r.size) : 0.f;
    };
    out.ascent = a;
    out.descent = d;
    place(out.draws, std::move(n.draws), 0.f, 0.f);
    float right = -std::numeric_limits<float>::infinity();
    if (P) {
        // Only the superscript's x adds the nucleus italic correction; the subscript starts at the
        // bare width.
        const float x = w + n.italic + kern(n.last, KernCorner::TopRight, u) +
                        kern(P->first, KernCorner::BottomLeft, u);
        right = fmx(right, x + P->width);
        out.ascent = fmx(out.ascent, u + P->ascent);
        out.last = P->last;
        place(out.draws, std::move(P->draws), x, -u);
    }
    if (B) {
        const float x = w + kern(n.last, KernCorner::BottomRight, -v) +
                        kern(B->first, KernCorner::TopLeft, -v);
        right = fmx(right, x + B->width);
        out.descent = fmx(out.descent, v + B->descent);
        if (!P) out.last = B->last;
        place(out.draws, std::move(B->draws), x, v);
    }
    // With neither script, `right` would stay at -infinity, so the nucleus width is used instead.
    if (!P && !B) right = w;
    // Every non-stacked result ends with the space-after-script amount, 0.04 em without constants.
    out.width = right + m.constant(HB_OT_MATH_CONSTANT_SPACE_AFTER_SCRIPT, 0.04f, size);
    out.ascent = fmx(out.ascent, 0.f);
    out.descent = fmx(out.descent, 0.f);
    return out;
}

// Accents are drawn as strokes or small squares, not glyphs, in a 0.16 em band that starts 0.05 em
// above the base's ascent; the ascent grows by 0.21 em to hold them. Wide accents span at least
// the base width. Others span 90 % of it, held between 0.3 and 0.66 em. An unknown accent name
// draws nothing and keeps the base.
Layout Engine::make_accent(Layout K, std::string_view accent, float size) const {
    // The stroke width is 0.055 em but never below 0.7 pt.
    const float sw = fmx(0.055f * size, 0.7f);
    const float b = -(K.ascent + 0.05f * size);
    const float t = b - 0.16f * size;
    const float mid = (t + b) / 2.f;
    const float c = K.width / 2.f;
    const bool wide = accent == "widehat" || accent == "widetilde" || accent == "overline";
    const float aw = wide ? fmx(K.width, 0.4f * size) : fmn(fmx(0.9f * K.width, 0.3f * size), 0.66f * size);
    const float l = c - aw / 2.f, r = c + aw / 2.f;

    Layout out;
    out.width = K.width;
    out.ascent = K.ascent + 0.21f * size;
    out.descent = K.descent;
    out.first = K.first;
    out.last = K.last;
    place(out.draws, std::move(K.draws), 0.f, 0.f);
    auto stroke = [&](core::Path p) { out.draws.push_back(StrokeDraw{std::move(p), sw, std::nullopt}); };
    // A filled square with a half-side of 1.1 stroke widths, used for the dots.
    auto square = [&](float cx, float cy) {
        const float h = 1.1f * sw;
        out.draws.push_back(FillDraw{rect_path(cx - h, cy - h, cx + h, cy + h), std::nullopt});
    };
    if (accent == "hat" || accent == "widehat") {
        stroke(stroke_poly({{l, b}, {c, t}, {r, b}}));
    } else if (accent == "check") {
        stroke(stroke_poly({{l, t}, {c, b}, {r, t}}));
    } else if (accent == "bar" || accent == "overline") {
        stroke(stroke_poly({{l, b}, {r, b}}));
    } else if (accent == "tilde" || accent == "widetilde") {
        stroke(stroke_poly({{l, mid}, {l + aw / 4.f, t}, {c, mid}, {r - aw / 4.f, b}, {r, mid}}));
    } else if (accent == "breve") {
        stroke(stroke_poly({{l, t}, {l + 0.22f * aw, b}, {r - 0.22f * aw, b}, {r, t}}));
    } else if (accent == "acute") {
        stroke(stroke_poly({{c - 0.28f * aw, b}, {c + 0.28f * aw, t}}));
    } else if (accent == "grave") {
        stroke(stroke_poly({{c - 0.28f * aw, t}, {c + 0.28f * aw, b}}));
    } else if (accent == "vec") {
        const float k = fmn(0.34f * aw, 0.22f * size);
        const float hh = 0.55f * 0.16f * size;
        stroke(stroke_poly({{l, mid}, {r, mid}}));
        stroke(stroke_poly({{r - k, mid - hh}, {r, mid}, {r - k, mid + hh}}));
    } else if (accent == "dot") {
        square(c, mid);
    } else if (accent == "ddot") {
        square(c - 0.26f * aw, mid);
        square(c + 0.26f * aw, mid);
    }
    return out;
}

Layout Engine::make_grid(const std::string& name, std::vector<std::vector<Layout>> rows,
                         float size) const {
    // Each column takes its widest cell and each row its tallest ascent and descent. The whole
    // block is centred on the axis with a 0.16 em side margin. Example at size 10: two rows of 7 +
    // 3 with a 3.5 gap give H = 23.5, so the first row's top is at -(2.5 + 11.75) = -14.25.
    const float margin = 0.16f * size, col_gap = 0.6f * size, row_gap = 0.35f * size;
    const float ax = axis(size);
    std::size_t cols = 0;
    // Rows may have different lengths; a missing cell leaves its column space empty.
    for (const auto& row : rows) cols = std::max(cols, row.size());
    std::vector<float> col_w(cols, 0.f), row_a(rows.size(), 0.f), row_d(rows.size(), 0.f);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            col_w[c] = fmx(col_w[c], rows[r][c].width);
            row_a[r] = fmx(row_a[r], rows[r][c].ascent);
            row_d[r] = fmx(row_d[r], rows[r][c].descent);
        }
    float H = 0.f;
    for (std::size_t r = 0; r < rows.size(); ++r) H += row_a[r] + row_d[r];
    if (!rows.empty()) H += static_cast<float>(rows.size() - 1) * row_gap;
    std::vector<float> col_x(cols, 0.f);
    float x = margin;
    for (std::size_t c = 0; c < cols; ++c) {
        col_x[c] = x;
        x += col_w[c] + (c + 1 < cols ? col_gap : 0.f);
    }
    // 'cases' aligns cells to the left of their column, and every other name centres them.
    const bool left_aligned = name == "cases";
    Layout out;
    float y = -(ax + H / 2.f);
    bool first = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const float baseline = y + row_a[r];
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            Layout& cell = rows[r][c];
            if (first) out.first = cell.first;
            first = false;
            out.last = cell.last;
            const float cx = col_x[c] + (left_aligned ? 0.f : (col_w[c] - cell.width) / 2.f);
            place(out.draws, std::move(cell.draws), cx, baseline);
        }
        y += row_a[r] + row_d[r] + row_gap;
    }
    // x already holds the left margin, the columns and the gaps, so only the right margin is
    // added.
    out.width = x + margin;
    out.ascent = fmx(H / 2.f + ax, 0.f);
    out.descent = fmx(H / 2.f - ax, 0.f);

    char32_t l = U'.', r = U'.';
    if (name == "cases") l = U'{';
    else if (name == "pmatrix") l = U'(', r = U')';
    else if (name == "bmatrix") l = U'[', r = U']';
    else if (name == "Bmatrix") l = U'{', r = U'}';
    else if (name == "vmatrix") l = r = U'|';
    else if (name == "Vmatrix") l = r = 0x2016;
    // A name without delimiters (including any unknown name) returns the bare grid; the others are
    // wrapped by make_delim.
    if (l == U'.' && r == U'.') return out;
    return make_delim(std::move(out), l, r, size);
}

// ------------------------------------------------------------------ assembly

Layout Engine::assemble(Hbuild& items, int level, float size) const {
    using enum AtomClass;
    const std::size_t n = items.size();
    // Binary operators with nothing to combine become ordinary.
    std::vector<std::size_t> next_solid(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_solid[i] = items[i].is_space ? next_solid[i + 1] : i;
    std::size_t prev = n;
    for (std::size_t i = 0; i < n; ++i) {
        Item& it = items[i];
        if (it.is_space) continue;
        // A Bin with nothing before it, or after Op, Bin, Rel, Open or Punct, becomes Ord; so does
        // a Bin with nothing after it, or before Rel, Close or Punct. A leading '-' is therefore
        // set as a sign, not as an operator.
        if (it.cls == Bin) {
            const std::size_t nx = next_solid[i + 1];
            const bool prev_blocks =
                prev == n || items[prev].cls == Op || items[prev].cls == Bin || items[prev].cls == Rel ||
                items[prev].cls == Open || items[prev].cls == Punct;
            const bool next_blocks = nx == n || items[nx].cls == Rel || items[nx].cls == Close ||
                                     items[nx].cls == Punct;
            if (prev_blocks || next_blocks) it.cls = Ord;
        }
        prev = i;
    }

    Layout out;
    float pen = 0.f;
    std::optional<AtomClass> prev_cls;
    for (std::size_t i = 0; i < n; ++i) {
        Item& it = items[i];
        Layout& b = it.box;
        // An explicit space adds its width and clears the previous class, so no automatic spacing
        // follows it.
        if (it.is_space) {
            place(out.draws, std::move(b.draws), pen, 0.f);
            pen += b.width;
            prev_cls.reset();
        } else {
            if (prev_cls) {
                // A nonzero entry v adds (|v| + 2)/18 em, so |v| = 1 gives 3/18 em. Negative
                // entries apply only at level 0.
                const int v = spacing_entry(*prev_cls, it.cls);
                if (v != 0 && !(v < 0 && level != 0))
                    pen += static_cast<float>(std::abs(v) + 2) * size / 18.f;
            }
            place(out.draws, std::move(b.draws), pen, 0.f);
            pen += b.width;
            prev_cls = it.cls;
        }
        out.ascent = fmx(out.ascent, b.ascent);
        out.descent = fmx(out.descent, b.descent);
    }
    out.width = pen;
    // The list's italic correction is its last item's, so a superscript placed after a group
    // clears a slanted final letter.
    if (n > 0) {
        out.first = items.front().box.first;
        out.last = items.back().box.last;
        out.italic = items.back().box.italic;
    }
    return out;
}

// ------------------------------------------------------------------ parsing

Item Engine::plain_source_item(Range r, float size) const {
    // Shaped as plain text: a handful of runs however long the source is.
    Item it;
    it.box = shaped_text_layout(faces_.label_body(), faces_.fallbacks, utf8(r), size);
    return it;
}

Layout Engine::parse_list(Range r, FontStyle style, int level, float size, bool display, int depth) {
    Hbuild items = parse_items(r.start, r.end, style, level, size, display, depth);
    return assemble(items, level, size);
}

Hbuild Engine::parse_items(std::size_t start, std::size_t end, FontStyle style, int level,
                           float size, bool display, int depth) {
    Hbuild items;
    end = std::min(end, src_.size());
    if (start >= end) return items;
    // Beyond MAX_DEPTH the rest of the range is shaped as plain text instead of being parsed,
    // which bounds the recursion.
    if (depth >= MAX_DEPTH) {
        items.push_back(plain_source_item({start, end}, size));
        return items;
    }
    std::size_t i = start;
    while (i < end) {
        const char32_t c = src_[i];
        if (is_space(c)) {
            ++i;
        } else if (c == U'\\') {
            Command cmd = read_command(i, end);
            // \limits and \nolimits change only the preceding item, and are ignored when there is
            // none.
            if (cmd.name == "limits" || cmd.name == "nolimits") {
                if (!items.empty()) items.back().limits = cmd.name == "limits" ? 1 : 0;
                i = cmd.next;
            } else if (cmd.name == "displaystyle") {
                // A style switch lasts until the end of the current range, because display is a
                // by-value parameter.
                display = true;
                i = cmd.next;
            } else if (cmd.name == "textstyle" || cmd.name == "scriptstyle" ||
                       cmd.name == "scriptscriptstyle") {
                display = false;
                i = cmd.next;
            } else {
                auto [item, next] = parse_command(i, end, style, level, size, display, depth);
                if (item) items.push_back(std::move(*item));
                // Guarantees progress: i always advances by at least one character.
                i = std::max(next, i + 1);
            }
        } else if (c == U'^' || c == U'_') {
            i = parse_scripts(items, i, end, style, level, size, display, depth);
        } else if (c == U'{') {
            // A group becomes one Item parsed one level of depth deeper; an unclosed group runs to
            // the range end.
            const std::size_t close = match_brace(i, end);
            Item it;
            it.box = parse_list({i + 1, close}, style, level, size, display, depth + 1);
            items.push_back(std::move(it));
            i = close < end ? close + 1 : end;
        } else {
            Item it;
            it.cls = char_class(c);
            // '*' and '-' are drawn as other code points, but the run text keeps the character as
            // typed.
            const char32_t drawn = c == U'*' ? 0x2217 : c == U'-' ? 0x2212 : c;
            it.box = styled_glyph_box(drawn, style, size);
            if (drawn != c)
                for (Draw& d : it.box.draws)
                    if (auto* g = std::get_if<GlyphsDraw>(&d)) g->run.text = text::encode_utf8(c);
            items.push_back(std::move(it));
            ++i;
        }
    }
    return items;
}

std::size_t Engine::parse_scripts(Hbuild& items, std::size_t pos, std::size_t end, FontStyle style,
                                  int level, float size, bool display, int depth) {
    // A script with nothing before it attaches to a default-constructed Item.
    Item nucleus;
    if (!items.empty()) {
        nucleus = std::move(items.back());
        items.pop_back();
    }
    const auto [child_level, child_size] = script_child(level, size);
    std::optional<Layout> sup, sub;
    std::size_t i = pos;
    // The first script, then the other kind when it follows and is empty.
    for (int round = 0; round < 2; ++round) {
        if (i >= end) break;
        const char32_t sign = src_[i];
        if (sign != U'^' && sign != U'_') break;
        std::optional<Layout>& slot = sign == U'^' ? sup : sub;
        if (slot) break;  // a repeated sign scripts the scripted item next round
        Arg a = read_arg(i + 1, end);
        // Scripts are never set in display style.
        slot = parse_list(a.range, style, child_level, child_size, false, depth + 1);
        i = a.next;
        std::size_t j = i;
        while (j < end && is_space(src_[j])) ++j;
        // After the first script, spaces are skipped to look for the other sign; after the second
        // they are left for the caller.
        if (round == 0) i = j;
    }
    Item out;
    out.cls = nucleus.cls;
    out.limits = 2;
    out.box = make_scripts(std::move(nucleus), std::move(sup), std::move(sub), size, display);
    items.push_back(std::move(out));
    return std::max(i, pos + 1);
}

std::pair<std::optional<Item>, std::size_t> Engine::parse_command(std::size_t pos, std::size_t end,
                                                                  FontStyle style, int level,
                                                                  float size, bool display,
                                                                  int depth) {
    end = std::min(end, src_.size());
    Command cmd = read_command(pos, end);
    const std::string& name = cmd.name;
    std::size_t i = cmd.next;
    Item item;

    // Spacing commands give a width in em, scaled here by size.
    if (auto f = space_command(name)) {
        item.is_space = true;
        item.box.width = *f * size;
        return {std::move(item), i};
    }
    // Both arguments are read in sequence and shrink to the next script level. binom is an unruled
    // fraction in parentheses, while frac, tfrac and dfrac all build the same ruled fraction.
    if (name == "frac" || name == "tfrac" || name == "dfrac" || name == "binom") {
        Arg a = read_arg(i, end);
        Arg b = read_arg(a.next, end);
        const auto [cl, cs] = script_child(level, size);
        Layout U = parse_list(a.range, style, cl, cs, false, depth + 1);
        Layout D = parse_list(b.range, style, cl, cs, false, depth + 1);
        if (name == "binom")
            item.box = make_delim(make_fraction(std::move(U), std::move(D), false, size), U'(', U')', size);
        else
            item.box = make_fraction(std::move(U), std::move(D), true, size);
        return {std::move(item), b.next};
    }
    if (name == "sqrt") {
        while (i < end && is_space(src_[i])) ++i;
        std::optional<Layout> degree;
        // An optional degree uses the precomputed next ']'. When that bracket lies outside the
        // range, the '[' is left for read_arg.
        if (i < end && src_[i] == U'[') {
            const std::size_t close = next_bracket_[i];
            if (close < end) {
                const auto [dl, ds] = radical_degree_child(level, size);
                degree = parse_list({i + 1, close}, style, dl, ds, false, depth + 1);
                i = close + 1;
            }
        }
        Arg a = read_arg(i, end);
        // The radicand keeps the current level and size.
        Layout R = parse_list(a.range, style, level, size, display, depth + 1);
        item.box = make_radical(std::move(R), std::move(degree), size);
        return {std::move(item), a.next};
    }
    if (name == "left") {
        Delim l = read_delim(i, end);
        RightMatch r = read_until_right(l.next, end);
        Layout body = parse_list(r.body, style, level, size, display, depth + 1);
        item.box = make_delim(std::move(body), l.ch, r.delim, size);
        return {std::move(item), r.next};
    }
    // A \right with no \left consumes its delimiter and yields no item.
    if (name == "right") {
        Delim d = read_delim(i, end);
        return {std::nullopt, d.next};
    }
    if (name == "begin") {
        auto [env, next] = parse_environment(i, end, style, level, size, display, depth);
        return {std::move(env), next};
    }
    if (name == "text") {
        Arg a = read_arg(i, end);
        item.box = text_run(utf8(a.range), size);
        return {std::move(item), a.next};
    }
    if (name == "operatorname") {
        Arg a = read_arg(i, end);
        item.box = upright_run(slice(a.range), size);
        item.cls = AtomClass::Op;
        item.limits = 2;
        return {std::move(item), a.next};
    }
    if (auto st = font_style_command(name)) {
        Arg a = read_arg(i, end);
        item.box = parse_list(a.range, *st, level, size, display, depth + 1);
        return {std::move(item), a.next};
    }
    if (is_operator_name(name)) {
        // The ASCII name is widened to code points one byte at a time and set upright with class
        // Op.
        std::u32string chars(name.begin(), name.end());
        item.box = upright_run(chars, size);
        item.cls = AtomClass::Op;
        item.limits = 2;
        return {std::move(item), i};
    }
    if (is_accent(name)) {
        Arg a = read_arg(i, end);
        Layout base = parse_list(a.range, style, level, size, display, depth + 1);
        item.box = make_accent(std::move(base), name, size);
        return {std::move(item), a.next};
    }
    // textcolor recolours the draws that have no colour yet. colorbox puts a filled box, 0.1 em
    // larger on every side, first in draw order, behind the body. A colour that does not parse
    // leaves the body unchanged.
    if (name == "textcolor" || name == "colorbox") {
        Arg c = read_arg(i, end);
        Arg b = read_arg(c.next, end);
        std::optional<core::Color> color = parse_color(utf8(c.range));
        Layout body = parse_list(b.range, style, level, size, display, depth + 1);
        if (color && name == "textcolor") {
            set_color(body.draws, *color);
        } else if (color) {
            const float p = 0.1f * size;
            body.draws.insert(body.draws.begin(),
                              FillDraw{rect_path(-p, -(body.ascent + p), body.width + p, body.descent + p),
                                       *color});
        }
        item.box = std::move(body);
        return {std::move(item), b.next};
    }
    if (auto sym = symbol(name)) {
        if (sym->cls == AtomClass::Op) {
            item.box = op_glyph(sym->ch, display, size);
            item.cls = AtomClass::Op;
            // Symbols in this code-point range get limits 0 (scripts beside them); all other
            // operators get the default 2.
            item.limits = (sym->ch >= 0x222B && sym->ch <= 0x2230) ? 0 : 2;
        } else {
            item.box = styled_glyph_box(sym->ch, style, size);
            item.cls = sym->cls;
        }
        return {std::move(item), i};
    }
    // Unknown: recorded, and set upright letter by letter.
    unknown_.push_back(name);
    // The name is taken from the source without its backslash.
    item.box = upright_run(slice({pos + 1, i}), size);
    return {std::move(item), i};
}

std::pair<Item, std::size_t> Engine::parse_environment(std::size_t after_begin, std::size_t end,
                                                       FontStyle style, int level, float size,
                                                       bool display, int depth) {
    Arg name_arg = read_arg(after_begin, end);
    const std::string name = utf8(name_arg.range);
    // The body runs to the matching end, nested begin ... end counted.
    const std::size_t body_start = name_arg.next;
    std::size_t body_end = end, next = end;
    int nest = 0;
    for (std::size_t j = body_start; j < end;) {
        if (src_[j] != U'\\') {
            ++j;
            continue;
        }
        std::size_t after = 0;
        std::u32string_view cname = command_name(j, end, after);
        if (spells(cname, "begin")) {
            ++nest;
        } else if (spells(cname, "end")) {
            if (nest == 0) {
                body_end = j;
                // next skips past the name argument of the matching end.
                next = read_arg(after, end).next;
                break;
            }
            --nest;
        }
        j = after;
    }

    // Rows at a double backslash, cells at "&", both only outside braces and
    // outside nested environments (whose own rows stay theirs).
    std::vector<std::vector<Range>> cells(1);
    std::size_t cell_start = body_start;
    int braces = 0, envs = 0;
    for (std::size_t k = body_start; k < body_end;) {
        const char32_t ch = src_[k];
        if (ch == U'{') {
            ++braces;
            ++k;
        } else if (ch == U'}') {
            if (braces > 0) --braces;
            ++k;
        } else if (ch == U'&') {
            if (braces == 0 && envs == 0) {
                cells.back().push_back({cell_start, k});
                cell_start = k + 1;
            }
            ++k;
        } else if (ch == U'\\') {
            std::size_t after = 0;
            std::u32string_view cname = command_name(k, body_end, after);
            // A double backslash outside braces and nested environments closes both the cell and
            // the row.
            if (spells(cname, "\\") && braces == 0 && envs == 0) {
                cells.back().push_back({cell_start, k});
                cells.emplace_back();
                cell_start = after;
            } else if (spells(cname, "begin")) {
                ++envs;
            } else if (spells(cname, "end") && envs > 0) {
                --envs;
            }
            // The whole command name is skipped, so none of its characters are read as separators.
            k = std::max(after, k + 1);
        } else {
            ++k;
        }
    }
    // The last cell always closes at body_end, so an empty body is one row of one empty cell.
    cells.back().push_back({cell_start, body_end});
    // A row break at the very end opens no empty row.
    if (cells.size() > 1 && cells.back().size() == 1) {
        const Range r = cells.back().front();
        bool blank = true;
        for (std::size_t k = r.start; k < r.end; ++k) blank = blank && is_space(src_[k]);
        if (blank) cells.pop_back();
    }

    std::vector<std::vector<Layout>> rows(cells.size());
    for (std::size_t r = 0; r < cells.size(); ++r) {
        rows[r].reserve(cells[r].size());
        for (const Range& cell : cells[r])
            rows[r].push_back(parse_list(cell, style, level, size, display, depth + 1));
    }
    Item item;
    item.box = make_grid(name, std::move(rows), size);
    return {std::move(item), next};
}

Layout Engine::layout(float size) {
    Hbuild items = parse_items(0, src_.size(), FontStyle::Default, 0, size, false, 0);
    return assemble(items, 0, size);
}

// ------------------------------------------------------------------ labels

Layout build_layout(const MathFaces& faces, std::string_view text, float size) {
    // Text without a dollar sign, or a primary face that did not parse, is shaped as plain text in
    // one piece.
    if (text.find('$') == std::string_view::npos || !faces.primary.valid())
        return shaped_text_layout(faces.label_body(), faces.fallbacks, text, size);
    std::vector<Layout> parts;
    for (const Segment& seg : split_segments(text)) {
        if (seg.text.empty()) continue;
        if (seg.is_math) {
            Engine e(faces, seg.text);
            parts.push_back(e.layout(size));
        } else {
            parts.push_back(shaped_text_layout(faces.label_body(), faces.fallbacks, seg.text, size));
        }
    }
    // A single part is returned unchanged, keeping its own first, last and italic.
    if (parts.size() == 1) return std::move(parts.front());
    Layout out;
    float x = 0.f;
    // The parts are set side by side at their own widths, with no added spacing.
    for (Layout& p : parts) {
        out.ascent = fmx(out.ascent, p.ascent);
        out.descent = fmx(out.descent, p.descent);
        place(out.draws, std::move(p.draws), x, 0.f);
        x += p.width;
    }
    out.width = x;
    if (!parts.empty()) {
        out.first = parts.front().first;
        out.last = parts.back().last;
        out.italic = parts.back().italic;
    }
    return out;
}

// Lays out each math segment only to collect the names its Engine did not recognise, in source
// order, with duplicates kept.
std::vector<std::string> unknown_commands(const MathFaces& faces, std::string_view text, float size) {
    std::vector<std::string> out;
    if (text.find('$') == std::string_view::npos) return out;
    if (!faces.primary.valid()) return out;
    for (const Segment& seg : split_segments(text)) {
        if (!seg.is_math || seg.text.empty()) continue;
        Engine e(faces, seg.text);
        e.layout(size);
        out.insert(out.end(), e.unknown_commands().begin(), e.unknown_commands().end());
    }
    return out;
}

}  // namespace vexil::math
