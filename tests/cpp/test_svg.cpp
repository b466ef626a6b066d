// SVG writer: number formats, base64, path data, the exact document text,
// ids, fonts, embedded images and deep nesting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/scene.h"
#include "svg/base64.h"
#include "svg/svg_writer.h"
#include "svg/text_buffer.h"

using namespace vexil;
using namespace vexil::svg;

namespace {

// Non-finite inputs show how each formatter handles them: NaN loses its sign and infinities are
// written as inf and -inf.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Fixed start of every document. The width, height and viewBox attributes that end the <svg> tag
// come after it.
const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" ";

// The first point becomes move_to and each later point line_to. An empty list gives an empty path,
// which `close` can still close.
core::Path poly(std::initializer_list<core::Point> pts, bool close) {
    core::Path p;
    bool first = true;
    for (core::Point pt : pts) {
        if (first) p.move_to(pt); else p.line_to(pt);
        first = false;
    }
    if (close) p.close();
    return p;
}

core::Scene scene_of(double w, double h, std::vector<core::Node> nodes) {
    core::Scene s;
    s.width = w;
    s.height = h;
    s.nodes = std::move(nodes);
    return s;
}

// The document between the <svg> start tag line and "</svg>\n".
std::string inner(const std::string& doc) {
    // Finds the ">\n" that ends the <svg ...> tag and skips those two characters, so the result
    // begins with the first child line and ends before the closing tag.
    const std::size_t start = doc.find(">\n", doc.find("<svg ")) + 2;
    const std::size_t end = doc.rfind("</svg>\n");
    return doc.substr(start, end - start);
}

// Standard base64 alphabet. Padding '=' and any other character map to -1, which stops decoding.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte whenever eight or more are pending, taking the
// top eight of them. For "Zg==": Z=25 and g=32 give 25*64+32 = 1632 over 12 bits, so 1632 >> 4 =
// 102 ('f') is emitted and 4 bits are left. The '=' then stops decoding.
std::vector<std::uint8_t> unbase64(const std::string& s) {
    std::vector<std::uint8_t> out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = decode_char(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Big-endian read of four bytes, the byte order PNG uses for lengths, sizes and CRCs.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct DecodedPng {
    std::vector<std::string> chunks;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // straight RGBA, unfiltered
};

// Reads every chunk (checking CRCs), inflates the image data and undoes
// the row filters.
DecodedPng decode_png(const std::vector<std::uint8_t>& png) {
    // Starts after the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the data
    // and a 4-byte CRC, so the next chunk is 12 + len bytes on.
    DecodedPng out;
    std::vector<std::uint8_t> zdata;
    std::size_t at = 8;
    // Requires at least a full header and CRC to remain, so trailing bytes shorter than an empty
    // chunk are ignored.
    while (at + 12 <= png.size()) {
        const std::uint32_t len = be32(&png[at]);
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        const std::uint8_t* data = &png[at + 8];
        // The CRC covers the type and then the data, chained from a seed of 0.
        const uLong crc = crc32(crc32(0, &png[at + 4], 4), data, len);
        EXPECT_EQ(crc, be32(data + len)) << type;
        out.chunks.push_back(type);
        if (type == "IHDR") {
            out.width = be32(data);
            out.height = be32(data + 4);
            // Bit depth 8 and colour type 6 (RGBA) are what the 4-byte stride below relies on.
            EXPECT_EQ(data[8], 8);
            EXPECT_EQ(data[9], 6);
        }
        // Image data may be split over several IDAT chunks. They are joined before inflating.
        if (type == "IDAT") zdata.insert(zdata.end(), data, data + len);
        at += 12 + len;
    }
    // Each filtered row carries one leading filter-type byte, hence stride + 1 per row.
    const std::size_t stride = std::size_t{out.width} * 4;
    std::vector<std::uint8_t> filtered((stride + 1) * out.height);
    uLongf n = filtered.size();
    EXPECT_EQ(uncompress(filtered.data(), &n, zdata.data(), zdata.size()), Z_OK);
    out.pixels.assign(stride * out.height, 0);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t type = filtered[y * (stride + 1)];
        const std::uint8_t* f = &filtered[y * (stride + 1) + 1];
        std::uint8_t* row = &out.pixels[y * stride];
        // Rows are unfiltered in order, so the row above already holds reconstructed bytes. The
        // first row has none, and reads zero for it.
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // Neighbours are one pixel (4 bytes) apart: a is to the left, b above and c
            // above-left. Each is 0 off the edge.
            const int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = (up && i >= 4) ? up[i - 4] : 0;
            int pred = 0;
            switch (type) {
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: break;
            }
            // Adding the prediction wraps modulo 256 in the cast, as the filters require. Type 0
            // and unknown types add nothing.
            row[i] = static_cast<std::uint8_t>(f[i] + pred);
        }
    }
    return out;
}

// The PNG of the n-th <image> element of a document.
std::vector<std::uint8_t> embedded_png(const std::string& doc, std::size_t n = 0) {
    // Skips n earlier data URIs. It returns an empty vector when there are fewer than n + 1, and
    // otherwise decodes up to the closing quote.
    const std::string key = "data:image/png;base64,";
    std::size_t at = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        at = doc.find(key, at);
        if (at == std::string::npos) return {};
        at += key.size();
    }
    return unbase64(doc.substr(at, doc.find('"', at) - at));
}

