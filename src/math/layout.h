// The math layout engine: a recursive-descent pass over math source that
// builds each construct's box as it parses (there is no syntax tree), the
// box builders (scripts, limits, fractions, radicals, delimiters, large
// operators, accents, grids, colour, text runs) and whole-label layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/scene.h"
#include "math/font.h"
#include "math/tables.h"

namespace vexil::math {

// The deepest nesting the parser descends into (groups, arguments, scripts,
// fractions, left/right pairs, environment cells all count one level).
// What lies deeper is set as its plain source text, so a hostile label can
// never exhaust the native stack of any thread.
inline constexpr int MAX_DEPTH = 40;

// Names a glyph for MATH kern lookups; only glyphs of the primary math face
// have kerns.
struct GlyphRef {
    bool primary = false;
    std::uint16_t glyph = 0;
    float size = 0.f;
};

// Drawing elements, in the box's coordinates (points, y down, origin at the
// left end of the baseline). A draw without a colour takes the colour of an
// enclosing colour command, or finally the label's colour.
struct GlyphsDraw {
    core::GlyphRun run;
    float dx = 0.f, dy = 0.f;  // added to the run's glyph positions
    std::optional<core::Color> color;
};
struct FillDraw {  // non-zero fill
    core::Path path;
    std::optional<core::Color> color;
};
struct StrokeDraw {  // round caps and joins, no dash
    core::Path path;
    float width = 0.f;
    std::optional<core::Color> color;
};
using Draw = std::variant<GlyphsDraw, FillDraw, StrokeDraw>;

// A box: its draws in painting order and its metrics.
struct Layout {
    std::vector<Draw> draws;
    GlyphRef first;
    GlyphRef last;
    float width = 0.f;
    float ascent = 0.f;   // >= 0
    float descent = 0.f;  // >= 0
    float italic = 0.f;
};

// One entry of a horizontal list.
struct Item {
    Layout box;
    bool is_space = false;    // explicit spaces take part in no class spacing
    std::uint8_t limits = 0;  // 0 side scripts, 1 limits, 2 limits in display style only
    AtomClass cls = AtomClass::Ord;
};
using Hbuild = std::vector<Item>;

// Moves draws into `into`, shifted by (dx, dy).
void place(std::vector<Draw>& into, std::vector<Draw>&& draws, float dx, float dy);
// The closed rectangle (x0, y0) -> (x1, y0) -> (x1, y1) -> (x0, y1).
core::Path rect_path(float x0, float y0, float x1, float y1);
// "#rgb", "rgba", "rrggbb", "rrggbbaa" (the "#" optional, whitespace
// trimmed); nothing for any other text.
std::optional<core::Color> parse_color(std::string_view text);

// The fonts of one label: the body faces by role, the math faces, the
// fallback chain and the style flags of the label's font selector.
struct LabelFonts {
    core::FontData regular, italic_face, bold_face, bold_italic;
    core::FontData math;
    std::optional<core::FontData> symbols;
    std::optional<core::FontData> secondary;  // STIX Two Math behind Fira Math
    std::vector<core::FontData> fallbacks;
    bool bold = false;
    bool italic = false;
    bool stix = false;
};

// The faces one label is laid out with, parsed once per label.
struct MathFaces {
    explicit MathFaces(const LabelFonts& set);

    MathFont body[4];  // index bold * 2 + italic
    std::optional<MathFont> symbols;
    MathFont primary;
    std::optional<MathFont> secondary;
    core::FontData body_font[4];
    std::vector<core::FontData> fallbacks;
    bool bold = false;
    bool italic = false;
    bool stix = false;

    const core::FontData& label_body() const { return body_font[(bold ? 2 : 0) + (italic ? 1 : 0)]; }
};

// A half-open range of source positions.
struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// Parser and box builder for one math segment.
class Engine {
public:
    Engine(const MathFaces& faces, std::string_view source);

    // Parses the whole segment (Default style, level 0, display off) and
    // assembles it.
    Layout layout(float size);
    const std::vector<std::string>& unknown_commands() const { return unknown_; }
    std::size_t length() const { return src_.size(); }

