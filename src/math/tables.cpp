/*
 * Holds the fixed vocabulary the math parser consults. It maps command names to symbols and their
 * atom classes, operator names, accents, font style switches, spacing commands and delimiters. It
 * also maps ASCII letters and digits into styled alphabets and splits label text into plain and
 * math segments. It supplies the spacing entry for each pair of atom classes. Name matching is
 * exact and case-sensitive. Every table is a linear scan over a constexpr array, except `symbol`,
 * which builds a hash map on its first call.
 */
#include "math/tables.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

namespace vexil::math {
namespace {

using enum AtomClass;

// Each entry gives a command name, the character it sets, and the atom class that later selects
// its spacing.
struct NamedSymbol {
    std::string_view name;
    char32_t ch;
    AtomClass cls;
};

// The symbol vocabulary. Names are case-sensitive.
constexpr NamedSymbol SYMBOLS[] = {
    // Greek
    {"alpha", 0x03B1, Ord}, {"beta", 0x03B2, Ord}, {"gamma", 0x03B3, Ord},
    {"delta", 0x03B4, Ord}, {"epsilon", 0x03B5, Ord}, {"varepsilon", 0x03B5, Ord},
    {"zeta", 0x03B6, Ord}, {"eta", 0x03B7, Ord}, {"theta", 0x03B8, Ord},
    {"vartheta", 0x03D1, Ord}, {"iota", 0x03B9, Ord}, {"kappa", 0x03BA, Ord},
    {"lambda", 0x03BB, Ord}, {"mu", 0x03BC, Ord}, {"nu", 0x03BD, Ord}, {"xi", 0x03BE, Ord},
    {"omicron", 0x03BF, Ord}, {"pi", 0x03C0, Ord}, {"varpi", 0x03D6, Ord},
    {"rho", 0x03C1, Ord}, {"varrho", 0x03F1, Ord}, {"sigma", 0x03C3, Ord},
    {"varsigma", 0x03C2, Ord}, {"tau", 0x03C4, Ord}, {"upsilon", 0x03C5, Ord},
    {"phi", 0x03C6, Ord}, {"varphi", 0x03D5, Ord}, {"chi", 0x03C7, Ord},
    {"psi", 0x03C8, Ord}, {"omega", 0x03C9, Ord}, {"Gamma", 0x0393, Ord},
    {"Delta", 0x0394, Ord}, {"Theta", 0x0398, Ord}, {"Lambda", 0x039B, Ord},
    {"Xi", 0x039E, Ord}, {"Pi", 0x03A0, Ord}, {"Sigma", 0x03A3, Ord},
    {"Upsilon", 0x03A5, Ord}, {"Phi", 0x03A6, Ord}, {"Psi", 0x03A8, Ord},
    {"Omega", 0x03A9, Ord},
    // other ordinary symbols
    {"Re", 0x211C, Ord}, {"Im", 0x2111, Ord}, {"wp", 0x2118, Ord}, {"ell", 0x2113, Ord},
    {"hbar", 0x210F, Ord}, {"hslash", 0x210F, Ord}, {"aleph", 0x2135, Ord},
    {"beth", 0x2136, Ord}, {"infty", 0x221E, Ord}, {"nabla", 0x2207, Ord},
    {"partial", 0x2202, Ord}, {"forall", 0x2200, Ord}, {"exists", 0x2203, Ord},
    {"nexists", 0x2204, Ord}, {"emptyset", 0x2205, Ord}, {"varnothing", 0x2205, Ord},
    {"neg", 0x00AC, Ord}, {"lnot", 0x00AC, Ord}, {"top", 0x22A4, Ord}, {"bot", 0x22A5, Ord},
    {"angle", 0x2220, Ord}, {"measuredangle", 0x2221, Ord}, {"prime", 0x2032, Ord},
    {"surd", 0x221A, Ord}, {"degree", 0x00B0, Ord}, {"flat", 0x266D, Ord},
    {"natural", 0x266E, Ord}, {"sharp", 0x266F, Ord}, {"clubsuit", 0x2663, Ord},
    {"diamondsuit", 0x2662, Ord}, {"heartsuit", 0x2661, Ord}, {"spadesuit", 0x2660, Ord},
    {"checkmark", 0x2713, Ord}, {"triangle", 0x25B3, Ord}, {"Box", 0x25A1, Ord},
    // binary operators
    {"pm", 0x00B1, Bin}, {"mp", 0x2213, Bin}, {"times", 0x00D7, Bin}, {"div", 0x00F7, Bin},
    {"ast", 0x2217, Bin}, {"star", 0x22C6, Bin}, {"cdot", 0x22C5, Bin}, {"circ", 0x2218, Bin},
    {"bullet", 0x2219, Bin}, {"cup", 0x222A, Bin}, {"cap", 0x2229, Bin}, {"sqcup", 0x2294, Bin},
    {"sqcap", 0x2293, Bin}, {"uplus", 0x228E, Bin}, {"vee", 0x2228, Bin}, {"lor", 0x2228, Bin},
    {"wedge", 0x2227, Bin}, {"land", 0x2227, Bin}, {"oplus", 0x2295, Bin},
    {"ominus", 0x2296, Bin}, {"otimes", 0x2297, Bin}, {"oslash", 0x2298, Bin},
    {"odot", 0x2299, Bin}, {"wr", 0x2240, Bin}, {"amalg", 0x2A3F, Bin}, {"dagger", 0x2020, Bin},
    {"ddagger", 0x2021, Bin}, {"diamond", 0x22C4, Bin}, {"setminus", 0x2216, Bin},
    {"triangleleft", 0x25C1, Bin}, {"bigtriangleup", 0x25B3, Bin},
    {"triangleright", 0x25B7, Bin}, {"bigtriangledown", 0x25BD, Bin},
    // relations
    {"le", 0x2264, Rel}, {"leq", 0x2264, Rel}, {"ge", 0x2265, Rel}, {"geq", 0x2265, Rel},
    {"ne", 0x2260, Rel}, {"neq", 0x2260, Rel}, {"ll", 0x226A, Rel}, {"gg", 0x226B, Rel},
    {"in", 0x2208, Rel}, {"notin", 0x2209, Rel}, {"ni", 0x220B, Rel}, {"owns", 0x220B, Rel},
    {"sim", 0x223C, Rel}, {"simeq", 0x2243, Rel}, {"cong", 0x2245, Rel},
    {"approx", 0x2248, Rel}, {"asymp", 0x224D, Rel}, {"equiv", 0x2261, Rel},
    {"doteq", 0x2250, Rel}, {"propto", 0x221D, Rel}, {"prec", 0x227A, Rel},
    {"succ", 0x227B, Rel}, {"preceq", 0x2AAF, Rel}, {"succeq", 0x2AB0, Rel},
    {"subset", 0x2282, Rel}, {"supset", 0x2283, Rel}, {"subseteq", 0x2286, Rel},
    {"supseteq", 0x2287, Rel}, {"sqsubseteq", 0x2291, Rel}, {"sqsupseteq", 0x2292, Rel},
    {"mid", 0x2223, Rel}, {"parallel", 0x2225, Rel}, {"perp", 0x22A5, Rel},
    {"vdash", 0x22A2, Rel}, {"dashv", 0x22A3, Rel}, {"models", 0x22A8, Rel},
    {"bowtie", 0x22C8, Rel}, {"to", 0x2192, Rel}, {"gets", 0x2190, Rel},
    {"leftarrow", 0x2190, Rel}, {"rightarrow", 0x2192, Rel}, {"Leftarrow", 0x21D0, Rel},
    {"Rightarrow", 0x21D2, Rel}, {"leftrightarrow", 0x2194, Rel},
    {"Leftrightarrow", 0x21D4, Rel}, {"uparrow", 0x2191, Rel}, {"downarrow", 0x2193, Rel},
    {"updownarrow", 0x2195, Rel}, {"nearrow", 0x2197, Rel}, {"searrow", 0x2198, Rel},
    {"swarrow", 0x2199, Rel}, {"nwarrow", 0x2196, Rel}, {"mapsto", 0x21A6, Rel},
    {"hookleftarrow", 0x21A9, Rel}, {"hookrightarrow", 0x21AA, Rel},
    {"longleftarrow", 0x27F5, Rel}, {"longrightarrow", 0x27F6, Rel},
    {"Longrightarrow", 0x27F9, Rel},
    // openings, closings, punctuation, inner
    {"langle", 0x27E8, Open}, {"lceil", 0x2308, Open}, {"lfloor", 0x230A, Open},
    {"rangle", 0x27E9, Close}, {"rceil", 0x2309, Close}, {"rfloor", 0x230B, Close},
    {"ldots", 0x2026, Punct},
    {"dots", 0x2026, Inner}, {"cdots", 0x22EF, Inner}, {"vdots", 0x22EE, Inner},
    {"ddots", 0x22F1, Inner},
    // large operators
    {"sum", 0x2211, Op}, {"prod", 0x220F, Op}, {"coprod", 0x2210, Op}, {"int", 0x222B, Op},
    {"iint", 0x222C, Op}, {"iiint", 0x222D, Op}, {"oint", 0x222E, Op}, {"bigcup", 0x22C3, Op},
    {"bigcap", 0x22C2, Op}, {"bigvee", 0x22C1, Op}, {"bigwedge", 0x22C0, Op},
    {"bigodot", 0x2A00, Op}, {"bigoplus", 0x2A01, Op}, {"bigotimes", 0x2A02, Op},
    {"biguplus", 0x2A04, Op}, {"bigsqcup", 0x2A06, Op},
};

// Names are compared as whole strings, so "limsup" needs its own entry and is never matched
// through "lim".
constexpr std::string_view OPERATOR_NAMES[] = {
    "ln",     "lg",     "Pr",     "sin",    "cos",    "tan",    "cot",    "sec",    "csc",
    "log",    "exp",    "lim",    "max",    "min",    "sup",    "inf",    "det",    "gcd",
    "deg",    "dim",    "hom",    "ker",    "arg",    "sinh",   "cosh",   "tanh",   "coth",
    "limsup", "liminf", "arcsin", "arccos", "arctan", "argmax", "argmin",
};

constexpr std::string_view ACCENTS[] = {"bar",   "hat",   "dot",   "vec",     "ddot",
                                        "check", "tilde", "acute", "grave",   "breve",
                                        "widehat", "widetilde", "overline"};

struct NamedStyle {
    std::string_view name;
    FontStyle style;
};
// "mathcal" and "mathscr" both select the Script alphabet, so they produce the same letters.
constexpr NamedStyle STYLES[] = {
    {"mathrm", FontStyle::Roman},          {"mathbf", FontStyle::Bold},
    {"mathit", FontStyle::Italic},         {"mathbfit", FontStyle::BoldItalic},
    {"mathbb", FontStyle::DoubleStruck},   {"mathcal", FontStyle::Script},
    {"mathscr", FontStyle::Script},        {"mathfrak", FontStyle::Fraktur},
    {"mathsf", FontStyle::SansSerif},      {"mathsfbf", FontStyle::SansSerifBold},
    {"mathtt", FontStyle::Monospace},
};

struct NamedSpace {
    std::string_view name;
    float factor;
};
// Keys include single punctuation names such as " " and "!"; the factor is returned unchanged, and
// only the "!" entry is negative.
constexpr NamedSpace SPACES[] = {{" ", 0.25f},    {"!", -0.16667f}, {",", 0.16667f},
                                 {":", 0.22222f}, {";", 0.27778f},  {"quad", 1.0f},
                                 {"qquad", 2.0f}};

struct NamedDelim {
    std::string_view name;
    char32_t ch;
};
// The "." entry yields U'.', which is also the value that `Delim` and `RightMatch` start with.
constexpr NamedDelim DELIMS[] = {
    {"(", U'('},         {")", U')'},         {"[", U'['},          {"]", U']'},
    {"{", U'{'},         {"}", U'}'},         {"|", U'|'},          {"/", U'/'},
    {".", U'.'},         {"vert", 0x007C},    {"Vert", 0x2016},     {"lbrace", 0x007B},
    {"rbrace", 0x007D},  {"langle", 0x27E8},  {"rangle", 0x27E9},   {"lceil", 0x2308},
    {"rceil", 0x2309},   {"lfloor", 0x230A},  {"rfloor", 0x230B},   {"uparrow", 0x2191},
    {"downarrow", 0x2193}, {"backslash", 0x005C},
};

// Letters missing from the Mathematical Alphanumeric Symbols block.
struct Exception {
    char32_t letter;
    char32_t ch;
};
// Exceptions are checked before the base-plus-offset arithmetic, so these letters never take a
// computed code point.
constexpr Exception bb_exc[] = {{U'C', 0x2102}, {U'H', 0x210D}, {U'N', 0x2115}, {U'P', 0x2119},
                                {U'Q', 0x211A}, {U'R', 0x211D}, {U'Z', 0x2124}};
constexpr Exception script_exc[] = {{U'B', 0x212C}, {U'E', 0x2130}, {U'F', 0x2131},
                                    {U'H', 0x210B}, {U'I', 0x2110}, {U'L', 0x2112},
                                    {U'M', 0x2133}, {U'R', 0x211B}, {U'e', 0x212F},
                                    {U'g', 0x210A}, {U'o', 0x2134}};
constexpr Exception fraktur_exc[] = {{U'C', 0x212D}, {U'H', 0x210C}, {U'I', 0x2111},
                                     {U'R', 0x211C}, {U'Z', 0x2128}};
// Only lower-case h is an exception here; this table serves both Default and Italic.
constexpr Exception italic_exc[] = {{U'h', 0x210E}};

// Capital base, small base, digit base (0 when the alphabet has no digits).
struct Alphabet {
    char32_t capital;
    char32_t small;
    char32_t digit;
    std::span<const Exception> exceptions;
};

// Scans in table order and returns the first entry whose `name` is equal, or nullptr; it works for
// any table element type that has a `name` member.
template <class T, std::size_t N>
const T* find_named(const T (&table)[N], std::string_view name) {
    for (const T& e : table)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

// Works byte by byte; in UTF-8 the "$" byte never occurs inside a multi-byte character, so
// splitting here cannot cut a character. Each unescaped "$" closes the current segment and flips
// `is_math`, so "a$x$b" gives plain "a", math "x" and plain "b". A leading "$" yields an empty
// first segment, "$$" yields three empty segments, and an unclosed "$" leaves the last segment in
// math. "\$" becomes a literal "$" with its backslash dropped, while any other backslash is kept
// for the engine.
std::vector<Segment> split_segments(std::string_view text) {
    std::vector<Segment> out;
    Segment cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '$') {
            cur.text += '$';
            ++i;
        } else if (c == '$') {
            bool next = !cur.is_math;
            out.push_back(std::move(cur));
            cur = Segment{next, {}};
        } else {
            cur.text += c;
        }
    }
    // The final segment is always pushed, even when empty, so the result never has fewer than one
    // segment.
    out.push_back(std::move(cur));
    return out;
}

std::optional<char32_t> delimiter(std::string_view name) {
    if (const NamedDelim* d = find_named(DELIMS, name)) return d->ch;
    return std::nullopt;
}

std::optional<Symbol> symbol(std::string_view name) {
    // A function-local static is initialised once even under concurrent first calls. Its keys view
    // the string literals of `SYMBOLS`, which live for the whole program. Aliases such as "le" and
    // "leq" are distinct keys that share a character. If a name were listed twice, `emplace` would
    // keep the first entry.
    static const std::unordered_map<std::string_view, Symbol> table = [] {
        std::unordered_map<std::string_view, Symbol> m;
        for (const NamedSymbol& s : SYMBOLS) m.emplace(s.name, Symbol{s.ch, s.cls});
        return m;
    }();
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool is_operator_name(std::string_view name) {
    return std::find(std::begin(OPERATOR_NAMES), std::end(OPERATOR_NAMES), name) !=
           std::end(OPERATOR_NAMES);
}

std::optional<FontStyle> font_style_command(std::string_view name) {
    if (const NamedStyle* s = find_named(STYLES, name)) return s->style;
    return std::nullopt;
}

std::optional<float> space_command(std::string_view name) {
    if (const NamedSpace* s = find_named(SPACES, name)) return s->factor;
    return std::nullopt;
}

bool is_accent(std::string_view name) {
    return std::find(std::begin(ACCENTS), std::end(ACCENTS), name) != std::end(ACCENTS);
}

// Roman returns every character unchanged. For other styles, an ASCII letter is first looked up in
// the style's exceptions and otherwise becomes base plus its offset. For example, DoubleStruck "C"
// comes from `bb_exc`, while "D" is the capital base + 3.
char32_t styled_char(char32_t c, FontStyle style) {
    static constexpr std::span<const Exception> NONE{};
    Alphabet a{};
    switch (style) {
        case FontStyle::Roman: return c;
        case FontStyle::Default:
        case FontStyle::Italic: a = {0x1D434, 0x1D44E, 0, italic_exc}; break;
        case FontStyle::Bold: a = {0x1D400, 0x1D41A, 0x1D7CE, NONE}; break;
        case FontStyle::BoldItalic: a = {0x1D468, 0x1D482, 0, NONE}; break;
        case FontStyle::DoubleStruck: a = {0x1D538, 0x1D552, 0x1D7D8, bb_exc}; break;
        case FontStyle::Script: a = {0x1D49C, 0x1D4B6, 0, script_exc}; break;
        case FontStyle::Fraktur: a = {0x1D504, 0x1D51E, 0, fraktur_exc}; break;
        case FontStyle::SansSerif: a = {0x1D5A0, 0x1D5BA, 0x1D7E2, NONE}; break;
        case FontStyle::SansSerifBold: a = {0x1D5D4, 0x1D5EE, 0x1D7EC, NONE}; break;
        case FontStyle::Monospace: a = {0x1D670, 0x1D68A, 0x1D7F6, NONE}; break;
    }
    const bool capital = c >= U'A' && c <= U'Z';
    const bool small = c >= U'a' && c <= U'z';
    if (capital || small) {
        for (const Exception& e : a.exceptions)
            if (e.letter == c) return e.ch;
        return capital ? a.capital + (c - U'A') : a.small + (c - U'a');
    }
    // Digits are offset only in alphabets that have digits; Bold "7" becomes the digit base + 7,
    // while Italic "7" comes back unchanged. Characters that are neither ASCII letters nor digits
    // are returned as given.
    if (c >= U'0' && c <= U'9' && a.digit != 0) return a.digit + (c - U'0');
    return c;
}

// Only these ASCII characters get a class of their own; letters, digits, "/" and everything else
// are Ord. "!" is classed as Close.
AtomClass char_class(char32_t c) {
    switch (c) {
        case U'!':
        case U')':
        case U']': return Close;
        case U'(':
        case U'[': return Open;
        case U'*':
        case U'+':
        case U'-': return Bin;
        case U',':
        case U';': return Punct;
        case U'<':
        case U'=':
        case U'>': return Rel;
        default: return Ord;
    }
}

// Rows are the left atom and columns the right one, indexed by the enum's underlying value. This
// needs `AtomClass` to run 0 to 7 in the row order Ord, Op, Bin, Rel, Open, Close, Punct, Inner.
// Indexing `std::array` with `operator[]` is unchecked. The table is not symmetric: Punct followed
// by Ord gives -1, while Ord followed by Punct gives 0.
int spacing_entry(AtomClass left, AtomClass right) {
    static constexpr std::array<std::array<signed char, 8>, 8> TABLE{{
        {0, 1, -2, -3, 0, 0, 0, -1},       // Ord
        {1, 1, 0, -3, 0, 0, 0, -1},        // Op
        {-2, -2, 0, 0, -2, 0, 0, -2},      // Bin
        {-3, -3, 0, 0, -3, 0, 0, -3},      // Rel
        {0, 0, 0, 0, 0, 0, 0, 0},          // Open
        {0, 1, -2, -3, 0, 0, 0, -1},       // Close
        {-1, -1, 0, -1, -1, -1, -1, -1},   // Punct
        {-1, 1, -2, -3, -1, 0, -1, -1},    // Inner
    }};
    return TABLE[static_cast<std::size_t>(left)][static_cast<std::size_t>(right)];
}

}  // namespace vexil::math
