// Paths and stroke settings in the form handed to the rasteriser (f32
// points), and the fill and stroke primitives every raster drawing uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/scene.h"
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
void fill_path(const Target& target, const RasterPath& path, const Affine& transform,
               core::FillRule rule, core::Color color, const ClipMask* clip);
// chunks, when given for a solid stroke, limits the work to the runs of
// points that can reach the target.
void stroke_path(const Target& target, const RasterPath& path, const Affine& transform,
                 const RasterStroke& stroke, core::Color color, const ClipMask* clip,
                 const PathChunks* chunks = nullptr);
// Vertices handed to the rasteriser by this process so far, for tests that
// bound the work of hostile input.
std::uint64_t rasterised_vertices();

// Fills path into an 8-bit coverage mask (the clip of a group).
void fill_mask(ClipMask& mask, const RasterPath& path, const Affine& transform,
               core::FillRule rule);

}  // namespace vexil::raster