core::ImageData rgba_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
    core::ImageData im;
    im.width = w;
    im.height = h;
    im.rgba = std::make_shared<const core::Bytes>(std::move(px));
    return im;
}

// Makes one glyph per entry of xs, at that x with y 0. Its two integer fields take i and i + 1.
// The glyph count is independent of the text's length.
core::GlyphRun run_of(std::string text, const core::SharedBytes& font, float size,
                      std::vector<float> xs) {
    core::GlyphRun run;
    run.text = std::move(text);
    run.font = core::FontData{font, 0};
    run.size = size;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        run.glyphs.push_back(core::PositionedGlyph{xs[i], 0.f, 5.f, static_cast<std::uint32_t>(i),
                                                   static_cast<std::uint16_t>(i + 1)});
    }
    return run;
}

std::size_t count_of(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // Resuming the search at at + 1 counts overlapping matches too.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// ------------------------------------------------------------ number formats

TEST(SvgNumbers, FormatTable) {
    // 0.0625, 0.1875, 1.0625 and -0.0625 are exact binary ties and round to the even last digit.
    // -0.0 keeps its sign, and large values print every integer digit.
    struct Case {
        double v;
        const char* fixed;
    } cases[] = {
        {0.0, "0.000"},        {-0.0, "-0.000"},       {1.0, "1.000"},
        {-2.5, "-2.500"},      {0.0625, "0.062"},      {0.1875, "0.188"},
        {1.0625, "1.062"},     {-0.0625, "-0.062"},    {0.0005, "0.001"},  // 0.0005 is above the tie
        {0.0045, "0.004"},     {1.0005, "1.000"},      // these two are just below it
        {-0.0004, "-0.000"},   {123456.78951, "123456.790"},
        {1e15, "1000000000000000.000"},                {1e20, "100000000000000000000.000"},
        {5e-324, "0.000"},     {NaN, "NaN"},           {-NaN, "NaN"},
        {INF, "inf"},          {-INF, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed3(c.v), c.fixed) << c.v;

    struct Short {
        double v;
        const char* text;
    } shorts[] = {{640.0, "640"}, {6.5, "6.5"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
                  {1e-7, "0.0000001"}, {-3.0, "-3"}, {NaN, "NaN"}, {INF, "inf"}};
    // Shortest form never switches to exponent notation: 1e21 and 1e-7 are written out in full,
    // and integral values drop the decimal point.
    for (const auto& c : shorts) EXPECT_EQ(shortest(c.v), c.text) << c.v;
    EXPECT_EQ(shortest(10.5f), "10.5");
    EXPECT_EQ(shortest(12.0f), "12");
    // The float overload prints the float's own shortest digits, not those of the float widened to
    // double.
    EXPECT_EQ(shortest(0.1f), "0.1");  // the f32 value's own shortest form
}

TEST(SvgNumbers, ThreeDecimalsAgreeWithExactConversion) {
    // printf rounds the exact binary value to nearest, ties to even: the
    // fast path must never differ from it.
    std::mt19937_64 rng(7);
    std::vector<double> values;
    // 3000 random values in each decade from 1e-12 to 1e18 test the fixed-point path over a wide
    // range of magnitudes.
    for (int e = -12; e <= 18; ++e) {
        std::uniform_real_distribution<double> u(-std::pow(10.0, e), std::pow(10.0, e));
        for (int i = 0; i < 3000; ++i) values.push_back(u(rng));
    }
    // Multiples of 1/16 include the exact ties at the third decimal, and their neighbours one ulp
    // either way must round apart. Multiples of 0.0005 are decimal ties that binary cannot hold
    // exactly.
    for (int k = -4000; k <= 4000; ++k) {
        values.push_back(k / 16.0);                    // every exact tie
        values.push_back(k / 2000.0);                  // near-ties
        values.push_back(std::nextafter(k / 16.0, INF));
        values.push_back(std::nextafter(k / 16.0, -INF));
    }
    // 512 bytes easily hold "%.3f" of the largest values here, about 1e18.
    char want[512];
    for (double v : values) {
        std::snprintf(want, sizeof want, "%.3f", v);
        ASSERT_EQ(fixed3(v), want) << v;
    }
}

// ------------------------------------------------------------------ base64

TEST(SvgBase64, StandardAlphabetAndPadding) {
    const std::pair<std::string, std::string> rfc[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : rfc) {
        EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
    }
    // Every byte value in every position of a group round-trips.
    std::vector<std::uint8_t> all;
    // 768 bytes, a multiple of 3, so there is no padding. Because 7 is odd, each pass of i*7 + r
    // covers all 256 values. Since 256 = 3*85 + 1, each pass starts one position later within the
    // 3-byte groups.
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i * 7 + r));
    const std::string enc = base64(all.data(), all.size());
    EXPECT_EQ(enc.size(), base64_size(all.size()));
    EXPECT_EQ(unbase64(enc), all);
    // The first four bytes are 0, 7, 14 and 21. The 21 (0x15) alone in the last group splits into
    // 000101 and 010000, which are F and Q, plus two pads.
    EXPECT_EQ(base64(all.data(), 4).substr(4), "FQ==");  // 0x15 alone
}

// --------------------------------------------------------------- path data

TEST(SvgPathData, EveryCommand) {
    core::Path p;
    p.move_to({0, 0});
    p.line_to({1.5, -2});
    p.quad_to({3, 4}, {5, 6});
    p.curve_to({7, 8}, {9, 10}, {11.0004, 12.0006});
    p.close();
    // Each command letter is followed by its coordinates in three-decimal form, all separated by
    // spaces. 11.0004 and 12.0006 round to 11.000 and 12.001.
    EXPECT_EQ(path_data(p),
              "M0.000 0.000 L1.500 -2.000 Q3.000 4.000 5.000 6.000 "
              "C7.000 8.000 9.000 10.000 11.000 12.001 Z");
    EXPECT_EQ(path_data(core::Path{}), "");
    core::Path lone;
    lone.move_to({NaN, INF});
    // Non-finite coordinates are written verbatim rather than dropped or clamped.
    EXPECT_EQ(path_data(lone), "MNaN inf");
}

// ---------------------------------------------------------------- document

TEST(SvgDocument, EmptyScene) {
    // Page size goes out in shortest form, with a pt suffix on width and height and none in the
    // viewBox. A scene with no nodes writes no <defs>.
    EXPECT_EQ(render_svg(scene_of(100, 50, {}), 200.0),
              HEAD + "width=\"100pt\" height=\"50pt\" viewBox=\"0 0 100 50\">\n</svg>\n");
    EXPECT_EQ(render_svg(scene_of(6.5, 0.25, {}), 200.0),
              HEAD + "width=\"6.5pt\" height=\"0.25pt\" viewBox=\"0 0 6.5 0.25\">\n</svg>\n");
}

TEST(SvgDocument, PathAttributes) {
    // Fill alpha 128 becomes fill-opacity 128/255 = 0.502, and a path without a stroke gets
    // stroke="none". The non-zero rule, butt caps and miter joins are defaults and are never
    // written.
    core::PathNode tri{poly({{0, 0}, {10, 0}, {5, 8}}, true), std::nullopt,
                       core::Color{255, 0, 0, 128}, core::FillRule::NonZero};
    core::Stroke s;
    s.width = 1.25;
    s.color = {0x12, 0xab, 0xff, 64};
    s.cap = core::LineCap::Square;
    s.join = core::LineJoin::Bevel;
    s.dash = std::vector<float>{3.0f, 1.5f, 0.1f};
    // Stroke alpha 64 gives 0.251. Dash lengths are written in three-decimal form and joined by
    // commas.
    core::PathNode stroked{poly({{0, 0}, {1, 1}}, false), s, std::nullopt, core::FillRule::EvenOdd};
    core::Stroke plain;
    plain.color = {0, 0, 0, 255};
    plain.cap = core::LineCap::Butt;
    plain.join = core::LineJoin::Miter;
    // An empty path still gets an element with an empty d attribute, and opaque colours get no
    // opacity attribute.
    core::PathNode both{core::Path{}, plain, core::Color{1, 2, 3, 255}, core::FillRule::NonZero};
    core::Stroke round = plain;
    round.cap = core::LineCap::Round;
    round.join = core::LineJoin::Round;
    core::PathNode rounded{core::Path{}, round, std::nullopt, core::FillRule::NonZero};

    const std::string doc = render_svg(scene_of(20, 20, {tri, stroked, both, rounded}), 200.0);
    EXPECT_EQ(inner(doc),
              "<path d=\"M0.000 0.000 L10.000 0.000 L5.000 8.000 Z\" fill=\"#ff0000\" "
              "fill-opacity=\"0.502\" stroke=\"none\"/>\n"
              "<path d=\"M0.000 0.000 L1.000 1.000\" fill=\"none\" fill-rule=\"evenodd\" "
              "stroke=\"#12abff\" stroke-width=\"1.250\" stroke-opacity=\"0.251\" "
              "stroke-linecap=\"square\" stroke-linejoin=\"bevel\" "
              "stroke-dasharray=\"3.000,1.500,0.100\"/>\n"
              "<path d=\"\" fill=\"#010203\" stroke=\"#000000\" stroke-width=\"1.000\"/>\n"
              "<path d=\"\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.000\" "
              "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n");
}

TEST(SvgDocument, GroupsClipsAndIdsInWalkOrder) {
    core::Group plain;  // identity, opacity 1, no clip
    core::Group outer;
    outer.transform = {2, 0, 0, 2, 10, -0.5};
    outer.opacity = 0.25f;
    outer.clip = core::ClipPath{poly({{0, 0}, {4, 0}, {4, 4}}, true), core::FillRule::NonZero};
    core::Group inner_g;
    inner_g.transform = {1, 0, 0, 1, NaN, 0};
    inner_g.clip = core::ClipPath{poly({{1, 1}, {2, 2}}, false), core::FillRule::EvenOdd};
    core::MarkersNode mk;
    mk.marker = poly({{-1, -1}, {1, -1}, {0, 1}}, true);
    mk.positions = {{1, 2}};
    mk.fill = core::Color{0, 0, 0, 255};
    inner_g.children.push_back(mk);
    outer.children.push_back(inner_g);
    outer.children.push_back(mk);
    core::Group opaque;
    opaque.opacity = 1.5f;

    // The 200.0 argument is the dots-per-inch density used for embedded images. No images appear
    // here.
    const std::string doc = render_svg(scene_of(10, 10, {plain, outer, opaque}), 200.0);
    // Clip paths and marker shapes all go into one <defs> ahead of the content, numbered in
    // tree-walk order. The same marker node reached twice gets two ids (m0, m1). An identity group
    // writes a bare <g>, and opacity 1.5 is treated as fully opaque.
    EXPECT_EQ(doc.substr(doc.find("<defs>")),
              "<defs><clipPath id=\"clip0\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M0.000 0.000 "
              "L4.000 0.000 L4.000 4.000 Z\"/></clipPath>\n"
              "<clipPath id=\"clip1\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M1.000 1.000 "
              "L2.000 2.000\" clip-rule=\"evenodd\"/></clipPath>\n"
              "<path id=\"m0\" d=\"M-1.000 -1.000 L1.000 -1.000 L0.000 1.000 Z\"/>\n"
              "<path id=\"m1\" d=\"M-1.000 -1.000 L1.000 -1.000 L0.000 1.000 Z\"/>\n"
              "</defs>\n"
              "<g>\n</g>\n"
              "<g transform=\"matrix(2.000,0.000,0.000,2.000,10.000,-0.500)\" opacity=\"0.250\" "
              "clip-path=\"url(#clip0)\">\n"
              "<g transform=\"matrix(1.000,0.000,0.000,1.000,NaN,0.000)\" clip-path=\"url(#clip1)\">\n"
              "<g fill=\"#000000\" stroke=\"none\">\n<use xlink:href=\"#m0\" x=\"1.000\" y=\"2.000\"/>\n</g>\n"
              "</g>\n"
              "<g fill=\"#000000\" stroke=\"none\">\n<use xlink:href=\"#m1\" x=\"1.000\" y=\"2.000\"/>\n</g>\n"
              "</g>\n"
              "<g>\n</g>\n"
              "</svg>\n");
}

TEST(SvgDocument, Markers) {
    // Because this node writes nothing, uni gets m0 and the following nodes m1 to m3.
    core::MarkersNode none;  // no positions: nothing at all, no id used
    none.marker = poly({{0, 0}, {1, 1}}, false);

    core::MarkersNode uni;
    uni.marker = poly({{0, 0}, {1, 0}}, true);
    uni.positions = {{1.5, 2}, {-3, 4.0005}};
    uni.fill = core::Color{16, 32, 48, 100};
    uni.fill_rule = core::FillRule::EvenOdd;
    core::Stroke edge;
    edge.width = 0.5;
    edge.color = {255, 255, 255, 255};
    edge.dash = std::vector<float>{1.f, 1.f};  // never written for markers
    edge.cap = core::LineCap::Round;
    edge.join = core::LineJoin::Miter;
    uni.stroke = edge;

    core::MarkersNode colored;
    colored.marker = poly({{0, 0}}, false);
    colored.positions = {{0, 0}, {1, 1}, {2, 2}};
    colored.colors = std::vector<core::Color>{{255, 0, 0, 255}, {0, 255, 0, 51}};  // shorter than positions
    colored.fill = core::Color{255, 0, 0, 255};

    core::MarkersNode translucent = colored;  // first colour not opaque
    translucent.colors = std::vector<core::Color>{{1, 2, 3, 128}, {4, 5, 6, 255}};
    translucent.fill = core::Color{1, 2, 3, 128};

    core::MarkersNode unfilled;
    unfilled.marker = poly({{0, 0}}, false);
    unfilled.positions = {{0, 0}};

    const std::string doc =
        render_svg(scene_of(10, 10, {none, uni, colored, translucent, unfilled}), 200.0);
    // uni's group carries fill, rule and stroke once. Its dash and miter join are not written, and
    // y 4.0005 rounds to 4.000. colored writes only two uses, one for each colour. The second gets
    // fill-opacity 51/255 = 0.200.
    EXPECT_EQ(doc.substr(doc.find("</defs>\n") + 8),
              "<g fill=\"#102030\" fill-opacity=\"0.392\" fill-rule=\"evenodd\" stroke=\"#ffffff\" "
              "stroke-width=\"0.500\" stroke-linecap=\"round\">\n"
              "<use xlink:href=\"#m0\" x=\"1.500\" y=\"2.000\"/>\n"
              "<use xlink:href=\"#m0\" x=\"-3.000\" y=\"4.000\"/>\n"
              "</g>\n"
              "<g fill=\"#ff0000\" stroke=\"none\">\n"
              "<use xlink:href=\"#m1\" x=\"0.000\" y=\"0.000\" fill=\"#ff0000\"/>\n"
              "<use xlink:href=\"#m1\" x=\"1.000\" y=\"1.000\" fill=\"#00ff00\" fill-opacity=\"0.200\"/>\n"
              "</g>\n"
              "<g fill=\"#010203\" fill-opacity=\"0.502\" stroke=\"none\">\n"
              "<use xlink:href=\"#m2\" x=\"0.000\" y=\"0.000\" fill=\"#010203\" fill-opacity=\"0.502\"/>\n"
              "<use xlink:href=\"#m2\" x=\"1.000\" y=\"1.000\" fill=\"#040506\" fill-opacity=\"1.000\"/>\n"
              "</g>\n"
              "<g fill=\"none\" stroke=\"none\">\n"
              "<use xlink:href=\"#m3\" x=\"0.000\" y=\"0.000\"/>\n"
              "</g>\n"
              "</svg>\n");
    // Exactly four marker shapes are defined, one per node that has positions.
    EXPECT_EQ(count_of(doc, "<path id="), 4u);
}

TEST(SvgDocument, TextRunsAndFontsOncePerIdentity) {
    const auto font_a = std::make_shared<const core::Bytes>(core::Bytes{1, 2, 3});
    const auto font_b = std::make_shared<const core::Bytes>(core::Bytes{'x', 'y'});
    core::TextNode t1;
    t1.x = 10;
    t1.y = 20.5;
    t1.color = {0, 0, 255, 255};
    t1.runs.push_back(run_of("a<b & \"c\"", font_a, 10.5f, {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f}));
    t1.runs.push_back(run_of("it's", font_a, 12.f, {0.1f, 0.25f}));  // fewer glyphs than characters
    t1.runs.push_back(run_of("skipped", font_b, 12.f, {}));        // no glyphs: no element
    core::TextNode t2;
    t2.color = {0, 0, 0, 128};
    t2.runs.push_back(run_of("\x01\xff\xef\xbf\xbf\xc3\xa9\t", font_a, 8.f, {0.f}));
    t2.runs.push_back(run_of("q", nullptr, 8.f, {0.f}));  // no font bytes: generic family
    core::Group g;
    g.children.push_back(t2);

    const std::string doc = render_svg(scene_of(100, 50, {t1, g}), 200.0);
    // Both fonts are registered (the glyph-less run counts too), each once.
    EXPECT_EQ(doc.substr(0, doc.find("</style>") + 8),
              HEAD + "width=\"100pt\" height=\"50pt\" viewBox=\"0 0 100 50\">\n<defs><style>\n"
                     "@font-face{font-family:'VexilFont0';src:url(data:font/ttf;base64,AQID) "
                     "format('truetype');}\n"
                     "@font-face{font-family:'VexilFont1';src:url(data:font/ttf;base64,eHk=) "
                     "format('truetype');}\n</style>");
    // Each x is the node's x plus the glyph's, so 10 + 0.1 gives 10.100. Only <, & and the double
    // quote are escaped.
    EXPECT_EQ(doc.substr(doc.find("</style>") + 8),
              "</defs>\n"
              "<text x=\"10.000 11.000 12.000 13.000 14.000 15.000 16.000 17.000 18.000\" "
              "y=\"20.500 20.500 20.500 20.500 20.500 20.500 20.500 20.500 20.500\" "
              "font-family=\"'VexilFont0', sans-serif\" font-size=\"10.5\" fill=\"#0000ff\" "
              "xml:space=\"preserve\">a&lt;b &amp; &quot;c&quot;</text>\n"
              "<text x=\"10.100 10.250\" y=\"20.500 20.500\" font-family=\"'VexilFont0', sans-serif\" "
              "font-size=\"12\" fill=\"#0000ff\" xml:space=\"preserve\">it's</text>\n"
              "<g>\n"
              "<text x=\"0.000\" y=\"0.000\" font-family=\"'VexilFont0', sans-serif\" font-size=\"8\" "
              "fill=\"#000000\" opacity=\"0.502\" xml:space=\"preserve\">"
              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\t</text>\n"
              "<text x=\"0.000\" y=\"0.000\" font-family=\"'sans-serif', sans-serif\" font-size=\"8\" "
              "fill=\"#000000\" opacity=\"0.502\" xml:space=\"preserve\">q</text>\n"
              "</g>\n</svg>\n");
}

// ------------------------------------------------------------------ images

TEST(SvgImages, DensityRule) {
    const std::array<double, 6> id{1, 0, 0, 1, 0, 0};
    struct Case {
        std::uint32_t w0, h0;
        double w, h;
        std::array<double, 6> t;
        double dpi;
        // 100 pt at 200 dpi is 100/72*200 = 277.8, rounded to 278 pixels. A side between one pixel
        // per point and that density keeps its size: 150 over 100 pt stays 150.
        std::optional<PixelSize> want;
    } cases[] = {
        {10, 10, 100, 100, id, 200, PixelSize{278, 278}},    // coarse: up to the density
        {150, 150, 100, 100, id, 200, PixelSize{150, 150}},  // a pixel per point already
        {500, 40, 100, 100, id, 200, PixelSize{278, 278}},   // fine: down; coarse: up
        {10, 10, 100, 100, id, 0, PixelSize{278, 278}},      // dpi 0 acts as 200
        {10, 10, 100, 100, id, NaN, PixelSize{278, 278}},
        {10, 10, 100, 100, id, 72, PixelSize{100, 100}},
        {1, 1, 100, 100, id, 200, PixelSize{1, 1}},          // a single pixel stays one
        {10, 10, 100, 100, {0, 2, -3, 0, 5, 5}, 72, PixelSize{200, 300}},  // rotated and scaled
        {10, 10, 0.01, 100, id, 200, PixelSize{1, 278}},     // thinner than a pixel
        {5000, 5000, 5000, 5000, id, 200, PixelSize{4000, 4000}},  // capped
        {0, 10, 100, 100, id, 200, std::nullopt},
        {10, 10, 0, 100, id, 200, std::nullopt},
        {10, 10, 100, 100, {NaN, 0, 0, 1, 0, 0}, 200, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(embedded_image_size(c.w0, c.h0, c.w, c.h, c.t, c.dpi), c.want)
            << c.w0 << "x" << c.h0 << " over " << c.w << "x" << c.h << " at " << c.dpi;
    }
    // A degenerate aspect cannot escape the pixel cap through the one-pixel
    // floor of its thin side.
    for (const auto& [w, h] : {std::pair{1e12, 1e-9}, std::pair{1e-9, 1e12}, std::pair{1e300, 1e-300}}) {
        const auto sz = embedded_image_size(10, 10, w, h, id, 200);
        ASSERT_TRUE(sz);
        EXPECT_LE(double(sz->width) * sz->height, MAX_EMBEDDED_PIXELS) << w << " " << h;
    }
}

TEST(SvgImages, EmbeddedAsPlainPngAtTheTargetSize) {
    // 2 x 2 pixels, red then half-transparent blue on each row, drawn
    // 100 x 50 points.
    core::ImageNode node;
    // 100 x 50 pt at 200 dpi is 278 x 139 pixels, so the 2 x 2 source is scaled up.
    node.image = rgba_image(2, 2, {255, 0, 0, 255, 0, 0, 255, 128, 255, 0, 0, 255, 0, 0, 255, 128});
    node.x0 = 5;
    node.y0 = 6;
    node.x1 = 105;
    node.y1 = 56;
    // 150 is within 100..278 and 100 is within 50..139, so this image is embedded at its own size.
    core::ImageNode exact = node;  // 150 x 100 px over 100 x 50 pt at 200 dpi: kept as it is
    std::vector<std::uint8_t> px(150 * 100 * 4);
    // Pattern of bytes that makes any reordering or re-encoding of pixels visible in the
    // byte-for-byte check below.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31 % 251);
    exact.image = rgba_image(150, 100, px);

    const std::string doc = render_svg(scene_of(200, 100, {node, exact}), 200.0);
    // "iVBORw0KGgo" is the base64 of the PNG signature. The image spans x0..x1 and y0..y1, and
    // preserveAspectRatio="none" lets its pixels stretch to fill that box.
    EXPECT_NE(doc.find("<image x=\"5.000\" y=\"6.000\" width=\"100.000\" height=\"50.000\" "
                       "preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,iVBORw0KGgo"),
              std::string::npos);
    const DecodedPng up = decode_png(embedded_png(doc, 0));
    // Only the three required chunks are written, with no colour-space or text chunks.
    EXPECT_EQ(up.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    ASSERT_EQ(up.width, 278u);
    ASSERT_EQ(up.height, 139u);
    // Integer upscaling replicates pixels; the colours stay straight alpha.
    const std::uint8_t* left = &up.pixels[0];
    // The bottom-right pixel comes from the source's bottom-right pixel, and its 128 alpha is
    // unchanged.
    const std::uint8_t* right = &up.pixels[(139 * 278 - 1) * 4];
    EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 0, 255, 128}));

    const DecodedPng same = decode_png(embedded_png(doc, 1));
    EXPECT_EQ(same.width, 150u);
    EXPECT_EQ(same.height, 100u);
    EXPECT_EQ(same.pixels, px);
}

