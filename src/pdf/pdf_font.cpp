/*
 * Collects the glyphs each font uses and the text they stand for, then embeds each font at the
 * end. Each font is written as a HarfBuzz subset with a descriptor, a CIDFont carrying widths, a
 * ToUnicode CMap and a Type0 font object. FontTable::get creates one EmbeddedFont per pair of font
 * byte buffer and face index. It allocates the Type0 object number and resource name right away,
 * so content streams can name the font before it is written. width, use, maps_to and claim build
 * the state that write reads. write_all must therefore run after all glyphs are recorded, and each
 * write allocates and fills four more objects.
 */
#include "pdf/pdf_font.h"

#include <hb-ot.h>
#include <hb-subset.h>

#include <cmath>

#include "core/error.h"
#include "fonts/hb_handles.h"
#include "pdf/pdf_content.h"

namespace vexil::pdf {

namespace {

struct HbSubsetInputDestroy {
    void operator()(hb_subset_input_t* p) const { hb_subset_input_destroy(p); }
};
using HbSubsetInput = std::unique_ptr<hb_subset_input_t, HbSubsetInputDestroy>;

// Big-endian reads from a table blob; 0 beyond its end.
struct TableView {
    // The blob keeps the table bytes alive as long as the view exists. A missing table gives no
    // data, so every read from it returns 0.
    fonts::HbBlob blob;
    const std::uint8_t* data = nullptr;
    unsigned size = 0;

    TableView(hb_face_t* face, hb_tag_t tag) : blob(hb_face_reference_table(face, tag)) {
        data = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob.get(), &size));
    }
    std::int32_t s16(unsigned at) const {
        if (!data || at + 2 > size) return 0;
        // The cast to int16 sign-extends, so 0xFFFE reads as -2.
        return static_cast<std::int16_t>((data[at] << 8) | data[at + 1]);
    }
    std::int32_t s32(unsigned at) const {
        if (!data || at + 4 > size) return 0;
        return static_cast<std::int32_t>((std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
                                         (std::uint32_t(data[at + 2]) << 8) | data[at + 3]);
    }
};

bool has_table(hb_face_t* face, hb_tag_t tag) {
    fonts::HbBlob b(hb_face_reference_table(face, tag));
    return hb_blob_get_length(b.get()) > 0;
}

// Keeps only the ASCII letters, digits, '-' and '_' of the PostScript name, stopping at len or at
// the first NUL. It falls back to "Font" when nothing remains, so the result always gives a
// non-empty name.
std::string postscript_name(hb_face_t* face) {
    char buf[128];
    unsigned len = sizeof buf;
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &len, buf);
    std::string out;
    for (unsigned i = 0; i < len && buf[i]; ++i) {
        const char c = buf[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out += c;
    }
    if (out.empty()) out = "Font";
    return out;
}

}  // namespace

EmbeddedFont::EmbeddedFont(core::FontData font, std::shared_ptr<const text::ParsedFace> face,
                           std::uint32_t id, std::string resource_name)
    : font_(std::move(font)), face_(std::move(face)), id_(id), name_(std::move(resource_name)) {
    // used_ and widths_ are sized by the glyph count, and the per-glyph methods ignore ids at or
    // beyond it.
    glyph_count_ = hb_face_get_glyph_count(face_->face.get());
    used_.assign(glyph_count_, 0);
    widths_.assign(glyph_count_, -1.0);
}

double EmbeddedFont::width(std::uint16_t gid) const {
    if (gid >= glyph_count_) return 0.0;
    double& w = widths_[gid];
    // A negative value means the width is not yet cached. widths_ is mutable, so this const method
    // can fill it in.
    if (w < 0.0) {
        const double adv = hb_font_get_glyph_h_advance(face_->font.get(), gid);
        const double upem = face_->upem ? face_->upem : 1000;
        // Font units are scaled to thousandths and rounded to three decimals, and negative results
        // are clamped to 0. For example, an advance of 1229 at 2048 units per em gives 600.098.
        w = std::max(0.0, std::round(adv * 1000.0 / upem * 1000.0) / 1000.0);
    }
    return w;
}

void EmbeddedFont::use(std::uint16_t gid) {
    if (gid < glyph_count_) used_[gid] = 1;
}

bool EmbeddedFont::maps_to(std::uint16_t gid, std::string_view text) const {
    if (text.empty()) return false;
    auto it = to_unicode_.find(gid);
    // The glyph can take this text when it has no entry yet, when its entry is only tentative, or
    // when its entry already holds the same text.
    return it == to_unicode_.end() || !it->second.firm || it->second.text == text;
}

void EmbeddedFont::claim(std::uint16_t gid, std::string_view text, bool firm) {
    if (text.empty()) return;
    auto [it, inserted] = to_unicode_.try_emplace(gid, Mapping{std::string(text), firm});
    // The first claim fills the entry. A later firm claim replaces only a tentative one; between
    // two firm claims, or two tentative ones, the first is kept.
    if (!inserted && firm && !it->second.firm) it->second = Mapping{std::string(text), true};
}

