// Paths and stroke settings in the form handed to the rasteriser (f32
// points), and the fill and stroke primitives every raster drawing uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/scene.h"
#include "coverage/geometry.h"
#include "raster/pixmap.h"

namespace vexil::raster {

// Commands as core::Verb values with their points flattened to f32 x, y
// pairs (MoveTo/LineTo one point, QuadTo two, CurveTo three, Close none).
struct RasterPath {
    std::vector<core::Verb> verbs;
    std::vector<float> xy;
    bool has_curves = false;
    // Bounds of every point (control points included).
    float min_x = 0.f, min_y = 0.f, max_x = 0.f, max_y = 0.f;

    std::size_t point_count() const { return xy.size() / 2; }
};

// Builds a RasterPath command by command: a MoveTo right after a MoveTo
// replaces its point, and a Close right after a Close is dropped.
class RasterPathBuilder {
public:
    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();
    // The finished path, or nothing with fewer than two points or
    // non-finite bounds.
    std::optional<RasterPath> finish();

private:
    void add(float x, float y);
    RasterPath p_;
};

// Raised when a path needs more coverage cells in one pixel row than any
// render may hold; its text is the export's ValueError message.
struct RasterLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class RasterCap : std::uint8_t { Butt, Round, Square };
enum class RasterJoin : std::uint8_t { Miter, Round, Bevel };

struct RasterStroke {
    float width = 1.f;
    float miter_limit = 4.f;
    RasterCap cap = RasterCap::Butt;
    RasterJoin join = RasterJoin::Round;
    std::vector<float> dash;  // empty: solid
};

// Boxes of consecutive runs of points of a long open polyline, so that a
// band strokes only the runs that reach it. Box i covers points
// [i * PATH_CHUNK, (i + 1) * PATH_CHUNK] (the last one shared with the next
// run) in the path's own coordinates: min x, min y, max x, max y.
constexpr std::size_t PATH_CHUNK = 256;
struct PathChunks {
    std::vector<std::array<float, 4>> boxes;
};
// Nothing unless the path has only MoveTo and LineTo commands.
std::optional<PathChunks> chunk_polyline(const RasterPath& path);

std::optional<RasterPath> to_raster_path(const core::Path& path);
RasterStroke to_raster_stroke(const core::Stroke& stroke);

// Anti-aliased fill of path under transform into target (clipped to the
// target and the optional mask), source-over.
// tolerance: the chord tolerance of curves in device pixels (0: the
// general one, which keeps coverage within one level of the true curve).
void fill_path(const Target& target, const RasterPath& path, const Affine& transform,
               core::FillRule rule, core::Color color, const ClipMask* clip,
               float tolerance = 0.f);

// Chord tolerance of glyph outlines (device pixels): glyphs have many small
// curves, and a hundredth of a pixel keeps every pixel within a few levels
// of the true outline with far fewer chords than the general tolerance.
constexpr float GLYPH_TOLERANCE = 0.01f;
// chunks, when given for a solid stroke, limits the work to the runs of
// points that can reach the target.
void stroke_path(const Target& target, const RasterPath& path, const Affine& transform,
                 const RasterStroke& stroke, core::Color color, const ClipMask* clip,
                 const PathChunks* chunks = nullptr);
// Points of flattened paths and stroke outlines made by this process so
// far, for tests that bound the work of hostile input.
std::uint64_t rasterised_vertices();

// Fills path into an 8-bit coverage mask (the clip of a group).
void fill_mask(ClipMask& mask, const RasterPath& path, const Affine& transform,
               core::FillRule rule);

// The raster of a banded render: its size and band geometry.
struct BandGeometry {
    std::uint32_t width = 0, height = 0;
    std::uint32_t rows_per_band = 0, bands = 0;
};

// A fill or a stroke turned once per render into the device-space edges of
// its outline, binned to the bands its rows reach, so that every band adds
// only its own edges and nothing is flattened or stroked again.
struct PreparedShape {
    Affine transform{};   // the transform it was prepared under
    core::Color color{};  // the paint (a fine dash pattern scales its alpha)
    bool even_odd = false;
    // The outline in device pixels as runs of consecutive points (each
    // contour closed by repeating its first point, broken where a point is
    // not finite), cut into chunks of a few edges. meta holds, in one
    // allocation, offsets[bands + 1], then the chunk numbers band
    // first_band + j draws (entries offsets[j] .. offsets[j + 1] after the
    // offsets), then two words per chunk from chunk_at on: its first point
    // and its number of edges.
    std::vector<coverage::Point> pts;
    std::uint32_t first_band = 0, bands = 0, chunk_at = 0;
    std::vector<std::uint32_t> meta;
};

// Nothing when the shape draws nothing in the raster.
std::optional<PreparedShape> prepare_fill(const RasterPath& path, const Affine& transform,
                                          core::FillRule rule, core::Color color,
                                          const BandGeometry& raster);
std::optional<PreparedShape> prepare_stroke(const RasterPath& path, const Affine& transform,
                                            const RasterStroke& stroke, core::Color color,
                                            const BandGeometry& raster);

// Glyph outlines of one text node in device space, each with its rows.
struct PreparedGlyphs {
    Affine transform{};
    std::vector<float> edges;
    struct Glyph {
        std::uint32_t begin = 0, end = 0;  // edge range
        float y0 = 0.f, y1 = 0.f;          // device rows reached
    };
    std::vector<Glyph> glyphs;
};
// Adds one glyph outline (drawn at its origin under transform) to glyphs.
void prepare_glyph(PreparedGlyphs& glyphs, const RasterPath& outline, const Affine& transform);

// Whether t is the transform p moved by whole pixels (equal linear parts
// after f32 rounding).
bool is_pixel_move(const Affine& p, const Affine& t);

// Draws a prepared shape (or glyphs) into target, which must be band
// target.band of the render or a part of it, under t: the prepared
// transform moved by whole pixels. False, with nothing drawn, when t is not
// such a move or the target belongs to no band.
bool draw_prepared(const Target& target, const PreparedShape& shape, const Affine& t,
                   const ClipMask* clip, const BandGeometry& raster);
bool draw_prepared(const Target& target, const PreparedGlyphs& glyphs, const Affine& t,
                   core::Color color, const ClipMask* clip);

}  // namespace vexil::raster