    // -- reading the source
    struct Command {
        std::string name;  // UTF-8; empty for a trailing backslash
        std::size_t next = 0;
    };
    Command read_command(std::size_t i) const { return read_command(i, src_.size()); }
    Command read_command(std::size_t i, std::size_t end) const;
    struct Arg {
        Range range;
        std::size_t next = 0;
    };
    Arg read_arg(std::size_t start, std::size_t end) const;
    struct Delim {
        char32_t ch = U'.';
        std::size_t next = 0;
    };
    Delim read_delim(std::size_t start, std::size_t end) const;
    struct RightMatch {
        Range body;
        char32_t delim = U'.';
        std::size_t next = 0;
    };
    RightMatch read_until_right(std::size_t start, std::size_t end) const;

    // -- parsing
    Hbuild parse_items(std::size_t start, std::size_t end, FontStyle style, int level, float size,
                       bool display, int depth = 0);
    // One command at `pos` (a backslash): its item (none for a stray right)
    // and the position after it and its arguments.
    std::pair<std::optional<Item>, std::size_t> parse_command(std::size_t pos, std::size_t end,
                                                              FontStyle style, int level,
                                                              float size, bool display, int depth);

    // -- boxes
    Layout assemble(Hbuild& items, int level, float size) const;
    Layout math_glyph_box(char32_t ch, float size, char32_t source_ch) const;
    std::optional<Layout> plain_glyph_box(const MathFont& face, char32_t ch, float size, bool slanted,
                                          char32_t source_ch) const;
    Layout styled_glyph_box(char32_t ch, FontStyle style, float size) const;
    Layout op_glyph(char32_t ch, bool display, float size) const;
    Layout stretchy_delim(char32_t ch, float height, float axis, float size) const;
    Layout make_delim(Layout body, char32_t left, char32_t right, float size) const;
    Layout make_radical(Layout radicand, std::optional<Layout> degree, float size) const;
    Layout make_fraction(Layout num, Layout den, bool ruled, float size) const;
    Layout make_scripts(Item nucleus, std::optional<Layout> sup, std::optional<Layout> sub,
                        float size, bool display) const;
    Layout make_accent(Layout base, std::string_view accent, float size) const;
    Layout upright_run(std::u32string_view chars, float size) const;
    Layout text_run(std::string_view text, float size) const;

    // Script size and level rules.
    std::pair<int, float> script_child(int level, float size) const;
    std::pair<int, float> radical_degree_child(int level, float size) const;

private:
    float axis(float size) const;
    // The name of the command at the backslash i, as a view of the source.
    std::u32string_view command_name(std::size_t i, std::size_t end, std::size_t& next) const;
    std::size_t match_brace(std::size_t open, std::size_t end) const;
    std::u32string_view slice(Range r) const { return std::u32string_view(src_).substr(r.start, r.end - r.start); }
    std::string utf8(Range r) const;
    Item plain_source_item(Range r, float size) const;
    std::size_t parse_scripts(Hbuild& items, std::size_t pos, std::size_t end, FontStyle style,
                              int level, float size, bool display, int depth);
    Layout parse_list(Range r, FontStyle style, int level, float size, bool display, int depth);
    std::pair<Item, std::size_t> parse_environment(std::size_t after_begin, std::size_t end,
                                                   FontStyle style, int level, float size,
                                                   bool display, int depth);
    Layout make_grid(const std::string& name, std::vector<std::vector<Layout>> rows,
                     float size) const;

    const MathFaces& faces_;
    std::u32string src_;
    std::vector<std::uint32_t> brace_match_;    // for each "{", its "}" (or NONE)
    std::vector<std::uint32_t> next_bracket_;   // first "]" at or after each position
    std::vector<std::string> unknown_;
};

// Lays out a whole label: plain text segments shaped with fallback, math
// segments through their own Engine, joined left to right.
Layout build_layout(const MathFaces& faces, std::string_view text, float size);
// The commands the engine did not know, segment after segment, duplicates
// kept; empty for a label without "$".
std::vector<std::string> unknown_commands(const MathFaces& faces, std::string_view text, float size);
// The text of a plain segment as one box (runs from fallback shaping).
Layout shaped_text_layout(const core::FontData& body, const std::vector<core::FontData>& fallbacks,
                          std::string_view text, float size);

}  // namespace vexil::math
