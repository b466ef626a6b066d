/*
 * Parses font bytes into a HarfBuzz face, an immutable font and a CharMap, and caches parsed faces
 * by byte-storage address and face index. parse_face refuses null, empty or over-32-bit data, an
 * out-of-range face index and faces with no glyphs. shared_face holds its mutex only while looking
 * up and inserting; the parse runs unlocked, so two threads may parse the same face and both get
 * the first one inserted.
 */
#include "text/face.h"

#include <map>
#include <mutex>
#include <utility>

namespace vexil::text {

std::optional<ParsedFace> parse_face(const std::uint8_t* data, std::size_t size, std::uint32_t index) {
    // Sizes above 32 bits are refused before they reach HarfBuzz.
    if (!data || size == 0 || size > 0xffffffffu) return std::nullopt;
    ParsedFace p;
    p.blob = fonts::borrow_blob(data, size);
    if (index >= hb_face_count(p.blob.get())) return std::nullopt;
    p.face.reset(hb_face_create(p.blob.get(), index));
    if (hb_face_get_glyph_count(p.face.get()) == 0) return std::nullopt;
    p.upem = hb_face_get_upem(p.face.get());
    p.cmap = CharMap(p.face.get());
    p.font.reset(hb_font_create(p.face.get()));
    hb_font_make_immutable(p.font.get());
    return p;
}

std::optional<ParsedFace> parse_face(const core::FontData& font) {
    if (!font.bytes) return std::nullopt;
    auto p = parse_face(font.bytes->data(), font.bytes->size(), font.index);
    // The blob only borrows the bytes, so holding font.bytes keeps them alive as long as the face.
    if (p) p->bytes = font.bytes;
    return p;
}

std::shared_ptr<const ParsedFace> shared_face(const core::FontData& font) {
    static constexpr std::size_t CAPACITY = 32;
    struct Entry {
        core::SharedBytes bytes;  // keeps the address from being reused
        std::shared_ptr<const ParsedFace> face;
    };
    static std::mutex mutex;
    static std::map<std::pair<const core::Bytes*, std::uint32_t>, Entry> cache;
    const auto key = std::make_pair(font.bytes.get(), font.index);
    {
        std::lock_guard lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second.face;
    }
    auto parsed = parse_face(font);
    if (!parsed) return nullptr;
    auto face = std::make_shared<const ParsedFace>(std::move(*parsed));
    std::lock_guard lock(mutex);
    // A full cache is cleared entirely rather than evicting one entry. Faces already handed out
    // live on through their shared_ptr.
    if (cache.size() >= CAPACITY && !cache.count(key)) cache.clear();
    // emplace keeps an existing entry, so a face parsed by a losing thread is dropped.
    auto [it, inserted] = cache.emplace(key, Entry{font.bytes, face});
    return it->second.face;  // another thread may have inserted first
}

}  // namespace vexil::text
