// Math typesetting: segment cutting, argument reading, spacing arithmetic,
// script sizes, fraction/radical/accent/delimiter/grid geometry, and deep
// nesting on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fonts/embedded.h"
#include "math/layout.h"

using namespace vexil;
using namespace vexil::math;
using fonts::EmbeddedFace;

namespace {

LabelFonts font_set(const core::FontData& math, bool stix, bool with_extra) {
    LabelFonts s;
    s.regular = fonts::embedded_font(EmbeddedFace::LiberationSansRegular);
    s.bold_face = fonts::embedded_font(EmbeddedFace::LiberationSansBold);
    s.italic_face = fonts::embedded_font(EmbeddedFace::LiberationSansItalic);
    s.bold_italic = fonts::embedded_font(EmbeddedFace::LiberationSansBoldItalic);
    s.math = math;
    s.symbols = fonts::embedded_font(EmbeddedFace::DejaVuSansSubset);
    if (with_extra) s.secondary = fonts::embedded_font(EmbeddedFace::StixTwoMath);
    s.stix = stix;
    return s;
}
// Fira Math with STIX Two Math behind it, body letters from Liberation Sans.
const MathFaces& sans() {
    static const MathFaces f(font_set(fonts::embedded_font(EmbeddedFace::FiraMath), false, true));
    return f;
}
const MathFaces& stix() {
    static const MathFaces f(font_set(fonts::embedded_font(EmbeddedFace::StixTwoMath), true, false));
    return f;
}
// A "math" face without a MATH table: every constant takes its replacement.
const MathFaces& plain() {
    static const MathFaces f(
        font_set(fonts::embedded_font(EmbeddedFace::LiberationSansRegular), false, false));
    return f;
}

Layout lay(const MathFaces& f, const std::string& src, float size = 10.f) {
    Engine e(f, src);
    return e.layout(size);
}

float glyph_width(const MathFaces& f, char32_t c, FontStyle st, float size) {
    Engine e(f, "");
    return e.styled_glyph_box(c, st, size).width;
}

// Every glyph draw of a layout with its font and position.
struct Placed {
    std::uint16_t gid;
    const core::Bytes* font;
    float x, y, size;
    std::string text;
};
std::vector<Placed> glyphs(const Layout& l) {
    std::vector<Placed> out;
    for (const Draw& d : l.draws)
        if (auto* g = std::get_if<GlyphsDraw>(&d))
            for (const auto& pg : g->run.glyphs)
                out.push_back({pg.glyph_id, g->run.font.bytes.get(), pg.x + g->dx, pg.y + g->dy,
                               g->run.size, g->run.text});
    return out;
}
std::vector<const FillDraw*> fills(const Layout& l) {
    std::vector<const FillDraw*> out;
    for (const Draw& d : l.draws)
        if (auto* f = std::get_if<FillDraw>(&d)) out.push_back(f);
    return out;
}
std::array<double, 4> bounds(const core::Path& p) {
    std::array<double, 4> b{1e30, 1e30, -1e30, -1e30};
    for (const auto& pt : p.points) {
        b[0] = std::min(b[0], pt.x);
        b[1] = std::min(b[1], pt.y);
        b[2] = std::max(b[2], pt.x);
        b[3] = std::max(b[3], pt.y);
    }
    return b;
}

}  // namespace

