// Scene model: the retained drawing list every builder appends to and every
// backend walks read-only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexil::core {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

// Path commands, stored as a verb list plus a flat point list: MoveTo and
// LineTo own one point, QuadTo two (control, end), CurveTo three
// (control1, control2, end), Close none. This keeps million-point polylines
// compact while preserving the ordered-command model.
enum class Verb : std::uint8_t { MoveTo, LineTo, QuadTo, CurveTo, Close };

constexpr int verb_point_count(Verb v) {
    switch (v) {
        case Verb::MoveTo:
        case Verb::LineTo: return 1;
        case Verb::QuadTo: return 2;
        case Verb::CurveTo: return 3;
        case Verb::Close: return 0;
    }
    return 0;
}

struct Path {
    std::vector<Verb> verbs;
    std::vector<Point> points;

    void move_to(Point p) { verbs.push_back(Verb::MoveTo); points.push_back(p); }
    void line_to(Point p) { verbs.push_back(Verb::LineTo); points.push_back(p); }
    void quad_to(Point c, Point p) {
        verbs.push_back(Verb::QuadTo);
        points.push_back(c);
        points.push_back(p);
    }
    void curve_to(Point c1, Point c2, Point p) {
        verbs.push_back(Verb::CurveTo);
        points.push_back(c1);
        points.push_back(c2);
        points.push_back(p);
    }
    void close() { verbs.push_back(Verb::Close); }
    bool empty() const { return verbs.empty(); }
    void reserve(std::size_t n_verbs, std::size_t n_points) {
        verbs.reserve(n_verbs);
        points.reserve(n_points);
    }

    // Calls f(verb, pts) for every command in order; pts points at the
    // command's points (nullptr-free but unused for Close).
    template <class F>
    void for_each(F&& f) const {
        std::size_t k = 0;
        for (Verb v : verbs) {
            const Point* p = points.data() + k;
            f(v, p);
            k += static_cast<std::size_t>(verb_point_count(v));
        }
    }
    friend bool operator==(const Path&, const Path&) = default;
};

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

enum class FillRule : std::uint8_t { NonZero, EvenOdd };
enum class LineCap : std::uint8_t { Butt, Round, Square };
enum class LineJoin : std::uint8_t { Miter, Round, Bevel };

struct Stroke {
    double width = 1.0;
    Color color;
    std::optional<std::vector<float>> dash;  // never fewer than two entries
    LineCap cap = LineCap::Butt;
    LineJoin join = LineJoin::Round;
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

// Exact, case-sensitive style names; anything unrecognised falls back.
LineCap parse_cap(const std::string& s);          // "round", "square", else Butt
LineJoin parse_join(const std::string& s);        // "miter", "bevel", else Round
FillRule parse_fill_rule(const std::string& s);   // "evenodd", else NonZero
// Keeps a dash list only when it has at least two entries.
std::optional<std::vector<float>> keep_dash(std::optional<std::vector<float>> dash);

// Shared font-file bytes plus a face index. The address of the byte buffer
// is the identity caches and vector writers key on.
struct FontData {
    SharedBytes bytes;
    std::uint32_t index = 0;
    friend bool operator==(const FontData& a, const FontData& b) {
        return a.bytes == b.bytes && a.index == b.index;
    }
};

struct PositionedGlyph {
    float x = 0.f, y = 0.f;   // points, relative to the text origin, y down
    float advance = 0.f;      // points
    std::uint32_t cluster = 0;  // byte offset of the source character in the run text
    std::uint16_t glyph_id = 0;
};

struct GlyphRun {
    std::vector<PositionedGlyph> glyphs;
    std::string text;  // exactly the source substring shaped into this run
    FontData font;
    float size = 0.f;  // points
};

struct PathNode {
    Path path;
    std::optional<Stroke> stroke;
    std::optional<Color> fill;
    FillRule fill_rule = FillRule::NonZero;
};

struct TextNode {
    std::vector<GlyphRun> runs;
    double x = 0.0, y = 0.0;  // baseline origin
    Color color;
};

// Normalised scalar data behind a colour-mapped image: one f32 per pixel in
// [0, 1] or NaN for no data, and the 1024-byte LUT that produced the pixels.
struct ImageField {
    std::shared_ptr<const std::vector<float>> values;
    SharedBytes lut;
};

struct ImageData {
    SharedBytes rgba;  // RGBA8, straight alpha, row-major, top row first
    std::optional<ImageField> field;
    std::uint32_t width = 0, height = 0;

    // True when the buffer holds exactly width * height * 4 bytes; backends
    // draw nothing else as an image.
    bool well_formed() const;
    // The same image with its field set to (values, lut).
    ImageData with_field(std::vector<float> values, Bytes lut) const;
    // The image brought to dst_width x dst_height pixels (box filter; the
    // scalar field is averaged when present, premultiplied colour otherwise).
    ImageData resampled_to(std::uint32_t dst_width, std::uint32_t dst_height) const;
};

struct ImageNode {
    ImageData image;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;  // normalised: x0 <= x1, y0 <= y1
};

struct MarkersNode {
    Path marker;  // one outline centred on the origin, in points
    std::vector<Point> positions;
    std::optional<std::vector<Color>> colors;  // one per position when colour-mapped
    std::optional<Stroke> stroke;
    std::optional<Color> fill;
    FillRule fill_rule = FillRule::NonZero;
};

struct ClipPath {
    Path path;
    FillRule fill_rule = FillRule::NonZero;
};

struct Node;

struct Group {
    std::vector<Node> children;
    std::array<double, 6> transform{1, 0, 0, 1, 0, 0};  // a b c d e f
    std::optional<ClipPath> clip;
    float opacity = 1.0f;

    Group() = default;
    Group(const Group&);
    Group(Group&&) noexcept = default;
    Group& operator=(const Group&);
    Group& operator=(Group&&) noexcept;
    // Destroys nested groups with an explicit stack, so that no depth of
    // nesting can exhaust the thread's stack.
    ~Group();
};

// The five node variants, in this order: Path, Text, Image, Markers, Group.
struct Node : std::variant<PathNode, TextNode, ImageNode, MarkersNode, Group> {
    using variant::variant;
};

struct Scene {
    std::vector<Node> nodes;  // root level, drawing order
    double width = 0.0, height = 0.0;  // points
};

// A group that has been opened but not yet closed. A group opened with both
// a rectangle and a circle clip is two nested groups; the inner one closes
// its enclosing one with it.
struct OpenGroup {
    Group group;
    bool closes_enclosing = false;
};

// A scene under construction: the core scene plus the stack of open groups
// (innermost last). Backends only ever see `scene`.
struct SceneBuilder {
    Scene scene;
    std::vector<OpenGroup> group_stack;
};

// Appends node to the innermost open group, else to the root list. Every
// builder appends through this one operation.
void push_node(SceneBuilder& builder, Node node);

// Circle approximation with cubic Beziers at the given flattening tolerance
// (0.05 pt for clips, 0.2 pt for markers).
void append_circle(Path& path, double cx, double cy, double r, double tolerance);
Path circle_to_path(double cx, double cy, double r);

}  // namespace vexil::core
