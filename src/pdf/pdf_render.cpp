/*
 * Builds a one-page PDF from a scene. PdfWriter owns the document and the page content stream, and
 * begin_page must come before a PdfRenderer is made, because the renderer takes that stream.
 * PdfRenderer walks the scene's nodes depth first and tracks the accumulated transforms. It draws
 * into the innermost stream, and a group with opacity below one gets its own stream, which becomes
 * a transparency-group form when the group closes. finish then writes fonts, content, resources,
 * the page tree, an optional structure tree and metadata, and the catalog, in that order.
 */
#include "pdf/pdf_render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "pdf/pdf_image.h"
#include "raster/pixmap.h"
#include "raster/raster_path.h"

namespace vexil::pdf {

using raster::Affine;

// ------------------------------------------------------------------ writer

PdfWriter::PdfWriter() { resources_id_ = doc_.alloc(); }

// The matrix flips y about the page height. Example: with height 792, scene point (0, 0) lands at
// page (0, 792), the top-left corner.
void PdfWriter::begin_page(float width, float height) {
    width_ = width;
    height_ = height;
    page_ = std::make_unique<ContentStream>(res_, true);
    // Scene user space: points, origin at the top-left corner, y down.
    ByteBuf& b = page_->buf();
    put(b, "1 0 0 -1 0 ");
    put_num(b, height, 4);
    put(b, " cm\n");
}

// Only one marked-content sequence per page exists, so MCID 0 is fixed. end_figure closes it and
// stores the alt text, whose presence later makes finish emit a structure tree.
void PdfWriter::begin_figure() { put(page_->buf(), "/Figure <</MCID 0>> BDC\n"); }

void PdfWriter::end_figure(std::string alt) {
    put(page_->buf(), "EMC\n");
    figure_alt_ = std::move(alt);
}

namespace {

// Works per code point; next_utf8 advances i past however many bytes it consumed.
void put_xml_escaped(ByteBuf& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = next_utf8(s, i);
        switch (cp) {
            case '&': put(out, "&amp;"); break;
            case '<': put(out, "&lt;"); break;
            case '>': put(out, "&gt;"); break;
            case '"': put(out, "&quot;"); break;
            default:
                // Characters XML 1.0 cannot hold are left out.
                if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) break;
                // A U+FFFD that did not consume its own three-byte encoding is written as that
                // encoding instead of copying the raw input bytes.
                if (cp == 0xFFFD && !(i - start == 3)) {
                    put(out, "\xEF\xBF\xBD");
                    break;
                }
                put(out, s.substr(start, i - start));
        }
    }
}