TEST(SplitSegments, CutsAtUnescapedDollars) {
    struct Case {
        std::string in;
        std::vector<Segment> out;
    };
    const Case cases[] = {
        {"a$b$c", {{false, "a"}, {true, "b"}, {false, "c"}}},
        {"$x$", {{false, ""}, {true, "x"}, {false, ""}}},
        {"1\\$", {{false, "1$"}}},
        {"$x", {{false, ""}, {true, "x"}}},
        {"", {{false, ""}}},
        {"$$", {{false, ""}, {true, ""}, {false, ""}}},
        {"$\\frac{a}{b}$ s", {{false, ""}, {true, "\\frac{a}{b}"}, {false, " s"}}},
        // A backslash before another backslash stays; the next one escapes.
        {"\\\\$x", {{false, "\\$x"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_segments(c.in), c.out) << c.in;
}

TEST(Reading, CommandsArgumentsDelimitersAndRightMatches) {
    Engine e(sans(), "\\alpha2\\,x{ab{c}}d\\left( a \\left[ b \\right] \\right\\rangle z\\");
    auto c = e.read_command(0);
    EXPECT_EQ(c.name, "alpha");
    EXPECT_EQ(c.next, 6u);
    c = e.read_command(7);
    EXPECT_EQ(c.name, ",");
    EXPECT_EQ(c.next, 9u);
    EXPECT_EQ(e.read_command(e.length() - 1).name, "");  // trailing backslash

    // Single character, braced group with nesting, command name only.
    EXPECT_EQ(e.read_arg(6, e.length()).range, (Range{6, 7}));
    auto a = e.read_arg(10, e.length());
    EXPECT_EQ(a.range, (Range{11, 16}));
    EXPECT_EQ(a.next, 17u);
    EXPECT_EQ(e.read_arg(0, e.length()).range, (Range{0, 6}));
    EXPECT_EQ(e.read_arg(5, 5).range, (Range{5, 5}));

    // \left( ... \right\rangle with a nested pair inside.
    auto l = e.read_delim(23, e.length());
    EXPECT_EQ(l.ch, U'(');
    auto r = e.read_until_right(l.next, e.length());
    EXPECT_EQ(r.delim, 0x27E9u);
    EXPECT_LT(r.body.end, e.length());
    EXPECT_EQ(r.next, e.length() - 3);

    Engine u(sans(), "x{ab");  // unmatched brace runs to the end
    EXPECT_EQ(u.read_arg(1, u.length()).range, (Range{2, 4}));
    Engine s(sans(), "   ");   // spaces are skipped but never past the last one
    EXPECT_EQ(s.read_arg(0, 3).range, (Range{2, 3}));
    Engine d(sans(), " \\vert x \\foo");
    auto dv = d.read_delim(0, d.length());
    EXPECT_EQ(dv.ch, U'|');
    EXPECT_EQ(d.read_delim(8, d.length()).ch, U'.');   // unknown name
    EXPECT_EQ(d.read_delim(13, d.length()).ch, U'.');  // end of range
}

TEST(Assemble, ClassSpacingArithmetic) {
    const float size = 10.f;
    const auto& f = sans();
    const float a = glyph_width(f, U'a', FontStyle::Default, size);
    const float b = glyph_width(f, U'b', FontStyle::Default, size);
    const float plus = glyph_width(f, U'+', FontStyle::Default, size);
    const float medium = 4.f * size / 18.f;
    EXPECT_FLOAT_EQ(lay(f, "a+b").width, a + medium + plus + medium + b);
    EXPECT_FLOAT_EQ(lay(f, "+b").width, plus + b);
    EXPECT_FLOAT_EQ(lay(f, "a+").width, a + plus);
    EXPECT_FLOAT_EQ(lay(f, "a\\,b").width, a + 0.16667f * size + b);
    EXPECT_FLOAT_EQ(lay(f, "a=b").width,
                    a + b + glyph_width(f, U'=', FontStyle::Default, size) + 2.f * 5.f * size / 18.f);
    // "a - b": U+2212 spaced as a binary operator.
    const float minus = glyph_width(f, 0x2212, FontStyle::Default, size);
    EXPECT_FLOAT_EQ(lay(f, "a - b").width, a + minus + b + 2.f * medium);

    // In a subscript the medium spaces vanish; the thin space of Op stays.
    Engine e(f, "");
    const auto [cl, cs] = e.script_child(0, size);
    const float sub = glyph_width(f, U'x', FontStyle::Default, cs) +
                      glyph_width(f, U'+', FontStyle::Default, cs) +
                      glyph_width(f, U'y', FontStyle::Default, cs);
    Engine s(f, "x+y");
    Hbuild items = s.parse_items(0, 3, FontStyle::Default, cl, cs, false);
    EXPECT_FLOAT_EQ(s.assemble(items, cl, cs).width, sub);
}

TEST(Scripts, SizesAndTheFloorOnSmallSizes) {
    Engine e(plain(), "");
    EXPECT_FLOAT_EQ(e.script_child(0, 10.f).second, 7.f);
    EXPECT_EQ(e.script_child(0, 10.f).first, 1);
    EXPECT_FLOAT_EQ(e.script_child(1, 7.f).second, 5.f);
    EXPECT_FLOAT_EQ(e.script_child(2, 5.f).second, 5.f);
    EXPECT_EQ(e.script_child(2, 5.f).first, 2);
    EXPECT_FLOAT_EQ(e.script_child(0, 5.f).second, 4.f);
    EXPECT_FLOAT_EQ(e.script_child(1, 4.f).second, 4.f);
    EXPECT_FLOAT_EQ(e.radical_degree_child(0, 10.f).second, 10.f * 50.f / 70.f);
    EXPECT_EQ(e.radical_degree_child(0, 10.f).first, 2);

    // With a MATH table the ratios come from the face.
    Engine m(sans(), "");
    const float ratio = m.script_child(0, 10.f).second / 10.f;
    EXPECT_GT(ratio, 0.5f);
    EXPECT_LT(ratio, 0.9f);

    // x^2 at 10 pt without a MATH table: the 2 at 7 pt, raised by the
    // largest of the three rules.
    Layout x = lay(plain(), "x");
    Layout two = Engine(plain(), "").styled_glyph_box(U'2', FontStyle::Default, 7.f);
    Layout xs = lay(plain(), "x^2");
    auto g = glyphs(xs);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_FLOAT_EQ(g[1].size, 7.f);
    const float u = std::max({4.5f, x.ascent - 3.f, two.descent + 1.25f});
    EXPECT_FLOAT_EQ(g[1].y, -u);
    EXPECT_FLOAT_EQ(g[1].x, x.width + x.italic);
    EXPECT_FLOAT_EQ(xs.width, x.width + x.italic + two.width + 0.4f);

    // Second and third levels: 5 pt, never below.
    auto deep = glyphs(lay(plain(), "x^{y^{z^w}}"));
    ASSERT_EQ(deep.size(), 4u);
    EXPECT_FLOAT_EQ(deep[1].size, 7.f);
    EXPECT_FLOAT_EQ(deep[2].size, 5.f);
    EXPECT_FLOAT_EQ(deep[3].size, 5.f);
    auto tiny = glyphs(lay(plain(), "x^{y^z}", 5.f));
    EXPECT_FLOAT_EQ(tiny[1].size, 4.f);
    EXPECT_FLOAT_EQ(tiny[2].size, 4.f);
}

TEST(Scripts, OrderRepeatsAndEmptyNucleus) {
    const auto& f = sans();
    Layout a = lay(f, "x^2_i"), b = lay(f, "x_i^2");
    EXPECT_FLOAT_EQ(a.width, b.width);
    EXPECT_FLOAT_EQ(a.ascent, b.ascent);
    EXPECT_FLOAT_EQ(a.descent, b.descent);
    EXPECT_EQ(glyphs(a).size(), 3u);
    // x^2^3 scripts the scripted x again: the 3 sits right of the 2.
    auto g = glyphs(lay(f, "x^2^3"));
    ASSERT_EQ(g.size(), 3u);
    EXPECT_GT(g[2].x, g[1].x);
    // ^2 at the start scripts an empty nucleus.
    auto e = glyphs(lay(f, "^2"));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_LT(e[0].y, 0.f);
}

TEST(Fractions, GeometryAgainstTheConstants) {
    // Without a MATH table: width = max + 2.4, rule 0.4 thick, 2.5 up.
    Layout one = Engine(plain(), "").styled_glyph_box(U'1', FontStyle::Default, 7.f);
    Layout fr = lay(plain(), "\\frac{1}{2}");
    Layout two = Engine(plain(), "").styled_glyph_box(U'2', FontStyle::Default, 7.f);
    EXPECT_FLOAT_EQ(fr.width, std::max(one.width, two.width) + 2.4f);
    auto rules = fills(fr);
    ASSERT_EQ(rules.size(), 1u);
    auto rb = bounds(rules[0]->path);
    EXPECT_NEAR(rb[3] - rb[1], 0.4, 1e-5);
    EXPECT_NEAR((rb[1] + rb[3]) / 2, -2.5, 1e-5);
    EXPECT_NEAR(rb[0], 0.25 * 1.2, 1e-5);
    EXPECT_NEAR(rb[2], fr.width - 0.25 * 1.2, 1e-5);
    // tfrac and dfrac give the same box.
    EXPECT_FLOAT_EQ(lay(plain(), "\\dfrac{1}{2}").ascent, fr.ascent);

    // With Fira Math: rule thickness and numerator shift from the table.
    const auto& f = sans();
    const MathFont& m = f.primary;
    const float t = m.constant(HB_OT_MATH_CONSTANT_FRACTION_RULE_THICKNESS, 0, 10.f);
    const float ax = m.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0, 10.f);
    ASSERT_GT(t, 0.f);
    Layout ff = lay(f, "\\frac{a}{b}");
    auto fb = bounds(fills(ff).at(0)->path);
    EXPECT_NEAR(fb[3] - fb[1], t, 1e-5);
    EXPECT_NEAR((fb[1] + fb[3]) / 2, -ax, 1e-5);
    auto g = glyphs(ff);
    ASSERT_EQ(g.size(), 2u);
    Engine e(f, "");
    const float cs = e.script_child(0, 10.f).second;
    Layout a = e.styled_glyph_box(U'a', FontStyle::Default, cs);
    const float uN = std::max(m.constant(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_SHIFT_UP, 0, 10.f),
                              m.constant(HB_OT_MATH_CONSTANT_FRACTION_NUMERATOR_GAP_MIN, 0, 10.f) +
                                  a.descent + ax + t / 2);
    EXPECT_FLOAT_EQ(g[0].y, -uN);
    // binom: no rule, parentheses around.
    Layout bn = lay(f, "\\binom{n}{k}");
    EXPECT_EQ(glyphs(bn).size() + fills(bn).size(), 4u);
    EXPECT_GT(bn.width, ff.width);
    // Missing arguments are empty boxes, not failures.
    EXPECT_EQ(glyphs(lay(f, "\\frac{a}")).size(), 1u);
    EXPECT_EQ(glyphs(lay(f, "\\frac12")).size(), 2u);
}

TEST(Radicals, GeometryAgainstTheConstants) {
    for (const MathFaces* f : {&sans(), &plain()}) {
        const MathFont& m = f->primary;
        const float t = m.constant(HB_OT_MATH_CONSTANT_RADICAL_RULE_THICKNESS, 0.04f, 10.f);
        const float gap = m.constant(HB_OT_MATH_CONSTANT_RADICAL_VERTICAL_GAP, 0.05f, 10.f);
        const float extra = m.constant(HB_OT_MATH_CONSTANT_RADICAL_EXTRA_ASCENDER, 0.04f, 10.f);
        Layout x = lay(*f, "x");
        Layout r = lay(*f, "\\sqrt{x}");
        EXPECT_FLOAT_EQ(r.ascent, x.ascent + gap + t + extra);
        auto fl = fills(r);
        ASSERT_EQ(fl.size(), 2u);  // the sign as an outline, then the bar
        auto sign = bounds(fl[0]->path), bar = bounds(fl[1]->path);
        EXPECT_NEAR(sign[1], -(x.ascent + gap + t), 0.02);
        EXPECT_NEAR(bar[1], -(x.ascent + gap + t), 1e-5);
        EXPECT_NEAR(bar[3] - bar[1], t, 1e-5);
        EXPECT_NEAR(bar[2], r.width, 1e-5);
    }
    // A degree: "\sqrt[3]{x}" has a 3; "\sqrt[3" has none and radicand "[".
    auto d = glyphs(lay(sans(), "\\sqrt[3]{x}"));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.back().text, "3");
    EXPECT_LT(d.back().size, 10.f);
    auto n = glyphs(lay(sans(), "\\sqrt[3"));
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].text, "[");
}

