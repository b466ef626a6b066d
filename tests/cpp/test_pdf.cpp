// PDF writer: number and string syntax, the file layer (offsets, trailer),
// the page-size rule, text mapping back to its source (ToUnicode and
// ActualText) and failure paths.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/scene.h"
#include "fonts/embedded.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_render.h"
#include "pdf/pdf_syntax.h"
#include "text/shape.h"

using namespace vexil;
using namespace vexil::pdf;

namespace {

std::string str(const ByteBuf& b) { return std::string(b.begin(), b.end()); }

bool is_hex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string num(double v, int decimals = 3) {
    ByteBuf b;
    put_num(b, v, decimals);
    return str(b);
}

// Inflates a whole zlib stream. It starts with an output buffer 20 times the input plus 1024 bytes
// and grows it fourfold on each Z_BUF_ERROR. Any other zlib error returns a marker string, so the
// test's comparison fails instead of the helper throwing.
std::string inflate(const std::string& z) {
    std::string out(z.size() * 20 + 1024, '\0');
    while (true) {
        uLongf len = out.size();
        const int r = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                                 reinterpret_cast<const Bytef*>(z.data()), z.size());
        if (r == Z_OK) {
            out.resize(len);
            return out;
        }
        if (r != Z_BUF_ERROR) return "<inflate failed>";
        out.resize(out.size() * 4);
    }
}

// Every Flate stream of the file, inflated, in file order.
std::vector<std::string> streams(const std::string& pdf) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Only streams whose dictionary closes right before the keyword are found. Each match is
    // handled from the keyword onward.
    while ((at = pdf.find(">>\nstream\n", at)) != std::string::npos) {
        // Backs up to the nearest " obj\n" so that `head` holds this object's dictionary, which is
        // where /FlateDecode is looked for.
        const std::size_t dict = pdf.rfind(" obj\n", at);
        const std::string head = pdf.substr(dict, at - dict);
        // 10 is the length of ">>\nstream\n".
        const std::size_t begin = at + 10;
        const std::size_t end = pdf.find("\nendstream", begin);
        const std::string data = pdf.substr(begin, end - begin);
        out.push_back(head.find("/FlateDecode") != std::string::npos ? inflate(data) : data);
        // Searching resumes at this stream's end, so its data is never scanned for another match.
        at = end;
    }
    return out;
}

// A failed export is reported through EXPECT_TRUE and returns an empty string, so the callers'
// later finds fail without crashing.
std::string export_pdf(const core::Scene& scene, PdfOptions opt = {}) {
    auto r = scene_to_pdf(scene, opt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? str(*r) : std::string();
}

core::Scene scene_of(double w, double h) {
    core::Scene s;
    s.width = w;
    s.height = h;
    return s;
}

}  // namespace

// Checks rounding to the given decimals. A result that rounds to zero, including -0.0 and -0.0004,
// prints "0". NaN and infinity also print "0". Large values such as 1e20 are written out digit by
// digit.
TEST(PdfSyntax, NumbersHaveNoExponentAndNoTrailingZeros) {
    const std::vector<std::tuple<double, int, std::string>> cases = {
        {0.0, 3, "0"},          {-0.0, 3, "0"},        {1.0, 3, "1"},
        {-2.5, 3, "-2.5"},      {0.1234, 3, "0.123"},  {0.0005, 3, "0.001"},
        {-0.0004, 3, "0"},      {640.0, 4, "640"},     {1e-7, 9, "0.0000001"},
        {123456.789, 2, "123456.79"}, {1e20, 3, "100000000000000000000"},
        {std::nan(""), 3, "0"}, {INFINITY, 3, "0"},    {0.999999, 3, "1"},
    };
    for (const auto& [v, d, want] : cases) EXPECT_EQ(num(v, d), want) << v;
}

// Unlike put_num, this keeps NaN and the infinities readable, because the text ends up in the
// page-size error message.
TEST(PdfSyntax, ShortestDecimalForTheSizeMessage) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"}, {100.0, "100"}, {6.5, "6.5"}, {-2.5, "-2.5"}, {0.1, "0.1"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {1e-7, "0.0000001"},
        {3.5e38, "350000000000000000000000000000000000000"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(shortest_decimal(v), want);
}

