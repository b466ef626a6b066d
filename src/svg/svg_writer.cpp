/*
 * Builds an SVG document from a scene tree. render_svg first collects embedded fonts into CSS
 * @font-face rules. It then runs an SvgWriter over each top-level node with an explicit stack:
 * elements go into a body buffer, while marker shapes and clip paths go into a defs buffer. Group
 * transforms are written as attributes and also composed into transform_, so that images can be
 * resampled for their device size and embedded as base64 PNG. Last, a head holding the root
 * element, styles and defs is inserted in front of the body.
 */
#include "svg/svg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "raster/png_encode.h"
#include "svg/base64.h"

namespace vexil::svg {

using core::Node;

namespace {

constexpr std::string_view SVG_NS = "http://www.w3.org/2000/svg";
constexpr std::string_view XLINK_NS = "http://www.w3.org/1999/xlink";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

using Affine = std::array<double, 6>;

// parent x child: the child's local coordinates mapped into the parent's
// parent space.
Affine compose(const Affine& m, const Affine& n) {
    // Applies n first and then m. Example: m translating by (10, 0) and n scaling by 2 compose to
    // {2, 0, 0, 2, 10, 0}, which maps (1, 1) to (12, 2).
    return {m[0] * n[0] + m[2] * n[1],        m[1] * n[0] + m[3] * n[1],
            m[0] * n[2] + m[2] * n[3],        m[1] * n[2] + m[3] * n[3],
            m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5]};
}

// A NaN entry compares unequal, so it counts as a transform to write.
bool is_identity(const Affine& t) {
    return t[0] == 1.0 && t[1] == 0.0 && t[2] == 0.0 && t[3] == 1.0 && t[4] == 0.0 && t[5] == 0.0;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (stray continuation bytes, overlong forms, encoded
// surrogates, code points above U+10FFFF, truncated sequences).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // cont checks the index before reading, so a truncated sequence returns 0. Leads C0 and C1 are
    // never accepted. E0 needs a second byte of at least A0 and F0 one of at least 90, which
    // rejects overlong forms. ED needs at most 9F, which rejects surrogates, and F4 needs at most
    // 8F, which caps the range at U+10FFFF.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;
        if (c == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Character data of a <text> element: the four markup characters escaped,
// everything else copied, except what no XML document may contain (control
// characters other than tab, newline and carriage return, U+FFFE, U+FFFF,
// malformed UTF-8), which becomes U+FFFD so the document stays well formed.
void put_text_content(TextBuffer& out, std::string_view s) {
    // An invalid byte is replaced and only that one byte is consumed, so decoding resynchronises
    // on the next byte. Example: a two-byte lead followed by "A" becomes U+FFFD and then "A".
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out.append("&quot;"); ++i; continue;
            case '&': out.append("&amp;"); ++i; continue;
            case '<': out.append("&lt;"); ++i; continue;
            case '>': out.append("&gt;"); ++i; continue;
            default: break;
        }
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        const std::string_view seq = s.substr(i, n);
        if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") {
            out.append(REPLACEMENT);
        } else {
            out.append(seq);
        }
        i += n;
    }
}

// Calls f for every node of the tree depth first, children after their
// group, with an explicit stack.
template <class F>
void walk_nodes(const std::vector<Node>& nodes, F&& f) {
    // Each stack entry is a child list and the index of its next child. A group is passed to f
    // before its children are pushed, and all of its children come before its later siblings. The
    // reference top is not used after emplace_back, which may reallocate.
    std::vector<std::pair<const std::vector<Node>*, std::size_t>> stack;
    stack.emplace_back(&nodes, 0);
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second == top.first->size()) {
            stack.pop_back();
            continue;
        }
        const Node& node = (*top.first)[top.second++];
        f(node);
        if (const auto* g = std::get_if<core::Group>(&node)) stack.emplace_back(&g->children, 0);
    }
}

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A rough size of the body text, so the buffer is allocated once for the
// common case instead of growing by doubling (typical coordinates take
// about eight characters each).
std::size_t estimated_body_size(const std::vector<Node>& nodes) {
    // The cases follow the variant order used by SvgWriter::enter: path, text, image, markers,
    // then others. Example: a path of 100 points adds 128 + 18 * 100 = 1928 characters.
    std::size_t n = 0;
    walk_nodes(nodes, [&](const Node& node) {
        switch (node.index()) {
            case 0: n += 128 + 18 * std::get<core::PathNode>(node).path.points.size(); break;
            case 1:
                for (const core::GlyphRun& run : std::get<core::TextNode>(node).runs)
                    n += 160 + 18 * run.glyphs.size() + run.text.size();
                break;
            case 2: n += 256; break;  // the encoded image is appended in one step
            case 3: {
                const auto& mk = std::get<core::MarkersNode>(node);
                n += 192 + (mk.colors ? 72 : 44) * mk.positions.size();
                break;
            }
            default: n += 160; break;
        }
    });
    return n;
}

}  // namespace

