// The fixed tables of the math language: label segments, the command
// vocabulary with each symbol's character and atom class, delimiter names,
// the font-style alphabets and the inter-atom spacing table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::math {

// Atom classes, numbered as the spacing table is indexed.
enum class AtomClass : std::uint8_t { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };

// Font styles of a run of letters, numbered as the parser passes them down.
enum class FontStyle : std::uint8_t {
    Default,
    Roman,
    Bold,
    Italic,
    BoldItalic,
    DoubleStruck,
    Script,
    Fraktur,
    SansSerif,
    SansSerifBold,
    Monospace,
};

// One piece of a label: plain text or the math source between dollars.
struct Segment {
    bool is_math = false;
    std::string text;
    friend bool operator==(const Segment&, const Segment&) = default;
};

// Cuts a label at unescaped "$" into alternating text and math segments,
// starting with text; every segment is emitted, empty ones included. "\$"
// becomes a literal "$".
std::vector<Segment> split_segments(std::string_view text);

// The delimiter character a command name stands for ("." is none).
std::optional<char32_t> delimiter(std::string_view name);

// A symbol command: its character and class. Large operators have class Op.
struct Symbol {
    char32_t ch = 0;
    AtomClass cls = AtomClass::Ord;
};
std::optional<Symbol> symbol(std::string_view name);

// Operator names set upright with class Op (sin, log, lim, ...).
bool is_operator_name(std::string_view name);
// mathrm, mathbf, ... : the style they select.
std::optional<FontStyle> font_style_command(std::string_view name);
// The explicit spaces: their width as a fraction of the size.
std::optional<float> space_command(std::string_view name);
// The accent commands (bar, hat, ..., overline).
bool is_accent(std::string_view name);

// The character of the style's alphabet for c (letters, and digits where the
// alphabet has them); letters the Mathematical Alphanumeric Symbols block
// leaves out come from Letterlike Symbols. Anything else is unchanged.
char32_t styled_char(char32_t c, FontStyle style);

// The class of a plain source character drawn as one glyph.
AtomClass char_class(char32_t c);

// The spacing table entry for (left, right): 0 none, 1 thin always,
// -1 thin, -2 medium, -3 thick, the negative ones only at script level 0.
int spacing_entry(AtomClass left, AtomClass right);

}  // namespace vexil::math
