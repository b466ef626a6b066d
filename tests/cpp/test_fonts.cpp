// Embedded faces, the font database's matching, and face resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "fonts/embedded.h"
#include "fonts/font_db.h"
#include "fonts/registry.h"

using namespace vexil;
using fonts::EmbeddedFace;
using fonts::FontStyle;

namespace {

// Resource fonts are read from the source tree, so these tests compare the embedded copies against
// the files they should mirror.
const std::string FONT_DIR = std::string(VEXIL_SOURCE_DIR) + "/resources/fonts/";

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty result rather
// than an error, which is why the caller asserts non-emptiness before comparing.
core::Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return core::Bytes(std::istreambuf_iterator<char>(in), {});
}

// One database shared by the tests that only read from it, loaded with the four Liberation Sans
// faces. The static lambda runs once on first call, so later calls never reload or duplicate
// faces.
fonts::FontDatabase& liberation_db() {
    static fonts::FontDatabase db;
    static bool loaded = [] {
        for (auto f : {EmbeddedFace::LiberationSansRegular, EmbeddedFace::LiberationSansBold,
                       EmbeddedFace::LiberationSansItalic, EmbeddedFace::LiberationSansBoldItalic})
            db.load_font_data(fonts::embedded_font(f).bytes);
        return true;
    }();
    (void)loaded;
    return db;
}

}  // namespace

// Each embedded face must match its resource file byte for byte. Repeated lookups of the same face
// must hand back the same shared byte buffer at face index 0.
TEST(EmbeddedFaces, BytesAreTheResourceFiles) {
    const std::pair<EmbeddedFace, const char*> files[] = {
        {EmbeddedFace::LiberationSansRegular, "LiberationSans-Regular.ttf"},
        {EmbeddedFace::LiberationSansBold, "LiberationSans-Bold.ttf"},
        {EmbeddedFace::LiberationSansItalic, "LiberationSans-Italic.ttf"},
        {EmbeddedFace::LiberationSansBoldItalic, "LiberationSans-BoldItalic.ttf"},
        {EmbeddedFace::FiraMath, "FiraMath-Regular.otf"},
        {EmbeddedFace::StixTwoMath, "STIXTwoMath-Regular.otf"},
        {EmbeddedFace::DejaVuSansSubset, "DejaVuSans-MathSubset.ttf"},
    };
    for (auto [face, name] : files) {
        core::Bytes expected = read_file(FONT_DIR + name);
        ASSERT_FALSE(expected.empty()) << name;
        auto raw = fonts::embedded_bytes(face);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), expected.begin(), expected.end())) << name;
        core::FontData a = fonts::embedded_font(face), b = fonts::embedded_font(face);
        EXPECT_EQ(*a.bytes, expected) << name;
        // Compares the byte pointers themselves, not their contents, so two separate copies of the
        // same font would fail here.
        EXPECT_EQ(a.bytes, b.bytes) << name << ": one shared copy per face";
        EXPECT_EQ(a.index, 0u);
    }
}

// Family names match case-insensitively, but only as a whole name. An oblique request takes the
// italic face when the family has no oblique face.
TEST(FontDatabase, MatchesInsideFamilyByWeightAndStyle) {
    const auto& db = liberation_db();
    struct Case {
        const char* family;
        int weight;
        FontStyle style;
        const char* postscript;
    } cases[] = {
        {"Liberation Sans", 400, FontStyle::Normal, "LiberationSans"},
        {"liberation SANS", 700, FontStyle::Normal, "LiberationSans-Bold"},
        {"Liberation Sans", 400, FontStyle::Italic, "LiberationSans-Italic"},
        {"Liberation Sans", 700, FontStyle::Italic, "LiberationSans-BoldItalic"},
        {"Liberation Sans", 400, FontStyle::Oblique, "LiberationSans-Italic"},
        // Weights without an exact face: above 500 look heavier first, below
        // 400 lighter first (then heavier), 400-500 up to 500 then lighter.
        {"Liberation Sans", 600, FontStyle::Normal, "LiberationSans-Bold"},
        {"Liberation Sans", 900, FontStyle::Normal, "LiberationSans-Bold"},
        {"Liberation Sans", 300, FontStyle::Normal, "LiberationSans"},
        {"Liberation Sans", 450, FontStyle::Normal, "LiberationSans"},
        {"Liberation Sans", 550, FontStyle::Italic, "LiberationSans-BoldItalic"},
    };
    for (const Case& c : cases) {
        // The third argument is held at 100 throughout, so only family, weight and style vary in
        // these cases.
        const fonts::FaceRecord* f = db.query(c.family, c.weight, 100, c.style);
        ASSERT_NE(f, nullptr) << c.family;
        EXPECT_EQ(f->postscript_name, c.postscript) << c.weight;
        EXPECT_EQ(f->families.front(), "Liberation Sans");
    }
    // A prefix of a real family name is not a match.
    EXPECT_EQ(db.query("Liberation", 400, 100, FontStyle::Normal), nullptr);
    EXPECT_EQ(db.query("No Such Font", 400, 100, FontStyle::Normal), nullptr);
}