// ------------------------------------------------------------------ fonts

void collect_fonts(const std::vector<Node>& nodes, std::vector<FontFamily>& fonts,
                   std::string& css) {
    // Fonts are told apart by the address of their byte buffer, not by content. Families are
    // numbered in order of first appearance. A run without font bytes is not embedded, and
    // write_text gives it sans-serif.
    walk_nodes(nodes, [&](const Node& node) {
        const auto* text = std::get_if<core::TextNode>(&node);
        if (!text) return;
        for (const core::GlyphRun& run : text->runs) {
            const core::Bytes* bytes = run.font.bytes.get();
            if (!bytes) continue;  // no font file to embed
            const bool known = std::any_of(fonts.begin(), fonts.end(), [&](const FontFamily& f) {
                return f.identity == bytes;
            });
            if (known) continue;
            std::string family = "VexilFont" + std::to_string(fonts.size());
            css += "@font-face{font-family:'";
            css += family;
            css += "';src:url(data:font/ttf;base64,";
            // The base64 text is written straight into the resized CSS string instead of going
            // through a temporary.
            const std::size_t at = css.size();
            css.resize(at + base64_size(bytes->size()));
            base64_encode(bytes->data(), bytes->size(), css.data() + at);
            css += ") format('truetype');}\n";
            fonts.push_back(FontFamily{bytes, std::move(family)});
        }
    });
}

// ------------------------------------------------------------- path data

void append_path_data(TextBuffer& out, const core::Path& path) {
    // An empty path writes nothing, which also keeps pop_back from removing a character it did not
    // add. Each command reserves its worst-case size with room, writes through a raw pointer and
    // commits the end. Every command, Z included, ends in a space.
    if (path.empty()) return;
    // Every command needs at most a letter, six numbers and their spaces.
    constexpr std::size_t COMMAND_MAX = 2 + 6 * (NUMBER_MAX_CHARS + 1);
    path.for_each([&](core::Verb verb, const core::Point* pts) {
        char* p = out.room(COMMAND_MAX);
        const auto point = [&](const core::Point& pt) {
            p = write_fixed3(p, pt.x);
            *p++ = ' ';
            p = write_fixed3(p, pt.y);
            *p++ = ' ';
        };
        switch (verb) {
            case core::Verb::MoveTo: *p++ = 'M'; point(pts[0]); break;
            case core::Verb::LineTo: *p++ = 'L'; point(pts[0]); break;
            case core::Verb::QuadTo: *p++ = 'Q'; point(pts[0]); point(pts[1]); break;
            case core::Verb::CurveTo:
                *p++ = 'C';
                point(pts[0]);
                point(pts[1]);
                point(pts[2]);
                break;
            case core::Verb::Close: *p++ = 'Z'; *p++ = ' '; break;
        }
        out.commit(p);
    });
    out.pop_back();  // the space after the last command
}

std::string path_data(const core::Path& path) {
    TextBuffer out;
    append_path_data(out, path);
    return out.take();
}

// ----------------------------------------------------------------- images

