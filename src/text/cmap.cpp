/*
 * Builds a list of usable subtables once from a face's 'cmap' table and answers code point lookups
 * by trying them in that list order. The constructor walks the encoding records in table order and
 * keeps only the platform, encoding and format combinations that lookup_in can decode. It clamps
 * each kept subtable's length to the bytes left in the blob. lookup_in decodes one format through
 * a bounds-checked Reader, and any out-of-range read turns the result into 0. Subtable pointers
 * point into blob_, so they stay valid only as long as this CharMap holds the blob.
 */
#include "text/cmap.h"

#include <algorithm>

namespace vexil::text {
namespace {

// Big-endian reads within [data, data + length); out-of-range reads give 0
// and clear ok.
struct Reader {
    const std::uint8_t* data;
    std::size_t length;
    bool ok = true;

    std::uint32_t u16(std::size_t at) {
        // The second test catches at + 2 wrapping around when at is near the top of size_t.
        if (at + 2 > length || at + 2 < at) {
            ok = false;
            return 0;
        }
        return static_cast<std::uint32_t>((data[at] << 8) | data[at + 1]);
    }
    std::uint32_t u32(std::size_t at) {
        if (at + 4 > length || at + 4 < at) {
            ok = false;
            return 0;
        }
        return (static_cast<std::uint32_t>(data[at]) << 24) | (static_cast<std::uint32_t>(data[at + 1]) << 16) |
               (static_cast<std::uint32_t>(data[at + 2]) << 8) | data[at + 3];
    }
};

}  // namespace

CharMap::CharMap(hb_face_t* face) : blob_(hb_face_reference_table(face, HB_TAG('c', 'm', 'a', 'p'))) {
    unsigned len = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob_.get(), &len));
    // A blob shorter than the 4-byte header leaves subtables_ empty, so every lookup gives 0.
    if (!data || len < 4) return;
    Reader table{data, len};
    const std::uint32_t count = table.u16(2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t rec = 4 + 8 * static_cast<std::size_t>(i);
        const std::uint32_t platform = table.u16(rec), encoding = table.u16(rec + 2);
        const std::uint32_t offset = table.u32(rec + 4);
        // Once one record runs past the table, every later record would too, so the loop stops
        // instead of skipping.
        if (!table.ok) break;
        if (offset >= len) continue;
        Reader sub{data + offset, len - offset};
        const std::uint32_t format = sub.u16(0);
        if (!sub.ok) continue;
        // Platform 3 encoding 10 is kept only for the 32-bit formats 12 and 13.
        const bool eligible = platform == 0 || (platform == 3 && encoding == 1) ||
                              (platform == 3 && encoding == 10 && (format == 12 || format == 13));
        if (!eligible) continue;
        // Formats 0, 4 and 6 store a 16-bit length at byte 2, and formats 10, 12 and 13 store a
        // 32-bit length at byte 4. The clamp below keeps a declared length from reaching past the
        // blob.
        std::size_t length = 0;
        switch (format) {
            case 0:
            case 4:
            case 6: length = sub.u16(2); break;
            case 10:
            case 12:
            case 13: length = sub.u32(4); break;
            default: continue;  // other formats never map a plain code point here
        }
        if (!sub.ok) continue;
        subtables_.push_back(Subtable{static_cast<std::uint16_t>(format), sub.data,
                                      std::min<std::size_t>(length, sub.length)});
    }
}

std::uint32_t CharMap::lookup(char32_t cp) const {
    // Glyph 0 means "missing", so the first subtable that gives a nonzero id wins.
    for (const Subtable& s : subtables_)
        if (std::uint32_t g = lookup_in(s, cp)) return g;
    return 0;
}

std::uint32_t CharMap::lookup_in(const Subtable& s, char32_t cp) const {
    Reader r{s.data, s.length};
    std::uint32_t g = 0;
    switch (s.format) {
        case 0:
            // The 256 one-byte glyph ids start at byte 6.
            if (cp < 256 && 6 + cp < s.length) g = s.data[6 + cp];
            break;
        case 4: {
            if (cp > 0xffff) break;
            // The header stores twice the segment count. Start codes follow the end codes after a
            // 2-byte pad. Example: 4 segments put end codes at 14, start codes at 24, deltas at 32
            // and range offsets at 40.
            const std::size_t seg_count = r.u16(6) / 2;
            const std::size_t ends = 14, starts = 16 + 2 * seg_count;
            const std::size_t deltas = starts + 2 * seg_count, ranges = deltas + 2 * seg_count;
            // First segment whose end code is >= cp (end codes ascend).
            std::size_t lo = 0, hi = seg_count;
            while (lo < hi) {
                std::size_t mid = (lo + hi) / 2;
                if (r.u16(ends + 2 * mid) < cp) lo = mid + 1;
                else hi = mid;
            }
            if (lo == seg_count) break;
            const std::uint32_t start = r.u16(starts + 2 * lo);
            if (start > cp) break;
            const std::uint32_t delta = r.u16(deltas + 2 * lo);
            const std::uint32_t range = r.u16(ranges + 2 * lo);
            // The delta wraps modulo 65536. Example: cp 0x41 with delta 0xFFE3 gives (65 + 65507)
            // & 0xffff = 0x24.
            if (range == 0) {
                g = (cp + delta) & 0xffff;
            } else {
                // The range offset is relative to its own slot, so the glyph array entry sits at
                // that slot plus the offset plus 2 per code past start. A zero entry stays
                // unmapped and gets no delta.
                g = r.u16(ranges + 2 * lo + range + 2 * (cp - start));
                if (g != 0) g = (g + delta) & 0xffff;
            }
            break;
        }
        case 6: {
            const std::uint32_t first = r.u16(6), count = r.u16(8);
            // cp >= first is checked before the subtraction, so cp - first cannot wrap.
            if (cp >= first && cp - first < count) g = r.u16(10 + 2 * static_cast<std::size_t>(cp - first));
            break;
        }
        case 10: {
            // The start code and count are 32-bit, at 12 and 16; the 16-bit glyph ids start at 20.
            const std::uint32_t first = r.u32(12), count = r.u32(16);
            if (cp >= first && cp - first < count) g = r.u16(20 + 2 * static_cast<std::size_t>(cp - first));
            break;
        }
        case 12:
        case 13: {
            const std::uint32_t groups = r.u32(12);
            // Groups are sorted by start code; find the last group starting <= cp.
            const std::size_t fit = s.length >= 16 ? (s.length - 16) / 12 : 0;
            // The search stops at the number of 12-byte groups that fit in the length. Example:
            // length 40 fits (40 - 16) / 12 = 2 groups.
            std::size_t lo = 0, hi = std::min<std::size_t>(groups, fit);
            while (lo < hi) {
                std::size_t mid = (lo + hi) / 2;
                if (r.u32(16 + 12 * mid) <= cp) lo = mid + 1;
                else hi = mid;
            }
            // lo == 0 means every group starts above cp.
            if (lo == 0) break;
            const std::size_t at = 16 + 12 * (lo - 1);
            const std::uint32_t start = r.u32(at), end = r.u32(at + 4), glyph = r.u32(at + 8);
            if (cp < start || cp > end) break;
            // Format 12 maps codes in sequence: start 0x1F600 with glyph 500 gives 502 for
            // 0x1F602. Format 13 maps the whole range to one glyph.
            g = s.format == 12 ? glyph + (cp - start) : glyph;
            break;
        }
        default: break;
    }
    // Any failed read during this lookup discards g.
    return r.ok ? g : 0;
}

}  // namespace vexil::text
