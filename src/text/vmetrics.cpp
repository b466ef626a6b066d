/*
 * Reads a face's vertical metrics and its underline and strikeout placement from the hhea, OS/2
 * and post tables, with fallbacks when fields or tables are missing. compute fills the unscaled
 * values. font_vmetrics keeps them in a process-wide map keyed by buffer address and face index,
 * guarded by one mutex. Every call scales the cached values to the requested size and flips them
 * to baseline-relative, y-down offsets.
 */
#include "text/vmetrics.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "text/face.h"

namespace vexil::text {
namespace {

// A whole table, or an empty view when the face lacks it.
struct Table {
    fonts::HbBlob blob;
    const std::uint8_t* data = nullptr;
    unsigned length = 0;

    // The blob holds a reference to the table, so data stays valid for as long as this Table
    // lives.
    Table(hb_face_t* face, hb_tag_t tag) : blob(hb_face_reference_table(face, tag)) {
        data = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob.get(), &length));
    }
    bool present() const { return length > 0; }
    // Big-endian fields; a field past the end of the table reads as 0.
    std::uint16_t u16(unsigned offset) const {
        // A table shorter than the field, including an absent one of length 0, yields 0 rather
        // than reading past the end.
        if (offset + 2 > length) return 0;
        return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
    }
    std::int16_t i16(unsigned offset) const { return static_cast<std::int16_t>(u16(offset)); }
};

// OS/2 field offsets.
constexpr unsigned OS2_VERSION = 0, OS2_STRIKEOUT_SIZE = 26, OS2_STRIKEOUT_POSITION = 28,
                   OS2_FS_SELECTION = 62, OS2_TYPO_ASCENDER = 68, OS2_TYPO_DESCENDER = 70,
                   OS2_TYPO_LINE_GAP = 72, OS2_WIN_ASCENT = 74, OS2_WIN_DESCENT = 76;
constexpr unsigned USE_TYPO_METRICS = 1u << 7;

void compute(const ParsedFace& face, RawVMetrics& m) {
    hb_face_t* f = face.face.get();
    const Table hhea(f, HB_TAG('h', 'h', 'e', 'a'));
    const Table os2(f, HB_TAG('O', 'S', '/', '2'));
    const Table post(f, HB_TAG('p', 'o', 's', 't'));
    const float upem = static_cast<float>(face.upem);
    m.units_per_em = upem;

    // The typographic metrics are used only when OS/2 is version 4 or later, is long enough to
    // hold fsSelection at 62..63, and has the USE_TYPO_METRICS bit set.
    const bool typo = os2.present() && os2.u16(OS2_VERSION) >= 4 && os2.length >= 64 &&
                      (os2.u16(OS2_FS_SELECTION) & USE_TYPO_METRICS) != 0;
    const std::int16_t typo_asc = os2.i16(OS2_TYPO_ASCENDER);
    const std::int16_t typo_desc = os2.i16(OS2_TYPO_DESCENDER);
    const std::int16_t typo_gap = os2.i16(OS2_TYPO_LINE_GAP);
    if (typo) {
        m.ascender = typo_asc;
        m.descender = typo_desc;
        m.line_gap = typo_gap;
    } else {
        // These are the hhea ascender, descender and line gap fields, at offsets 4, 6 and 8.
        const std::int16_t asc = hhea.i16(4), desc = hhea.i16(6), gap = hhea.i16(8);
        m.ascender = asc;
        // A zero hhea ascender falls back to the OS/2 typo ascender, and to winAscent if that is
        // zero too.
        if (asc == 0 && os2.present())
            m.ascender = typo_asc != 0 ? typo_asc : os2.u16(OS2_WIN_ASCENT);
        m.descender = desc;
        if (desc == 0 && os2.present())
            m.descender = typo_desc != 0 ? static_cast<float>(typo_desc)
                                         : -static_cast<float>(os2.u16(OS2_WIN_DESCENT));
        m.line_gap = gap;
        // If either hhea value was replaced, the line gap comes from OS/2 as well: the typo gap
        // when typo values exist, else 0.
        if ((asc == 0 || desc == 0) && os2.present())
            m.line_gap = (typo_asc != 0 || typo_desc != 0) ? typo_gap : 0;
    }

    if (post.present()) {
        m.underline_position = post.i16(8);
        m.underline_thickness = post.i16(10);
    } else {
        // Without post, defaults are proportional to the em. For example, with upem 1000 the
        // underline sits at -100 (below the baseline, y up) and is 50 thick.
        m.underline_position = -0.1f * upem;
        m.underline_thickness = 0.05f * upem;
    }
    if (os2.present()) {
        m.strikeout_position = os2.i16(OS2_STRIKEOUT_POSITION);
        m.strikeout_thickness = os2.i16(OS2_STRIKEOUT_SIZE);
    } else {
        m.strikeout_position = 0.25f * upem;
        m.strikeout_thickness = 0.05f * upem;
    }
}

