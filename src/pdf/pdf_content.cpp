/*
 * Builds the resource dictionary of a PDF page and the operators of its content stream. Resources
 * hands out names for graphics states (deduplicated by their entry text), for XObjects and for
 * fonts, and write emits the dictionary that those names refer to. ContentStream appends operators
 * to its buffer and caches the current colour, alpha and stroke settings in cur_, writing an
 * operator only when a value changes. save and restore push and pop that cache alongside q and Q,
 * so it keeps matching the PDF state. The to_pdf_* helpers convert core paths and strokes
 * beforehand.
 */
#include "pdf/pdf_content.h"

#include <cmath>

namespace vexil::pdf {

// ------------------------------------------------------------- resources

std::string Resources::state_for(const std::string& entries) {
    // Identical entry strings share one name, so repeated alpha settings add a single ExtGState.
    // New names are G0, G1, ... in creation order, and state_list_ keeps that order for write.
    auto it = states_.find(entries);
    if (it != states_.end()) return it->second;
    std::string name(1, 'G');
    name += std::to_string(state_list_.size());
    states_.emplace(entries, name);
    state_list_.emplace_back(name, entries);
    return name;
}

std::string Resources::alpha_state(int fill_alpha, int stroke_alpha) {
    ByteBuf e;
    // A negative alpha leaves its entry out: alpha_state(128, -1) sets only /ca, to 128/255 at
    // four decimals, and leaves stroke alpha untouched.
    if (fill_alpha >= 0) {
        put(e, "/ca ");
        put_num(e, fill_alpha / 255.0, 4);
    }
    if (stroke_alpha >= 0) {
        put(e, fill_alpha >= 0 ? " /CA " : "/CA ");
        put_num(e, stroke_alpha / 255.0, 4);
    }
    return state_for(std::string(e.begin(), e.end()));
}

std::string Resources::opacity_state(float opacity) {
    // NaN and infinities become fully opaque; finite values are clamped to [0, 1].
    double o = std::isfinite(opacity) ? std::clamp(static_cast<double>(opacity), 0.0, 1.0) : 1.0;
    ByteBuf e;
    put(e, "/ca ");
    put_num(e, o, 5);
    put(e, " /CA ");
    put_num(e, o, 5);
    return state_for(std::string(e.begin(), e.end()));
}

std::string Resources::add_xobject(std::uint32_t id) {
    // There is no deduplication here: each call adds a new entry, named by the count so far (X0,
    // X1, ...).
    std::string name(1, 'X');
    name += std::to_string(xobjects_.size());
    xobjects_.emplace_back(name, id);
    return name;
}

std::string Resources::add_font(std::uint32_t id) {
    // Uses the same naming scheme as add_xobject, giving F0, F1, ...
    std::string name(1, 'F');
    name += std::to_string(fonts_.size());
    fonts_.emplace_back(name, id);
    return name;
}

void Resources::write(ByteBuf& out) const {
    // The dictionary is written in a fixed order: ProcSet, graphics states, XObjects, then fonts.
    put(out, "<</ProcSet [/PDF /Text /ImageB /ImageC]");
    if (!state_list_.empty()) {
        put(out, "\n/ExtGState <<");
        for (const auto& [name, entries] : state_list_) {
            put(out, "/");
            put(out, name);
            put(out, " <<");
            put(out, entries);
            put(out, ">> ");
        }
        put(out, ">>");
    }
    // A dictionary of named object references, left out when empty.
    auto put_refs = [&out](const char* key, const auto& refs) {
        if (refs.empty()) return;
        put(out, key);
        for (const auto& [name, id] : refs) {
            put(out, "/");
            put(out, name);
            put(out, " ");
            // Each entry is an indirect reference to object id with generation 0.
            put_uint(out, id);
            put(out, " 0 R ");
        }
        put(out, ">>");
    };
    put_refs("\n/XObject <<", xobjects_);
    put_refs("\n/Font <<", fonts_);
    put(out, ">>");
}

// ---------------------------------------------------------------- strokes

std::optional<raster::RasterPath> to_pdf_path(const core::Path& path) {
    return raster::to_raster_path(path);
}

bool stroke_visible(const core::Stroke& stroke) {
    // The width is narrowed to float first, so a width that is finite as a double but too large
    // for a float counts as invisible.
    const float w = static_cast<float>(stroke.width);
    return std::isfinite(w) && w > 0.f;
}

PdfStroke to_pdf_stroke(const core::Stroke& stroke) {
    PdfStroke s;
    s.width = static_cast<float>(stroke.width);
    // Caps and joins map to the PDF codes 0, 1 and 2 in declaration order.
    switch (stroke.cap) {
        case core::LineCap::Butt: s.cap = 0; break;
        case core::LineCap::Round: s.cap = 1; break;
        case core::LineCap::Square: s.cap = 2; break;
    }
    switch (stroke.join) {
        case core::LineJoin::Miter: s.join = 0; break;
        case core::LineJoin::Round: s.join = 1; break;
        case core::LineJoin::Bevel: s.join = 2; break;
    }
    // A dash list readers reject (a negative entry, all zeros) or that the
    // raster backend draws solid (an odd count, a sum that is not a positive
    // finite number) is written solid, so every output agrees.
    if (stroke.dash && stroke.dash->size() % 2 == 0 && !stroke.dash->empty()) {
        double sum = 0.0;
        bool ok = true;
        for (float d : *stroke.dash) {
            // The negated test also rejects NaN entries.
            if (!(d >= 0.f) || !std::isfinite(d)) ok = false;
            sum += d;
        }
        if (ok && std::isfinite(sum) && sum > 0.0) s.dash = *stroke.dash;
    }
    return s;
}

// ---------------------------------------------------------- content stream

ContentStream::ContentStream(Resources& res, bool known_defaults) : res_(res) {
    // With known_defaults, the cache starts at the PDF initial graphics state (black, opaque,
    // width 1, butt caps, miter joins, dash known), so settings equal to those defaults write
    // nothing. miter stays false so that the first stroke_style still writes the limit once.
    if (known_defaults) {
        cur_.fill_rgb = 0;
        cur_.stroke_rgb = 0;
        cur_.fill_alpha = 255;
        cur_.stroke_alpha = 255;
        cur_.width = 1.f;
        cur_.cap = 0;
        cur_.join = 0;
        cur_.miter = false;  // the initial limit is 10 as well, but say it once
        cur_.dash_known = true;
    }
}

void ContentStream::save() {
    put(buf_, "q\n");
    // Pushing the cache along with q lets restore bring it back to exactly what Q restores, so
    // later changes are not skipped by mistake.
    stack_.push_back(cur_);
}

void ContentStream::restore() {
    put(buf_, "Q\n");
    // Without a matching save, Q is still written and the cache is left as it is.
    if (!stack_.empty()) {
        cur_ = std::move(stack_.back());
        stack_.pop_back();
    }
}

// Writes the six matrix numbers followed by cm, which multiplies them into the current
// transformation.
void ContentStream::concat(const std::array<double, 6>& m, int decimals) {
    for (int i = 0; i < 6; ++i) {
        put_num(buf_, m[static_cast<std::size_t>(i)], decimals);
        put(buf_, ' ');
    }
    put(buf_, "cm\n");
}

namespace {
// Packs the RGB channels into one integer for cache comparison; alpha is tracked separately. (255,
// 128, 0) packs to 0xFF8000.
std::int32_t pack(core::Color c) { return (std::int32_t(c.r) << 16) | (std::int32_t(c.g) << 8) | c.b; }

void put_rgb(ByteBuf& out, core::Color c) {
    put_num(out, c.r / 255.0, 3);
    put(out, ' ');
    put_num(out, c.g / 255.0, 3);
    put(out, ' ');
    put_num(out, c.b / 255.0, 3);
}
}  // namespace

void ContentStream::fill_rgb(core::Color c) {
    if (cur_.fill_rgb == pack(c)) return;
    cur_.fill_rgb = pack(c);
    put_rgb(buf_, c);
    put(buf_, " rg\n");
}

void ContentStream::fill_alpha(std::uint8_t a) {
    if (cur_.fill_alpha == a) return;
    cur_.fill_alpha = a;
    // Alpha is set through a named ExtGState that carries only /ca, so the stroke alpha keeps its
    // value.
    gs(res_.alpha_state(a, -1));
}

void ContentStream::stroke_alpha(std::uint8_t a) {
    if (cur_.stroke_alpha == a) return;
    cur_.stroke_alpha = a;
    gs(res_.alpha_state(-1, a));
}

void ContentStream::fill_color(core::Color c) {
    fill_rgb(c);
    fill_alpha(c.a);
}

void ContentStream::stroke_color(core::Color c) {
    if (cur_.stroke_rgb != pack(c)) {
        cur_.stroke_rgb = pack(c);
        put_rgb(buf_, c);
        put(buf_, " RG\n");
    }
    stroke_alpha(c.a);
}

void ContentStream::gs(const std::string& name) {
    put(buf_, '/');
    put(buf_, name);
    put(buf_, " gs\n");
}

void ContentStream::stroke_style(const PdfStroke& s) {
    if (cur_.width != s.width) {
        cur_.width = s.width;
        put_num(buf_, s.width, 4);
        put(buf_, " w\n");
    }
    if (cur_.cap != s.cap) {
        cur_.cap = s.cap;
        put_int(buf_, s.cap);
        put(buf_, " J\n");
    }
    if (cur_.join != s.join) {
        cur_.join = s.join;
        put_int(buf_, s.join);
        put(buf_, " j\n");
    }
    // The limit is written once per cached state. A restore to a state saved before it was written
    // causes it to be written again.
    if (!cur_.miter) {
        cur_.miter = true;
        put(buf_, "10 M\n");
    }
    // An empty dash list writes [] 0 d, which turns dashing off.
    if (!cur_.dash_known || cur_.dash != s.dash) {
        cur_.dash_known = true;
        cur_.dash = s.dash;
        put(buf_, '[');
        for (std::size_t i = 0; i < s.dash.size(); ++i) {
            if (i) put(buf_, ' ');
            put_num(buf_, s.dash[i], 4);
        }
        put(buf_, "] 0 d\n");
    }
}

void ContentStream::path(const raster::RasterPath& p) {
    const float* xy = p.xy.data();
    float cx = 0.f, cy = 0.f;  // current point, for raising quadratics
    float sx = 0.f, sy = 0.f;  // subpath start
    const int d = coord_decimals_;
    auto pt = [&](float x, float y) {
        put_num(buf_, x, d);
        put(buf_, ' ');
        put_num(buf_, y, d);
    };
    // xy advances by the number of floats each verb consumes (2, 2, 4, 6 and 0), so the verbs and
    // coordinates must agree.
    for (core::Verb v : p.verbs) {
        switch (v) {
            case core::Verb::MoveTo:
                pt(xy[0], xy[1]);
                put(buf_, " m\n");
                cx = sx = xy[0];
                cy = sy = xy[1];
                xy += 2;
                break;
            case core::Verb::LineTo:
                pt(xy[0], xy[1]);
                put(buf_, " l\n");
                cx = xy[0];
                cy = xy[1];
                xy += 2;
                break;
            case core::Verb::QuadTo: {
                const double qx = xy[0], qy = xy[1], ex = xy[2], ey = xy[3];
                // Raises the quadratic to a cubic: each cubic control point lies two thirds of the
                // way from an end point toward the quadratic control point. From (0, 0) with
                // control (3, 3) to (6, 0), the cubic controls are (2, 2) and (4, 2).
                pt(static_cast<float>(cx + 2.0 / 3.0 * (qx - cx)), static_cast<float>(cy + 2.0 / 3.0 * (qy - cy)));
                put(buf_, ' ');
                pt(static_cast<float>(ex + 2.0 / 3.0 * (qx - ex)), static_cast<float>(ey + 2.0 / 3.0 * (qy - ey)));
                put(buf_, ' ');
                pt(xy[2], xy[3]);
                put(buf_, " c\n");
                cx = xy[2];
                cy = xy[3];
                xy += 4;
                break;
            }
            case core::Verb::CurveTo:
                pt(xy[0], xy[1]);
                put(buf_, ' ');
                pt(xy[2], xy[3]);
                put(buf_, ' ');
                pt(xy[4], xy[5]);
                put(buf_, " c\n");
                cx = xy[4];
                cy = xy[5];
                xy += 6;
                break;
            case core::Verb::Close:
                put(buf_, "h\n");
                // Close returns the current point to the subpath start, so a quadratic right after
                // it is raised from the correct point.
                cx = sx;
                cy = sy;
                break;
        }
    }
}

void ContentStream::prepare_paint(const PdfPaint& paint, bool set_fill_color) {
    // With set_fill_color false, the fill colour is left as it is while the stroke is still set.
    if (paint.fill && set_fill_color) fill_color(*paint.fill);
    if (paint.stroke) {
        stroke_color(paint.stroke->color);
        stroke_style(to_pdf_stroke(*paint.stroke));
    }
}

void ContentStream::paint_op(const PdfPaint& paint) {
    const bool eo = paint.rule == core::FillRule::EvenOdd;
    // A path with both fill and stroke gets B, fill only gets f, stroke only gets S, and neither
    // gets n, which ends the path without painting. The starred forms use the even-odd rule, which
    // stroking alone does not need.
    if (paint.fill && paint.stroke) put(buf_, eo ? "B*\n" : "B\n");
    else if (paint.fill) put(buf_, eo ? "f*\n" : "f\n");
    else if (paint.stroke) put(buf_, "S\n");
    else put(buf_, "n\n");
}

void ContentStream::clip(const raster::RasterPath& p, core::FillRule rule) {
    path(p);
    // W sets the clip from the path, and n ends the path without painting it.
    put(buf_, rule == core::FillRule::EvenOdd ? "W* n\n" : "W n\n");
}

void ContentStream::invoke(const std::string& xobject_name) {
    put(buf_, '/');
    put(buf_, xobject_name);
    // Do paints the named XObject, which appears in the resources only if it was registered with
    // add_xobject.
    put(buf_, " Do\n");
}

}  // namespace vexil::pdf