// The title is optional, while language and producer are always written; every value passes
// through the XML escaper.
ByteBuf xmp_packet(const PdfMetadata& m) {
    ByteBuf x;
    put(x,
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n");
    if (m.title) {
        put(x, "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">");
        put_xml_escaped(x, *m.title);
        put(x, "</rdf:li></rdf:Alt></dc:title>\n");
    }
    put(x, "<dc:language><rdf:Bag><rdf:li>");
    put_xml_escaped(x, m.language);
    put(x, "</rdf:li></rdf:Bag></dc:language>\n<pdf:Producer>");
    put_xml_escaped(x, m.producer);
    put(x,
        "</pdf:Producer>\n</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>");
    return x;
}

}  // namespace

std::expected<ByteBuf, std::string> PdfWriter::finish() {
    // finish resets page_ below, so a second call fails here.
    if (!page_) return std::unexpected("the document has no page");
    // Fonts are written first, and a font failure aborts before any page objects are written.
    auto fonts_ok = fonts_.write_all(doc_);
    if (!fonts_ok) return std::unexpected(fonts_ok.error());

    const std::uint32_t content_id = doc_.alloc();
    const std::uint32_t page_id = doc_.alloc();
    const std::uint32_t pages_id = doc_.alloc();
    const std::uint32_t catalog_id = doc_.alloc();
    // Compressed; the metadata stream below passes false to stay uncompressed.
    doc_.write_stream(content_id, "", page_->buf(), true);
    page_.reset();

    {
        // Written only now because drawing registers fonts, forms, images and graphics states in
        // res_.
        ByteBuf& o = doc_.begin_object(resources_id_);
        res_.write(o);
        doc_.end_object();
    }
    {
        ByteBuf& o = doc_.begin_object(page_id);
        put(o, "<</Type /Page /Parent ");
        put_ref(o, pages_id);
        put(o, " /MediaBox [0 0 ");
        put_num(o, width_, 4);
        put(o, ' ');
        put_num(o, height_, 4);
        put(o, "] /Resources ");
        put_ref(o, resources_id_);
        put(o, " /Contents ");
        put_ref(o, content_id);
        // StructParents 0 points this page at entry 0 of the parent tree built below; /Tabs /S
        // orders tabbing by structure.
        if (figure_alt_) put(o, " /StructParents 0 /Tabs /S");
        put(o, ">>");
        doc_.end_object();
    }
    {
        ByteBuf& o = doc_.begin_object(pages_id);
        put(o, "<</Type /Pages /Kids [");
        put_ref(o, page_id);
        put(o, "] /Count 1>>");
        doc_.end_object();
    }

    std::uint32_t tree_id = 0;
    // The root holds one Figure element, which owns MCID 0 on the page. The parent tree maps key 0
    // to an array whose index 0 (the MCID) is that element, so the next free key is 1.
    if (figure_alt_) {
        tree_id = doc_.alloc();
        const std::uint32_t figure_id = doc_.alloc();
        const std::uint32_t parents_id = doc_.alloc();
        ByteBuf& t = doc_.begin_object(tree_id);
        put(t, "<</Type /StructTreeRoot /K [");
        put_ref(t, figure_id);
        put(t, "] /ParentTree ");
        put_ref(t, parents_id);
        put(t, " /ParentTreeNextKey 1>>");
        doc_.end_object();
        ByteBuf& f = doc_.begin_object(figure_id);
        put(f, "<</Type /StructElem /S /Figure /P ");
        put_ref(f, tree_id);
        put(f, " /Pg ");
        put_ref(f, page_id);
        put(f, " /Alt ");
        put_text_string(f, *figure_alt_);
        put(f, " /K 0>>");
        doc_.end_object();
        ByteBuf& p = doc_.begin_object(parents_id);
        put(p, "<</Nums [0 [");
        put_ref(p, figure_id);
        put(p, "]]>>");
        doc_.end_object();
    }

    // meta_ is set only through set_metadata; otherwise both ids stay 0.
    std::uint32_t meta_id = 0, info_id = 0;
    if (meta_) {
        meta_id = doc_.alloc();
        // Left uncompressed so that tools reading XMP without a PDF parser
        // find it.
        doc_.write_stream(meta_id, "/Type /Metadata /Subtype /XML", xmp_packet(*meta_), false);
        info_id = doc_.alloc();
        ByteBuf& o = doc_.begin_object(info_id);
        put(o, "<<");
        if (meta_->title) {
            put(o, "/Title ");
            put_text_string(o, *meta_->title);
            put(o, ' ');
        }
        put(o, "/Producer ");
        put_text_string(o, meta_->producer);
        put(o, ">>");
        doc_.end_object();
    }

    {
        ByteBuf& o = doc_.begin_object(catalog_id);
        put(o, "<</Type /Catalog /Pages ");
        put_ref(o, pages_id);
        if (tree_id) {
            put(o, " /MarkInfo <</Marked true>> /StructTreeRoot ");
            put_ref(o, tree_id);
        }
        if (meta_) {
            put(o, " /Lang ");
            put_text_string(o, meta_->language);
            put(o, " /Metadata ");
            put_ref(o, meta_id);
        }
        put(o, ">>");
        doc_.end_object();
    }
    // info_id is 0 when no metadata was set.
    return doc_.finish(catalog_id, info_id);
}

// Without a precision, to_chars in scientific form gives the shortest round-tripping digits; the
// decimal point is then moved by the exponent. Examples: 0.00125 is "1.25e-03" (point -2), giving
// "0.00125"; 1500 is "1.5e+03" (point 4), giving "1500"; 12.5 gives "12.5".
std::string shortest_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // d.ddde[+-]x -> plain digits
    const auto e = s.find('e');
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    bool neg = false;
    if (mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    const int point = 1 + exp;  // digits before the decimal point
    std::string out = neg ? "-" : "";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

// --------------------------------------------------------------- renderer

namespace {

constexpr Affine IDENTITY{1, 0, 0, 1, 0, 0};

// Rounds each entry to float precision. Entries beyond the float range become infinite, which
// finite() then rejects.
Affine f32_entries(const std::array<double, 6>& t) {
    Affine r;
    for (std::size_t i = 0; i < 6; ++i) r[i] = static_cast<double>(static_cast<float>(t[i]));
    return r;
}

bool finite(const Affine& t) {
    for (double v : t)
        if (!std::isfinite(v)) return false;
    return true;
}

// NaN and non-positive values give 0; large values clamp to the maximum.
std::uint32_t to_u32_sat(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Pixel size of an embedded image: the density rule shared with SVG export.
std::pair<std::uint32_t, std::uint32_t> image_size(const core::ImageNode& n, const Affine& t, double dpi) {
    const double x0 = std::min(n.x0, n.x1), x1 = std::max(n.x0, n.x1);
    const double y0 = std::min(n.y0, n.y1), y1 = std::max(n.y0, n.y1);
    const double w = x1 - x0, h = y1 - y0;
    const double ew = std::hypot(t[0] * w, t[1] * w);
    const double eh = std::hypot(t[2] * h, t[3] * h);
    const double density = (std::isfinite(dpi) && dpi > 0) ? dpi : 200.0;
    const double w0 = n.image.width, h0 = n.image.height;
    auto target = [&](double extent, double src) {
        double tv = extent * density / 72.0;
        if (tv >= src && (src < 2 || src >= extent)) tv = src;
        return tv;
    };
    const double tw = target(ew, w0), th = target(eh, h0);
    if (w0 > 0 && h0 > 0 && std::isfinite(tw) && std::isfinite(th) && tw > 0 && th > 0) {
        double rw = std::max(std::round(tw), 1.0), rh = std::max(std::round(th), 1.0);
        if (rw * rh > 16000000.0) {
            const double k = std::sqrt(16000000.0 / (rw * rh));
            rw = std::max(std::round(rw * k), 1.0);
            rh = std::max(std::round(rh * k), 1.0);
        }
        return {to_u32_sat(rw), to_u32_sat(rh)};
    }
    return {n.image.width, n.image.height};
}

// Bounds of a path as drawn with paint: the outline widened by the reach of
// its stroke (half the width, times the miter limit for miter joins, or
// times sqrt 2 for square caps).
std::array<double, 4> paint_bounds(const raster::RasterPath& p, const PdfPaint& paint) {
    // Example: a miter-joined stroke of width 2 reaches 2 * 0.5 * 10 = 10 units; one more unit of
    // margin is added on every side.
    double reach = 0.0;
    if (paint.stroke) {
        const PdfStroke s = to_pdf_stroke(*paint.stroke);
        double k = 1.0;
        if (s.join == 0) k = 10.0;
        else if (s.cap == 2) k = std::sqrt(2.0);
        reach = s.width * 0.5 * k;
    }
    return {p.min_x - reach - 1.0, p.min_y - reach - 1.0, p.max_x + reach + 1.0, p.max_y + reach + 1.0};
}

// Coordinate digits for content drawn under the scene transform t: two at
// page scale (a hundredth of a point), one more per tenfold magnification.
int decimals_for(const Affine& t) {
    // Example: a scale of 150 gives ceil(log10 150) = 3, so 5 decimals; the result stays between 2
    // and 6.
    const double k = std::max(std::hypot(t[0], t[1]), std::hypot(t[2], t[3]));
    if (!(k > 1.0) || !std::isfinite(k)) return 2;
    return std::clamp(2 + static_cast<int>(std::ceil(std::log10(k))), 2, 6);
}

void put_bbox(ByteBuf& o, const std::array<double, 4>& b) {
    put(o, "/BBox [");
    for (std::size_t i = 0; i < 4; ++i) {
        put_num(o, b[i], 3);
        put(o, i == 3 ? "]" : " ");
    }
}

// Keys on the pixel buffer's address plus target size, so two draws of the same buffer at the same
// size share one XObject. Equal pixels held in different buffers are written twice.
struct ImageKey {
    const void* storage;
    std::uint32_t w, h;
    friend bool operator<(const ImageKey& a, const ImageKey& b) {
        return std::tie(a.storage, a.w, a.h) < std::tie(b.storage, b.w, b.h);
    }
};

class PdfRenderer {
public:
    PdfRenderer(PdfWriter& w, double dpi, float page_h) : w_(w), dpi_(dpi) {
        streams_.push_back(&w.page_content());
        // Matches the y-flip that begin_page writes, so the renderer's page space starts where the
        // page content does.
        page_ctm_ = Affine{1, 0, 0, -1, 0, static_cast<double>(page_h)};
        page_w_ = 0;
    }
    void set_page(double pw, double ph) {
        page_w_ = pw;
        page_h_ = ph;
    }

    // Draws the nodes in order, depth first, with an explicit stack of
    // open groups: nesting depth is user input and has no bound.
    void render(const std::vector<core::Node>& roots);
    void render_node(ContentStream& s, const core::Node& node);

private:
    // One per open node list. The root frame has no group, so its flags stay false; the saved
    // transforms are restored when the group closes.
    struct Frame {
        const std::vector<core::Node>* nodes = nullptr;
        std::size_t next = 0;
        bool saved = false;      // a q opened by the group in the parent stream
        bool form = false;       // the children draw into a transparency group
        float opacity = 1.f;
        std::array<double, 4> bbox{};
        Affine scene_ctm{}, page_ctm{};
    };
    ContentStream& cur() { return *streams_.back(); }
    bool open_group(const core::Group& g, Frame& f);
    void close_group(Frame& f);

    void draw_path(ContentStream& s, const core::PathNode& n);
    void draw_text(ContentStream& s, const core::TextNode& n);
    void draw_image(ContentStream& s, const core::ImageNode& n);
    void draw_markers(ContentStream& s, const core::MarkersNode& n);
    std::string write_form(ContentStream& content, const std::array<double, 4>& bbox, bool group);

    PdfWriter& w_;
    double dpi_;
    double page_w_ = 0, page_h_ = 0;
    // The last entry is the page content or the stream of the innermost open transparency group.
    // owned_ keeps those group streams alive and is pushed and popped in step with streams_.
    std::vector<ContentStream*> streams_;
    std::vector<std::unique_ptr<ContentStream>> owned_;
    Affine scene_ctm_ = IDENTITY;  // product of the group transforms (sizes images)
    Affine page_ctm_;              // user space to page space, as written
    std::map<ImageKey, std::string> images_;
};

// A group that open_group refuses is skipped together with all its children.
void PdfRenderer::render(const std::vector<core::Node>& roots) {
    std::vector<Frame> stack;
    stack.push_back(Frame{&roots});
    while (!stack.empty()) {
        Frame& f = stack.back();
        // The root frame has no group of its own to close.
        if (f.next == f.nodes->size()) {
            Frame done = std::move(f);
            stack.pop_back();
            if (!stack.empty()) close_group(done);
            continue;
        }
        const core::Node& node = (*f.nodes)[f.next++];
        if (const auto* g = std::get_if<core::Group>(&node)) {
            Frame child;
            if (open_group(*g, child)) stack.push_back(std::move(child));
            continue;
        }
        render_node(cur(), node);
    }
}

void PdfRenderer::render_node(ContentStream& s, const core::Node& node) {
    // The case numbers must follow the order of core::Node's alternatives; std::get checks the
    // chosen type.
    switch (node.index()) {
        case 0: draw_path(s, std::get<core::PathNode>(node)); break;
        case 1: draw_text(s, std::get<core::TextNode>(node)); break;
        case 2: draw_image(s, std::get<core::ImageNode>(node)); break;
        case 3: draw_markers(s, std::get<core::MarkersNode>(node)); break;
        default: break;  // groups are opened by render()
    }
}

// Every refusal happens before anything is written to a stream, so returning false leaves the
// renderer's state untouched.
bool PdfRenderer::open_group(const core::Group& g, Frame& f) {
    f.nodes = &g.children;
    f.scene_ctm = scene_ctm_;
    f.page_ctm = page_ctm_;
    const Affine t = f32_entries(g.transform);
    bool differs = false;
    for (std::size_t i = 0; i < 6; ++i)
        if (!(g.transform[i] == IDENTITY[i])) differs = true;
    // A transform PDF cannot express (an entry that is not finite in f32)
    // maps the content nowhere: the group draws nothing.
    if (differs && !finite(t)) return false;
    const Affine new_page = differs ? raster::compose(page_ctm_, t) : page_ctm_;
    const bool form = g.opacity < 1.0f;
    std::optional<raster::RasterPath> clip;
    if (g.clip) clip = to_pdf_path(g.clip->path);
    if (form) {
        // The group's box: the page seen from the group's user space.
        const Affine& m = new_page;
        // Inverts the new page matrix and maps the four page corners back into the group's user
        // space. Example: for m = {2, 0, 0, 2, 0, 0} on a 612 x 792 page, the box is 0..306 by
        // 0..396 before padding.
        const double det = m[0] * m[3] - m[1] * m[2];
        if (!std::isfinite(det) || det == 0.0) return false;
        const double ia = m[3] / det, ib = -m[1] / det, ic = -m[2] / det, id = m[0] / det;
        const double ie = -(ia * m[4] + ic * m[5]), iff = -(ib * m[4] + id * m[5]);
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (auto [px, py] : {std::pair{0.0, 0.0}, {page_w_, 0.0}, {0.0, page_h_}, {page_w_, page_h_}}) {
            const double ux = ia * px + ic * py + ie, uy = ib * px + id * py + iff;
            x0 = std::min(x0, ux);
            y0 = std::min(y0, uy);
            x1 = std::max(x1, ux);
            y1 = std::max(y1, uy);
        }
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return false;
        const double pad = 1.0 + 1e-6 * std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
        f.bbox = {x0 - pad, y0 - pad, x1 + pad, y1 + pad};
    }
    ContentStream& s = cur();
    // A q is opened only when the transform or clip changes state; Frame::saved tells close_group
    // to pair it with a Q.
    if (differs || clip) {
        s.save();
        f.saved = true;
    }
    if (differs) s.concat(t);
    const Affine new_scene = raster::compose(scene_ctm_, g.transform);
    // Set on the parent stream after the concat, so the clip path below uses the group's
    // precision.
    s.set_coord_decimals(decimals_for(new_scene));
    if (clip) s.clip(*clip, g.clip->fill_rule);
    if (form) {
        f.form = true;
        f.opacity = g.opacity;
        // The form stream is pushed after the transform and clip are applied in the parent. Those
        // then still govern the later Do of this form, which runs inside the parent's q.
        owned_.push_back(std::make_unique<ContentStream>(w_.resources(), false));
        streams_.push_back(owned_.back().get());
    }
    page_ctm_ = new_page;
    scene_ctm_ = new_scene;
    cur().set_coord_decimals(decimals_for(scene_ctm_));
    return true;
}

// The form shares the page's resource dictionary by reference. group adds an isolated transparency
// group; the returned name is the XObject's resource name.
std::string PdfRenderer::write_form(ContentStream& content, const std::array<double, 4>& bbox, bool group) {
    PdfDocument& doc = w_.doc();
    const std::uint32_t id = doc.alloc();
    ByteBuf e;
    put(e, "/Type /XObject /Subtype /Form ");
    put_bbox(e, bbox);
    if (group) put(e, " /Group <</S /Transparency /I true>>");
    put(e, " /Resources ");
    put_ref(e, w_.resources_id());
    doc.write_stream(id, view(e), content.buf(), true);
    return w_.resources().add_xobject(id);
}

// The form is invoked, with its opacity state, before the group's own Q, so the group's transform
// and clip still apply to it. The saved transforms and the parent's precision are then restored.
void PdfRenderer::close_group(Frame& f) {
    if (f.form) {
        ContentStream* content = streams_.back();
        streams_.pop_back();
        const std::string name = write_form(*content, f.bbox, true);
        // The stream is destroyed only after its bytes were written into the document.
        owned_.pop_back();
        ContentStream& s = cur();
        s.save();
        s.gs(w_.resources().opacity_state(f.opacity));
        s.invoke(name);
        s.restore();
    }
    if (f.saved) cur().restore();
    scene_ctm_ = f.scene_ctm;
    page_ctm_ = f.page_ctm;
    cur().set_coord_decimals(decimals_for(scene_ctm_));
}

void PdfRenderer::draw_path(ContentStream& s, const core::PathNode& n) {
    PdfPaint paint;
    paint.fill = n.fill;
    paint.rule = n.fill_rule;
    // Strokes that stroke_visible rejects are dropped; a path with neither fill nor visible
    // stroke, or one that fails conversion, draws nothing.
    if (n.stroke && stroke_visible(*n.stroke)) paint.stroke = n.stroke;
    if (!paint.fill && !paint.stroke) return;
    auto p = to_pdf_path(n.path);
    if (!p) return;
    s.prepare_paint(paint);
    s.path(*p);
    s.paint_op(paint);
}

void PdfRenderer::draw_text(ContentStream& s, const core::TextNode& n) {
    const float ox = static_cast<float>(n.x), oy = static_cast<float>(n.y);
    if (!std::isfinite(ox) || !std::isfinite(oy)) return;
    bool colour_set = false;
    for (const core::GlyphRun& run : n.runs) {
        if (run.glyphs.empty()) continue;
        const float size = run.size;
        if (!std::isfinite(size) || !(size > 0.f)) continue;
        EmbeddedFont& font = w_.fonts().get(run.font, w_.doc(), w_.resources());
        if (!colour_set) {
            s.fill_color(n.color);
            colour_set = true;
        }
        // Each glyph's share of the run text; the ToUnicode map carries it
        // unless the glyph stands for nothing here or for another text
        // elsewhere, and then the run's text is given as ActualText.
        const std::size_t len = run.text.size();
        const std::size_t count = run.glyphs.size();
        std::vector<std::string_view> parts(count);
        bool actual = false;
        for (std::size_t i = 0; i < count; ++i) {
            // A glyph's share runs from its cluster to the next glyph's cluster, clamped into the
            // text. Glyphs sharing a cluster leave the earlier ones empty. Example: text "fi x"
            // with clusters 0, 2, 3 gives "fi", " ", "x".
            const std::size_t start = std::min<std::size_t>(run.glyphs[i].cluster, len);
            std::size_t end = i + 1 < count ? run.glyphs[i + 1].cluster : len;
            end = std::min(std::max(end, static_cast<std::size_t>(run.glyphs[i].cluster)), len);
            if (end > start) parts[i] = std::string_view(run.text).substr(start, end - start);
            font.use(run.glyphs[i].glyph_id);
            if (!font.maps_to(run.glyphs[i].glyph_id, parts[i])) actual = true;
        }
        // Claiming happens only after actual is final, so every glyph in the run is claimed with
        // the same flag.
        for (std::size_t i = 0; i < count; ++i) font.claim(run.glyphs[i].glyph_id, parts[i], !actual);
        bool finite_glyphs = true;
        for (const auto& g : run.glyphs)
            if (!std::isfinite(g.x) || !std::isfinite(g.y)) finite_glyphs = false;
        // A run with non-finite glyph positions is skipped after its glyphs were already used and
        // claimed in the font.
        if (!finite_glyphs) continue;

        ByteBuf& b = s.buf();
        if (actual) {
            put(b, "/Span <</ActualText ");
            put_text_string(b, run.text);
            put(b, ">> BDC\n");
        }
        put(b, "BT\n/");
        put(b, font.resource_name());
        put(b, ' ');
        put_num(b, size, 4);
        put(b, " Tf\n");
        // The text matrix flips y back so glyphs stand upright in the y-down scene space; the
        // origin is the first glyph's x.
        const double x0 = static_cast<double>(ox + run.glyphs[0].x);
        put(b, "1 0 0 -1 ");
        put_num(b, x0, 3);
        put(b, ' ');
        put_num(b, oy, 3);
        put(b, " Tm\n");
        // Glyph i sits at origin + its x: TJ moves the pen by the glyph's
        // /W width and the adjustment between glyphs makes up the rest
        // (kerning, mark offsets), computed from the pen a reader will have.
        double pen = x0;
        double rise = 0.0;
        bool open = false, in_hex = false;
        std::size_t in_array = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& g = run.glyphs[i];
            // Negated because the text matrix flips y. A change of rise ends the open TJ array,
            // since Ts cannot appear inside one.
            const double want_rise = -static_cast<double>(g.y);
            if (want_rise != rise) {
                if (in_hex) put(b, '>');
                if (open) put(b, "] TJ\n");
                open = in_hex = false;
                put_num(b, want_rise, 3);
                put(b, " Ts\n");
                rise = want_rise;
            }
            // Long runs are cut into several arrays, after a space where
            // one comes (extraction tools may break a word at a cut), and
            // always before an array reaches the readers' limits.
            if (open && (in_array >= 8000 || (in_array >= 4000 && parts[i - 1] == " "))) {
                if (in_hex) put(b, '>');
                put(b, "] TJ\n");
                open = in_hex = false;
            }
            if (!open) in_array = 0;
            ++in_array;
            if (!open) {
                put(b, '[');
                open = true;
            }
            // Place this glyph at its position.
            const double target = static_cast<double>(ox + g.x);
            const double gap = target - pen;
            // A TJ number moves the pen back by number / 1000 * size, so the gap is negated and
            // rounded to hundredths. The pen is then moved by the rounded value, so the rounding
            // error does not build up. Example: size 10 and a gap of 0.5 give -50, and the pen
            // advances 0.5.
            const double adj = std::round(-gap * 1000.0 / size * 100.0) / 100.0;
            if (adj != 0.0) {
                if (in_hex) put(b, '>');
                in_hex = false;
                put(b, ' ');
                put_num(b, adj, 2);
                put(b, ' ');
                pen -= adj / 1000.0 * size;
            }
            if (!in_hex) {
                put(b, '<');
                in_hex = true;
            }
            put_hex16(b, g.glyph_id);
            pen += font.width(g.glyph_id) / 1000.0 * size;
        }
        if (in_hex) put(b, '>');
        if (open) put(b, "] TJ\n");
        if (rise != 0.0) put(b, "0 Ts\n");
        put(b, "ET\n");
        if (actual) put(b, "EMC\n");
    }
}

// Sizes are tested after the float cast because float values are what the matrix carries;
// non-positive or non-finite boxes draw nothing.
void PdfRenderer::draw_image(ContentStream& s, const core::ImageNode& n) {
    const double x = std::min(n.x0, n.x1), y = std::min(n.y0, n.y1);
    const double w = std::max(n.x0, n.x1) - x, h = std::max(n.y0, n.y1) - y;
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    if (!(std::isfinite(fw) && std::isfinite(fh) && fw > 0.f && fh > 0.f)) return;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return;
    // An image with a zero side or a buffer of the wrong length cannot
    // become an image object: nothing is drawn, as in the raster backend.
    if (!n.image.well_formed() || n.image.width == 0 || n.image.height == 0) return;
    const auto [tw, th] = image_size(n, scene_ctm_, dpi_);
    if (tw == 0 || th == 0) return;
    const ImageKey key{n.image.rgba.get(), tw, th};
    std::string name;
    if (auto it = images_.find(key); it != images_.end()) {
        name = it->second;
    } else {
        std::uint32_t id;
        if (tw == n.image.width && th == n.image.height) {
            id = write_image(w_.doc(), n.image.rgba->data(), tw, th);
        } else {
            const core::ImageData r = n.image.resampled_to(tw, th);
            // A resample that does not give well-formed data draws nothing and caches nothing.
            if (!r.well_formed()) return;
            id = write_image(w_.doc(), r.rgba->data(), tw, th);
        }
        name = w_.resources().add_xobject(id);
        images_.emplace(key, name);
    }
    // Images are painted with the current fill opacity: make it opaque.
    s.fill_alpha(255);
    s.save();
    // Maps the image's unit square onto the box, with the height negated and the origin at the
    // box's bottom edge, so the image's top row lands at the top in the y-down space.
    s.concat({fw, 0, 0, -fh, fx, static_cast<double>(fy + fh)}, 4);
    s.invoke(name);
    s.restore();
}

void PdfRenderer::draw_markers(ContentStream& s, const core::MarkersNode& n) {
    if (n.positions.empty()) return;
    auto outline = to_pdf_path(n.marker);
    if (!outline) return;
    PdfPaint paint;
    paint.rule = n.fill_rule;
    if (n.stroke && stroke_visible(*n.stroke)) paint.stroke = n.stroke;
    const bool coloured = n.colors.has_value();
    std::size_t count = n.positions.size();
    if (coloured) {
        // Only positions that have a colour are drawn; black is a placeholder so that paint_op
        // still emits a fill.
        count = std::min(count, n.colors->size());
        paint.fill = core::Color{0, 0, 0, 255};  // each position brings its own colour
    } else {
        paint.fill = n.fill;
    }
    if ((!paint.fill && !paint.stroke) || count == 0) return;

    // One reusable form per node: the outline with the node's paint. With
    // per-point colours the form leaves the fill colour and its opacity to
    // the caller, which sets them before each use.
    ContentStream form(w_.resources(), false);
    // The form inherits the current precision because its outline is drawn in the same user space.
    form.set_coord_decimals(s.coord_decimals());
    form.prepare_paint(paint, !coloured);
    form.path(*outline);
    form.paint_op(paint);
    const std::string name = write_form(form, paint_bounds(*outline, paint), false);

    ByteBuf& b = s.buf();
    // The translate-only cm places the marker unscaled at each position. A position that is not
    // finite is skipped, and the colour index stays aligned with i.
    for (std::size_t i = 0; i < count; ++i) {
        const core::Point p = n.positions[i];
        const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (coloured) s.fill_color((*n.colors)[i]);
        put(b, "q 1 0 0 1 ");
        put_num(b, x, s.coord_decimals());
        put(b, ' ');
        put_num(b, y, s.coord_decimals());
        put(b, " cm /");
        put(b, name);
        put(b, " Do Q\n");
    }
}

}  // namespace

std::expected<void, std::string> render_into(PdfWriter& writer, const core::Scene& scene,
                                             const std::optional<std::string>& alt, double dpi) {
    // The size must be positive and finite as a float and below the float maximum; the message
    // prints the values as given.
    const float fw = static_cast<float>(scene.width), fh = static_cast<float>(scene.height);
    constexpr double F32_MAX = static_cast<double>(std::numeric_limits<float>::max());
    const bool ok = std::isfinite(fw) && std::isfinite(fh) && fw > 0.f && fh > 0.f &&
                    std::fabs(scene.width) < F32_MAX && std::fabs(scene.height) < F32_MAX;
    if (!ok) {
        return std::unexpected("figure size must be positive, got " + shortest_decimal(scene.width) + " x " +
                               shortest_decimal(scene.height) + " pt");
    }
    // begin_page must run before the renderer is built, because the renderer takes the page
    // content stream. The figure's marked content wraps the whole scene.
    writer.begin_page(fw, fh);
    if (alt) writer.begin_figure();
    PdfRenderer r(writer, dpi, fh);
    r.set_page(fw, fh);
    r.render(scene.nodes);
    if (alt) writer.end_figure(*alt);
    return {};
}

// Tagging adds the Figure structure (alt text "figure" when none is given) and metadata with
// producer "vexil" and language "en". A serialization failure is reported with a prefix.
std::expected<ByteBuf, std::string> scene_to_pdf(const core::Scene& scene, const PdfOptions& options) {
    PdfWriter writer;
    std::optional<std::string> alt;
    if (options.tagged) alt = options.alt.value_or("figure");
    auto drawn = render_into(writer, scene, alt, options.dpi);
    if (!drawn) return std::unexpected(drawn.error());
    if (options.tagged) writer.set_metadata(PdfMetadata{options.title, "vexil", "en"});
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected("PDF serialization failed: " + bytes.error());
    return bytes;
}

}  // namespace vexil::pdf
