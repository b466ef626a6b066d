// Shaping with fallback, coverage, vertical metrics and the metrics cache.
#include <gtest/gtest.h>

#include <hb.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "core/error.h"
#include "fonts/embedded.h"
#include "fonts/hb_handles.h"
#include "text/cmap.h"
#include "text/shape.h"
#include "text/vmetrics.h"

using namespace vexil;
using fonts::EmbeddedFace;

namespace {

core::FontData liberation() { return fonts::embedded_font(EmbeddedFace::LiberationSansRegular); }
core::FontData dejavu_subset() { return fonts::embedded_font(EmbeddedFace::DejaVuSansSubset); }

core::FontData garbage() {
    return core::FontData{std::make_shared<const core::Bytes>(core::Bytes(64, 0x41)), 0};
}

float total_advance(const core::GlyphRun& run) {
    float sum = 0.f;
    for (const auto& g : run.glyphs) sum += g.advance;
    return sum;
}

// Rebuilds a face with some tables replaced (a value) or dropped (nullopt).
using TableEdits = std::map<hb_tag_t, std::optional<core::Bytes>>;

core::FontData rebuild(const core::FontData& font, const TableEdits& edits) {
    fonts::HbBlob blob = fonts::borrow_blob(font.bytes->data(), font.bytes->size());
    fonts::HbFace face(hb_face_create(blob.get(), font.index));
    fonts::HbFace builder(hb_face_builder_create());
    hb_tag_t tags[64];
    unsigned count = 64;
    hb_face_get_table_tags(face.get(), 0, &count, tags);
    for (unsigned i = 0; i < count; ++i) {
        auto edit = edits.find(tags[i]);
        fonts::HbBlob table(hb_face_reference_table(face.get(), tags[i]));
        if (edit != edits.end()) {
            if (!edit->second) continue;
            const core::Bytes& b = *edit->second;
            table.reset(hb_blob_create(reinterpret_cast<const char*>(b.data()),
                                       static_cast<unsigned>(b.size()), HB_MEMORY_MODE_DUPLICATE,
                                       nullptr, nullptr));
        }
        hb_face_builder_add_table(builder.get(), tags[i], table.get());
    }
    fonts::HbBlob out(hb_face_reference_blob(builder.get()));
    unsigned len = 0;
    const char* data = hb_blob_get_data(out.get(), &len);
    return core::FontData{std::make_shared<const core::Bytes>(data, data + len), 0};
}

core::Bytes table_bytes(const core::FontData& font, hb_tag_t tag) {
    fonts::HbBlob blob = fonts::borrow_blob(font.bytes->data(), font.bytes->size());
    fonts::HbFace face(hb_face_create(blob.get(), font.index));
    fonts::HbBlob table(hb_face_reference_table(face.get(), tag));
    unsigned len = 0;
    const char* data = hb_blob_get_data(table.get(), &len);
    return core::Bytes(data, data + len);
}

void put16(core::Bytes& b, std::size_t offset, int value) {
    b[offset] = static_cast<std::uint8_t>((value >> 8) & 0xff);
    b[offset + 1] = static_cast<std::uint8_t>(value & 0xff);
}

constexpr hb_tag_t OS2 = HB_TAG('O', 'S', '/', '2');
constexpr hb_tag_t POST = HB_TAG('p', 'o', 's', 't');
constexpr hb_tag_t HHEA = HB_TAG('h', 'h', 'e', 'a');

}  // namespace

