// The SVG writer: one SVG 1.1 document per scene, with real text in the
// fonts it was shaped with (embedded whole as base64 web fonts), groups as
// <g> elements, markers as one shared path and a <use> per position, and
// images as embedded PNG data resampled to the export's density.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scene.h"
#include "svg/text_buffer.h"

namespace vexil::svg {

// One embedded font: the identity of its shared byte storage and the CSS
// family it is registered under.
struct FontFamily {
    const void* identity = nullptr;
    std::string family;
};

// Walks nodes depth first (into groups) and registers every font of every
// glyph run not seen before as "VexilFont<n>", appending its @font-face rule
// (the whole font file in base64) to css.
void collect_fonts(const std::vector<core::Node>& nodes, std::vector<FontFamily>& fonts,
                   std::string& css);

// SVG path data: "M x y ", "L x y ", "Q ...", "C ...", "Z " per command,
// three decimals, without the trailing space; empty for an empty path.
std::string path_data(const core::Path& path);
void append_path_data(TextBuffer& out, const core::Path& path);

// Most pixels an embedded image may have.
inline constexpr double MAX_EMBEDDED_PIXELS = 16000000.0;

// The pixel size an image of w0 x h0 pixels, drawn over a w x h point
// rectangle under transform, is embedded at for the given dpi; nothing when
// the source pixels are embedded as they are.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
std::optional<PixelSize> embedded_image_size(std::uint32_t w0, std::uint32_t h0, double w, double h,
                                             const std::array<double, 6>& transform, double dpi);

// A PNG file (signature, IHDR, IDAT, IEND) of straight-alpha RGBA8 pixels;
// nothing when the image is empty or its buffer is not width * height * 4
// bytes.
std::optional<std::vector<std::uint8_t>> encode_plain_png(const core::ImageData& image);

class SvgWriter {
public:
    SvgWriter(const std::vector<FontFamily>& fonts, double dpi);

    // Writes one node, and everything inside it for a group. Groups are
    // walked with an explicit stack, so any nesting depth is safe.
    void render_node(const core::Node& node);

    TextBuffer& body() { return body_; }
    TextBuffer& defs() { return defs_; }

private:
    struct Frame {
        const std::vector<core::Node>* children;
        std::size_t next;
        std::array<double, 6> saved_transform;
    };

    // Writes a leaf node, or opens a group and pushes its frame.
    void enter(const core::Node& node);
    void write_path(const core::PathNode& node);
    void write_text(const core::TextNode& node);
    void write_image(const core::ImageNode& node);
    void write_markers(const core::MarkersNode& node);
    void open_group(const core::Group& group);
    void put_stroke_attributes(const std::optional<core::Stroke>& stroke, bool with_dash);
    const std::string* family_of(const void* identity) const;

    const std::vector<FontFamily>& fonts_;
    TextBuffer body_;
    TextBuffer defs_;
    std::uint64_t clip_counter_ = 0;
    std::uint64_t marker_counter_ = 0;
    double dpi_;
    std::array<double, 6> transform_{1, 0, 0, 1, 0, 0};
    std::vector<Frame> stack_;
};

// The whole document for a scene.
std::string render_svg(const core::Scene& scene, double dpi);

}  // namespace vexil::svg