TEST(Accents, PlacementAndWidth) {
    const auto& f = sans();
    Layout x = lay(f, "x");
    Layout h = lay(f, "\\hat{x}");
    EXPECT_FLOAT_EQ(h.ascent, x.ascent + 2.1f);
    EXPECT_FLOAT_EQ(h.width, x.width);
    int strokes = 0;
    for (const Draw& d : h.draws)
        if (auto* s = std::get_if<StrokeDraw>(&d)) {
            ++strokes;
            auto b = bounds(s->path);
            EXPECT_NEAR(b[3], -(x.ascent + 0.5), 1e-5);  // bottom of the mark
            EXPECT_NEAR(b[1], -(x.ascent + 0.5 + 1.6), 1e-5);
            EXPECT_NEAR((b[0] + b[2]) / 2, x.width / 2, 1e-5);
            EXPECT_FLOAT_EQ(s->width, 0.7f);
        }
    EXPECT_EQ(strokes, 1);
    Layout w = lay(f, "\\widehat{x}");
    for (const Draw& d : w.draws)
        if (auto* s = std::get_if<StrokeDraw>(&d)) {
            auto b = bounds(s->path);
            EXPECT_GE(b[2] - b[0], 4.0 - 1e-5);
        }
    // dot and ddot are filled squares.
    EXPECT_EQ(fills(lay(f, "\\dot{x}")).size(), 1u);
    EXPECT_EQ(fills(lay(f, "\\ddot{x}")).size(), 2u);
}