// The input is four characters of 2, 1, 3 and 1 UTF-8 bytes, so the clusters are their starting
// byte offsets 0, 2, 3 and 6. Each glyph's x must equal the sum of the advances before it, and
// every glyph id must be nonzero, so no character falls back to glyph 0.
TEST(ShapeText, ClustersAreByteOffsetsAndPositionsScale) {
    core::GlyphRun run = text::shape_text(liberation(), "\xc3\xa9" "a\xe2\x82\xac" "b", 10.f);
    ASSERT_EQ(run.glyphs.size(), 4u);
    const std::uint32_t clusters[] = {0, 2, 3, 6};
    float pen = 0.f;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.glyphs[i].cluster, clusters[i]);
        EXPECT_EQ(run.glyphs[i].x, pen);
        EXPECT_EQ(run.glyphs[i].y, 0.f);
        EXPECT_GT(run.glyphs[i].glyph_id, 0);
        pen += run.glyphs[i].advance;
    }
    EXPECT_EQ(run.text, "\xc3\xa9" "a\xe2\x82\xac" "b");
    EXPECT_EQ(run.font, liberation());
    EXPECT_EQ(run.size, 10.f);
    core::GlyphRun twice = text::shape_text(liberation(), "\xc3\xa9" "a\xe2\x82\xac" "b", 20.f);
    // Doubling the size must exactly double the summed advance, so positions scale linearly with
    // size.
    EXPECT_EQ(total_advance(twice), 2.f * total_advance(run));
}

TEST(ShapeText, UnparsableFaceIsAnInternalFailure) {
    // The test uses two kinds of unusable face: bytes that are not a font at all, and a real
    // single-face file asked for index 3. Both must raise InternalFailure with the same message.
    for (const core::FontData& bad : {garbage(), core::FontData{liberation().bytes, 3}}) {
        try {
            text::shape_text(bad, "abc", 10.f);
            FAIL() << "expected a failure";
        } catch (const core::InternalFailure& e) {
            EXPECT_STREQ(e.what(), "invalid font data");
        }
    }
}

// Each unmapped character is listed once, in order of first appearance, so the repeated 'a'
// appears only once.
TEST(MissingGlyphs, ListsEachUnmappedDrawableCharacterOnce) {
    using V = std::vector<char32_t>;
    // The symbol subset maps no letters; the tab and spaces are never listed.
    EXPECT_EQ(text::missing_glyphs(dejavu_subset(), "aa\tb b\n"), (V{U'a', U'b'}));
    EXPECT_EQ(text::missing_glyphs(liberation(), "plain ASCII\ttext\r\n"), V{});
    EXPECT_EQ(text::missing_glyphs(liberation(), "x\xe2\x87\x92y\xe2\x87\x92"), (V{U'\u21d2'}));
    // Bytes that do not parse map nothing.
    EXPECT_EQ(text::missing_glyphs(garbage(), "a b\xc2\xa0" "c"), (V{U'a', U'b', U'c'}));
}