std::optional<PixelSize> embedded_image_size(std::uint32_t w0, std::uint32_t h0, double w, double h,
                                             const std::array<double, 6>& t, double dpi) {
    // ew and eh are the lengths of the image's width and height edges under the linear part of t.
    // A missing or invalid dpi defaults to 200.
    const double ew = std::hypot(t[0] * w, t[1] * w);
    const double eh = std::hypot(t[2] * h, t[3] * h);
    const double density = (std::isfinite(dpi) && dpi > 0.0) ? dpi : 200.0;
    // Never upsample an image that already has a pixel per point or more;
    // bring a coarser one up to the density; downsample a finer one.
    const auto target = [&](double extent, std::uint32_t source) {
        const double s = source;
        const double t_px = extent * density / 72.0;
        // Example: an extent of 100 with density 200 wants 277.8 pixels. A 500-pixel source is
        // downsampled to 277.8; a 150-pixel source is kept, having at least one pixel per unit; a
        // 50-pixel source is raised to 277.8.
        return (t_px >= s && (s < 2.0 || s >= extent)) ? s : t_px;
    };
    double tw = target(ew, w0);
    double th = target(eh, h0);
    // A zero-sized source or an unusable target size gives nullopt, and write_image then encodes
    // the image at its own size.
    if (w0 == 0 || h0 == 0 || !std::isfinite(tw) || !std::isfinite(th) || !(tw > 0.0) ||
        !(th > 0.0)) {
        return std::nullopt;
    }
    tw = std::max(std::round(tw), 1.0);
    th = std::max(std::round(th), 1.0);
    // Both sides are scaled by the square root of the area ratio, which keeps the aspect ratio.
    // Example: an area four times the cap halves each side.
    if (tw * th > MAX_EMBEDDED_PIXELS) {
        const double k = std::sqrt(MAX_EMBEDDED_PIXELS / (tw * th));
        const double rw = std::round(tw * k), rh = std::round(th * k);
        tw = std::max(rw, 1.0);
        th = std::max(rh, 1.0);
        // A side too thin to keep a pixel is held at one; the other side
        // then alone must respect the cap.
        if (rw < 1.0) th = std::min(th, MAX_EMBEDDED_PIXELS);
        if (rh < 1.0) tw = std::min(tw, MAX_EMBEDDED_PIXELS);
    }
    // Clamps to the largest u32 value, since converting a double beyond that range is undefined.
    const auto sat = [](double v) -> std::uint32_t {
        return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    };
    return PixelSize{sat(tw), sat(th)};
}

std::optional<std::vector<std::uint8_t>> encode_plain_png(const core::ImageData& image) {
    // A PNG side holds 1 to 2^31 - 1 pixels.
    if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFFu ||
        image.height > 0x7FFFFFFFu || !image.well_formed()) {
        return std::nullopt;
    }
    // Rows are RGBA with 8 bits per channel and no padding. The output is the signature, IHDR, the
    // zlib data split into IDAT chunks of at most MAX_IDAT_DATA bytes, and IEND.
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    const raster::ByteVec zlib = raster::frame_zlib(image.rgba->data(), stride, image.height);
    std::vector<std::uint8_t> out;
    out.reserve(zlib.size() + 64);
    out.assign(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
    raster::write_ihdr(out, image.width, image.height);
    raster::write_chunks_split(out, "IDAT", zlib.data(), zlib.size(), raster::MAX_IDAT_DATA);
    raster::write_chunk(out, "IEND", nullptr, 0);
    return out;
}

// ----------------------------------------------------------------- writer

SvgWriter::SvgWriter(const std::vector<FontFamily>& fonts, double dpi) : fonts_(fonts), dpi_(dpi) {}

// Linear search by identity; a null result makes write_text fall back to sans-serif.
const std::string* SvgWriter::family_of(const void* identity) const {
    for (const FontFamily& f : fonts_) {
        if (f.identity == identity) return &f.family;
    }
    return nullptr;
}

// Walks with stack_ instead of recursion. Entering a group pushes a Frame holding the transform
// from before the group. When the frame's children are done, that transform is restored and the
// group's </g> is written.
void SvgWriter::render_node(const Node& node) {
    stack_.clear();
    enter(node);
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next == top.children->size()) {
            transform_ = top.saved_transform;
            stack_.pop_back();
            body_.append("</g>\n");
            continue;
        }
        enter((*top.children)[top.next++]);  // may grow stack_: top is not used after
    }
}