TEST(Delimiters, LeftRightChooseAVariantTallEnough) {
    const auto& f = sans();
    const MathFont& m = f.primary;
    const float ax = m.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0, 10.f);
    for (const char* body : {"\\frac{a}{b}", "\\frac{\\frac{a}{b}}{\\frac{c}{d}}",
                             "\\begin{matrix}a\\\\b\\\\c\\\\d\\\\e\\\\f\\\\g\\\\h\\\\i\\\\j\\\\k\\\\l\\end{matrix}"}) {
        Layout K = lay(f, body);
        const float h = 2 * std::max(K.ascent - ax, K.descent + ax);
        Layout D = lay(f, std::string("\\left(") + body + "\\right)");
        // The parenthesis: first draw. Its height (outline or glyph) reaches
        // h unless it is the largest variant.
        const auto paren = *m.glyph(U'(');
        const auto chosen = m.vertical_variant(paren, h, 10.f);
        const auto largest = m.vertical_variant(paren, 1e9f, 10.f);
        auto bb = m.bounding_box(chosen, 10.f);
        ASSERT_TRUE(bb);
        if (chosen != largest) {
            EXPECT_GE(D.ascent + D.descent, h * 0.95f) << body;
        }
        EXPECT_GE(D.ascent + D.descent, K.ascent + K.descent) << body;
        // Centred on the axis.
        const Draw& first = D.draws.front();
        if (auto* fd = std::get_if<FillDraw>(&first)) {
            auto b = bounds(fd->path);
            EXPECT_NEAR((b[1] + b[3]) / 2, -ax, 0.05) << body;
        }
    }
    // A missing right gets the null delimiter: one parenthesis only.
    Layout open = lay(f, "\\left( x");
    EXPECT_EQ(glyphs(open).size(), 2u);
    // A stray right is dropped silently.
    EXPECT_EQ(glyphs(lay(f, "x\\right)")).size(), 1u);
}