// Each case gives the expected runs as text plus a face number: 0 is the primary face and 1 is the
// fallback subset.
TEST(ShapeWithFallback, SplitsRunsWhereTheCoveringFaceChanges) {
    const std::vector<core::FontData> fallbacks{dejavu_subset()};
    struct Run {
        const char* text;
        int face;
    };
    struct Case {
        const char* text;
        std::vector<Run> runs;
    } cases[] = {
        {"a\xe2\x87\x92" "b", {{"a", 0}, {"\xe2\x87\x92", 1}, {"b", 0}}},
        // Spaces join the run they follow.
        {"a \xe2\x87\x92 b", {{"a ", 0}, {"\xe2\x87\x92 ", 1}, {"b", 0}}},
        // A leading space belongs to the primary face.
        {" \xe2\x87\x92", {{" ", 0}, {"\xe2\x87\x92", 1}}},
        // U+4E2D is in neither face: the primary draws it as .notdef.
        {"\xe2\x87\x92\xe4\xb8\xad", {{"\xe2\x87\x92", 1}, {"\xe4\xb8\xad", 0}}},
        // Clusters count bytes of each run's own text.
        {"\xe2\x87\x92\xc3\xa9" "e", {{"\xe2\x87\x92", 1}, {"\xc3\xa9" "e", 0}}},
    };
    for (const Case& c : cases) {
        // Every run is checked against the same text shaped alone in its face. Glyph x values
        // continue from the total advance of the earlier runs, while clusters restart at 0 inside
        // each run.
        auto runs = text::shape_with_fallback(liberation(), fallbacks, c.text, 12.f);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.text;
        float pen = 0.f;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].text, c.runs[i].text) << c.text;
            const core::FontData& want = c.runs[i].face == 0 ? liberation() : dejavu_subset();
            EXPECT_EQ(runs[i].font, want) << c.text << " run " << i;
            core::GlyphRun alone = text::shape_text(want, runs[i].text, 12.f);
            ASSERT_EQ(runs[i].glyphs.size(), alone.glyphs.size());
            for (std::size_t k = 0; k < alone.glyphs.size(); ++k) {
                EXPECT_EQ(runs[i].glyphs[k].x, alone.glyphs[k].x + pen);
                EXPECT_EQ(runs[i].glyphs[k].cluster, alone.glyphs[k].cluster);
                EXPECT_EQ(runs[i].glyphs[k].glyph_id, alone.glyphs[k].glyph_id);
            }
            pen += total_advance(alone);
        }
    }
    // The second run starts with a two-byte character, so its glyph clusters are 0 and 2 rather
    // than offsets into the whole string. Its first glyph must match the primary face's glyph for
    // that character.
    auto split = text::shape_with_fallback(liberation(), fallbacks, "\xe2\x87\x92\xc3\xa9" "e", 12.f);
    ASSERT_EQ(split[1].glyphs.size(), 2u);
    EXPECT_EQ(split[1].glyphs[0].cluster, 0u);
    EXPECT_EQ(split[1].glyphs[1].cluster, 2u);
    EXPECT_EQ(split[1].glyphs[0].glyph_id, text::shape_text(liberation(), "\xc3\xa9", 12.f).glyphs[0].glyph_id);
    // The character that neither face maps stays in a primary-face run and is drawn with glyph 0.
    auto notdef = text::shape_with_fallback(liberation(), fallbacks, "\xe2\x87\x92\xe4\xb8\xad", 12.f);
    EXPECT_EQ(notdef[1].glyphs[0].glyph_id, 0);
}

TEST(ShapeWithFallback, CoveredOrEmptyTextIsOneRunOfThePrimaryFace) {
    const std::vector<core::FontData> fallbacks{dejavu_subset()};
    // Even the empty string yields exactly one run. A character absent from both faces also stays
    // in one primary run instead of being split off.
    for (const char* s : {"", "Hello, world", "\xe4\xb8\xad"}) {
        auto runs = text::shape_with_fallback(liberation(), fallbacks, s, 9.f);
        ASSERT_EQ(runs.size(), 1u) << s;
        core::GlyphRun alone = text::shape_text(liberation(), s, 9.f);
        EXPECT_EQ(runs[0].text, s);
        ASSERT_EQ(runs[0].glyphs.size(), alone.glyphs.size());
        for (std::size_t k = 0; k < alone.glyphs.size(); ++k) {
            EXPECT_EQ(runs[0].glyphs[k].x, alone.glyphs[k].x);
            EXPECT_EQ(runs[0].glyphs[k].glyph_id, alone.glyphs[k].glyph_id);
        }
    }
}

TEST(ShapeWithFallback, UnparsablePrimaryDefersToFallbacks) {
    // When the primary cannot be parsed, a fallback that covers every character takes the whole
    // text as one run. Its three glyphs include the space.
    auto runs = text::shape_with_fallback(garbage(), {liberation()}, "a b", 10.f);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].font, liberation());
    EXPECT_EQ(runs[0].glyphs.size(), 3u);
    // A character only the broken primary could take cannot be shaped.
    EXPECT_THROW(text::shape_with_fallback(garbage(), {dejavu_subset()}, "a", 10.f),
                 core::InternalFailure);
}