TEST(PdfSyntax, StringsAndNames) {
    ByteBuf b;
    // Parentheses and backslashes are escaped with a backslash inside a literal string.
    put_text_string(b, "a(b)\\c");
    EXPECT_EQ(str(b), "(a\\(b\\)\\\\c)");
    b.clear();
    // Non-ASCII text switches to hex UTF-16BE after a FEFF byte-order mark: U+00E9 gives 00E9, and
    // U+1F600 gives the pair D83D DE00.
    put_text_string(b, "\xC3\xA9\xF0\x9F\x98\x80");  // e-acute, an emoji (surrogate pair)
    EXPECT_EQ(str(b), "<FEFF00E9D83DDE00>");
    b.clear();
    put_utf16be_hex(b, "\xFF" "a");  // a stray byte becomes U+FFFD
    EXPECT_EQ(str(b), "FFFD0061");
    b.clear();
    // Space, slash and hash in a name become #20, #2F and #23.
    put_name(b, "A B/#");
    EXPECT_EQ(str(b), "/A#20B#2F#23");
}

TEST(PdfDocument, CrossReferenceOffsetsPointAtTheirObjects) {
    PdfDocument doc;
    // The ids come out as 1, 2 and 3 and are written out of order (b, c, a), so file offsets do
    // not follow id order.
    const auto a = doc.alloc(), b = doc.alloc(), c = doc.alloc();
    doc.write_stream(b, "", ByteBuf(5000, 'x'), true);
    put(doc.begin_object(c), "<</Type /Catalog>>");
    doc.end_object();
    put(doc.begin_object(a), "(first)");
    doc.end_object();
    auto r = doc.finish(c, 0);
    ASSERT_TRUE(r);
    const std::string pdf = str(*r);
    // 10 skips "startxref\n" to reach the byte offset of the xref table.
    const std::size_t xref = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    for (std::uint32_t id : {a, b, c}) {
        // Each xref entry is 20 bytes and entry 0 is the free entry, so object id starts 20 * id
        // bytes after "xref\n0 4\n". The size is 4: three objects plus entry 0.
        const std::size_t line = xref + std::string("xref\n0 4\n").size() + 20 * id;
        const std::size_t off = std::stoul(pdf.substr(line, 10));
        // The id's digits plus " 0 obj" (6 characters) must sit at the recorded offset.
        EXPECT_EQ(pdf.substr(off, std::to_string(id).size() + 6), std::to_string(id) + " 0 obj");
    }
    // streams() undoes Flate when the dictionary names it, so the 5000 bytes come back either way.
    EXPECT_EQ(streams(pdf).at(0), std::string(5000, 'x'));
    EXPECT_NE(pdf.find("/Size 4 /Root 3 0 R"), std::string::npos);
}

TEST(PdfDocument, AnUnwrittenObjectFailsTheFinish) {
    PdfDocument doc;
    doc.alloc();
    auto r = doc.finish(1, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "object 1 was never written");
}

