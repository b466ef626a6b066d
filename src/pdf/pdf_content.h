// Content streams: drawing operators written into a growing buffer, with the
// graphics state tracked across q/Q so that unchanged colours, opacities and
// stroke settings are not written again. Resources names the ExtGStates,
// XObjects and fonts the streams use; one resource dictionary serves the page
// and every form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/scene.h"
#include "pdf/pdf_syntax.h"
#include "raster/raster_path.h"

namespace vexil::pdf {

class Resources {
public:
    // The name of the ExtGState with these entries, made on first use.
    // Alphas are bytes 0..255 (a / 255), or -1 to leave that entry out.
    std::string alpha_state(int fill_alpha, int stroke_alpha);
    // The ExtGState setting both alphas to a group opacity in [0, 1].
    std::string opacity_state(float opacity);

    std::string add_xobject(std::uint32_t id);  // "X<k>"
    std::string add_font(std::uint32_t id);     // "F<k>"

    // The resource dictionary "<< ... >>".
    void write(ByteBuf& out) const;

private:
    std::string state_for(const std::string& entries);
    std::map<std::string, std::string> states_;  // entries -> name
    std::vector<std::pair<std::string, std::string>> state_list_;  // name, entries
    std::vector<std::pair<std::string, std::uint32_t>> xobjects_;
    std::vector<std::pair<std::string, std::uint32_t>> fonts_;
};

// Paint settings of one path draw.
struct PdfPaint {
    std::optional<core::Color> fill;  // none: not filled
    core::FillRule rule = core::FillRule::NonZero;
    std::optional<core::Stroke> stroke;  // none: not stroked
};

// Stroke settings as written: width, miter limit 10, cap and join one to one,
// the dash (phase 0) only when it is a list every reader accepts.
struct PdfStroke {
    float width = 1.f;
    int cap = 0;   // 0 butt, 1 round, 2 square
    int join = 0;  // 0 miter, 1 round, 2 bevel
    std::vector<float> dash;  // empty: solid
};
PdfStroke to_pdf_stroke(const core::Stroke& stroke);
// A scene path as written: f32 points, a MoveTo after a MoveTo replaces it,
// a repeated Close is dropped; nothing with fewer than two points or bounds
// that are not finite (the node or clip is then skipped). The same
// conversion the raster backend makes.
std::optional<raster::RasterPath> to_pdf_path(const core::Path& path);
// Strokes that draw nothing (width not finite or not positive) are skipped.
bool stroke_visible(const core::Stroke& stroke);

class ContentStream {
public:
    // known_defaults: the stream starts in the page's initial graphics state
    // (black, opaque, width 1, butt caps, miter joins, solid); forms start
    // from an inherited, unknown state.
    ContentStream(Resources& res, bool known_defaults);

    ByteBuf& buf() { return buf_; }
    // Digits after the point for path coordinates: two (a hundredth of a
    // point) at page scale, more under transforms that magnify.
    int coord_decimals() const { return coord_decimals_; }
    void set_coord_decimals(int d) { coord_decimals_ = d; }
    void save();
    void restore();

    void concat(const std::array<double, 6>& m, int decimals = 6);
    void fill_color(core::Color c);    // rg and the fill alpha
    void stroke_color(core::Color c);  // RG and the stroke alpha
    void fill_rgb(core::Color c);      // rg only
    void fill_alpha(std::uint8_t a);
    void stroke_alpha(std::uint8_t a);
    void stroke_style(const PdfStroke& s);

    // Path construction (m, l, c, h; quadratic segments raised to cubics).
    void path(const raster::RasterPath& p);
    // The path's paint operator for the paint, and the colour, alpha and
    // stroke settings it needs first (set before the path is written).
    void prepare_paint(const PdfPaint& paint, bool set_fill_color = true);
    void paint_op(const PdfPaint& paint);
    void clip(const raster::RasterPath& p, core::FillRule rule);
    void invoke(const std::string& xobject_name);  // /Name Do
    void gs(const std::string& name);

private:
    struct State {
        std::int32_t fill_rgb = -1, stroke_rgb = -1;  // 0xRRGGBB, -1 unknown
        int fill_alpha = -1, stroke_alpha = -1;
        float width = -1.f;
        int cap = -1, join = -1;
        bool miter = false;
        bool dash_known = false;
        std::vector<float> dash;
    };
    Resources& res_;
    ByteBuf buf_;
    int coord_decimals_ = 2;
    State cur_;
    std::vector<State> stack_;
};

}  // namespace vexil::pdf