TEST(FontVmetrics, ScalesExactlyAndUsesTablesAsStored) {
    core::FontData f = liberation();
    text::RawVMetrics raw;
    // read_raw_vmetrics reports success as a bool and fills the unscaled font-unit values used
    // below.
    ASSERT_TRUE(text::read_raw_vmetrics(f, raw));
    auto a = text::font_vmetrics(f, 10.f), b = text::font_vmetrics(f, 20.f);
    EXPECT_GT(a.ascent, 0.f);
    EXPECT_GT(a.descent, 0.f);
    EXPECT_GT(a.underline_offset, 0.f);
    // Descent and underline offset must come out positive and strikeout offset negative. For
    // descent this is the opposite sign of the stored descender.
    EXPECT_LT(a.strikeout_offset, 0.f);
    const float pairs[][2] = {{a.ascent, b.ascent},
                              {a.descent, b.descent},
                              {a.line_gap, b.line_gap},
                              {a.underline_offset, b.underline_offset},
                              {a.underline_thickness, b.underline_thickness},
                              {a.strikeout_offset, b.strikeout_offset},
                              {a.strikeout_thickness, b.strikeout_thickness}};
    // Every scaled metric must exactly double between 10 and 20 points.
    for (auto& p : pairs) EXPECT_EQ(2.f * p[0], p[1]);
    // The scale is size over units per em. For example, with 2048 units per em, s is 10/2048, and
    // an ascender of 1854 units gives about 9.05.
    const float s = 10.f / raw.units_per_em;
    EXPECT_EQ(a.ascent, raw.ascender * s);
    EXPECT_EQ(a.descent, -raw.descender * s);
    core::Bytes os2 = table_bytes(f, OS2);
    // Bytes 28 and 29 of OS/2 hold yStrikeoutPosition as a big-endian signed 16-bit value. The raw
    // struct must hold exactly that unscaled number.
    EXPECT_EQ(raw.strikeout_position, static_cast<std::int16_t>((os2[28] << 8) | os2[29]));
}

TEST(FontVmetrics, ReplacementsOnlyForAbsentTables) {
    core::FontData f = liberation();
    const float size = 10.f;
    // Removing post gives the default underline of offset 0.1 em and thickness 0.05 em. Removing
    // OS/2 gives the default strikeout of offset -0.25 em and thickness 0.05 em.
    auto no_post = text::font_vmetrics(rebuild(f, {{POST, std::nullopt}}), size);
    EXPECT_FLOAT_EQ(no_post.underline_offset, 0.1f * size);
    EXPECT_FLOAT_EQ(no_post.underline_thickness, 0.05f * size);
    auto no_os2 = text::font_vmetrics(rebuild(f, {{OS2, std::nullopt}}), size);
    EXPECT_FLOAT_EQ(no_os2.strikeout_offset, -0.25f * size);
    EXPECT_FLOAT_EQ(no_os2.strikeout_thickness, 0.05f * size);
    auto full = text::font_vmetrics(f, size);
    // Dropping one table must leave the metrics that come from the other table unchanged.
    EXPECT_EQ(no_post.strikeout_offset, full.strikeout_offset);
    EXPECT_EQ(no_os2.underline_offset, full.underline_offset);

    // A present table holding zeros gives zeros; a short OS/2 reads 0 past its end.
    core::Bytes post = table_bytes(f, POST);
    // Offsets 8 and 10 of post are underlinePosition and underlineThickness. Zeroing them must
    // give zeros, not the defaults used for a missing table.
    put16(post, 8, 0);
    put16(post, 10, 0);
    auto zero_post = text::font_vmetrics(rebuild(f, {{POST, post}}), size);
    EXPECT_EQ(zero_post.underline_offset, 0.f);
    EXPECT_EQ(zero_post.underline_thickness, 0.f);
    core::Bytes os2 = table_bytes(f, OS2);
    // Keeping 29 bytes leaves only the high byte of the strikeout position at offset 28, so that
    // field reads as 0. The thickness at offset 26 is still read in full.
    core::Bytes short_os2(os2.begin(), os2.begin() + 29);  // yStrikeoutPosition cut in half
    auto short_m = text::font_vmetrics(rebuild(f, {{OS2, short_os2}}), size);
    EXPECT_EQ(short_m.strikeout_offset, 0.f);
    EXPECT_EQ(short_m.strikeout_thickness, full.strikeout_thickness);
}

