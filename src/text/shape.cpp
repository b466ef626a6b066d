/*
 * Turns UTF-8 text into positioned glyph runs with HarfBuzz, and splits text between a primary
 * face and fallback faces character by character. decode_utf8 and is_space_or_control feed
 * missing_in, which lists what a face cannot map. FaceSet parses faces lazily through the
 * shared_face cache, and shape_with_fallback uses it. shape_with_fallback gives every character a
 * face index and cuts the text where that index changes. It shapes each byte range with
 * shape_parsed and shifts each run right by the advance of the runs before it.
 */
#include "text/shape.h"

#include <algorithm>
#include <unordered_set>

#include "core/error.h"
#include "text/face.h"

namespace vexil::text {
namespace {

const char* const INVALID_FONT = "invalid font data";

// Shapes text with an already parsed face (see shape_text).
core::GlyphRun shape_parsed(const ParsedFace& face, const core::FontData& font,
                            std::string_view text, float size) {
    // The handle owns the buffer and destroys it when shaping ends, on throw as well.
    fonts::HbBuffer buf(hb_buffer_create());
    // Clusters are the UTF-8 byte offsets of the characters.
    hb_buffer_add_utf8(buf.get(), text.data(), static_cast<int>(text.size()), 0,
                       static_cast<int>(text.size()));
    // Direction, script and language are guessed from the text itself; no features are passed to
    // hb_shape.
    hb_buffer_guess_segment_properties(buf.get());
    hb_shape(face.font.get(), buf.get(), nullptr, 0);

    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &n);
    // Both calls report the same glyph count into n, so info and pos index in step.
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.get(), &n);
    // The font is at unit scale, so positions come back in font units. For example, at size 12
    // with upem 1000 the scale is 0.012, and an x_advance of 600 becomes 7.2.
    const float scale = size / static_cast<float>(face.upem);

    core::GlyphRun run;
    run.glyphs.reserve(n);
    float pen_x = 0.f, pen_y = 0.f;
    for (unsigned i = 0; i < n; ++i) {
        core::PositionedGlyph g;
        g.x = pen_x + static_cast<float>(pos[i].x_offset) * scale;
        // HarfBuzz offsets point up; subtracting them gives the scene's y-down coordinates.
        g.y = pen_y - static_cast<float>(pos[i].y_offset) * scale;  // font y up, scene y down
        g.advance = static_cast<float>(pos[i].x_advance) * scale;
        g.cluster = info[i].cluster;
        // After shaping, the codepoint field holds the glyph index, and it is stored narrowed to
        // 16 bits.
        g.glyph_id = static_cast<std::uint16_t>(info[i].codepoint);
        run.glyphs.push_back(g);
        // The pen moves by the advance only; offsets shift a single glyph and do not carry over to
        // the next.
        pen_x += static_cast<float>(pos[i].x_advance) * scale;
        pen_y -= static_cast<float>(pos[i].y_advance) * scale;
    }
    run.text = std::string(text);
    run.font = font;
    run.size = size;
    return run;
}

// The characters the face lacks, each once, in order of first appearance.
// A hash set remembers what is listed, so a text of many distinct unmapped
// characters costs linear time.
std::vector<char32_t> missing_in(const ParsedFace* face, std::string_view text) {
    std::vector<char32_t> missing;
    std::unordered_set<char32_t> listed;
    for (const Utf8Char& ch : decode_utf8(text)) {
        // Whitespace and controls are never reported, even when the face lacks them.
        if (is_space_or_control(ch.cp)) continue;
        // A null face maps nothing, so every other character is listed.
        if (face && face->maps(ch.cp)) continue;
        // insert reports true only the first time a code point is seen, which keeps duplicates out
        // of the list.
        if (listed.insert(ch.cp).second) missing.push_back(ch.cp);
    }
    return missing;
}

// Faces parsed on first use within one fallback call; index 0 is the primary.
class FaceSet {
public:
    // The references must outlive the FaceSet; shape_with_fallback keeps it on the stack while
    // primary and fallbacks are alive.
    FaceSet(const core::FontData& primary, const std::vector<core::FontData>& fallbacks)
        : primary_(primary), fallbacks_(fallbacks), parsed_(fallbacks.size() + 1),
          tried_(fallbacks.size() + 1, false) {}

    std::size_t size() const { return parsed_.size(); }
    const core::FontData& font(std::size_t k) const { return k == 0 ? primary_ : fallbacks_[k - 1]; }
    const ParsedFace* parsed(std::size_t k) {
        // tried_ is kept apart from parsed_ so that a face that fails to parse, and stays null, is
        // not parsed again on every character.
        if (!tried_[k]) {
            tried_[k] = true;
            parsed_[k] = shared_face(font(k));
        }
        return parsed_[k].get();
    }
    bool covers(std::size_t k, char32_t cp) {
        const ParsedFace* p = parsed(k);
        return p && p->maps(cp);
    }

private:
    const core::FontData& primary_;
    const std::vector<core::FontData>& fallbacks_;
    std::vector<std::shared_ptr<const ParsedFace>> parsed_;
    std::vector<bool> tried_;
};

}  // namespace

bool is_space_or_control(char32_t c) {
    // This covers 0x00 to 0x20 and 0x7F to 0xA0; for example TAB (0x09), space (0x20) and NBSP
    // (0xA0) all return true.
    if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) {
        // C0 controls (TAB..CR among them), space, DEL, C1 controls, NEL, NBSP.
        return true;
    }
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