TEST(Grids, CellsColumnsAndDelimiters) {
    const auto& f = sans();
    Layout g = lay(f, "\\begin{matrix}a&bb\\\\ccc&d\\end{matrix}");
    auto gl = glyphs(g);
    ASSERT_EQ(gl.size(), 7u);
    // Two columns; cells centred; second row below the first.
    EXPECT_GT(gl[3].y, gl[0].y);
    const float ax = f.primary.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0, 10.f);
    EXPECT_NEAR(g.ascent - g.descent, 2 * ax, 1e-4);
    // "cases": left-aligned cells, only a left brace.
    Layout c = lay(f, "\\begin{cases}a&b\\\\ccc&d\\end{cases}");
    auto cg = glyphs(c);
    ASSERT_GE(cg.size(), 6u);
    // a and the first c start at the same x (both left-aligned in column 0).
    float xa = 0, xc = 0;
    for (auto& p : cg) {
        if (p.text == "a") xa = p.x;
        if (p.text == "c" && xc == 0) xc = p.x;
    }
    EXPECT_FLOAT_EQ(xa, xc);
    int braces = 0;
    for (auto& p : cg) braces += p.text == "{" || p.text == "}";
    for (const Draw& d : c.draws) braces += std::holds_alternative<FillDraw>(d);
    EXPECT_EQ(braces, 1);
    // pmatrix adds two delimiters; nested environments keep their own rows.
    Layout n = lay(f, "\\begin{pmatrix}\\begin{matrix}a\\\\b\\end{matrix}&c\\end{pmatrix}");
    Layout flat = lay(f, "\\begin{pmatrix}a&c\\\\b\\end{pmatrix}");
    EXPECT_NE(n.width, flat.width);
    // A trailing row break adds no empty row.
    EXPECT_FLOAT_EQ(lay(f, "\\begin{matrix}a\\\\b\\\\\\end{matrix}").ascent,
                    lay(f, "\\begin{matrix}a\\\\b\\end{matrix}").ascent);
}