TEST(FontVmetrics, TypographicAndHheaRules) {
    core::FontData f = liberation();
    const core::Bytes os2 = table_bytes(f, OS2);
    const core::Bytes hhea = table_bytes(f, HHEA);
    text::RawVMetrics base;
    ASSERT_TRUE(text::read_raw_vmetrics(f, base));

    // The lambda builds an OS/2 table with chosen version, USE_TYPO_METRICS bit (0x80 of
    // fsSelection at offset 62), typo ascender, descender and gap (offsets 68, 70 and 72), and
    // fixed win metrics. The table is first grown to at least 78 bytes so those fields exist, then
    // cut or padded to the requested length.
    auto edit_os2 = [&](int version, bool use_typo, int typo_asc, int typo_desc, int typo_gap,
                        std::size_t length) {
        core::Bytes b = os2;
        b.resize(std::max<std::size_t>(b.size(), 78));
        put16(b, 0, version);
        int sel = (b[62] << 8) | b[63];
        put16(b, 62, use_typo ? (sel | 0x80) : (sel & ~0x80));
        put16(b, 68, typo_asc);
        put16(b, 70, typo_desc);
        put16(b, 72, typo_gap);
        put16(b, 74, 1900);  // usWinAscent
        put16(b, 76, 450);   // usWinDescent
        b.resize(length);
        return b;
    };
    // Offsets 4 and 6 of hhea are its ascender and descender, which can be zeroed one at a time.
    auto zero_hhea = [&](bool asc, bool desc) {
        core::Bytes b = hhea;
        if (asc) put16(b, 4, 0);
        if (desc) put16(b, 6, 0);
        return b;
    };
    // Together the cases pin the rules. Typo metrics win only with version 4 or later and the flag
    // set. A zero hhea ascender takes the typo ascender and gap while keeping the hhea descender.
    // Zero hhea and typo values fall back to win ascent and negated win descent with gap 0. With
    // no OS/2, zero hhea values stay zero.
    struct Case {
        const char* name;
        TableEdits edits;
        float ascender, descender, line_gap;
    } cases[] = {
        {"typo in force", {{OS2, edit_os2(4, true, 1500, -500, 77, 96)}}, 1500, -500, 77},
        {"typo flag on v3", {{OS2, edit_os2(3, true, 1500, -500, 77, 96)}},
         base.ascender, base.descender, base.line_gap},
        {"typo flag unset", {{OS2, edit_os2(4, false, 1500, -500, 77, 96)}},
         base.ascender, base.descender, base.line_gap},
        {"hhea ascender 0", {{OS2, edit_os2(4, false, 1500, -500, 77, 96)}, {HHEA, zero_hhea(true, false)}},
         1500, base.descender, 77},
        {"hhea both 0, typo 0", {{OS2, edit_os2(4, false, 0, 0, 77, 96)}, {HHEA, zero_hhea(true, true)}},
         1900, -450, 0},
        {"hhea 0 without OS/2", {{OS2, std::nullopt}, {HHEA, zero_hhea(true, true)}},
         0, 0, base.line_gap},
    };
    for (const Case& c : cases) {
        text::RawVMetrics m;
        ASSERT_TRUE(text::read_raw_vmetrics(rebuild(f, c.edits), m)) << c.name;
        EXPECT_EQ(m.ascender, c.ascender) << c.name;
        EXPECT_EQ(m.descender, c.descender) << c.name;
        EXPECT_EQ(m.line_gap, c.line_gap) << c.name;
    }
}