// The case numbers follow the order of the Node variant. A group writes its own transform as an
// attribute, while transform_ accumulates the product down the tree for write_image's sizing. The
// Frame saves transform_ before the composition.
void SvgWriter::enter(const Node& node) {
    switch (node.index()) {
        case 0: write_path(std::get<core::PathNode>(node)); break;
        case 1: write_text(std::get<core::TextNode>(node)); break;
        case 2: write_image(std::get<core::ImageNode>(node)); break;
        case 3: write_markers(std::get<core::MarkersNode>(node)); break;
        case 4: {
            const auto& group = std::get<core::Group>(node);
            open_group(group);
            stack_.push_back(Frame{&group.children, 0, transform_});
            transform_ = compose(transform_, group.transform);
            break;
        }
        default: break;
    }
}

// Only non-default cap and join values are written: round or square caps, round or bevel joins.
// Markers pass with_dash false, so their group never gets a dash array.
void SvgWriter::put_stroke_attributes(const std::optional<core::Stroke>& stroke, bool with_dash) {
    if (!stroke) {
        body_.append(" stroke=\"none\"");
        return;
    }
    body_.append(" stroke=\"");
    put_hex_color(body_, stroke->color);
    body_.append("\" stroke-width=\"");
    put_fixed3(body_, stroke->width);
    body_.push('"');
    if (stroke->color.a < 255) {
        body_.append(" stroke-opacity=\"");
        put_alpha(body_, stroke->color.a);
        body_.push('"');
    }
    if (stroke->cap == core::LineCap::Round) body_.append(" stroke-linecap=\"round\"");
    if (stroke->cap == core::LineCap::Square) body_.append(" stroke-linecap=\"square\"");
    if (stroke->join == core::LineJoin::Round) body_.append(" stroke-linejoin=\"round\"");
    if (stroke->join == core::LineJoin::Bevel) body_.append(" stroke-linejoin=\"bevel\"");
    if (with_dash && stroke->dash) {
        body_.append(" stroke-dasharray=\"");
        bool first = true;
        for (float d : *stroke->dash) {
            if (!first) body_.push(',');
            first = false;
            put_fixed3(body_, static_cast<double>(d));
        }
        body_.push('"');
    }
}

// fill-opacity is written only for a fill that is not opaque; fill="none" covers a missing fill.
void SvgWriter::write_path(const core::PathNode& node) {
    body_.append("<path d=\"");
    append_path_data(body_, node.path);
    body_.append("\" fill=\"");
    if (node.fill) {
        put_hex_color(body_, *node.fill);
    } else {
        body_.append("none");
    }
    body_.push('"');
    if (node.fill && node.fill->a != 255) {
        body_.append(" fill-opacity=\"");
        put_alpha(body_, node.fill->a);
        body_.push('"');
    }
    if (node.fill_rule == core::FillRule::EvenOdd) body_.append(" fill-rule=\"evenodd\"");
    put_stroke_attributes(node.stroke, true);
    body_.append("/>\n");
}

// Each run with glyphs becomes one <text> whose x and y lists hold every glyph's position offset
// by the node origin. The colour's alpha goes into opacity. xml:space="preserve" keeps the run's
// spaces as they are.
void SvgWriter::write_text(const core::TextNode& node) {
    for (const core::GlyphRun& run : node.runs) {
        if (run.glyphs.empty()) continue;
        body_.append("<text x=\"");
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
            if (i > 0) body_.push(' ');
            put_fixed3(body_, node.x + static_cast<double>(run.glyphs[i].x));
        }
        body_.append("\" y=\"");
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
            if (i > 0) body_.push(' ');
            put_fixed3(body_, node.y + static_cast<double>(run.glyphs[i].y));
        }
        body_.append("\" font-family=\"'");
        const std::string* family = family_of(run.font.bytes.get());
        body_.append(family ? std::string_view(*family) : std::string_view("sans-serif"));
        body_.append("', sans-serif\" font-size=\"");
        put_shortest(body_, run.size);
        body_.append("\" fill=\"");
        put_hex_color(body_, node.color);
        body_.push('"');
        if (node.color.a != 255) {
            body_.append(" opacity=\"");
            put_alpha(body_, node.color.a);
            body_.push('"');
        }
        body_.append(" xml:space=\"preserve\">");
        put_text_content(body_, run.text);
        body_.append("</text>\n");
    }
}