TEST(Styles, AlphabetsAndFaces) {
    EXPECT_EQ(styled_char(U'R', FontStyle::DoubleStruck), 0x211Du);
    EXPECT_EQ(styled_char(U'A', FontStyle::DoubleStruck), 0x1D538u);
    EXPECT_EQ(styled_char(U'L', FontStyle::Script), 0x2112u);
    EXPECT_EQ(styled_char(U'Z', FontStyle::Fraktur), 0x2128u);
    EXPECT_EQ(styled_char(U'h', FontStyle::Italic), 0x210Eu);
    EXPECT_EQ(styled_char(U'7', FontStyle::Monospace), 0x1D7F6u + 7);
    EXPECT_EQ(styled_char(U'7', FontStyle::Script), U'7');
    // Under stix, x is Mathematical Italic x from STIX Two Math; \mathrm{x}
    // is U+0078 from the same face.
    const MathFont& sm = stix().primary;
    auto sx = glyphs(lay(stix(), "x"));
    EXPECT_EQ(sx.at(0).gid, *sm.glyph(0x1D465));
    EXPECT_EQ(glyphs(lay(stix(), "\\mathrm{x}")).at(0).gid, *sm.glyph(U'x'));
    // Under sans: x from the body italic face, 2 from the regular one,
    // \sum from Fira Math.
    const auto& f = sans();
    auto x = glyphs(lay(f, "x2\\Gamma\\sum"));
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[0].font, f.body_font[1].bytes.get());
    EXPECT_EQ(x[1].font, f.body_font[0].bytes.get());
    EXPECT_EQ(x[2].font, f.body_font[0].bytes.get());
    EXPECT_EQ(x[3].font, f.primary.font().bytes.get());
    EXPECT_EQ(glyphs(lay(f, "\\mathbb{R}")).at(0).gid, *f.primary.glyph(0x211D));
    // Unknown commands are recorded and set letter by letter.
    Engine e(f, "\\sfrac{1}{2}\\{");
    Layout l = e.layout(10.f);
    EXPECT_EQ(e.unknown_commands(), (std::vector<std::string>{"sfrac", "{"}));
    EXPECT_EQ(glyphs(l).size(), 8u);
}