TEST(FontVmetrics, CacheEmptiesWhenTheSixtyFifthFaceArrives) {
    std::vector<core::FontData> faces;
    // Each face gets its own copy of the bytes, so the cache holds them as separate entries even
    // though the contents are identical.
    for (int i = 0; i < 66; ++i)
        faces.push_back(core::FontData{std::make_shared<const core::Bytes>(*dejavu_subset().bytes), 0});
    std::size_t next = 0;
    // The loop fills the cache up to CAPACITY counting entries left by earlier tests, rather than
    // adding a fixed number of faces. The bound of 64 stops it if the cache never fills.
    while (text::raw_vmetrics_cache::size() < text::raw_vmetrics_cache::CAPACITY) {
        ASSERT_LT(next, 64u);
        text::font_vmetrics(faces[next++], 10.f);
    }
    // A face that fails to parse leaves the full cache as it was.
    EXPECT_THROW(text::font_vmetrics(garbage(), 10.f), core::InternalFailure);
    EXPECT_EQ(text::raw_vmetrics_cache::size(), 64u);
    // Known faces are served without eviction.
    text::font_vmetrics(faces[0], 12.f);
    EXPECT_EQ(text::raw_vmetrics_cache::size(), 64u);
    // A new face arriving when the cache is full empties it and then stores only itself. Its
    // metrics match those of the uncopied subset.
    auto m = text::font_vmetrics(faces[next], 10.f);
    EXPECT_EQ(text::raw_vmetrics_cache::size(), 1u);
    EXPECT_TRUE(text::raw_vmetrics_cache::contains(faces[next]));
    EXPECT_FALSE(text::raw_vmetrics_cache::contains(faces[0]));
    EXPECT_EQ(m.ascent, text::font_vmetrics(dejavu_subset(), 10.f).ascent);
}

namespace {

// Appends integers in big-endian order, the byte order of OpenType tables.
struct ByteWriter {
    core::Bytes b;
    void u16(unsigned v) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); }
    void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
    void append(const core::Bytes& o) { b.insert(b.end(), o.begin(), o.end()); }
};

// Format 4 mapping [first, last] to glyphs first + delta onwards.
core::Bytes format4(unsigned first, unsigned last, unsigned delta) {
    ByteWriter w;
    // The header gives format 4, a length of 32 (16 words) and language 0, then search fields for
    // two segments. The second segment, 0xFFFF to 0xFFFF with delta 1, is the required terminator
    // mapping 0xFFFF to glyph 0. The delta is added modulo 65536; for example, 'A' with delta 3
    // maps to glyph 68.
    w.u16(4); w.u16(32); w.u16(0); w.u16(4); w.u16(4); w.u16(1); w.u16(0);
    w.u16(last); w.u16(0xffff); w.u16(0);
    w.u16(first); w.u16(0xffff);
    w.u16(delta & 0xffff); w.u16(1);
    w.u16(0); w.u16(0);
    return w.b;
}

core::Bytes format12(std::uint32_t first, std::uint32_t last, std::uint32_t glyph) {
    ByteWriter w;
    // The header gives format 12, a reserved word, a length of 28 bytes, language 0 and one group.
    // The group maps first through last to consecutive glyphs starting at glyph.
    w.u16(12); w.u16(0); w.u32(28); w.u32(0); w.u32(1);
    w.u32(first); w.u32(last); w.u32(glyph);
    return w.b;
}

// A cmap table with the given (platform, encoding, subtable) records.
core::Bytes cmap_table(const std::vector<std::tuple<unsigned, unsigned, core::Bytes>>& subs) {
    ByteWriter w;
    w.u16(0);
    w.u16(static_cast<unsigned>(subs.size()));
    // Subtable offsets count from the start of the table, so the first one follows the 4-byte
    // header and the 8-byte records. For example, with two 32-byte subtables the offsets are 20
    // and 52.
    std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(subs.size());
    for (const auto& [p, e, data] : subs) {
        w.u16(p); w.u16(e); w.u32(offset);
        offset += static_cast<std::uint32_t>(data.size());
    }
    for (const auto& s : subs) w.append(std::get<2>(s));
    return w.b;
}

constexpr hb_tag_t CMAP = HB_TAG('c', 'm', 'a', 'p');

}  // namespace

