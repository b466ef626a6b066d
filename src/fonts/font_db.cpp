/*
 * Builds the font database from fontconfig's list, from font files found under directories, or
 * from font bytes in memory, turning each usable face into a FaceRecord, and picks a face for a
 * family and style through a chain of filters. Records from fontconfig and from files hold only a
 * path; load reads the file on first request and shares the bytes through files_, guarded by
 * files_mutex_. query keeps faces_ order through every filter, so when faces tie the one added
 * first wins. font_db builds the process-wide instance once and adds the embedded Liberation Sans
 * faces after every host face.
 */
#include "fonts/font_db.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "fonts/embedded.h"
#include "fonts/hb_handles.h"

#include <hb-ot.h>

namespace vexil::fonts {
namespace {

// ------------------------------------------------------------ fontconfig

struct FcConfigRelease {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct FcPatternRelease {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcObjectSetRelease {
    void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
struct FcFontSetRelease {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigRelease>;
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternRelease>;
using FcObjectSetPtr = std::unique_ptr<FcObjectSet, FcObjectSetRelease>;
using FcFontSetPtr = std::unique_ptr<FcFontSet, FcFontSetRelease>;

// Copies the n-th string value of object into a std::string, so the result outlives the pattern; a
// missing or null value gives an empty string, which callers read as absent.
std::string fc_string(FcPattern* p, const char* object, int n = 0) {
    FcChar8* s = nullptr;
    if (FcPatternGetString(p, object, n, &s) != FcResultMatch || !s) return {};
    return reinterpret_cast<const char*>(s);
}

// A number that may also be stored as a range (variable faces); a range
// gives its lower end.
std::optional<double> fc_number(FcPattern* p, const char* object) {
    double d = 0;
    // fontconfig may store a number as a double, an integer or a range, so each form is tried in
    // turn.
    if (FcPatternGetDouble(p, object, 0, &d) == FcResultMatch) return d;
    int i = 0;
    if (FcPatternGetInteger(p, object, 0, &i) == FcResultMatch) return i;
    FcRange* r = nullptr;
    if (FcPatternGetRange(p, object, 0, &r) == FcResultMatch && r) {
        double lo = 0, hi = 0;
        if (FcRangeGetDouble(r, &lo, &hi)) return lo;
    }
    return std::nullopt;
}

std::optional<FaceRecord> record_from_pattern(FcPattern* p) {
    std::string format = fc_string(p, FC_FONTFORMAT);
    if (format != "TrueType" && format != "CFF") return std::nullopt;  // shaper-readable only
    FaceRecord r;
    r.path = fc_string(p, FC_FILE);
    // A pattern without a file could never be loaded later, so it is dropped.
    if (r.path.empty()) return std::nullopt;
    int index = 0;
    // A missing index leaves 0, the first face of the file.
    FcPatternGetInteger(p, FC_INDEX, 0, &index);
    if (index < 0 || (index >> 16) != 0) return std::nullopt;  // named instances
    r.index = static_cast<std::uint32_t>(index);
    // Walks the family values until the first missing one, keeping the first spelling of each in
    // fontconfig's order, so families.front() stays the primary name.
    for (int n = 0;; ++n) {
        std::string fam = fc_string(p, FC_FAMILY, n);
        if (fam.empty()) break;
        if (std::find(r.families.begin(), r.families.end(), fam) == r.families.end())
            r.families.push_back(std::move(fam));
    }
    r.postscript_name = fc_string(p, FC_POSTSCRIPT_NAME);
    if (auto w = fc_number(p, FC_WEIGHT)) {
        // FcWeightToOpenTypeDouble maps fontconfig's weight scale to the 1..1000 OpenType scale,
        // e.g. FC_WEIGHT_BOLD (200) to 700; adding 0.5 rounds it, and a result of zero or less
        // falls back to 400.
        double ot = FcWeightToOpenTypeDouble(*w);
        r.weight = ot > 0 ? static_cast<int>(ot + 0.5) : 400;
    }
    // fontconfig widths are already percentages of the normal width (100), so they are only
    // rounded.
    if (auto w = fc_number(p, FC_WIDTH)) r.stretch = static_cast<int>(*w + 0.5);
    // A face without a slant value counts as roman, and any slant other than italic or oblique
    // maps to Normal.
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(p, FC_SLANT, 0, &slant);
    r.style = slant == FC_SLANT_ITALIC    ? FontStyle::Italic
              : slant == FC_SLANT_OBLIQUE ? FontStyle::Oblique
                                          : FontStyle::Normal;
    return r;
}

// ------------------------------------------------------------ face metadata

std::string ot_name(hb_face_t* face, hb_ot_name_id_t id) {
    // The first call, with no buffer, returns the name's length in bytes; zero means the face has
    // no such name.
    unsigned len = hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, nullptr, nullptr);
    if (len == 0) return {};
    // The buffer holds one extra byte for the terminator HarfBuzz writes; size comes back as the
    // count written without it, and the resize drops the rest.
    std::string s(len + 1, '\0');
    unsigned size = len + 1;
    hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &size, s.data());
    s.resize(size);
    return s;
}

// Appends one record per face of the blob, read from its own tables.
void add_faces_from_blob(hb_blob_t* blob, const core::SharedBytes& memory, const std::string& path,
                         std::vector<FaceRecord>& out) {
    unsigned count = hb_face_count(blob);
    for (unsigned i = 0; i < count; ++i) {
        HbFace face(hb_face_create(blob, i));
        // A face that reports no glyphs is skipped.
        if (hb_face_get_glyph_count(face.get()) == 0) continue;
        FaceRecord r;
        // memory stays null for faces read from a path, so load reads the file later; for
        // in-memory fonts every record shares the same bytes.
        r.memory = memory;
        r.path = path;
        r.index = i;
        // The typographic family name is tried before the legacy family name, so it becomes the
        // primary name when present; a duplicate is dropped.
        for (hb_ot_name_id_t id : {HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY, HB_OT_NAME_ID_FONT_FAMILY}) {
            std::string fam = ot_name(face.get(), id);
            if (!fam.empty() && std::find(r.families.begin(), r.families.end(), fam) == r.families.end())
                r.families.push_back(std::move(fam));
        }
        // A face without any family name could never be matched by query, so it is not recorded.
        if (r.families.empty()) continue;
        r.postscript_name = ot_name(face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME);
        HbFont font(hb_font_create(face.get()));
        // Weight and width come from the face's own style values; adding 0.5 rounds them, and a
        // non-positive result falls back to 400 or 100.
        r.weight = static_cast<int>(hb_style_get_value(font.get(), HB_STYLE_TAG_WEIGHT) + 0.5f);
        if (r.weight <= 0) r.weight = 400;
        r.stretch = static_cast<int>(hb_style_get_value(font.get(), HB_STYLE_TAG_WIDTH) + 0.5f);
        if (r.stretch <= 0) r.stretch = 100;
        // An italic value at or above 0.5 counts as italic; faces read this way are never marked
        // Oblique.
        r.style = hb_style_get_value(font.get(), HB_STYLE_TAG_ITALIC) >= 0.5f ? FontStyle::Italic
                                                                              : FontStyle::Normal;
        out.push_back(std::move(r));
    }
}

// The extension is lowercased in ASCII first, so "Font.TTF" is accepted; the four extensions cover
// single fonts and collections.
bool has_font_extension(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

// ------------------------------------------------------------ matching

// Family names compare ASCII case-insensitively, independent of the locale.
bool same_family(std::string_view a, std::string_view b) {
    // Only A..Z are folded, so non-ASCII bytes must match exactly, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

using Candidates = std::vector<const FaceRecord*>;

// Keeps the candidates whose key equals value.
template <class Key>
void keep_key(Candidates& c, Key key, int value) {
    // Builds a fresh list in the original order, so the earliest-added face still comes first
    // among equals.
    Candidates kept;
    for (const FaceRecord* f : c)
        if (key(*f) == value) kept.push_back(f);
    c = std::move(kept);
}

// The closest key strictly beyond `from` in one direction, if any candidate
// lies there (and, when given, not beyond `limit`).
template <class Key>
std::optional<int> nearest(const Candidates& c, Key key, int from, bool upward,
                           std::optional<int> limit = std::nullopt) {
    std::optional<int> best;
    for (const FaceRecord* f : c) {
        // Example: keys {300, 600, 800}, from 450, upward, limit 500: 600 and 800 lie past the
        // limit and are skipped, so nothing is found; searching downward instead gives 300.
        int k = key(*f);
        if (upward ? k <= from : k >= from) continue;
        if (limit && (upward ? k > *limit : k < *limit)) continue;
        if (!best || (upward ? k < *best : k > *best)) best = k;
    }
    return best;
}

void filter_stretch(Candidates& c, int wanted) {
    auto key = [](const FaceRecord& f) { return f.stretch; };
    std::optional<int> pick;
    for (const FaceRecord* f : c)
        if (f->stretch == wanted) pick = wanted;
    if (!pick) {
        // Normal or narrower widths look narrower first, wider ones wider first.
        bool narrow_first = wanted <= 100;
        // Example: wanted 100 with widths {75, 125} searches downward first and picks 75; wanted
        // 112 with {100, 150} searches upward first and picks 150. c is non-empty and no key
        // equals wanted, so one of the two searches always finds a key and pick is set.
        pick = nearest(c, key, wanted, !narrow_first);
        if (!pick) pick = nearest(c, key, wanted, narrow_first);
    }
    keep_key(c, key, *pick);
}

void filter_style(Candidates& c, FontStyle wanted) {
    static constexpr FontStyle ITALIC_ORDER[] = {FontStyle::Italic, FontStyle::Oblique, FontStyle::Normal};
    static constexpr FontStyle OBLIQUE_ORDER[] = {FontStyle::Oblique, FontStyle::Italic, FontStyle::Normal};
    static constexpr FontStyle NORMAL_ORDER[] = {FontStyle::Normal, FontStyle::Oblique, FontStyle::Italic};
    const FontStyle* order = wanted == FontStyle::Italic    ? ITALIC_ORDER
                             : wanted == FontStyle::Oblique ? OBLIQUE_ORDER
                                                            : NORMAL_ORDER;
    // Each order lists all three styles, so some candidate always matches and c is never emptied.
    for (int i = 0; i < 3; ++i) {
        Candidates kept;
        for (const FaceRecord* f : c)
            if (f->style == order[i]) kept.push_back(f);
        if (!kept.empty()) {
            c = std::move(kept);
            return;
        }
    }
}

void filter_weight(Candidates& c, int wanted) {
    auto key = [](const FaceRecord& f) { return f.weight; };
    std::optional<int> pick;
    for (const FaceRecord* f : c)
        if (f->weight == wanted) pick = wanted;
    if (!pick) {
        // Example: wanted 450 with weights {300, 600}: nothing lies in 451..500, so the downward
        // search picks 300 before 600 is considered; with {300, 500} it picks 500.
        if (wanted >= 400 && wanted <= 500) {
            // Heavier up to 500, then lighter, then heavier beyond 500.
            pick = nearest(c, key, wanted, true, 500);
            if (!pick) pick = nearest(c, key, wanted, false);
            if (!pick) pick = nearest(c, key, wanted, true);
        } else if (wanted < 400) {
            // Light requests search downward first, heavy ones (above 500) upward first; as in
            // filter_stretch, a non-empty c always yields a pick.
            pick = nearest(c, key, wanted, false);
            if (!pick) pick = nearest(c, key, wanted, true);
        } else {
            pick = nearest(c, key, wanted, true);
            if (!pick) pick = nearest(c, key, wanted, false);
        }
    }
    keep_key(c, key, *pick);
}

// Closes the descriptor on every return path of read_font_file, including the early failures.
struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

core::SharedBytes read_font_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of child processes started by exec.
    FdClose f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return nullptr;
    struct stat st {};
    // Only regular, non-empty files are read; directories, devices and pipes are refused, and
    // st_size fixes the buffer size up front.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
    auto bytes = std::make_shared<core::Bytes>(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes->size()) {
        // Reads in a loop because read may return fewer bytes than asked; an interrupted read is
        // retried, and if the file grew after fstat only the first st_size bytes are taken.
        ssize_t n = ::read(f.fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // error, or the file shrank under us
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool FontDatabase::load_system_fonts() {
    // FcInitLoadConfigAndFonts builds a fresh configuration with its fonts, released by the handle
    // when this function returns.
    FcConfigPtr config(FcInitLoadConfigAndFonts());
    if (!config) return false;
    FcPatternPtr pattern(FcPatternCreate());
    // The object set limits each listed pattern to the fields record_from_pattern reads; the
    // variadic list must end with a null pointer.
    FcObjectSetPtr objects(FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_POSTSCRIPT_NAME,
                                            FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FONTFORMAT,
                                            static_cast<char*>(nullptr)));
    if (!pattern || !objects) return false;
    // An empty pattern matches every font of the configuration.
    FcFontSetPtr set(FcFontList(config.get(), pattern.get(), objects.get()));
    if (!set) return false;
    // Rejected patterns are skipped; the function returns true even when none are kept, so font_db
    // scans directories only when fontconfig itself fails.
    for (int i = 0; i < set->nfont; ++i)
        if (auto r = record_from_pattern(set->fonts[i])) faces_.push_back(std::move(*r));
    return true;
}

void FontDatabase::load_fonts_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // skip_permission_denied steps over unreadable subdirectories; a missing directory sets ec and
    // adds nothing.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    std::vector<std::string> files;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // An iteration error stops the scan but keeps the files gathered so far.
        if (ec) break;
        std::error_code fe;
        if (it->is_regular_file(fe) && has_font_extension(it->path())) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());  // a stable order whatever the directory order
    // Loading in sorted order also fixes the order of faces_, which decides the face query returns
    // on a tie.
    for (const std::string& f : files) load_font_file(f);
}

void FontDatabase::load_font_file(const std::string& path) {
    // Only metadata is read here; the blob is freed on return and the records keep just the path,
    // so load reads the file again on first use.
    HbBlob blob(hb_blob_create_from_file_or_fail(path.c_str()));
    if (!blob) return;
    add_faces_from_blob(blob.get(), nullptr, path, faces_);
}

void FontDatabase::load_font_data(core::SharedBytes bytes) {
    if (!bytes) return;
    // The blob borrows the bytes without copying and lives only for this call; each record holds
    // its own SharedBytes handle, which keeps the data alive afterwards.
    HbBlob blob = borrow_blob(bytes->data(), bytes->size());
    add_faces_from_blob(blob.get(), bytes, {}, faces_);
}

const FaceRecord* FontDatabase::query(std::string_view family, int weight, int stretch,
                                      FontStyle style) const {
    Candidates c;
    // Each face enters at most once, on its first matching family name, in faces_ order.
    for (const FaceRecord& f : faces_)
        for (const std::string& name : f.families)
            if (same_family(name, family)) {
                c.push_back(&f);
                break;
            }
    if (c.empty()) return nullptr;
    // Stretch narrows before style, and style before weight. Example: a family with a normal-width
    // Regular and a 75% Italic, asked for italic at 100, keeps only the Regular at the stretch
    // step and then falls back to Normal style.
    filter_stretch(c, stretch);
    filter_style(c, style);
    filter_weight(c, weight);
    // c was non-empty and no filter empties it, so front() is valid and is the earliest-added of
    // the best faces.
    return c.front();
}

std::optional<core::FontData> FontDatabase::load(const FaceRecord& face) const {
    // In-memory faces need neither the lock nor the cache.
    if (face.memory) return core::FontData{face.memory, face.index};
    // The lock is held through the read, so two threads loading one path read it once; a failed
    // read is not cached and is tried again on the next load.
    std::lock_guard lock(files_mutex_);
    auto it = files_.find(face.path);
    if (it != files_.end()) return core::FontData{it->second, face.index};
    core::SharedBytes bytes = read_font_file(face.path);
    if (!bytes) return std::nullopt;
    files_.emplace(face.path, bytes);
    return core::FontData{bytes, face.index};
}

const FontDatabase& font_db() {
    // The function-local static is initialized once even under concurrent first calls, so the scan
    // runs once per process.
    static const FontDatabase* db = [] {
        static FontDatabase d;
        // The fixed directories are scanned only when fontconfig's configuration cannot be loaded.
        if (!d.load_system_fonts()) {
            d.load_fonts_dir("/usr/share/fonts/");
            d.load_fonts_dir("/usr/local/share/fonts/");
            if (const char* home = std::getenv("HOME")) {
                std::filesystem::path h(home);
                d.load_fonts_dir((h / ".fonts").string());
                d.load_fonts_dir((h / ".local/share/fonts").string());
            }
        }
        // The embedded faces come after all host faces, so a host face of the same family and
        // style ties ahead of them in query.
        for (EmbeddedFace f : {EmbeddedFace::LiberationSansRegular, EmbeddedFace::LiberationSansBold,
                               EmbeddedFace::LiberationSansItalic,
                               EmbeddedFace::LiberationSansBoldItalic})
            d.load_font_data(embedded_font(f).bytes);
        return &d;
    }();
    return *db;
}

}  // namespace vexil::fonts