std::vector<Utf8Char> decode_utf8(std::string_view text) {
    std::vector<Utf8Char> out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        char32_t cp = 0xfffd;
        std::size_t len = 1;
        // The lead byte gives the continuation count: 0xxxxxxx gives 0, 110xxxxx gives 1, 1110xxxx
        // gives 2 and 11110xxx gives 3. Any other byte gives 9, which matches no branch and so
        // yields U+FFFD for that one byte.
        std::size_t need = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xe ? 2 : (b >> 3) == 0x1e ? 3 : 9;
        if (need == 0) {
            cp = b;
        } else if (need <= 3) {
            // The mask keeps the lead byte's payload bits: 0x3f >> 1 = 0x1f for a two-byte form.
            // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9 with a length of 2.
            char32_t v = b & (0x3f >> need);
            bool ok = true;
            for (std::size_t k = 1; k <= need; ++k) {
                // A sequence cut off by the end of the text, or broken by a byte that is not a
                // continuation, fails here. Only its lead byte is consumed, and decoding resumes
                // at the next byte.
                if (i + k >= n || (s[i + k] & 0xc0) != 0x80) {
                    ok = false;
                    break;
                }
                v = (v << 6) | (s[i + k] & 0x3f);
            }
            // Overlong forms, surrogates and values past U+10FFFF are malformed.
            static constexpr char32_t MIN[4] = {0, 0x80, 0x800, 0x10000};
            // For example, C0 80 decodes to 0, which is below MIN[1] = 0x80. So C0 becomes U+FFFD,
            // and 80 becomes a second U+FFFD on the next pass.
            if (ok && v >= MIN[need] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
                cp = v;
                len = need + 1;
            }
        }
        out.push_back(Utf8Char{cp, i, len});
        i += len;
    }
    return out;
}

std::string encode_utf8(char32_t c) {
    std::string s;
    // The input is not range-checked: the byte count is chosen only by comparing c against 0x80,
    // 0x800 and 0x10000. For example, U+00E9 gives C3 A9.
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

core::GlyphRun shape_text(const core::FontData& font, std::string_view text, float size) {
    auto face = shared_face(font);
    if (!face) throw core::InternalFailure(INVALID_FONT);
    return shape_parsed(*face, font, text, size);
}

std::vector<char32_t> missing_glyphs(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t index, std::string_view text) {
    // This overload parses directly each time and does not use the shared cache, because raw bytes
    // carry no buffer to key it.
    auto face = parse_face(data, size, index);
    return missing_in(face ? &*face : nullptr, text);
}

std::vector<char32_t> missing_glyphs(const core::FontData& font, std::string_view text) {
    auto face = shared_face(font);
    return missing_in(face.get(), text);
}

std::vector<core::GlyphRun> shape_with_fallback(const core::FontData& primary,
                                                const std::vector<core::FontData>& fallbacks,
                                                std::string_view text, float size) {
    FaceSet faces(primary, fallbacks);
    // Fast path: for empty text, or when the primary face maps every character, one run in the
    // primary face is returned. An unparsed primary lists every visible character as missing, so
    // it only reaches this branch when the text has none.
    if (text.empty() || missing_in(faces.parsed(0), text).empty()) {
        if (!faces.parsed(0)) throw core::InternalFailure(INVALID_FONT);
        return {shape_parsed(*faces.parsed(0), primary, text, size)};
    }

    // Face index of every character: whitespace and controls stay in the run
    // they stand in; anything no face maps stays in the primary face.
    const std::vector<Utf8Char> chars = decode_utf8(text);
    std::vector<std::size_t> face_of(chars.size(), 0);
    std::size_t current = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t cp = chars[i].cp;
        std::size_t k = 0;
        if (is_space_or_control(cp)) {
            // A space joins the run of the character before it, so "ab 中" with 中 only in fallback
            // 1 gives faces 0,0,0,1. Leading whitespace goes to the primary face.
            k = i == 0 ? 0 : current;
        } else if (!faces.covers(0, cp)) {
            // Fallbacks are tried in order and the first that maps the character wins; if none
            // does, k stays 0.
            for (std::size_t f = 1; f < faces.size(); ++f)
                if (faces.covers(f, cp)) {
                    k = f;
                    break;
                }
        }
        face_of[i] = current = k;
    }

    std::vector<core::GlyphRun> runs;
    float pen = 0.f;
    // The lambda shapes one byte range with face k and shifts its glyphs by pen, the total advance
    // of the runs already made. It then grows pen by this run's advance.
    auto finish = [&](std::size_t k, std::size_t begin, std::size_t end) {
        const ParsedFace* face = faces.parsed(k);
        if (!face) throw core::InternalFailure(INVALID_FONT);
        core::GlyphRun run = shape_parsed(*face, faces.font(k), text.substr(begin, end - begin), size);
        float advance = 0.f;
        for (core::PositionedGlyph& g : run.glyphs) {
            g.x += pen;
            advance += g.advance;
        }
        pen += advance;
        runs.push_back(std::move(run));
    };
    std::size_t run_start = 0;
    // i runs up to chars.size() inclusive, so the last run is flushed when the loop ends. Run
    // boundaries are byte offsets, taken from the decoded characters.
    for (std::size_t i = 1; i <= chars.size(); ++i) {
        if (i < chars.size() && face_of[i] == face_of[run_start]) continue;
        std::size_t begin = chars[run_start].offset;
        std::size_t end = i < chars.size() ? chars[i].offset : text.size();
        finish(face_of[run_start], begin, end);
        run_start = i;
    }
    if (runs.empty()) return {shape_text(primary, text, size)};
    return runs;
}

}  // namespace vexil::text