// Keyed by the buffer's address and the face index: faces of one collection
// file share one buffer (files are read once), so the address alone would
// not name a face.
struct FaceKey {
    const core::Bytes* bytes;
    std::uint32_t index;
    // Two keys are equal only when both the buffer pointer and the index match.
    friend bool operator==(const FaceKey&, const FaceKey&) = default;
};
struct FaceKeyHash {
    std::size_t operator()(const FaceKey& k) const {
        // The index is multiplied by a large constant before the xor, so faces of one buffer with
        // different indices do not hash to the pointer's hash alone.
        return std::hash<const void*>()(k.bytes) ^ (std::size_t{k.index} * 0x9e3779b97f4a7c15ull);
    }
};

struct Cache {
    std::mutex mutex;
    // Each entry holds the buffer so its address cannot be reused while the
    // entry exists.
    std::unordered_map<FaceKey, std::pair<core::SharedBytes, RawVMetrics>, FaceKeyHash> entries;
};

// A function-local static is built once, on first call, with thread-safe initialisation.
Cache& CACHE() {
    static Cache c;
    return c;
}

}  // namespace

bool read_raw_vmetrics(const core::FontData& font, RawVMetrics& out) {
    auto face = parse_face(font);
    if (!face) return false;
    compute(*face, out);
    return true;
}

VMetrics font_vmetrics(const core::FontData& font, float size) {
    RawVMetrics raw;
    {
        // The lock is also held while a missed face is parsed, so other callers wait rather than
        // parse the same face twice.
        std::lock_guard lock(CACHE().mutex);
        auto& entries = CACHE().entries;
        const FaceKey key{font.bytes.get(), font.index};
        auto it = entries.find(key);
        if (it != entries.end()) {
            raw = it->second.second;
        } else {
            // Parse before evicting, so a face that fails leaves the cache as it was.
            if (!read_raw_vmetrics(font, raw)) throw core::InternalFailure("invalid font data");
            // At 64 entries the whole map is cleared before the insert, so the new face is always
            // cached afterwards.
            if (entries.size() >= raw_vmetrics_cache::CAPACITY) entries.clear();
            // Storing the SharedBytes keeps the buffer alive, so no other buffer can take its
            // address while the key exists.
            entries.emplace(key, std::make_pair(font.bytes, raw));
        }
    }
    // For example, at size 12 with upem 1000 the scale is 0.012. An ascender of 800 gives ascent
    // 9.6, a descender of -200 gives descent 2.4, and an underline_position of -100 gives
    // underline_offset 1.2, below the baseline.
    const float s = size / raw.units_per_em;
    VMetrics v;
    v.ascent = raw.ascender * s;
    v.descent = -raw.descender * s;
    v.line_gap = raw.line_gap * s;
    v.underline_offset = -raw.underline_position * s;
    v.underline_thickness = raw.underline_thickness * s;
    v.strikeout_offset = -raw.strikeout_position * s;
    v.strikeout_thickness = raw.strikeout_thickness * s;
    return v;
}

namespace raw_vmetrics_cache {
// size and contains take the same lock as font_vmetrics, so they see a consistent map.
std::size_t size() {
    std::lock_guard lock(CACHE().mutex);
    return CACHE().entries.size();
}
bool contains(const core::FontData& font) {
    std::lock_guard lock(CACHE().mutex);
    return CACHE().entries.count(FaceKey{font.bytes.get(), font.index}) != 0;
}
}  // namespace raw_vmetrics_cache

}  // namespace vexil::text