// Taking the minimum and maximum of the corners gives a non-negative width and height even when
// the coordinates are flipped. Resampling happens only when the chosen size differs from the
// source. Running out of memory drops the element instead of failing the document.
void SvgWriter::write_image(const core::ImageNode& node) {
    const core::ImageData& image = node.image;
    const double x = std::min(node.x0, node.x1), y = std::min(node.y0, node.y1);
    const double w = std::max(node.x0, node.x1) - x, h = std::max(node.y0, node.y1) - y;
    std::optional<std::vector<std::uint8_t>> png;
    try {
        const auto size = embedded_image_size(image.width, image.height, w, h, transform_, dpi_);
        if (size && (size->width != image.width || size->height != image.height)) {
            png = encode_plain_png(image.resampled_to(size->width, size->height));
        } else {
            png = encode_plain_png(image);
        }
    } catch (const std::bad_alloc&) {
        png.reset();  // an image too large to resample or encode is left out
    }
    if (!png) return;  // nothing encodable: no element
    body_.append("<image x=\"");
    put_fixed3(body_, x);
    body_.append("\" y=\"");
    put_fixed3(body_, y);
    body_.append("\" width=\"");
    put_fixed3(body_, w);
    body_.append("\" height=\"");
    put_fixed3(body_, h);
    body_.append("\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,");
    const std::size_t n = base64_size(png->size());
    // The base64 text is written directly into reserved body space and committed at the end
    // pointer base64_encode returns.
    body_.commit(base64_encode(png->data(), png->size(), body_.room(n)));
    body_.append("\"/>\n");
}

// Each node gets a new id m0, m1, ..., with the marker path written once into defs and one <use>
// per position inside a <g> that carries the shared fill and stroke. A node without positions
// writes nothing and does not advance the counter.
void SvgWriter::write_markers(const core::MarkersNode& node) {
    if (node.positions.empty()) return;
    std::string id = "m";
    id += std::to_string(marker_counter_++);
    defs_.append("<path id=\"");
    defs_.append(id);
    defs_.append("\" d=\"");
    append_path_data(defs_, node.marker);
    defs_.append("\"/>\n");

    body_.append("<g");
    if (node.fill) {
        body_.append(" fill=\"");
        put_hex_color(body_, *node.fill);
        body_.push('"');
        if (node.fill->a != 255) {
            body_.append(" fill-opacity=\"");
            put_alpha(body_, node.fill->a);
            body_.push('"');
        }
    } else {
        body_.append(" fill=\"none\"");
    }
    if (node.fill_rule == core::FillRule::EvenOdd) body_.append(" fill-rule=\"evenodd\"");
    put_stroke_attributes(node.stroke, false);
    body_.append(">\n");

    const std::string use = "<use xlink:href=\"#" + id + "\" x=\"";
    constexpr std::size_t TAIL_MAX = 2 * NUMBER_MAX_CHARS + 64;
    if (!node.colors) {
        for (const core::Point& pt : node.positions) {
            // The worst-case size for the prefix, two numbers and the fixed tail is reserved once,
            // and the pieces are copied with memcpy before a single commit.
            char* p = body_.room(use.size() + TAIL_MAX);
            std::memcpy(p, use.data(), use.size());
            p = write_fixed3(p + use.size(), pt.x);
            std::memcpy(p, "\" y=\"", 5);
            p = write_fixed3(p + 5, pt.y);
            std::memcpy(p, "\"/>\n", 4);
            body_.commit(p + 4);
        }
    } else {
        // A use without its own fill-opacity would inherit the group's (the
        // first colour's) opacity, so an opaque colour in a group that is
        // not opaque states its opacity.
        const bool group_translucent = node.fill && node.fill->a != 255;
        // With colours, only as many positions as there are colours are written.
        const std::size_t n = std::min(node.positions.size(), node.colors->size());
        for (std::size_t i = 0; i < n; ++i) {
            const core::Point& pt = node.positions[i];
            const core::Color c = (*node.colors)[i];
            char* p = body_.room(use.size() + TAIL_MAX);
            std::memcpy(p, use.data(), use.size());
            p = write_fixed3(p + use.size(), pt.x);
            std::memcpy(p, "\" y=\"", 5);
            p = write_fixed3(p + 5, pt.y);
            std::memcpy(p, "\" fill=\"", 8);
            body_.commit(p + 8);
            put_hex_color(body_, c);
            body_.push('"');
            if (c.a != 255 || group_translucent) {
                body_.append(" fill-opacity=\"");
                put_alpha(body_, c.a);
                body_.push('"');
            }
            body_.append("/>\n");
        }
    }
    body_.append("</g>\n");
}