// The DejaVu subset has only an upright face, so a bold italic request still returns it instead of
// nothing.
TEST(FontDatabase, UprightOnlyFamilyServesItalicRequests) {
    fonts::FontDatabase db;
    db.load_font_data(fonts::embedded_font(EmbeddedFace::DejaVuSansSubset).bytes);
    const fonts::FaceRecord* f = db.query("DejaVu Sans", 700, 100, FontStyle::Italic);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->style, FontStyle::Normal);
}

// Uses a per-process temporary directory so parallel runs do not collide. The font is placed in a
// subdirectory under an upper-case extension to show both are accepted. The text file and the fake
// .ttf must both be skipped.
TEST(FontDatabase, FilesAreReadOnceAndUnreadableFilesAreNotFound) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vexil_fonts_" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    fs::copy_file(FONT_DIR + "DejaVuSans-MathSubset.ttf", dir / "sub" / "Symbols.TTF",
                  fs::copy_options::overwrite_existing);
    {
        std::ofstream(dir / "notes.txt") << "not a font";
        std::ofstream(dir / "broken.ttf") << "not a font either";
    }
    fonts::FontDatabase db;
    db.load_fonts_dir(dir.string());
    // A nonexistent directory adds nothing and does not throw, so the face count stays at one.
    db.load_fonts_dir((dir / "missing").string());
    ASSERT_EQ(db.faces().size(), 1u);
    const fonts::FaceRecord* f = db.query("DejaVu Sans", 400, 100, FontStyle::Normal);
    ASSERT_NE(f, nullptr);
    // Loading the same record twice yields one shared byte buffer, matching the file on disk.
    auto a = db.load(*f), b = db.load(*f);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, b->bytes);
    EXPECT_EQ(*a->bytes, read_file(FONT_DIR + "DejaVuSans-MathSubset.ttf"));

    // A second database sees the file disappear: the family then resolves
    // to the built-in face.
    fonts::FontDatabase db2;
    db2.load_fonts_dir(dir.string());
    // db2 indexed the file but never loaded it; after the directory is removed, resolution falls
    // back to built-in Liberation Sans Regular, since bold and italic are both false.
    fs::remove_all(dir);
    auto r = fonts::resolve_from_host(db2, {"DejaVu Sans"}, false, false);
    EXPECT_EQ(r.family, "Liberation Sans");
    EXPECT_EQ(r.postscript_name, "LiberationSans-Regular");
}

TEST(ResolveFromHost, FirstMatchingFamilyElseBuiltinFace) {
    const auto& db = liberation_db();
    // The first family in the list that the database knows wins, matched case-insensitively. Bold
    // selects the embedded bold face itself.
    auto r = fonts::resolve_from_host(db, {"No Such Font", "LIBERATION SANS"}, true, false);
    EXPECT_EQ(r.family, "Liberation Sans");
    EXPECT_EQ(r.postscript_name, "LiberationSans-Bold");
    EXPECT_EQ(r.font, fonts::embedded_font(EmbeddedFace::LiberationSansBold));

    // Built-in PostScript names indexed as [bold][italic], e.g. bold=true, italic=false gives
    // "LiberationSans-Bold".
    const char* builtin[2][2] = {{"LiberationSans-Regular", "LiberationSans-Italic"},
                                 {"LiberationSans-Bold", "LiberationSans-BoldItalic"}};
    for (bool bold : {false, true})
        for (bool italic : {false, true}) {
            auto b = fonts::resolve_from_host(db, {"No Such Font"}, bold, italic);
            EXPECT_EQ(b.family, "Liberation Sans");
            EXPECT_EQ(b.postscript_name, builtin[bold][italic]);
            EXPECT_EQ(b.font, fonts::embedded_font(fonts::liberation_face(bold, italic)));
        }
}