TEST(SvgImages, UnencodableImagesWriteNothing) {
    // Each image below fails differently: a zero width, 8 bytes where 2 x 2 RGBA needs 16, a null
    // buffer, and the short buffer at a drawn size that needs resampling.
    core::ImageNode zero;
    zero.image = rgba_image(0, 4, {});
    zero.x1 = zero.y1 = 10;
    core::ImageNode short_buffer = zero;
    short_buffer.image = rgba_image(2, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    core::ImageNode no_buffer = zero;
    no_buffer.image.width = 3;
    no_buffer.image.height = 3;
    no_buffer.image.rgba = nullptr;
    core::ImageNode resampled_short = short_buffer;  // also through resampling
    resampled_short.x1 = resampled_short.y1 = 500;
    core::PathNode after{poly({{0, 0}, {1, 1}}, false), std::nullopt, core::Color{0, 0, 0, 255},
                         core::FillRule::NonZero};
    const std::string doc =
        render_svg(scene_of(10, 10, {zero, short_buffer, no_buffer, resampled_short, after}), 200.0);
    // Only the path remains, so a failed image leaves neither an element nor an id behind.
    EXPECT_EQ(inner(doc), "<path d=\"M0.000 0.000 L1.000 1.000\" fill=\"#000000\" stroke=\"none\"/>\n");
}

TEST(SvgImages, TransformOfEnclosingGroupsSetsTheDensity) {
    core::ImageNode node;
    node.image = rgba_image(4, 4, std::vector<std::uint8_t>(64, 200));
    node.x1 = node.y1 = 10;
    core::Group inner_g;
    inner_g.transform = {3, 0, 0, 3, 0, 0};
    inner_g.children.push_back(node);
    core::Group outer;
    outer.transform = {2, 0, 0, 2, 7, 7};
    outer.children.push_back(inner_g);
    // The nested group scales are 3 and 2, so at 72 dpi the 10 pt image covers 10 * 6 = 60 pixels.
    // The same node at the top level gets 10.
    const std::string doc = render_svg(scene_of(100, 100, {outer, node}), 72.0);
    EXPECT_EQ(decode_png(embedded_png(doc, 0)).width, 60u);
    EXPECT_EQ(decode_png(embedded_png(doc, 1)).width, 10u);  // restored after the groups
}

// ----------------------------------------------------------------- nesting

TEST(SvgDocument, DeepNestingUsesNoRecursion) {
    // Far deeper than any call stack would allow for a recursive walk.
    constexpr int DEPTH = 300000;
    core::Node root = core::Group{};
    core::Group* g = &std::get<core::Group>(root);
    for (int i = 1; i < DEPTH; ++i) {
        g->children.emplace_back(core::Group{});
        g = &std::get<core::Group>(g->children.back());
    }
    core::TextNode t;
    t.runs.push_back(run_of("x", std::make_shared<const core::Bytes>(core::Bytes{0}), 9.f, {0.f}));
    g->children.push_back(t);
    core::Scene s = scene_of(10, 10, {});
    s.nodes.push_back(std::move(root));

    const std::string doc = render_svg(s, 200.0);
    EXPECT_EQ(count_of(doc, "<g>\n"), std::size_t(DEPTH));
    EXPECT_EQ(count_of(doc, "</g>\n"), std::size_t(DEPTH));
    // Once in the @font-face rule and once in the text's font-family.
    EXPECT_EQ(count_of(doc, "VexilFont0"), 2u);  // found for the innermost text

    // Take the tree apart from the top so its destruction does not recurse.
    std::vector<core::Node> pending = std::move(s.nodes);
    while (!pending.empty()) {
        core::Node n = std::move(pending.back());
        pending.pop_back();
        if (auto* grp = std::get_if<core::Group>(&n)) {
            for (auto& c : grp->children) pending.push_back(std::move(c));
            grp->children.clear();
        }
    }
}