TEST(PdfRender, PageSizeMustBePositiveAndFitF32) {
    // FLT_MAX is still rejected. The expected message shows it written out in full by
    // shortest_decimal.
    const double big = static_cast<double>(std::numeric_limits<float>::max());
    const std::vector<std::tuple<double, double, std::string>> bad = {
        {0, 100, "0 x 100"}, {std::nan(""), 5, "NaN x 5"}, {-1, 5, "-1 x 5"},
        {5, big, "5 x 340282346638528860000000000000000000000"},
    };
    for (const auto& [w, h, text] : bad) {
        auto r = scene_to_pdf(scene_of(w, h), {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "figure size must be positive, got " + text + " pt");
    }
    const std::string pdf = export_pdf(scene_of(640, 480.5));
    EXPECT_NE(pdf.find("/MediaBox [0 0 640 480.5]"), std::string::npos);
    // The empty scene's content stream holds only the y flip: scale y by -1, then shift by the
    // height of 480.5.
    EXPECT_EQ(streams(pdf).back(), "1 0 0 -1 0 480.5 cm\n");
}

TEST(PdfRender, GlyphsWithAnEmptyTextRangeAreCoveredByActualText) {
    // Two glyphs from one cluster (as a decomposed character shapes): the
    // first has an empty range, so the run's text goes in ActualText; a run
    // whose glyphs each carry their own text needs none.
    const core::FontData font = fonts::embedded_font(fonts::EmbeddedFace::LiberationSansRegular);
    core::GlyphRun split = text::shape_text(font, "ab", 10.f);
    ASSERT_EQ(split.glyphs.size(), 2u);
    // Putting both glyphs in cluster 0 leaves the second glyph with an empty text range, as a
    // decomposed character would.
    split.glyphs[1].cluster = 0;
    core::TextNode node;
    node.x = 10;
    node.y = 20;
    node.color = core::Color{0, 0, 0, 255};
    node.runs.push_back(split);
    core::TextNode plain = node;
    plain.y = 40;
    // This is a second copy at y 40 with fresh shaping, so each of its glyphs keeps its own text.
    plain.runs = {text::shape_text(font, "ab", 10.f)};
    core::Scene s = scene_of(100, 50);
    s.nodes.push_back(node);
    s.nodes.push_back(plain);
    const auto all = streams(export_pdf(s));
    const std::string& content = all.back();
    // The split run must open with its ActualText span, then the font at size 10 and a y-flipped
    // text matrix at (10, 20).
    const std::string head = "/Span <</ActualText (ab)>> BDC\nBT\n/F0 10 Tf\n1 0 0 -1 10 20 Tm\n[<";
    const std::size_t at = content.find(head);
    ASSERT_NE(at, std::string::npos) << content;
    // Two 4-digit hex glyph codes follow, one per glyph.
    const std::string codes = content.substr(at + head.size(), 8);
    EXPECT_TRUE(is_hex(codes)) << content;
    EXPECT_EQ(content.substr(at + head.size() + 8, 13), ">] TJ\nET\nEMC\n") << content;
    // The first and last hits coincide, so ActualText appears once and the plain run gets none.
    EXPECT_EQ(content.find("ActualText"), content.rfind("ActualText"));
    // The ToUnicode map keeps "b" for the second glyph, from the plain run.
    bool found = false;
    for (const std::string& st : all) {
        if (st.find("beginbfchar") == std::string::npos) continue;
        found = true;
        // Both glyphs get one bfchar entry each, mapping them to U+0061 and U+0062.
        EXPECT_NE(st.find("2 beginbfchar"), std::string::npos) << st;
        EXPECT_NE(st.find("> <0061>\n"), std::string::npos) << st;
        EXPECT_NE(st.find("> <0062>\n"), std::string::npos) << st;
    }
    EXPECT_TRUE(found);
}

TEST(PdfRender, KerningBecomesTjAdjustmentsThatLandEachGlyph) {
    const core::FontData font = fonts::embedded_font(fonts::EmbeddedFace::LiberationSansRegular);
    core::TextNode node;
    node.x = 5;
    node.y = 30;
    node.color = core::Color{0, 0, 0, 255};
    node.runs = {text::shape_text(font, "AV", 20.f)};
    // This moves the second glyph 1 pt right of its shaped place, which must come out as a TJ
    // number.
    node.runs[0].glyphs[1].x += 1.0f;  // one point to the right of the shaped place
    core::Scene s = scene_of(100, 50);
    s.nodes.push_back(node);
    const std::string pdf = export_pdf(s);
    const std::string content = streams(pdf).back();
    // "[<gid> adjustment <gid>] TJ"
    const std::size_t at = content.find("[<");
    ASSERT_NE(at, std::string::npos) << content;
    // The first glyph id is written as 4 hex digits.
    const std::string gid_hex = content.substr(at + 2, 4);
    ASSERT_TRUE(is_hex(gid_hex));
    ASSERT_EQ(content.substr(at + 6, 2), "> ") << content;
    const std::size_t adj_end = content.find(" <", at + 8);
    ASSERT_NE(adj_end, std::string::npos) << content;
    // The adjustment is the number between "> " and " <".
    const double adj = std::stod(content.substr(at + 8, adj_end - at - 8));
    // The /W width of the first glyph, as a reader takes it.
    const std::string key = std::to_string(std::stoi(gid_hex, nullptr, 16)) + " [";
    const std::size_t w_at = pdf.find(key);
    ASSERT_NE(w_at, std::string::npos);
    const double width = std::stod(pdf.substr(w_at + key.size()));
    const auto& g = node.runs[0].glyphs;
    // TJ advances by width/1000 * size and subtracts adjustment/1000 * size. For example, a width
    // of 600 and an adjustment of -50 at size 20 give 12 + 1 = 13 points past the first glyph.
    const double pen = 5 + g[0].x + width / 1000.0 * 20.0 - adj / 1000.0 * 20.0;
    EXPECT_NEAR(pen, 5 + g[1].x, 0.001);
}

TEST(PdfRender, UnparsableFontIsAnInternalFault) {
    core::TextNode node;
    core::GlyphRun run;
    // The 64 bytes of 0x41 cannot be parsed as a font.
    run.font = core::FontData{std::make_shared<const core::Bytes>(core::Bytes(64, 0x41)), 0};
    run.size = 10.f;
    run.text = "a";
    run.glyphs.push_back(core::PositionedGlyph{0, 0, 5, 0, 1});
    node.runs.push_back(run);
    core::Scene s = scene_of(10, 10);
    s.nodes.push_back(node);
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
            try {
                (void)scene_to_pdf(s, {});
            } catch (const core::InternalFailure& e) {
                EXPECT_STREQ(e.what(), "invalid font data");
                throw;
            }
        },
        core::InternalFailure);
}