TEST(Registry, SelectorsPickBodyStylesAndMathFace) {
    // Registry settings are global. An unknown sans-serif family forces every body face to the
    // embedded Liberation faces, and the reset at the end keeps this from leaking into other
    // tests.
    fonts::set_sans_serif({"No Such Font"});
    auto face = [](EmbeddedFace f) { return fonts::embedded_font(f); };
    // Selectors are case-sensitive ("Bold" falls back to regular). Only "math" picks the math
    // face; "mathematics" and the empty selector fall back to regular.
    const std::pair<const char*, EmbeddedFace> cases[] = {
        {"body", EmbeddedFace::LiberationSansRegular},
        {"Body", EmbeddedFace::LiberationSansRegular},
        {"bold", EmbeddedFace::LiberationSansBold},
        {"Bold", EmbeddedFace::LiberationSansRegular},
        {"body-bold", EmbeddedFace::LiberationSansBold},
        {"italic", EmbeddedFace::LiberationSansItalic},
        {"body-italic", EmbeddedFace::LiberationSansItalic},
        {"body-oblique", EmbeddedFace::LiberationSansItalic},
        {"body-bolditalic", EmbeddedFace::LiberationSansBoldItalic},
        {"sans-serif", EmbeddedFace::LiberationSansRegular},
        {"", EmbeddedFace::LiberationSansRegular},
        {"mathematics", EmbeddedFace::LiberationSansRegular},
        {"math", EmbeddedFace::FiraMath},
    };
    for (auto [sel, want] : cases) EXPECT_EQ(fonts::font_for_kind(sel), face(want)) << sel;

    // Switching the fontset changes what "math" resolves to.
    ASSERT_TRUE(fonts::set_mathtext_fontset("stix"));
    EXPECT_EQ(fonts::font_for_kind("math"), face(EmbeddedFace::StixTwoMath));
    // With "stix" and a bold-oblique selector, all three flags are set and no extra STIX face is
    // added.
    auto set = fonts::math_fonts(fonts::math_font(), fonts::body_faces(), "body-boldoblique");
    EXPECT_TRUE(set.stix && set.bold && set.italic);
    EXPECT_FALSE(set.extra_stix.has_value());
    EXPECT_EQ(set.italic_face, face(EmbeddedFace::LiberationSansItalic));
    EXPECT_EQ(set.bold_face, face(EmbeddedFace::LiberationSansBold));

    // Fontset names are case-sensitive; a rejected name returns an error and leaves the previous
    // setting in place.
    auto bad = fonts::set_mathtext_fontset("STIX");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown mathtext fontset \"STIX\"; expected 'sans' or 'stix'");
    EXPECT_EQ(fonts::get_mathtext_fontset(), "stix");
    ASSERT_TRUE(fonts::set_mathtext_fontset("sans"));
    // Under "sans" the flags stay off; Fira Math serves as the math face, with STIX Two Math as an
    // extra face and the DejaVu subset for symbols.
    set = fonts::math_fonts(fonts::math_font(), fonts::body_faces(), "body");
    EXPECT_FALSE(set.stix || set.bold || set.italic);
    EXPECT_EQ(set.extra_stix, face(EmbeddedFace::StixTwoMath));
    EXPECT_EQ(set.math, face(EmbeddedFace::FiraMath));
    EXPECT_EQ(set.symbols, face(EmbeddedFace::DejaVuSansSubset));
    fonts::set_sans_serif({});
}

TEST(Registry, FallbackChainStartsWithMathFaceThenHostFamiliesInOrder) {
    fonts::FontDatabase db;
    db.load_font_data(fonts::embedded_font(EmbeddedFace::DejaVuSansSubset).bytes);
    db.load_font_data(fonts::embedded_font(EmbeddedFace::LiberationSansRegular).bytes);
    auto first = fonts::embedded_font(EmbeddedFace::FiraMath);
    // The given face comes first, and two entries are expected. The second is the DejaVu subset,
    // the first face loaded into the database.
    auto chain = fonts::build_fallback_faces(db, first);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], first);
    EXPECT_EQ(chain[1], fonts::embedded_font(EmbeddedFace::DejaVuSansSubset));
}

TEST(Registry, QuotedNamesEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(fonts::quote_escaped("a\"b\\c\n\t\x01\xc2\x85\xc3\xa9"),
              "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{85}\xc3\xa9\"");
}