TEST(Colour, TextcolorAndColorbox) {
    EXPECT_EQ(parse_color(" #f00 "), (core::Color{255, 0, 0, 255}));
    EXPECT_EQ(parse_color("ff000080"), (core::Color{255, 0, 0, 128}));
    EXPECT_EQ(parse_color("# 12 34 56"), std::nullopt);
    EXPECT_EQ(parse_color("red"), std::nullopt);
    EXPECT_EQ(parse_color("+fff"), std::nullopt);
    const auto& f = sans();
    Layout l = lay(f, "\\textcolor{#f00}{a\\textcolor{00f}{b}}c");
    ASSERT_EQ(l.draws.size(), 3u);
    EXPECT_EQ(std::get<GlyphsDraw>(l.draws[0]).color, (core::Color{255, 0, 0, 255}));
    EXPECT_EQ(std::get<GlyphsDraw>(l.draws[1]).color, (core::Color{0, 0, 255, 255}));
    EXPECT_FALSE(std::get<GlyphsDraw>(l.draws[2]).color);
    Layout x = lay(f, "x");
    Layout box = lay(f, "\\colorbox{#ff0}{x}");
    EXPECT_FLOAT_EQ(box.width, x.width);
    auto* rect = std::get_if<FillDraw>(&box.draws.front());
    ASSERT_TRUE(rect);
    auto b = bounds(rect->path);
    EXPECT_NEAR(b[0], -1.0, 1e-5);
    EXPECT_NEAR(b[2], x.width + 1.0, 1e-5);
    EXPECT_NEAR(b[1], -(x.ascent + 1.0), 1e-5);
    EXPECT_EQ(rect->color, (core::Color{255, 255, 0, 255}));
    EXPECT_FALSE(std::get<GlyphsDraw>(lay(f, "\\textcolor{red}{x}").draws[0]).color);
}

TEST(Limits, DisplayAndLimitsCommands) {
    const auto& f = sans();
    auto below = [&](const std::string& s) {
        // Limits are centred under the operator; side scripts start at its
        // right edge.
        const std::string op = s.substr(0, s.find('_'));
        const float op_width = lay(f, op.substr(0, op.find("\\limits"))).width;
        return glyphs(lay(f, s)).back().x < 0.5f * op_width;
    };
    EXPECT_TRUE(below("\\displaystyle\\sum_{i}"));
    EXPECT_FALSE(below("\\sum_{i}"));
    EXPECT_TRUE(below("\\sum\\limits_{i}"));
    EXPECT_FALSE(below("\\displaystyle\\int_{i}"));
    EXPECT_TRUE(below("\\int\\limits_0^1"));
}

// -------------------------------------------------------------- deep labels

namespace {

// Runs f on a thread with a stack of `bytes`.
void run_with_stack(std::size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t t;
    auto* fn = new std::function<void()>(f);  // owned by the thread below
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      std::unique_ptr<std::function<void()>> g(static_cast<std::function<void()>*>(p));
                      (*g)();
                      return nullptr;
                  },
                  fn),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(Depth, DeepLabelsStayWithinASmallStack) {
    const int N = 30000;
    const std::string labels[] = {
        repeat("{", N) + "x" + repeat("}", N),
        repeat("\\frac{", N) + "x" + repeat("}{y}", N),
        std::string("x").append(repeat("^{x", N)) + repeat("}", N),
        repeat("\\left(", N) + "x" + repeat("\\right)", N),
        repeat("\\begin{pmatrix}", N) + "x" + repeat("\\end{pmatrix}", N),
        repeat("\\sqrt[", N) + "x" + repeat("]{y}", N),
        repeat("\\textcolor{f00}{\\hat{\\mathbf{", N) + repeat("}}}", N),
        repeat("{", N),
        repeat("\\left(", N),
        repeat("x^", N),
        repeat("\\sqrt[\\", N),
    };
    for (const std::string& s : labels) {
        Layout out;
        std::vector<std::string> unknown;
        run_with_stack(512 * 1024, [&] {
            Engine e(sans(), s);
            out = e.layout(10.f);
            unknown = e.unknown_commands();
        });
        EXPECT_GT(out.width, 0.f) << s.substr(0, 40);
        // What lies past the depth limit is drawn as its source text, so
        // something is always drawn.
        EXPECT_FALSE(out.draws.empty()) << s.substr(0, 40);
    }
    // The deep part is set as plain source: the braces and the x appear.
    Layout l = lay(sans(), repeat("{", 100) + "x" + repeat("}", 100));
    bool brace = false;
    for (const auto& g : glyphs(l)) brace = brace || g.text.find('{') != std::string::npos;
    EXPECT_TRUE(brace);
    // Below the limit nothing changes.
    EXPECT_FLOAT_EQ(lay(sans(), repeat("{", 10) + "x" + repeat("}", 10)).width, lay(sans(), "x").width);
}

