// The raster renderer: turns a finished scene into a premultiplied RGBA8
// pixel buffer, in horizontal bands drawn in parallel for heavy scenes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scene.h"
#include "raster/pixmap.h"
#include "raster/raster_path.h"
#include "raster/stamp.h"

namespace vexil::raster {

// Hash with a per-process random key, so that nothing can come to depend on
// the iteration order of the cache maps.
std::size_t keyed_hash(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0);

struct ImageKey {
    const void* storage = nullptr;  // the image's shared pixel buffer
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageKey&, const ImageKey&) = default;
};
struct ImageKeyHash {
    std::size_t operator()(const ImageKey& k) const;
};
struct NodeKeyHash {
    std::size_t operator()(const void* p) const;
};

// Per-node preparations shared read-only by all bands of one render.
// Positions of one stamped node that can reach each band, in list order:
// band j holds index[offsets[j] .. offsets[j + 1]].
struct BandPositions {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> index;
};

// A long path converted once for all bands, with its runs of points.
struct PreparedPath {
    RasterPath path;
    std::optional<PathChunks> chunks;
};
// Paths with at least this many points are prepared once per banded render.
constexpr std::size_t PREPARE_MIN_POINTS = 4096;

struct RenderCache {
    std::unordered_map<const void*, StampTiles, NodeKeyHash> stamps;  // key: the MarkersNode
    std::unordered_map<ImageKey, PixelBuffer, ImageKeyHash> images;
    // Set before build_render_cache for banded renders: the band geometry,
    // used to sort the positions of stamped nodes into the bands they reach
    // so that a band does not visit every marker of the scene.
    std::uint32_t rows_per_band = 0;
    std::uint32_t bands = 0;
    std::unordered_map<const void*, BandPositions, NodeKeyHash> band_positions;
    std::unordered_map<const void*, PreparedPath, NodeKeyHash> paths;  // key: the PathNode
    // Set before build_render_cache for banded renders: the raster the
    // shapes below are prepared for. Every path node's fill and stroke and
    // every text node's glyphs become device-space edges once per render;
    // a band then adds only the edges that reach it.
    BandGeometry raster;
    struct PreparedPathNode {
        std::optional<PreparedShape> fill, stroke;  // nothing: draws nothing
    };
    // The prepared path nodes, found through an open-addressing table keyed
    // by the node (a band visits every node, and most reach other bands
    // only: the slot alone tells, without touching the shapes).
    struct ShapeSlot {
        const void* key = nullptr;  // the PathNode
        std::uint32_t index = 0;    // into shape_list
        std::uint32_t first_band = 1, last_band = 0;  // bands its edges reach
        Affine transform{};         // the transform it was prepared under
    };
    struct ShapeKey {
        const void* key = nullptr;  // the PathNode; null: empty entry
        std::uint32_t index = 0;    // into shape_info and shape_list
    };
    std::vector<ShapeKey> shape_slots;  // size a power of two, at most half full
    // In the order the nodes were first met, which is the order every band
    // visits them: a band's lookups walk this array front to back.
    std::vector<ShapeSlot> shape_info;
    std::vector<PreparedPathNode> shape_list;
    const ShapeSlot* find_shape(const void* node) const;
    std::unordered_map<const void*, PreparedGlyphs, NodeKeyHash> texts;     // key: the TextNode
};

// Banding thresholds and the band height limit.
constexpr double BAND_MIN_PIXELS = 250000.0;
constexpr std::uint64_t BAND_MIN_WORK = 400000;
constexpr std::uint32_t BAND_MAX_ROWS = 32;
// Byte limit of one raster, and of the group layers and masks alive at once
// in one render.
constexpr double RASTER_BYTE_LIMIT = 4e9;
constexpr double LAYER_BYTE_LIMIT = 4e9;

struct BandPlan {
    std::uint32_t bands = 1;
    std::uint32_t rows_per_band = 0;  // the last band may be shorter
};
// Scenes with at least this many paths and glyphs are banded below the
// pixel threshold too: each element is prepared once and drawn only by the
// bands it reaches, so many small elements spread over the cores.
constexpr std::uint64_t BAND_MANY_ELEMENTS = 500;

// The banding decision for a width x height raster with work estimate w and
// the scene's number of path nodes and glyphs.
BandPlan plan_bands(std::uint32_t width, std::uint32_t height, std::uint64_t work,
                    std::uint64_t elements = 0);
// Number of path nodes and glyphs in the tree.
std::uint64_t scene_elements(const std::vector<core::Node>& nodes);

// Counts of the temporary buffers one render made, for tests that bound the
// work of hostile scenes.
struct RenderStats {
    std::uint64_t layers = 0;       // group layers allocated
    std::uint64_t masks = 0;        // clip masks allocated
    std::uint64_t buffer_bytes = 0;  // bytes of both, summed over the render
};

// Renders scene at scale pixels per point; the error texts are the ones
// export raises as ValueError.
std::expected<PixelBuffer, std::string> render_pixmap(const core::Scene& scene, double scale,
                                                      bool transparent,
                                                      RenderStats* stats = nullptr);

// Work estimate deciding whether a render is banded.
std::uint64_t scene_work(const std::vector<core::Node>& nodes, const Affine& transform);

void build_render_cache(const std::vector<core::Node>& nodes, const Affine& transform,
                        RenderCache& cache);

void render_node(const Target& target, const core::Node& node, const Affine& transform,
                 const ClipMask* clip, const RenderCache* cache);

// Target pixel size of an image node under transform (the resampling size).
struct ImageTarget {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
ImageTarget image_target_size(const core::ImageNode& node, const Affine& transform);

// The image at the target size, premultiplied; nothing for an empty or
// malformed image.
std::optional<PixelBuffer> image_pixmap(const core::ImageData& image, std::uint32_t width,
                                        std::uint32_t height);

}  // namespace vexil::raster