// The matrix is written only when it is not the identity, and opacity only below 1. A clip gets a
// new id clip0, clip1, ... and a clipPath in defs with userSpaceOnUse units, and the group refers
// to it by url.
void SvgWriter::open_group(const core::Group& group) {
    body_.append("<g");
    const Affine& t = group.transform;
    if (!is_identity(t)) {
        body_.append(" transform=\"matrix(");
        for (int i = 0; i < 6; ++i) {
            if (i > 0) body_.push(',');
            put_fixed3(body_, t[static_cast<std::size_t>(i)]);
        }
        body_.append(")\"");
    }
    if (group.opacity < 1.0f) {
        body_.append(" opacity=\"");
        put_fixed3(body_, static_cast<double>(group.opacity));
        body_.push('"');
    }
    if (group.clip) {
        std::string id = "clip";
        id += std::to_string(clip_counter_++);
        defs_.append("<clipPath id=\"");
        defs_.append(id);
        defs_.append("\" clipPathUnits=\"userSpaceOnUse\"><path d=\"");
        append_path_data(defs_, group.clip->path);
        defs_.push('"');
        if (group.clip->fill_rule == core::FillRule::EvenOdd) defs_.append(" clip-rule=\"evenodd\"");
        defs_.append("/></clipPath>\n");
        body_.append(" clip-path=\"url(#");
        body_.append(id);
        body_.append(")\"");
    }
    body_.append(">\n");
}

// --------------------------------------------------------------- document

std::string render_svg(const core::Scene& scene, double dpi) {
    // Fonts are collected before any node is written, because write_text looks up family names in
    // the list handed to the writer.
    std::vector<FontFamily> fonts;
    std::string css;
    collect_fonts(scene.nodes, fonts, css);

    SvgWriter writer(fonts, dpi);
    // Room for the head too: it is put in front of the body in place.
    writer.body().reserve(estimated_body_size(scene.nodes) + css.size() + 1024);
    for (const Node& node : scene.nodes) writer.render_node(node);

    TextBuffer head;
    head.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"");
    head.append(SVG_NS);
    head.append("\" xmlns:xlink=\"");
    head.append(XLINK_NS);
    head.append("\" width=\"");
    put_shortest(head, scene.width);
    head.append("pt\" height=\"");
    put_shortest(head, scene.height);
    head.append("pt\" viewBox=\"0 0 ");
    put_shortest(head, scene.width);
    head.push(' ');
    put_shortest(head, scene.height);
    head.append("\">\n");
    const TextBuffer& defs = writer.defs();
    // A <defs> element is written only when there is CSS or a definition to put in it.
    if (!css.empty() || !defs.empty()) {
        head.append("<defs>");
        if (!css.empty()) {
            head.append("<style>\n");
            head.append(css);
            head.append("</style>");
        }
        head.append(defs.view());
        head.append("</defs>\n");
    }
    // The body is usually the bulk of the document: the head goes in front
    // of it inside the body's own storage.
    std::string doc = writer.body().take();
    doc.insert(0, head.view());
    doc.append("</svg>\n");
    return doc;
}

}  // namespace vexil::svg
