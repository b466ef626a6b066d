// The raster renderer: node drawing, the work estimate, banding and the
// per-render cache.
#include "raster/render.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "raster/glyph_outline.h"

namespace vexil::raster {

// ------------------------------------------------------------------ hashing

namespace {

std::uint64_t process_key() {
    static const std::uint64_t key = [] {
        std::random_device rd;
        return (std::uint64_t(rd()) << 32) ^ std::uint64_t(rd()) ^ 0x9E3779B97F4A7C15ull;
    }();
    return key;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::size_t keyed_hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t h = mix(process_key() ^ a);
    h = mix(h ^ (b + 0x632BE59BD9B4E019ull));
    h = mix(h ^ (c + 0x8CB92BA72F3D8DD7ull));
    return static_cast<std::size_t>(h);
}

std::size_t ImageKeyHash::operator()(const ImageKey& k) const {
    return keyed_hash(reinterpret_cast<std::uintptr_t>(k.storage), k.width, k.height);
}
std::size_t NodeKeyHash::operator()(const void* p) const {
    return keyed_hash(reinterpret_cast<std::uintptr_t>(p));
}

// ------------------------------------------------------------ work estimate

namespace {

std::uint64_t u64_sat(double v) {
    if (!(v > 0.0)) return 0;  // negative and NaN
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

double at_least_one(double v) { return v > 1.0 ? v : 1.0; }

struct Bounds {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Box of every point of every command (control points included).
Bounds path_bounds(const core::Path& p) {
    if (p.points.empty()) return {};
    Bounds b{p.points[0].x, p.points[0].y, p.points[0].x, p.points[0].y};
    for (const core::Point& q : p.points) {
        b.x0 = std::min(b.x0, q.x);
        b.y0 = std::min(b.y0, q.y);
        b.x1 = std::max(b.x1, q.x);
        b.y1 = std::max(b.y1, q.y);
    }
    return b;
}

// Axis-aligned box of the four transformed corners of b.
Bounds transform_box(const Bounds& b, const Affine& t) {
    const double xs[4] = {b.x0, b.x1, b.x1, b.x0};
    const double ys[4] = {b.y0, b.y0, b.y1, b.y1};
    Bounds r;
    for (int i = 0; i < 4; ++i) {
        const double x = t[0] * xs[i] + t[2] * ys[i] + t[4];
        const double y = t[1] * xs[i] + t[3] * ys[i] + t[5];
        if (i == 0) {
            r = Bounds{x, y, x, y};
        } else {
            r.x0 = std::min(r.x0, x);
            r.y0 = std::min(r.y0, y);
            r.x1 = std::max(r.x1, x);
            r.y1 = std::max(r.y1, y);
        }
    }
    return r;
}

Affine group_affine(const core::Group& g) {
    return Affine{g.transform[0], g.transform[1], g.transform[2],
                  g.transform[3], g.transform[4], g.transform[5]};
}

}  // namespace

std::uint64_t scene_work(const std::vector<core::Node>& nodes, const Affine& t) {
    std::uint64_t total = 0;
    for (const core::Node& node : nodes) {
        std::uint64_t w = 0;
        if (const auto* p = std::get_if<core::PathNode>(&node)) {
            const Bounds b = transform_box(path_bounds(p->path), t);
            w = mul_sat(p->path.verbs.size(), u64_sat(at_least_one(b.y1 - b.y0)));
        } else if (const auto* tx = std::get_if<core::TextNode>(&node)) {
            for (const core::GlyphRun& run : tx->runs)
                w = add_sat(w, mul_sat(run.glyphs.size(),
                                       u64_sat(at_least_one(double(run.size) * std::abs(t[3])))));
        } else if (const auto* im = std::get_if<core::ImageNode>(&node)) {
            const Bounds b = transform_box(Bounds{im->x0, im->y0, im->x1, im->y1}, t);
            w = u64_sat((b.x1 - b.x0) * (b.y1 - b.y0)) >> 5;
        } else if (const auto* mk = std::get_if<core::MarkersNode>(&node)) {
            const Affine lin{t[0], t[1], t[2], t[3], 0, 0};
            const Bounds b = transform_box(path_bounds(mk->marker), lin);
            w = mul_sat(mul_sat(mk->positions.size(), u64_sat(at_least_one(b.x1 - b.x0))),
                        u64_sat(at_least_one(b.y1 - b.y0)));
        } else if (const auto* g = std::get_if<core::Group>(&node)) {
            w = scene_work(g->children, compose(t, group_affine(*g)));
        }
        total = add_sat(total, w);
    }
    return total;
}

BandPlan plan_bands(std::uint32_t width, std::uint32_t height, std::uint64_t work) {
    const std::uint32_t n = (height + BAND_MAX_ROWS - 1) / BAND_MAX_ROWS;
    if (double(width) * double(height) >= BAND_MIN_PIXELS && work >= BAND_MIN_WORK && n >= 2)
        return BandPlan{n, (height + n - 1) / n};
    return BandPlan{1, height};
}

// ------------------------------------------------------------------- images

ImageTarget image_target_size(const core::ImageNode& node, const Affine& t) {
    const std::uint32_t sw = node.image.width, sh = node.image.height;
    const double W = node.x1 - node.x0, H = node.y1 - node.y0;
    double dw = std::hypot(t[0] * W, t[1] * W);
    double dh = std::hypot(t[2] * H, t[3] * H);
    if (dw > sw && dw / sw > 8.0) dw = sw;
    if (dh > sh && dh / sh > 8.0) dh = sh;
    if (sw > 0 && sh > 0 && std::isfinite(dw) && std::isfinite(dh) && dw > 0 && dh > 0) {
        double tw = std::max(std::round(dw), 1.0), th = std::max(std::round(dh), 1.0);
        if (tw * th > 16000000.0) {
            const double k = std::sqrt(16000000.0 / (tw * th));
            tw = std::max(std::round(tw * k), 1.0);
            th = std::max(std::round(th * k), 1.0);
        }
        auto sat = [](double v) -> std::uint32_t {
            return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
        };
        return ImageTarget{sat(tw), sat(th)};
    }
    return ImageTarget{sw, sh};
}

std::optional<PixelBuffer> image_pixmap(const core::ImageData& image, std::uint32_t width,
                                        std::uint32_t height) {
    const core::ImageData src = (width != image.width || height != image.height)
                                    ? image.resampled_to(width, height)
                                    : image;
    if (src.width == 0 || src.height == 0) return std::nullopt;
    // A buffer that does not hold exactly width * height pixels is never
    // read as an image.
    if (!src.well_formed()) return std::nullopt;
    if (src.width >= MAX_RASTER_WIDTH) return std::nullopt;
    PixelBuffer out;
    try {
        out.data.assign(src.rgba->begin(), src.rgba->end());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    out.width = src.width;
    out.height = src.height;
    std::uint8_t* p = out.data.data();
    const std::size_t n = out.data.size();
    for (std::size_t i = 0; i < n; i += 4) {
        const unsigned a = p[i + 3];
        if (a == 255) continue;
        p[i] = static_cast<std::uint8_t>((p[i] * a + 127) / 255);
        p[i + 1] = static_cast<std::uint8_t>((p[i + 1] * a + 127) / 255);
        p[i + 2] = static_cast<std::uint8_t>((p[i + 2] * a + 127) / 255);
    }
    return out;
}

// ------------------------------------------------------------- render cache

namespace {

// For every band, the positions whose tile can reach its rows. Device rows
// are taken under the unbanded transform with two rows of slack on each
// side, which covers the f32 rounding differences of the band transforms;
// the band itself then places each marker exactly.
BandPositions sort_into_bands(const core::MarkersNode& node, const Affine& t,
                              const StampTiles& st, std::uint32_t rpb, std::uint32_t bands) {
    const std::size_t n = node.positions.size();
    std::vector<std::uint32_t> first(n), last(n);
    BandPositions out;
    out.offsets.assign(std::size_t(bands) + 1, 0);
    const double last_band = double(bands - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const core::Point p = node.positions[i];
        const double top = double(static_cast<float>(t[1] * p.x + t[3] * p.y + t[5])) -
                           double(st.anchor_y);
        first[i] = 1;
        last[i] = 0;  // empty unless the rows are finite and reach the raster
        if (!std::isfinite(top)) continue;
        const double lo = std::floor((top - 2.0) / rpb);
        const double hi = std::floor((top + st.tile_height + 2.0) / rpb);
        if (hi < 0.0 || lo > last_band) continue;
        first[i] = static_cast<std::uint32_t>(std::max(lo, 0.0));
        last[i] = static_cast<std::uint32_t>(std::min(hi, last_band));
        for (std::uint32_t j = first[i]; j <= last[i]; ++j) ++out.offsets[j + 1];
    }
    for (std::uint32_t j = 0; j < bands; ++j) out.offsets[j + 1] += out.offsets[j];
    out.index.resize(out.offsets[bands]);
    std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t j = first[i]; j <= last[i] && first[i] <= last[i]; ++j)
            out.index[fill[j]++] = static_cast<std::uint32_t>(i);
    return out;
}

}  // namespace

void build_render_cache(const std::vector<core::Node>& nodes, const Affine& t, RenderCache& cache) {
    for (const core::Node& node : nodes) {
        if (const auto* pn = std::get_if<core::PathNode>(&node)) {
            if (pn->path.points.size() < PREPARE_MIN_POINTS || (!pn->fill && !pn->stroke)) continue;
            if (auto rp = to_raster_path(pn->path)) {
                PreparedPath prep;
                prep.chunks = chunk_polyline(*rp);
                prep.path = std::move(*rp);
                cache.paths.insert_or_assign(static_cast<const void*>(pn), std::move(prep));
            }
        } else if (const auto* im = std::get_if<core::ImageNode>(&node)) {
            const ImageTarget sz = image_target_size(*im, t);
            if (auto pm = image_pixmap(im->image, sz.width, sz.height))
                cache.images.insert_or_assign(ImageKey{im->image.rgba.get(), sz.width, sz.height},
                                              std::move(*pm));
        } else if (const auto* mk = std::get_if<core::MarkersNode>(&node)) {
            if (mk->positions.size() < STAMP_MIN_POSITIONS) continue;
            const auto outline = to_raster_path(mk->marker);
            if (!outline) continue;
            std::optional<RasterStroke> edge;
            std::optional<core::Color> edge_color;
            if (mk->stroke) {
                edge = to_raster_stroke(*mk->stroke);
                edge_color = mk->stroke->color;
            }
            if (auto st = build_stamp_tiles(*outline, mk->fill, edge, edge_color, mk->fill_rule,
                                            mk->colors.has_value(), t)) {
                if (cache.rows_per_band > 0 && cache.bands > 1)
                    cache.band_positions.insert_or_assign(
                        static_cast<const void*>(mk),
                        sort_into_bands(*mk, t, *st, cache.rows_per_band, cache.bands));
                cache.stamps.insert_or_assign(static_cast<const void*>(mk), std::move(*st));
            }
        } else if (const auto* g = std::get_if<core::Group>(&node)) {
            build_render_cache(g->children, compose(t, group_affine(*g)), cache);
        }
    }
}

// ---------------------------------------------------------------- drawing

namespace {

void draw_path_node(const Target& target, const core::PathNode& node, const Affine& t,
                    const ClipMask* clip, const RenderCache* cache) {
    if (!node.fill && !node.stroke) return;
    const RasterPath* path = nullptr;
    const PathChunks* chunks = nullptr;
    std::optional<RasterPath> own;
    if (cache && node.path.points.size() >= PREPARE_MIN_POINTS) {
        auto it = cache->paths.find(&node);
        if (it != cache->paths.end()) {
            path = &it->second.path;
            if (it->second.chunks) chunks = &*it->second.chunks;
        }
    }
    if (!path) {
        own = to_raster_path(node.path);
        if (!own) return;
        path = &*own;
    }
    if (node.fill) fill_path(target, *path, t, node.fill_rule, *node.fill, clip);
    if (node.stroke)
        stroke_path(target, *path, t, to_raster_stroke(*node.stroke), node.stroke->color, clip,
                    chunks);
}

void draw_text_node(const Target& target, const core::TextNode& node, const Affine& t,
                    const ClipMask* clip) {
    for (const core::GlyphRun& run : node.runs) {
        if (run.glyphs.empty()) continue;
        const auto font = open_outline_font(run.font);
        for (const core::PositionedGlyph& g : run.glyphs) {
            const float ox = static_cast<float>(node.x + double(g.x));
            const float oy = static_cast<float>(node.y + double(g.y));
            GlyphPen pen(ox, oy);
            draw_glyph(*font, g.glyph_id, run.size, pen);
            if (auto path = pen.finish())
                fill_path(target, *path, t, core::FillRule::NonZero, node.color, clip);
        }
    }
}

void draw_image_node(const Target& target, const core::ImageNode& node, const Affine& t,
                     const ClipMask* clip, const RenderCache* cache) {
    const ImageTarget sz = image_target_size(node, t);
    const PixelBuffer* pm = nullptr;
    std::optional<PixelBuffer> own;
    if (cache) {
        auto it = cache->images.find(ImageKey{node.image.rgba.get(), sz.width, sz.height});
        if (it != cache->images.end()) pm = &it->second;
    }
    if (!pm) {
        own = image_pixmap(node.image, sz.width, sz.height);
        if (!own) return;
        pm = &*own;
    }
    const double W = node.x1 - node.x0, H = node.y1 - node.y0;
    const Affine place{W / pm->width, 0, 0, H / pm->height, node.x0, node.y0};
    composite_affine(target, pm->data.data(), pm->width, pm->height, to_f32(compose(t, place)), 255,
                     clip);
}

// Allocates a zeroed buffer of n bytes; nothing when the allocator refuses.
std::optional<std::vector<std::uint8_t>> try_zeroed(std::size_t n) {
    try {
        return std::vector<std::uint8_t>(n, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

void draw_group(const Target& target, const core::Group& g, const Affine& t,
                const ClipMask* clip, const RenderCache* cache) {
    const Affine tg = compose(t, group_affine(g));
    std::optional<ClipMask> own_clip;
    const ClipMask* use_clip = clip;
    if (g.clip) {
        if (auto cp = to_raster_path(g.clip->path)) {
            auto cover = try_zeroed(std::size_t(target.width) * target.height);
            // Content that cannot be clipped is not drawn at all.
            if (!cover) return;
            own_clip.emplace(ClipMask{target.width, target.height, std::move(*cover)});
            fill_mask(*own_clip, *cp, tg, g.clip->fill_rule);
            if (clip) intersect_clip(*own_clip, *clip);
            use_clip = &*own_clip;
        }
    }
    if (g.opacity < 1.0f) {
        const float op = std::clamp(g.opacity, 0.0f, 1.0f);
        const unsigned alpha = static_cast<unsigned>(op * 255.0f + 0.5f);
        // A fully transparent layer would draw nothing.
        if (alpha == 0) return;
        auto layer = try_zeroed(std::size_t(target.width) * target.height * 4);
        if (!layer) return;
        const Target lt{layer->data(), target.width, target.height, target.band};
        for (const core::Node& child : g.children) render_node(lt, child, tg, use_clip, cache);
        composite_affine(target, layer->data(), target.width, target.height, IDENTITY, alpha,
                         nullptr);
    } else {
        for (const core::Node& child : g.children) render_node(target, child, tg, use_clip, cache);
    }
}

}  // namespace

void render_node(const Target& target, const core::Node& node, const Affine& t,
                 const ClipMask* clip, const RenderCache* cache) {
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, core::PathNode>) draw_path_node(target, n, t, clip, cache);
            else if constexpr (std::is_same_v<N, core::TextNode>) draw_text_node(target, n, t, clip);
            else if constexpr (std::is_same_v<N, core::ImageNode>)
                draw_image_node(target, n, t, clip, cache);
            else if constexpr (std::is_same_v<N, core::MarkersNode>)
                render_markers(target, n, t, clip, cache);
            else draw_group(target, n, t, clip, cache);
        },
        static_cast<const core::Node::variant&>(node));
}

// ------------------------------------------------------------ render_pixmap

namespace {

std::uint32_t raster_dim(double v) {
    double r = std::round(v);
    if (!(r >= 1.0)) r = 1.0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

std::expected<PixelBuffer, std::string> render_pixmap(const core::Scene& scene, double scale,
                                                      bool transparent) {
    const double s = (std::isfinite(scale) && scale > 0.0) ? scale : 1.0;
    const std::uint32_t w = raster_dim(scene.width * s);
    const std::uint32_t h = raster_dim(scene.height * s);
    const double bytes = double(w) * double(h) * 4.0;
    if (bytes > RASTER_BYTE_LIMIT) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "raster would be %u x %u px (%.1f GB, limit 4 GB); reduce the figure size "
                      "or the dpi",
                      w, h, bytes / 1e9);
        return std::unexpected(std::string(msg));
    }
    auto refuse = [&] {
        return std::unexpected("cannot allocate a " + std::to_string(w) + " x " +
                               std::to_string(h) + " px raster");
    };
    if (w >= MAX_RASTER_WIDTH) return refuse();
    PixelBuffer buf;
    buf.width = w;
    buf.height = h;
    {
        auto data = try_zeroed(std::size_t(w) * h * 4);
        if (!data) return refuse();
        buf.data = std::move(*data);
    }

    const Affine root{s, 0, 0, s, 0, 0};
    const BandPlan plan = plan_bands(w, h, scene_work(scene.nodes, root));
    std::optional<RenderCache> cache;
    if (plan.bands > 1) {
        cache.emplace();
        cache->rows_per_band = plan.rows_per_band;
        cache->bands = plan.bands;
        build_render_cache(scene.nodes, root, *cache);
    }
    const RenderCache* cache_ptr = cache ? &*cache : nullptr;
    const std::uint8_t bg = transparent ? 0 : 255;

    auto draw_band = [&](std::uint32_t i) {
        const std::uint32_t y0 = i * plan.rows_per_band;
        const std::uint32_t rows = std::min(plan.rows_per_band, h - y0);
        const Target band{buf.data.data() + std::size_t(y0) * w * 4, w, rows,
                          plan.bands > 1 ? i : NO_BAND};
        std::memset(band.pixels, bg, std::size_t(rows) * w * 4);
        const Affine bt{s, 0, 0, s, 0, -double(y0)};
        for (const core::Node& node : scene.nodes) render_node(band, node, bt, nullptr, cache_ptr);
    };
    if (plan.bands == 1) {
        draw_band(0);
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::uint32_t>(0, plan.bands, 1),
            [&](const tbb::blocked_range<std::uint32_t>& r) {
                for (std::uint32_t i = r.begin(); i < r.end(); ++i) draw_band(i);
            },
            tbb::simple_partitioner());
    }
    return buf;
}

}  // namespace vexil::raster