TEST(CharacterMap, AgreesWithTheShaperOnEveryEmbeddedFace) {
    for (int f = 0; f < fonts::EMBEDDED_FACE_COUNT; ++f) {
        core::FontData font = fonts::embedded_font(static_cast<EmbeddedFace>(f));
        fonts::HbBlob blob = fonts::borrow_blob(font.bytes->data(), font.bytes->size());
        fonts::HbFace face(hb_face_create(blob.get(), 0));
        fonts::HbFont hb(hb_font_create(face.get()));
        // CharMap's lookup must equal HarfBuzz's nominal glyph for every code point below 0x30000,
        // and return 0 wherever HarfBuzz finds none.
        text::CharMap cmap(face.get());
        std::size_t mapped = 0;
        for (char32_t cp = 0; cp < 0x30000; ++cp) {
            hb_codepoint_t g = 0;
            bool has = hb_font_get_nominal_glyph(hb.get(), cp, &g);
            ASSERT_EQ(cmap.lookup(cp), has ? g : 0u) << "face " << f << " U+" << std::hex << static_cast<std::uint32_t>(cp);
            mapped += has;
        }
        // More than 800 mapped code points shows each embedded face really maps characters, so the
        // agreement above is not between two empty maps.
        EXPECT_GT(mapped, 800u);
    }
}

TEST(CharacterMap, SubtableOrderAndEligibility) {
    core::FontData base = dejavu_subset();
    // The lambda swaps in the given cmap and returns, in input order, the characters that
    // missing_glyphs does not report.
    auto covered = [&](const core::Bytes& table, std::u32string chars) {
        core::FontData f = rebuild(base, {{CMAP, table}});
        std::string text;
        for (char32_t c : chars) text += text::encode_utf8(c);
        std::vector<char32_t> missing = text::missing_glyphs(f, text);
        std::u32string out;
        for (char32_t c : chars)
            if (std::find(missing.begin(), missing.end(), c) == missing.end()) out += c;
        return out;
    };
    // Symbol (3,0) and Macintosh (1,0) subtables are not consulted.
    EXPECT_EQ(covered(cmap_table({{3, 0, format4('A', 'B', 3)}, {1, 0, format4('A', 'B', 3)}}), U"AB"),
              U"");
    // Platform 0 and (3,1) both count; the first that yields decides.
    EXPECT_EQ(covered(cmap_table({{0, 3, format4('A', 'A', 3)}, {3, 1, format4('B', 'B', 3)}}), U"ABC"),
              U"AB");
    // (3,10) counts only with format 12 or 13.
    EXPECT_EQ(covered(cmap_table({{3, 10, format4('A', 'A', 3)}}), U"A"), U"");
    EXPECT_EQ(covered(cmap_table({{3, 10, format12(0x1f600, 0x1f601, 3)}}), U"\U0001F600\U0001F602"),
              U"\U0001F600");
    // A glyph id of 0 does not count as mapped.
    EXPECT_EQ(covered(cmap_table({{0, 3, format4('A', 'A', 0x10000 - 'A')}}), U"A"), U"");
    // Truncated subtables never read past the table and map nothing beyond it.
    core::Bytes cut = cmap_table({{3, 10, format12(0x1f600, 0x1f601, 3)}});
    // Removing 6 bytes drops the group's start glyph and half of its end code.
    cut.resize(cut.size() - 6);
    EXPECT_EQ(covered(cut, U"\U0001F600"), U"");
    core::Bytes cut4 = cmap_table({{3, 1, format4('A', 'B', 3)}});
    // Only 8 bytes of the format 4 subtable survive after the 12-byte header and record: format,
    // length, language and segment count, with no segment arrays.
    cut4.resize(20);
    EXPECT_EQ(covered(cut4, U"AB"), U"");
}

TEST(FontVmetrics, CacheKeysIncludeTheFaceIndex) {
    // Faces of one collection share a buffer; index 1 of a single-face file
    // must not be answered from index 0's entry.
    core::FontData zero = liberation();
    text::font_vmetrics(zero, 10.f);
    ASSERT_TRUE(text::raw_vmetrics_cache::contains(zero));
    // Index 0 is already cached, yet the same buffer at index 1 must still be parsed and fail.
    EXPECT_THROW(text::font_vmetrics(core::FontData{zero.bytes, 1}, 10.f), core::InternalFailure);
}
