// Embedded fonts: one Type0 font (Identity-H) per font identity, its glyphs
// collected while the page is drawn, then embedded at the end as a subset
// made by HarfBuzz with the original glyph ids kept (so character codes,
// CIDs and glyph ids are one number), with widths for the used glyphs and a
// ToUnicode map back to the text the glyphs were shaped from.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scene.h"
#include "pdf/pdf_document.h"
#include "text/face.h"

namespace vexil::pdf {

class EmbeddedFont {
public:
    EmbeddedFont(core::FontData font, std::shared_ptr<const text::ParsedFace> face, std::uint32_t id,
                 std::string resource_name);

    std::uint32_t id() const { return id_; }
    const std::string& resource_name() const { return name_; }

    // Advance of a glyph in thousandths of the font size, as written in /W
    // (rounded to three decimals so that positioning uses the same value a
    // reader does).
    double width(std::uint16_t gid) const;

    // Marks a glyph as used.
    void use(std::uint16_t gid);
    // Whether the glyph's ToUnicode entry can give this text here: the text
    // is not empty and the glyph stands for no other text in a run that
    // relies on the map.
    bool maps_to(std::uint16_t gid, std::string_view text) const;
    // Offers the text for the glyph's ToUnicode entry. A firm claim comes
    // from a run that relies on the map and replaces a tentative one; a
    // tentative claim (from a run that carries ActualText) only fills an
    // empty entry, so that every glyph still maps to something.
    void claim(std::uint16_t gid, std::string_view text, bool firm);

    // Writes the subset font program, descriptor, CIDFont, ToUnicode CMap
    // and the Type0 font under id().
    std::expected<void, std::string> write(PdfDocument& doc) const;

private:
    core::FontData font_;
    std::shared_ptr<const text::ParsedFace> face_;
    std::uint32_t id_;
    std::string name_;
    unsigned glyph_count_ = 0;
    std::vector<std::uint8_t> used_;  // by glyph id
    mutable std::vector<double> widths_;  // by glyph id, negative: not computed
    struct Mapping {
        std::string text;
        bool firm = false;
    };
    std::map<std::uint16_t, Mapping> to_unicode_;
};

// Font objects by face identity (the shared bytes and the face index).
class FontTable {
public:
    // The font for a run; throws the internal failure "invalid font data"
    // when the bytes do not parse.
    EmbeddedFont& get(const core::FontData& font, PdfDocument& doc, class Resources& res);
    std::expected<void, std::string> write_all(PdfDocument& doc) const;

private:
    std::map<std::pair<const core::Bytes*, std::uint32_t>, std::unique_ptr<EmbeddedFont>> fonts_;
    std::vector<EmbeddedFont*> order_;
};

}  // namespace vexil::pdf