TEST(MathFontAccess, ConstantsVariantsKernsAndOutlines) {
    const MathFont& fira = sans().primary;
    const MathFont& lib = plain().primary;
    EXPECT_TRUE(fira.has_constants());
    EXPECT_FALSE(lib.has_constants());
    // Replacements scale with the size; table values scale by size / upem.
    EXPECT_FLOAT_EQ(lib.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0.25f, 12.f), 3.f);
    EXPECT_FLOAT_EQ(fira.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0.25f, 20.f),
                    2.f * fira.constant(HB_OT_MATH_CONSTANT_AXIS_HEIGHT, 0.25f, 10.f));
    EXPECT_EQ(lib.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN), 0);
    EXPECT_GT(fira.raw_constant(HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN), 0);

    // Variants: the base glyph for a small target, growing with the target,
    // the last one past every variant; a glyph without variants is itself.
    const auto paren = *fira.glyph(U'(');
    const auto small = fira.vertical_variant(paren, 1.f, 10.f);
    const auto big = fira.vertical_variant(paren, 40.f, 10.f);
    const auto huge = fira.vertical_variant(paren, 1e9f, 10.f);
    EXPECT_EQ(small, paren);
    EXPECT_NE(big, paren);
    EXPECT_EQ(fira.vertical_variant(paren, 1e12f, 10.f), huge);
    auto bb = fira.bounding_box(big, 10.f);
    ASSERT_TRUE(bb);
    if (big != huge) {
        EXPECT_GE((*bb)[3] - (*bb)[1], 40.f * 0.9f);
    }
    const auto x = *fira.glyph(U'x');
    EXPECT_EQ(fira.vertical_variant(x, 100.f, 10.f), x);
    EXPECT_FLOAT_EQ(lib.math_kern(*lib.glyph(U'x'), KernCorner::TopRight, 3.f, 10.f), 0.f);
    EXPECT_FLOAT_EQ(lib.italic(*lib.glyph(U'f'), 10.f), 0.f);

    // Outlines map (x, y) to (ox + x s, oy - y s): the path's bounds are the
    // glyph box flipped and moved.
    const auto H = *fira.glyph(U'H');
    auto hb = *fira.bounding_box(H, 50.f);
    core::Path p = fira.outline_to_path(H, 100.0, 200.0, 50.f);
    auto pb = bounds(p);
    EXPECT_NEAR(pb[0], 100.0 + hb[0], 0.05);
    EXPECT_NEAR(pb[2], 100.0 + hb[2], 0.05);
    EXPECT_NEAR(pb[1], 200.0 - hb[3], 0.05);
    EXPECT_NEAR(pb[3], 200.0 - hb[1], 0.05);
    EXPECT_EQ(p.verbs.front(), core::Verb::MoveTo);
    EXPECT_EQ(p.verbs.back(), core::Verb::Close);
    // A face that does not parse answers nothing.
    MathFont bad(core::FontData{std::make_shared<const core::Bytes>(core::Bytes{1, 2, 3}), 0});
    EXPECT_FALSE(bad.valid());
    EXPECT_FALSE(bad.glyph(U'x'));
    EXPECT_TRUE(bad.outline_to_path(1, 0, 0, 10.f).empty());
}