std::expected<void, std::string> EmbeddedFont::write(PdfDocument& doc) const {
    hb_face_t* face = face_->face.get();
    const std::string ps = postscript_name(face);

    // The subset: the used glyphs (and .notdef, drawn for characters no face
    // has) under their original ids, without hinting and without the
    // shaping tables a PDF reader never consults.
    HbSubsetInput input(hb_subset_input_create_or_fail());
    if (!input) return std::unexpected("cannot create a subset input for font " + ps);
    hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
    // Glyph 0 is always kept in the subset, whether or not it was marked used.
    hb_set_add(glyphs, 0);
    // Used glyph ids are mixed into the hash by xor and multiply in ascending order, so the subset
    // tag depends only on the set of used glyphs.
    std::uint64_t tag_hash = 1469598103934665603ull;
    for (unsigned g = 0; g < glyph_count_; ++g) {
        if (!used_[g]) continue;
        hb_set_add(glyphs, g);
        tag_hash = (tag_hash ^ g) * 1099511628211ull;
    }
    // RETAIN_GIDS keeps the original ids, so /W, the ToUnicode keys and the codes in content
    // streams need no remapping. NOTDEF_OUTLINE keeps glyph 0's outline.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING |
                                               HB_SUBSET_FLAGS_NOTDEF_OUTLINE |
                                               HB_SUBSET_FLAGS_DESUBROUTINIZE);
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* t : {"GSUB", "GPOS", "GDEF", "MATH", "BASE", "JSTF", "kern", "DSIG", "morx", "kerx",
                          "COLR", "CPAL", "SVG ", "sbix", "CBDT", "CBLC", "EBDT", "EBLC", "LTSH",
                          "VDMX", "hdmx", "gasp", "PCLT", "vhea", "vmtx", "VORG", "STAT", "meta"}) {
        hb_set_add(drop, hb_tag_from_string(t, 4));
    }
    fonts::HbFace sub(hb_subset_or_fail(face, input.get()));
    if (!sub) return std::unexpected("font subsetting failed for " + ps);
    fonts::HbBlob sub_blob(hb_face_reference_blob(sub.get()));
    unsigned sub_len = 0;
    const char* sub_data = hb_blob_get_data(sub_blob.get(), &sub_len);
    if (!sub_data || sub_len == 0) return std::unexpected("font subsetting gave no data for " + ps);
    // The original face decides the format: CFF outlines go out as FontFile3 with /OpenType and
    // CIDFontType0, and TrueType outlines as FontFile2 with CIDFontType2.
    const bool cff = has_table(face, HB_TAG('C', 'F', 'F', ' ')) || has_table(face, HB_TAG('C', 'F', 'F', '2'));

    // Subset tag: six capitals from the glyph set.
    std::string base(6, 'A');
    // Six base-26 digits of the hash, least significant first, each turned into a capital letter.
    for (int i = 0; i < 6; ++i) {
        base[static_cast<std::size_t>(i)] = static_cast<char>('A' + tag_hash % 26);
        tag_hash /= 26;
    }
    base += "+" + ps;

    const double upem = face_->upem ? face_->upem : 1000;
    // k converts font units to the thousandths that PDF glyph space uses; for example, 2048 units
    // per em gives about 0.488.
    const double k = 1000.0 / upem;
    TableView head(face, HB_TAG('h', 'e', 'a', 'd'));
    TableView post(face, HB_TAG('p', 'o', 's', 't'));
    hb_position_t asc = 0, desc = 0, cap = 0;
    hb_ot_metrics_get_position(face_->font.get(), HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc);
    hb_ot_metrics_get_position(face_->font.get(), HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &desc);
    // Without a cap height metric, the ascender is used in its place.
    if (!hb_ot_metrics_get_position(face_->font.get(), HB_OT_METRICS_TAG_CAP_HEIGHT, &cap)) cap = asc;
    // The italic angle is read at offset 4 of post as a 16.16 fixed-point value.
    const double italic = post.s32(4) / 65536.0;

    // These are allocated only after every early failure return, so a failed write leaves no
    // allocated object unwritten.
    const std::uint32_t cid_id = doc.alloc();
    const std::uint32_t desc_id = doc.alloc();
    const std::uint32_t file_id = doc.alloc();
    const std::uint32_t tu_id = doc.alloc();

    // Font program.
    {
        ByteBuf program(reinterpret_cast<const std::uint8_t*>(sub_data),
                        reinterpret_cast<const std::uint8_t*>(sub_data) + sub_len);
        ByteBuf entries;
        if (cff) {
            put(entries, "/Subtype /OpenType");
        } else {
            put(entries, "/Length1 ");
            // /Length1 is the uncompressed program length; write_stream adds /Length for the
            // compressed data.
            put_uint(entries, sub_len);
        }
        doc.write_stream(file_id, view(entries), program, true);
    }

    // Descriptor.
    {
        ByteBuf& o = doc.begin_object(desc_id);
        put(o, "<</Type /FontDescriptor /FontName ");
        put_name(o, base);
        put(o, " /Flags ");
        // Flag 4 is always set, and 64 is added only when the italic angle is nonzero.
        put_int(o, 4 | (italic != 0.0 ? 64 : 0));
        put(o, " /FontBBox [");
        // The four signed values at these head offsets become the font box, each scaled by k.
        for (unsigned at : {36u, 38u, 40u, 42u}) {
            put_num(o, head.s16(at) * k, 0);
            put(o, at == 42u ? "]" : " ");
        }
        put(o, " /ItalicAngle ");
        put_num(o, italic, 2);
        put(o, " /Ascent ");
        put_num(o, asc * k, 0);
        put(o, " /Descent ");
        put_num(o, desc * k, 0);
        put(o, " /CapHeight ");
        put_num(o, cap * k, 0);
        put(o, " /StemV 80 ");
        put(o, cff ? "/FontFile3 " : "/FontFile2 ");
        put_ref(o, file_id);
        put(o, ">>");
        doc.end_object();
    }

    // Descendant CIDFont with the widths of the used glyphs.
    {
        ByteBuf& o = doc.begin_object(cid_id);
        put(o, "<</Type /Font /Subtype ");
        put(o, cff ? "/CIDFontType0" : "/CIDFontType2");
        put(o, " /BaseFont ");
        put_name(o, base);
        put(o, " /CIDSystemInfo <</Registry (Adobe) /Ordering (Identity) /Supplement 0>> /FontDescriptor ");
        put_ref(o, desc_id);
        // Unlisted glyphs get /DW 0. Each run of consecutive used ids is written as "first [w w
        // ...]"; for example, used glyphs 3, 4, 5 and 9 give "3 [w3 w4 w5]" and "9 [w9]".
        put(o, " /DW 0 /W [");
        unsigned g = 0;
        while (g < glyph_count_) {
            if (!used_[g]) {
                ++g;
                continue;
            }
            put_uint(o, g);
            put(o, " [");
            bool first = true;
            for (; g < glyph_count_ && used_[g]; ++g) {
                if (!first) put(o, ' ');
                first = false;
                put_num(o, width(static_cast<std::uint16_t>(g)), 3);
            }
            put(o, "]\n");
        }
        put(o, "]");
        // Because glyph ids were kept, CIDs equal glyph ids and the identity map is enough. Only
        // TrueType CIDFonts take this entry.
        if (!cff) put(o, " /CIDToGIDMap /Identity");
        put(o, ">>");
        doc.end_object();
    }

    // ToUnicode CMap.
    {
        ByteBuf cmap;
        put(cmap,
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n");
        auto it = to_unicode_.begin();
        // Entries are written in blocks of at most 100 per beginbfchar section; for example, 250
        // mappings give blocks of 100, 100 and 50.
        while (it != to_unicode_.end()) {
            std::size_t n = 0;
            auto end = it;
            while (end != to_unicode_.end() && n < 100) {
                ++end;
                ++n;
            }
            put_uint(cmap, n);
            put(cmap, " beginbfchar\n");
            for (; it != end; ++it) {
                put(cmap, '<');
                // The map iterates in ascending glyph id, and each code is the glyph id itself.
                put_hex16(cmap, it->first);
                put(cmap, "> <");
                put_utf16be_hex(cmap, it->second.text);
                put(cmap, ">\n");
            }
            put(cmap, "endbfchar\n");
        }
        put(cmap, "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
        doc.write_stream(tu_id, "", cmap, true);
    }

    // The Type0 font the content streams name.
    {
        // The Type0 font goes under the id allocated in FontTable::get, which content streams
        // already refer to.
        ByteBuf& o = doc.begin_object(id_);
        put(o, "<</Type /Font /Subtype /Type0 /BaseFont ");
        put_name(o, base);
        put(o, " /Encoding /Identity-H /DescendantFonts [");
        put_ref(o, cid_id);
        put(o, "] /ToUnicode ");
        put_ref(o, tu_id);
        put(o, ">>");
        doc.end_object();
    }
    return {};
}

EmbeddedFont& FontTable::get(const core::FontData& font, PdfDocument& doc, Resources& res) {
    // Identity is the address of the shared byte buffer plus the face index. Equal bytes held in
    // different buffers therefore become separate fonts.
    const auto key = std::make_pair(font.bytes.get(), font.index);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return *it->second;
    auto face = text::shared_face(font);
    if (!face) throw core::InternalFailure("invalid font data");
    const std::uint32_t id = doc.alloc();
    auto f = std::make_unique<EmbeddedFont>(font, std::move(face), id, res.add_font(id));
    EmbeddedFont& ref = *f;
    // order_ keeps creation order, so fonts are written in a sequence that does not depend on
    // pointer values.
    order_.push_back(f.get());
    fonts_.emplace(key, std::move(f));
    return ref;
}

std::expected<void, std::string> FontTable::write_all(PdfDocument& doc) const {
    for (const EmbeddedFont* f : order_) {
        auto r = f->write(doc);
        // Writing stops at the first font that fails, and its error is returned.
        if (!r) return r;
    }
    return {};
}

}  // namespace vexil::pdf
