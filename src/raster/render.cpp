// The raster renderer: node drawing, the work estimate, banding and the
// per-render cache.
#include "raster/render.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "core/cancel.h"
#include "raster/glyph_outline.h"

namespace vexil::raster {

// ------------------------------------------------------------------ hashing

namespace {

// Returns a random 64-bit key for this process. It is built once, on the first call, from two
// draws of std::random_device; a function-local static is initialised only once even when several
// threads call at the same time. The key seeds every hash below, so tables keyed by node and image
// addresses spread their entries differently in each process.
std::uint64_t process_key() {
    static const std::uint64_t key = [] {
        std::random_device rd;
        return (std::uint64_t(rd()) << 32) ^ std::uint64_t(rd()) ^ 0x9E3779B97F4A7C15ull;
    }();
    return key;
}

// Scrambles all 64 bits with alternating xor-shifts and multiplications. Both multipliers are odd,
// so every step can be undone, and distinct inputs always give distinct outputs.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace

// Starts from the process key, folds in one word at a time and mixes after each. Each later word
// gets its own constant added before it is folded in, so equal values in different positions are
// folded differently.
std::size_t keyed_hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t h = mix(process_key() ^ a);
    h = mix(h ^ (b + 0x632BE59BD9B4E019ull));
    h = mix(h ^ (c + 0x8CB92BA72F3D8DD7ull));
    return static_cast<std::size_t>(h);
}

std::size_t ImageKeyHash::operator()(const ImageKey& k) const {
    // The key pairs the pixel storage's address with the target size, so one image drawn at two
    // sizes gets two cache entries.
    return keyed_hash(reinterpret_cast<std::uintptr_t>(k.storage), k.width, k.height);
}
std::size_t NodeKeyHash::operator()(const void* p) const {
    // Entries keyed by node address stay valid only while the scene's nodes stay at the same
    // addresses.
    return keyed_hash(reinterpret_cast<std::uintptr_t>(p));
}

// ------------------------------------------------------------ work estimate

namespace {

std::uint64_t u64_sat(double v) {
    // The comparison is false for NaN, zero and negative values, so all of them give 0.
    if (!(v > 0.0)) return 0;  // negative and NaN
    // As a double, this literal rounds to 2^64. Anything at or above it saturates, and every
    // smaller value converts without going out of range.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    // On overflow the result is the largest count instead of a wrapped one. An overflowing
    // estimate therefore still compares as large work.
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

// NaN also gives 1 because the comparison is false for it. A flat or broken box still counts as
// one row or column.
double at_least_one(double v) { return v > 1.0 ? v : 1.0; }

struct Bounds {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Box of every point of every command (control points included).
Bounds path_bounds(const core::Path& p) {
    // An empty path gives the zero box at the origin.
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
    // All four corners are needed because a rotation or skew can carry any of them to an extreme.
    // The layout is x' = t[0]x + t[2]y + t[4] and y' = t[1]x + t[3]y + t[5].
    const double xs[4] = {b.x0, b.x1, b.x1, b.x0};
    const double ys[4] = {b.y0, b.y0, b.y1, b.y1};
    Bounds r;
    for (int i = 0; i < 4; ++i) {
        const double x = t[0] * xs[i] + t[2] * ys[i] + t[4];
        const double y = t[1] * xs[i] + t[3] * ys[i] + t[5];
        // The first corner seeds the box, so no infinite starting value is needed.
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

namespace {

// Walks a node list depth-first with an explicit stack, so that any depth of
// nesting works on any thread. visit(node, transform) is called for every
// node in drawing order; groups are entered after their visit with the
// composed transform.
template <class Visit>
void walk_nodes(const std::vector<core::Node>& nodes, const Affine& t, Visit&& visit) {
    // One frame is one open child list: the next node to visit, the list's end, and the transform
    // its nodes are drawn under.
    struct Frame {
        const core::Node* next;
        const core::Node* end;
        Affine t;
    };
    std::vector<Frame> stack;
    stack.push_back({nodes.data(), nodes.data() + nodes.size(), t});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.end) {
            stack.pop_back();
            continue;
        }
        const core::Node& node = *f.next++;
        const Affine ft = f.t;
        // A group is visited with the transform of the list it sits in. Its children get the
        // composed one.
        visit(node, ft);
        // Only non-empty groups push a frame, so an empty group costs one visit and nothing more.
        if (const auto* g = std::get_if<core::Group>(&node); g && !g->children.empty())
            stack.push_back({g->children.data(), g->children.data() + g->children.size(),
                             compose(ft, group_affine(*g))});
    }
}

}  // namespace

// Gives a rough cost of drawing the scene, summed with saturation. A path costs its command count
// times the device rows its box spans: 10 commands over 50 rows give 500. Text costs its glyph
// count times its device em height. An image costs its device area divided by 32. Markers cost
// their count times their device box area.
std::uint64_t scene_work(const std::vector<core::Node>& nodes, const Affine& root) {
    std::uint64_t total = 0;
    walk_nodes(nodes, root, [&](const core::Node& node, const Affine& t) {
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
            // A 64 x 64 device image gives 4096 >> 5 = 128.
            w = u64_sat((b.x1 - b.x0) * (b.y1 - b.y0)) >> 5;
        } else if (const auto* mk = std::get_if<core::MarkersNode>(&node)) {
            // Each marker is a translated copy of one shape, so its size is measured under the
            // linear part alone.
            const Affine lin{t[0], t[1], t[2], t[3], 0, 0};
            const Bounds b = transform_box(path_bounds(mk->marker), lin);
            w = mul_sat(mul_sat(mk->positions.size(), u64_sat(at_least_one(b.x1 - b.x0))),
                        u64_sat(at_least_one(b.y1 - b.y0)));
        }
        total = add_sat(total, w);
    });
    return total;
}

// Counts path nodes and glyphs. Groups, images and markers add nothing.
std::uint64_t scene_elements(const std::vector<core::Node>& nodes) {
    std::uint64_t n = 0;
    walk_nodes(nodes, IDENTITY, [&](const core::Node& node, const Affine&) {
        if (std::get_if<core::PathNode>(&node)) ++n;
        else if (const auto* tx = std::get_if<core::TextNode>(&node))
            for (const core::GlyphRun& run : tx->runs) n += run.glyphs.size();
    });
    return n;
}

BandPlan plan_bands(std::uint32_t width, std::uint32_t height, std::uint64_t work,
                    std::uint64_t elements) {
    // n = ceil(height / BAND_MAX_ROWS).
    const std::uint32_t n = (height + BAND_MAX_ROWS - 1) / BAND_MAX_ROWS;
    // A raster counts as big either by area or by how many elements it holds.
    const bool big = double(width) * double(height) >= BAND_MIN_PIXELS || elements >= BAND_MANY_ELEMENTS;
    // Banding needs all three conditions. The rows are then spread evenly: height 1000 with n = 3
    // gives 334 rows per band, and 332 in the last band.
    if (big && work >= BAND_MIN_WORK && n >= 2)
        return BandPlan{n, (height + n - 1) / n};
    // Otherwise there is one band that holds every row.
    return BandPlan{1, height};
}

// ------------------------------------------------------------------- images

ImageTarget image_target_size(const core::ImageNode& node, const Affine& t) {
    const std::uint32_t sw = node.image.width, sh = node.image.height;
    const double W = node.x1 - node.x0, H = node.y1 - node.y0;
    // The device width is the length of the transformed width vector, and the device height
    // likewise. This measures them even under a rotation.
    double dw = std::hypot(t[0] * W, t[1] * W);
    double dh = std::hypot(t[2] * H, t[3] * H);
    // An upscale beyond 8 times keeps the source size, and the composite transform stretches the
    // image instead. For example, a 10 px source drawn 200 px wide has a ratio of 20, so dw
    // becomes 10.
    if (dw > sw && dw / sw > 8.0) dw = sw;
    if (dh > sh && dh / sh > 8.0) dh = sh;
    // A zero-sized source, or a non-finite or empty device size, falls through to the source size.
    if (sw > 0 && sh > 0 && std::isfinite(dw) && std::isfinite(dh) && dw > 0 && dh > 0) {
        double tw = std::max(std::round(dw), 1.0), th = std::max(std::round(dh), 1.0);
        // Caps the target at 16 million pixels and keeps its shape. For 8000 x 4000, k =
        // sqrt(0.5), which gives 5657 x 2828.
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
    // Resamples only when the size differs from the source.
    const core::ImageData src = (width != image.width || height != image.height)
                                    ? image.resampled_to(width, height)
                                    : image;
    if (src.width == 0 || src.height == 0) return std::nullopt;
    // A buffer that does not hold exactly width * height pixels is never
    // read as an image.
    if (!src.well_formed()) return std::nullopt;
    if (src.width >= MAX_RASTER_WIDTH) return std::nullopt;
    PixelBuffer out;
    // If the copy cannot be allocated, nothing is returned, and the image is not drawn instead of
    // failing the render.
    try {
        out.data.assign(src.rgba->begin(), src.rgba->end());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    out.width = src.width;
    out.height = src.height;
    std::uint8_t* p = out.data.data();
    const std::size_t n = out.data.size();
    // Premultiplies each colour channel by alpha, rounding to nearest. For c = 200 and a = 128:
    // (25600 + 127) / 255 = 100. Opaque pixels are skipped, and alpha 0 zeroes the channels.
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
        // The top of the tile is the position's device row minus the tile's anchor. The row is
        // rounded through f32 as the band transforms are.
        const double top = double(static_cast<float>(t[1] * p.x + t[3] * p.y + t[5])) -
                           double(st.anchor_y);
        // first greater than last marks a position that reaches no band.
        first[i] = 1;
        last[i] = 0;  // empty unless the rows are finite and reach the raster
        if (!std::isfinite(top)) continue;
        // Example with rpb = 100, top = 195 and tile height 20: lo = floor(193 / 100) = 1 and hi =
        // floor(217 / 100) = 2, so the position goes into bands 1 and 2.
        const double lo = std::floor((top - 2.0) / rpb);
        const double hi = std::floor((top + st.tile_height + 2.0) / rpb);
        // Rows entirely above band 0 or below the last band place the position nowhere.
        if (hi < 0.0 || lo > last_band) continue;
        first[i] = static_cast<std::uint32_t>(std::max(lo, 0.0));
        last[i] = static_cast<std::uint32_t>(std::min(hi, last_band));
        // Counts go into offsets[j + 1], so the prefix sum below turns them into start offsets.
        for (std::uint32_t j = first[i]; j <= last[i]; ++j) ++out.offsets[j + 1];
    }
    // After this, band j's entries are index[offsets[j] .. offsets[j + 1]).
    for (std::uint32_t j = 0; j < bands; ++j) out.offsets[j + 1] += out.offsets[j];
    out.index.resize(out.offsets[bands]);
    // The write cursors start at each band's offset. Positions are written in increasing order, so
    // each band keeps paint order.
    std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t j = first[i]; j <= last[i] && first[i] <= last[i]; ++j)
            out.index[fill[j]++] = static_cast<std::uint32_t>(i);
    return out;
}

}  // namespace

const RenderCache::ShapeSlot* RenderCache::find_shape(const void* node) const {
    if (shape_slots.empty()) return nullptr;
    // Each band visits the nodes in the order they were prepared in, so the
    // entry after the one this thread found last is nearly always the one
    // asked for: checking it first turns the per-band lookups into a walk
    // through shape_info instead of a hash probe into a large table. The
    // guess is only a shortcut (checked by key), so interleaved renders on
    // one thread stay correct.
    thread_local const RenderCache* last_cache = nullptr;
    thread_local std::size_t next = 0;
    // This hit is checked by key, so a wrong guess only falls through to the probe.
    if (last_cache == this && next < shape_info.size() && shape_info[next].key == node)
        return &shape_info[next++];
    // shape_slots has a power-of-two length (set in prepare_shapes), so the mask replaces a
    // modulo. Probing is linear until a null key.
    const std::size_t mask = shape_slots.size() - 1;
    std::size_t h = keyed_hash(reinterpret_cast<std::uintptr_t>(node)) & mask;
    // The table is at most half full, so every miss ends at an empty slot.
    while (shape_slots[h].key) {
        if (shape_slots[h].key == node) {
            last_cache = this;
            // The next lookup on this thread will try the entry right after this one first.
            next = std::size_t(shape_slots[h].index) + 1;
            return &shape_info[shape_slots[h].index];
        }
        h = (h + 1) & mask;
    }
    return nullptr;
}

namespace {

struct GlyphKey {
    const void* font;
    std::uint32_t gid;
    // Holds the exact bit pattern of the f32 size, so sizes compare bit for bit rather than by
    // float equality.
    std::uint32_t size_bits;
    friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};
struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& k) const {
        return keyed_hash(reinterpret_cast<std::uintptr_t>(k.font), k.gid, k.size_bits);
    }
};

// Turns every path and text node into device-space edges for the cache's
// raster, in parallel; glyph outlines are read once per face, glyph and
// size.
void prepare_shapes(const std::vector<std::pair<const core::PathNode*, Affine>>& paths,
                    const std::vector<std::pair<const core::TextNode*, Affine>>& texts,
                    RenderCache& cache) {
    const BandGeometry& g = cache.raster;
    std::vector<RenderCache::PreparedPathNode> shapes(paths.size());
    // Each index writes only its own element of shapes, so the workers need no locking. A path
    // that does not convert leaves both shapes empty.
    tbb::parallel_for(std::size_t(0), paths.size(), core::with_cancellation([&](std::size_t i) {
        const core::PathNode& pn = *paths[i].first;
        const Affine& t = paths[i].second;
        const auto rp = to_raster_path(pn.path);
        if (!rp) return;
        if (pn.fill) shapes[i].fill = prepare_fill(*rp, t, pn.fill_rule, *pn.fill, g);
        if (pn.stroke)
            shapes[i].stroke =
                prepare_stroke(*rp, t, to_raster_stroke(*pn.stroke), pn.stroke->color, g);
    }));
    // The table size is the smallest power of two that is at least 16 and at least twice the job
    // count: 100 paths give 256. This keeps it at most half full.
    std::size_t cap = 16;
    while (cap < 2 * paths.size()) cap *= 2;
    cache.shape_slots.assign(cap, RenderCache::ShapeKey{});
    cache.shape_info.clear();
    cache.shape_info.reserve(paths.size());
    cache.shape_list.clear();
    cache.shape_list.reserve(paths.size());
    // Inserts one at a time in job order, which is the walk's paint order. shape_info therefore
    // follows the order in which bands visit nodes, which is what find_shape's guess relies on.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const void* key = paths[i].first;
        std::size_t h = keyed_hash(reinterpret_cast<std::uintptr_t>(key)) & (cap - 1);
        while (cache.shape_slots[h].key && cache.shape_slots[h].key != key) h = (h + 1) & (cap - 1);
        RenderCache::ShapeKey& entry = cache.shape_slots[h];
        // A new key's index is the current list length, so shape_info and shape_list stay
        // index-aligned.
        if (!entry.key) {
            entry.key = key;
            entry.index = static_cast<std::uint32_t>(cache.shape_list.size());
            cache.shape_list.emplace_back();
            cache.shape_info.emplace_back();
            cache.shape_info.back().key = key;
            cache.shape_info.back().index = entry.index;
        }
        RenderCache::ShapeSlot& slot = cache.shape_info[entry.index];
        // A key met again reuses its slot, and the later job's transform and shapes replace the
        // earlier ones.
        slot.transform = paths[i].second;
        // first_band > last_band marks a node that reaches no band. Shapes with zero bands are
        // skipped. The rest are united: a fill over bands 3..5 and a stroke over 2..4 give 2..5.
        slot.first_band = 1;
        slot.last_band = 0;
        for (const auto* shape : {&shapes[i].fill, &shapes[i].stroke}) {
            if (!*shape || (*shape)->bands == 0) continue;
            const std::uint32_t lo = (*shape)->first_band;
            const std::uint32_t hi = lo + (*shape)->bands - 1;
            if (slot.first_band > slot.last_band) {
                slot.first_band = lo;
                slot.last_band = hi;
            } else {
                slot.first_band = std::min(slot.first_band, lo);
                slot.last_band = std::max(slot.last_band, hi);
            }
        }
        cache.shape_list[slot.index] = std::move(shapes[i]);
    }

    // Glyph outlines at their origin, read once per face, glyph and size by
    // each worker (the fonts stay open while the caches hold their keys).
    struct GlyphCache {
        // Every font used as a key is held here for as long as the worker's outline map lives. A
        // released font's address could otherwise be reused by another font and match stale keys.
        std::vector<std::shared_ptr<const OutlineFont>> fonts;
        std::unordered_map<GlyphKey, std::optional<RasterPath>, GlyphKeyHash> outlines;
    };
    tbb::enumerable_thread_specific<GlyphCache> caches;
    std::vector<PreparedGlyphs> glyphs(texts.size());
    tbb::parallel_for(std::size_t(0), texts.size(), core::with_cancellation([&](std::size_t i) {
        GlyphCache& gc = caches.local();
        const core::TextNode& tx = *texts[i].first;
        const Affine& t = texts[i].second;
        glyphs[i].transform = t;
        for (const core::GlyphRun& run : tx.runs) {
            if (run.glyphs.empty()) continue;
            // Pushed once per run, even for a font already held, so the font behind every key
            // created below stays open.
            gc.fonts.push_back(open_outline_font(run.font));
            const OutlineFont& font = *gc.fonts.back();
            std::uint32_t bits;
            // Copies the f32 size's four bytes into the key.
            std::memcpy(&bits, &run.size, 4);
            for (const core::PositionedGlyph& pg : run.glyphs) {
                const GlyphKey key{&font, pg.glyph_id, bits};
                auto it = gc.outlines.find(key);
                if (it == gc.outlines.end()) {
                    // The pen starts at the origin, so one outline serves every position of that
                    // glyph; the translation is composed in below.
                    GlyphPen pen(0.f, 0.f);
                    draw_glyph(font, pg.glyph_id, run.size, pen);
                    // A glyph without an outline is stored as nothing, so it is not drawn again on
                    // later hits.
                    it = gc.outlines.emplace(key, pen.finish()).first;
                }
                if (!it->second) continue;
                // The position is summed in double and then rounded to f32.
                const float ox = static_cast<float>(tx.x + double(pg.x));
                const float oy = static_cast<float>(tx.y + double(pg.y));
                prepare_glyph(glyphs[i], *it->second, compose(t, Affine{1, 0, 0, 1, ox, oy}));
            }
        }
    }));
    // The map is filled on this thread only after every worker has finished, because concurrent
    // inserts into one unordered_map would race.
    for (std::size_t i = 0; i < texts.size(); ++i)
        cache.texts.insert_or_assign(static_cast<const void*>(texts[i].first), std::move(glyphs[i]));
}

}  // namespace

void build_render_cache(const std::vector<core::Node>& nodes, const Affine& root,
                        RenderCache& cache) {
    std::vector<std::pair<const core::PathNode*, Affine>> path_jobs;
    std::vector<std::pair<const core::TextNode*, Affine>> text_jobs;
    // Shapes are prepared only when band geometry is set.
    const bool prepare = cache.raster.bands > 0 && cache.raster.rows_per_band > 0;
    walk_nodes(nodes, root, [&](const core::Node& node, const Affine& t) {
        // In prepared mode, path and text nodes only become jobs. They never get a PreparedPath
        // here.
        if (prepare) {
            if (const auto* pn = std::get_if<core::PathNode>(&node)) {
                if (pn->fill || pn->stroke) path_jobs.emplace_back(pn, t);
                return;
            }
            if (const auto* tx = std::get_if<core::TextNode>(&node)) {
                text_jobs.emplace_back(tx, t);
                return;
            }
        }
        if (const auto* pn = std::get_if<core::PathNode>(&node)) {
            // Paths with fewer points than PREPARE_MIN_POINTS are converted at draw time instead.
            if (pn->path.points.size() < PREPARE_MIN_POINTS || (!pn->fill && !pn->stroke)) return;
            if (auto rp = to_raster_path(pn->path)) {
                PreparedPath prep;
                // Chunks exist only for paths made solely of MoveTo and LineTo.
                prep.chunks = chunk_polyline(*rp);
                prep.path = std::move(*rp);
                cache.paths.insert_or_assign(static_cast<const void*>(pn), std::move(prep));
            }
        } else if (const auto* im = std::get_if<core::ImageNode>(&node)) {
            // The image key uses the same size computation as draw_image_node, so the drawing
            // finds this entry.
            const ImageTarget sz = image_target_size(*im, t);
            if (auto pm = image_pixmap(im->image, sz.width, sz.height))
                cache.images.insert_or_assign(ImageKey{im->image.rgba.get(), sz.width, sz.height},
                                              std::move(*pm));
        } else if (const auto* mk = std::get_if<core::MarkersNode>(&node)) {
            // Markers with fewer positions than STAMP_MIN_POSITIONS are drawn without tiles.
            if (mk->positions.size() < STAMP_MIN_POSITIONS) return;
            const auto outline = to_raster_path(mk->marker);
            if (!outline) return;
            std::optional<RasterStroke> edge;
            std::optional<core::Color> edge_color;
            if (mk->stroke) {
                edge = to_raster_stroke(*mk->stroke);
                edge_color = mk->stroke->color;
            }
            if (auto st = build_stamp_tiles(*outline, mk->fill, edge, edge_color, mk->fill_rule,
                                            mk->colors.has_value(), t)) {
                // Per-band position lists are built only when there is more than one band.
                if (cache.rows_per_band > 0 && cache.bands > 1)
                    cache.band_positions.insert_or_assign(
                        static_cast<const void*>(mk),
                        sort_into_bands(*mk, t, *st, cache.rows_per_band, cache.bands));
                cache.stamps.insert_or_assign(static_cast<const void*>(mk), std::move(*st));
            }
        }
    });
    if (prepare) prepare_shapes(path_jobs, text_jobs, cache);
}

// ---------------------------------------------------------------- drawing

namespace {

void draw_path_node(const Target& target, const core::PathNode& node, const Affine& t,
                    const ClipMask* clip, const RenderCache* cache) {
    if (!node.fill && !node.stroke) return;
    const RenderCache::PreparedPathNode* prep = nullptr;
    if (cache) {
        if (const RenderCache::ShapeSlot* slot = cache->find_shape(&node)) {
            // Nothing of it reaches this band.
            if (target.band != NO_BAND &&
                (target.band < slot->first_band || target.band > slot->last_band) &&
                (slot->transform == t || is_pixel_move(slot->transform, t)))
                return;
            prep = &cache->shape_list[slot->index];
        }
    }
    // Prepared shapes that apply draw here; nothing prepared means nothing
    // to draw in this raster.
    bool fill_done = false, stroke_done = false;
    if (prep) {
        // Counts as done when there is no fill, or nothing was prepared (prepared nothing means
        // nothing to draw here), or draw_prepared accepted the transform.
        fill_done = !node.fill || !prep->fill ||
                    draw_prepared(target, *prep->fill, t, clip, cache->raster);
        // The stroke goes over the fill, so it waits for a fill drawn here.
        if (fill_done)
            stroke_done = !node.stroke || !prep->stroke ||
                          draw_prepared(target, *prep->stroke, t, clip, cache->raster);
        if (fill_done && stroke_done) return;
    }
    const RasterPath* path = nullptr;
    const PathChunks* chunks = nullptr;
    std::optional<RasterPath> own;
    // Uses the same point threshold as the cache build, so the lookup is skipped for paths that
    // were never stored.
    if (cache && node.path.points.size() >= PREPARE_MIN_POINTS) {
        auto it = cache->paths.find(&node);
        if (it != cache->paths.end()) {
            path = &it->second.path;
            if (it->second.chunks) chunks = &*it->second.chunks;
        }
    }
    // own keeps this call's conversion alive. A path that does not convert draws nothing.
    if (!path) {
        own = to_raster_path(node.path);
        if (!own) return;
        path = &*own;
    }
    // The fallback draws with the general chord tolerance.
    if (node.fill && !fill_done) fill_path(target, *path, t, node.fill_rule, *node.fill, clip);
    // Chunks can only come from the cache.
    if (node.stroke && !stroke_done)
        stroke_path(target, *path, t, to_raster_stroke(*node.stroke), node.stroke->color, clip,
                    chunks);
}

void draw_text_node(const Target& target, const core::TextNode& node, const Affine& t,
                    const ClipMask* clip, const RenderCache* cache) {
    if (cache) {
        auto it = cache->texts.find(&node);
        // draw_prepared returns false when t is not a whole-pixel move of the prepared transform
        // or the target has no band. The glyphs are then drawn one by one below.
        if (it != cache->texts.end() && draw_prepared(target, it->second, t, node.color, clip))
            return;
    }
    for (const core::GlyphRun& run : node.runs) {
        if (run.glyphs.empty()) continue;
        // The font is opened once per run.
        const auto font = open_outline_font(run.font);
        for (const core::PositionedGlyph& g : run.glyphs) {
            const float ox = static_cast<float>(node.x + double(g.x));
            const float oy = static_cast<float>(node.y + double(g.y));
            // The pen starts at the glyph's position, not at the origin as in the cache, so t
            // applies unchanged.
            GlyphPen pen(ox, oy);
            draw_glyph(*font, g.glyph_id, run.size, pen);
            if (auto path = pen.finish())
                fill_path(target, *path, t, core::FillRule::NonZero, node.color, clip,
                          GLYPH_TOLERANCE);
        }
    }
}

void draw_image_node(const Target& target, const core::ImageNode& node, const Affine& t,
                     const ClipMask* clip, const RenderCache* cache) {
    // Uses the same size computation as build_render_cache, so the cache key matches.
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
    // Maps pixmap pixels onto the node rectangle. A rectangle 200 units wide over 100 pixels gives
    // 2 units per pixel.
    const Affine place{W / pm->width, 0, 0, H / pm->height, node.x0, node.y0};
    // An alpha of 255 means the image is composited at full opacity.
    composite_affine(target, pm->data.data(), pm->width, pm->height, to_f32(compose(t, place)), 255,
                     clip);
}

// Allocates a buffer of n bytes, each set to value (zero unless asked);
// nothing when the allocator refuses.
std::optional<std::vector<std::uint8_t>> try_zeroed(std::size_t n, std::uint8_t value = 0) {
    try {
        return std::vector<std::uint8_t>(n, value);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

constexpr double INF = std::numeric_limits<double>::infinity();

// The empty box is the identity for unite.
Bounds no_bounds() { return Bounds{INF, INF, -INF, -INF}; }
// The unbounded box is the identity for intersect.
Bounds all_bounds() { return Bounds{-INF, -INF, INF, INF}; }
// The test is written negated, so a NaN edge makes the box count as empty.
bool is_empty(const Bounds& b) { return !(b.x0 <= b.x1 && b.y0 <= b.y1); }
Bounds unite(const Bounds& a, const Bounds& b) {
    return Bounds{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                  std::max(a.y1, b.y1)};
}
Bounds intersect(const Bounds& a, const Bounds& b) {
    return Bounds{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                  std::min(a.y1, b.y1)};
}
// The device box of b under t grown by margin; a box that cannot be
// computed (NaN) counts as unbounded, so nothing is ever cut by mistake.
Bounds device_box(const Bounds& b, const Affine& t, double margin) {
    const Bounds r = transform_box(b, t);
    if (std::isnan(r.x0) || std::isnan(r.y0) || std::isnan(r.x1) || std::isnan(r.y1) ||
        std::isnan(margin))
        return all_bounds();
    return Bounds{r.x0 - margin, r.y0 - margin, r.x1 + margin, r.y1 + margin};
}
// This is the Frobenius norm of the linear part. It is at least the largest stretch t applies to
// any direction, so the reach never underestimates the scale.
double linear_norm(const Affine& t) {
    return std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2] + t[3] * t[3]);
}
// How far a stroke's outline reaches beyond its path, in device pixels.
double stroke_reach(const std::optional<core::Stroke>& s, const Affine& t) {
    if (!s) return 0.0;
    // Example: width 2 under a uniform scale of 3 gives a norm of sqrt(18) ≈ 4.24. A non-miter
    // join then reaches 0.5 × 2 × 4.24 × 1.5 ≈ 6.4 px.
    const double k = s->join == core::LineJoin::Miter ? 4.0 : 1.5;
    return 0.5 * std::abs(s->width) * linear_norm(t) * k;
}

// Device bounds of everything a leaf node can draw (anti-aliasing included).
Bounds leaf_bounds(const core::Node& node, const Affine& t) {
    // Adds two pixels of margin for anti-aliasing.
    constexpr double AA = 2.0;
    if (const auto* p = std::get_if<core::PathNode>(&node)) {
        // A path that paints nothing, or has fewer than two points, has no bounds.
        if ((!p->fill && !p->stroke) || p->path.points.size() < 2) return no_bounds();
        return device_box(path_bounds(p->path), t, AA + stroke_reach(p->stroke, t));
    }
    if (const auto* tx = std::get_if<core::TextNode>(&node)) {
        Bounds b = no_bounds();
        for (const core::GlyphRun& run : tx->runs) {
            // Glyph outlines stay within a few em of their origin.
            const double em = 4.0 * std::abs(double(run.size));
            for (const core::PositionedGlyph& g : run.glyphs) {
                const double x = tx->x + double(g.x), y = tx->y + double(g.y);
                const double adv = std::abs(double(g.advance));
                b = unite(b, Bounds{x - em, y - em, x + adv + em, y + em});
            }
        }
        // Text without glyphs stays empty.
        if (is_empty(b)) return b;
        return device_box(b, t, AA);
    }
    if (const auto* im = std::get_if<core::ImageNode>(&node)) {
        if (im->image.width == 0 || im->image.height == 0) return no_bounds();
        return device_box(Bounds{im->x0, im->y0, im->x1, im->y1}, t, AA);
    }
    if (const auto* mk = std::get_if<core::MarkersNode>(&node)) {
        if (mk->positions.empty() || mk->marker.points.size() < 2) return no_bounds();
        // A marker node with no fill, stroke or per-marker colours paints nothing.
        if (!mk->fill && !mk->stroke && !mk->colors) return no_bounds();
        Bounds pos = no_bounds();
        // Non-finite positions are left out of the box.
        for (const core::Point& q : mk->positions)
            if (std::isfinite(q.x) && std::isfinite(q.y))
                pos = unite(pos, Bounds{q.x, q.y, q.x, q.y});
        if (is_empty(pos)) return pos;
        // Adds the marker's box, taken under the linear part, to the box of the positions.
        // Positions spanning x 10..50 with a shape spanning -3..3 give 7..53.
        const Affine lin{t[0], t[1], t[2], t[3], 0, 0};
        const Bounds shape = device_box(path_bounds(mk->marker), lin,
                                        AA + double(STAMP_MARGIN) + 1.0 + stroke_reach(mk->stroke, t));
        const Bounds at = device_box(pos, t, 0.0);
        return Bounds{at.x0 + shape.x0, at.y0 + shape.y0, at.x1 + shape.x1, at.y1 + shape.y1};
    }
    return no_bounds();
}

// The device box of a group's clip under its composed transform; unbounded
// when the clip is absent or does not convert (its children are then not
// clipped by it).
Bounds clip_bounds(const core::Group& g, const Affine& tg) {
    // A missing clip, or one with fewer than two points, does not limit the children.
    if (!g.clip || g.clip->path.points.size() < 2) return all_bounds();
    const Bounds pb = path_bounds(g.clip->path);
    // A non-finite clip box also counts as unbounded.
    if (!std::isfinite(pb.x0) || !std::isfinite(pb.y0) || !std::isfinite(pb.x1) ||
        !std::isfinite(pb.y1))
        return all_bounds();
    return device_box(pb, tg, 1.0);
}

// Opacity that draws through a layer: below 1, and not so low that the
// layer would be composited at alpha 0.
unsigned layer_alpha(const core::Group& g) {
    // NaN and opacity of 1 or more give 255. Otherwise 0.5 gives 128, and 0.001 gives 0.755, which
    // truncates to 0.
    if (!(g.opacity < 1.0f)) return 255;  // NaN included
    return static_cast<unsigned>(std::clamp(g.opacity, 0.0f, 1.0f) * 255.0f + 0.5f);
}
bool needs_layer(const core::Group& g) {
    // Opacity 1 draws straight into the target. Opacity that rounds to alpha 0 draws nothing, so
    // neither needs a layer.
    return g.opacity < 1.0f && layer_alpha(g) > 0;
}

// Device bounds of every group's content (clipped by its own clip), under
// the transform the analysis was made with.
struct GroupBounds {
    std::unordered_map<const void*, Bounds, NodeKeyHash> content;
};

// Post-order walk with an explicit stack: every group's content bounds are
// the union of its children's, cut by its clip.
GroupBounds analyse_groups(const core::Node* begin, const core::Node* end, const Affine& root) {
    GroupBounds out;
    struct Frame {
        const core::Group* group;  // null for the root list
        const core::Node* next;
        const core::Node* end;
        Affine t;
        Bounds acc;
    };
    std::vector<Frame> stack;
    // The root frame has a null group. It collects bounds, but they are never stored.
    stack.push_back({nullptr, begin, end, root, no_bounds()});
    while (true) {
        Frame& f = stack.back();
        if (f.next == f.end) {
            // The root list has no group, so reaching its end ends the walk.
            if (!f.group) break;
            Bounds b = f.acc;
            // Non-empty content is cut by the group's clip, taken under the group's composed
            // transform.
            if (!is_empty(b)) b = intersect(b, clip_bounds(*f.group, f.t));
            // Empty or invisible content is stored as empty, so it does not widen the parent.
            if (is_empty(b) || layer_alpha(*f.group) == 0) b = no_bounds();
            out.content.insert_or_assign(static_cast<const void*>(f.group), b);
            stack.pop_back();
            // After the pop, the last frame is the parent, and it absorbs this group's bounds.
            stack.back().acc = unite(stack.back().acc, b);
            continue;
        }
        const core::Node& node = *f.next++;
        if (const auto* g = std::get_if<core::Group>(&node)) {
            const Affine tg = compose(f.t, group_affine(*g));
            stack.push_back(
                {g, g->children.data(), g->children.data() + g->children.size(), tg, no_bounds()});
        } else {
            f.acc = unite(f.acc, leaf_bounds(node, f.t));
        }
    }
    return out;
}

// Largest number of layer and mask bytes alive at once along any chain of
// nested groups of a width x height target drawn at most `rows` rows at a
// time.
double peak_layer_bytes(const std::vector<core::Node>& nodes, const GroupBounds& gb,
                        double width, double height, double rows) {
    struct Frame {
        const core::Node* next;
        const core::Node* end;
        double bytes;  // alive in this frame's ancestors and itself
        bool clipped;
    };
    std::vector<Frame> stack;
    stack.push_back({nodes.data(), nodes.data() + nodes.size(), 0.0, false});
    double peak = 0.0;
    const Bounds raster{0, 0, width, height};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.end) {
            stack.pop_back();
            continue;
        }
        const core::Node& node = *f.next++;
        const auto* g = std::get_if<core::Group>(&node);
        if (!g || g->children.empty()) continue;
        auto it = gb.content.find(g);
        // A group without an entry counts as covering the whole raster.
        const Bounds b = it == gb.content.end() ? raster : intersect(it->second, raster);
        if (is_empty(b)) continue;
        // Pixel width is rounded outward. Height is capped at rows, since a band holds at most
        // that many.
        const double w = std::ceil(b.x1) - std::floor(b.x0);
        const double h = std::min(std::ceil(b.y1) - std::floor(b.y0), rows);
        const bool layer = needs_layer(*g);
        const bool clip = g->clip.has_value();
        // A layer costs 4 RGBA bytes per pixel. A mask costs 1 byte when the group has its own
        // clip, or when it is a layer inside a clipped ancestor, where draw_nodes crops the parent
        // mask. A 100 x 50 layer under a clipped group adds 25000 bytes to its ancestors' total.
        const double per_pixel = (layer ? 4.0 : 0.0) + ((clip || (layer && f.clipped)) ? 1.0 : 0.0);
        const double bytes = f.bytes + w * h * per_pixel;
        peak = std::max(peak, bytes);
        const bool clipped = f.clipped || clip;
        stack.push_back({g->children.data(), g->children.data() + g->children.size(), bytes,
                         clipped});
    }
    return peak;
}

// The part of mask covering [x0, x0 + w) x [y0, y0 + h).
std::optional<ClipMask> crop_mask(const ClipMask& mask, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t w, std::uint32_t h) {
    // The caller keeps the rectangle inside the mask. Rows are mask.width bytes apart.
    auto cover = try_zeroed(std::size_t(w) * h);
    if (!cover) return std::nullopt;
    for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(cover->data() + std::size_t(y) * w,
                    mask.cover.data() + std::size_t(y0 + y) * mask.width + x0, w);
    return ClipMask{w, h, std::move(*cover)};
}

void draw_leaf(const Target& target, const core::Node& node, const Affine& t,
               const ClipMask* clip, const RenderCache* cache) {
    if (const auto* p = std::get_if<core::PathNode>(&node))
        draw_path_node(target, *p, t, clip, cache);
    else if (const auto* tx = std::get_if<core::TextNode>(&node))
        draw_text_node(target, *tx, t, clip, cache);
    else if (const auto* im = std::get_if<core::ImageNode>(&node))
        draw_image_node(target, *im, t, clip, cache);
    else if (const auto* mk = std::get_if<core::MarkersNode>(&node))
        render_markers(target, *mk, t, clip, cache);
}

// Draws the nodes [begin, end) into target depth-first with an explicit
// stack. Groups that need a clip mask or a layer draw into the rectangle of
// the target their content can reach (content bounds cut by the clip and
// the target), so masks and layers are sized to what the group covers;
// groups that can draw nothing are skipped. `bounds` holds content bounds
// in a space where the target's origin sits at (0, y_origin).
struct AtomicStats {
    std::atomic<std::uint64_t> layers{0}, masks{0}, bytes{0};
};

void draw_nodes(const Target& target, const core::Node* begin, const core::Node* end,
                const Affine& t, const ClipMask* clip, const RenderCache* cache,
                const GroupBounds& bounds, double y_origin, AtomicStats* stats) {
    struct Frame {
        const core::Node* next;
        const core::Node* end;
        Affine t;
        Target view;
        const ClipMask* clip;
        double ox, oy;  // the view's origin in the space of `bounds`
        std::optional<ClipMask> mask;
        std::vector<std::uint8_t> layer;
        Target parent;  // where the layer goes, at (lx, ly)
        std::uint32_t lx = 0, ly = 0;
        unsigned alpha = 0;
    };
    // A deque keeps the frames, and the masks the children point at, in place.
    std::deque<Frame> stack;
    // The root frame draws straight into target with the caller's clip. It has no mask and no
    // layer.
    stack.push_back(Frame{begin, end, t, target, clip, 0.0, y_origin, {}, {}, {}, 0, 0, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.end) {
            if (!f.layer.empty()) {
                // A finished layer is composited onto its parent at (lx, ly) with the group's
                // alpha. No clip is passed because the children already drew through the layer's
                // mask.
                const Affine at{1, 0, 0, 1, double(f.lx), double(f.ly)};
                composite_affine(f.parent, f.layer.data(), f.view.width, f.view.height, at,
                                 f.alpha, nullptr);
            }
            stack.pop_back();
            continue;
        }
        core::checkpoint();
        const core::Node& node = *f.next++;
        const auto* gp = std::get_if<core::Group>(&node);
        if (!gp) {
            draw_leaf(f.view, node, f.t, f.clip, cache);
            continue;
        }
        const core::Group& g = *gp;
        // Groups with no children, or with alpha 0, are skipped entirely.
        if (g.children.empty() || layer_alpha(g) == 0) continue;
        const Affine tg = compose(f.t, group_affine(g));
        const bool layer = needs_layer(g);
        std::optional<RasterPath> cp;
        if (g.clip) cp = to_raster_path(g.clip->path);
        // The reach starts as the whole view.
        Bounds reach{0, 0, double(f.view.width), double(f.view.height)};
        if (auto it = bounds.content.find(&g); it != bounds.content.end()) {
            const Bounds& c = it->second;
            if (is_empty(c)) continue;
            // Moves content bounds into view coordinates by subtracting the view's origin. A band
            // starting at row 256 has oy = 256, so content whose top is at 300 starts at row 44.
            reach = intersect(reach, Bounds{c.x0 - f.ox, c.y0 - f.oy, c.x1 - f.ox, c.y1 - f.oy});
            if (is_empty(reach)) continue;
        }
        // A group with neither a layer nor a clip draws its children straight into the same view
        // under the same clip. It allocates nothing.
        if (!layer && !cp) {
            stack.push_back(Frame{g.children.data(), g.children.data() + g.children.size(), tg,
                                  f.view, f.clip, f.ox, f.oy, {}, {}, {}, 0, 0, 0});
            continue;
        }
        // The clip's box, under the group's transform, shrinks the reach, with one pixel of
        // margin.
        if (cp)
            reach = intersect(
                reach, device_box(Bounds{cp->min_x, cp->min_y, cp->max_x, cp->max_y}, tg, 1.0));
        // The rectangle is rounded outward to whole pixels and clipped to the view.
        const double rx0 = std::max(0.0, std::floor(reach.x0));
        const double ry0 = std::max(0.0, std::floor(reach.y0));
        const double rx1 = std::min(double(f.view.width), std::ceil(reach.x1));
        const double ry1 = std::min(double(f.view.height), std::ceil(reach.y1));
        // This also skips the group when an edge is NaN.
        if (!(rx0 < rx1 && ry0 < ry1)) continue;
        const auto x0 = static_cast<std::uint32_t>(rx0), y0 = static_cast<std::uint32_t>(ry0);
        const auto w = static_cast<std::uint32_t>(rx1 - rx0);
        const auto h = static_cast<std::uint32_t>(ry1 - ry0);
        Frame child{g.children.data(), g.children.data() + g.children.size(), tg, {}, nullptr,
                    f.ox + rx0, f.oy + ry0, {}, {}, {}, 0, 0, 0};
        // Shifts the children's transform so the rectangle's corner becomes their origin. ox and
        // oy above move bounds by the same amount.
        child.t[4] -= rx0;
        child.t[5] -= ry0;
        if (cp) {
            auto cover = try_zeroed(std::size_t(w) * h);
            // Content that cannot be clipped is not drawn at all.
            if (!cover) continue;
            child.mask.emplace(ClipMask{w, h, std::move(*cover)});
            // The mask is filled under the child transform, so its pixels line up with the child
            // view.
            fill_mask(*child.mask, *cp, child.t, g.clip->fill_rule);
            // The parent's clip is cropped to the rectangle and intersected in, so nested clips
            // combine.
            if (f.clip) {
                auto in = crop_mask(*f.clip, x0, y0, w, h);
                if (!in) continue;
                intersect_clip(*child.mask, *in);
            }
        } else if (f.clip) {
            child.mask = crop_mask(*f.clip, x0, y0, w, h);
            if (!child.mask) continue;
        }
        if (stats && child.mask) {
            stats->masks.fetch_add(1, std::memory_order_relaxed);
            stats->bytes.fetch_add(std::uint64_t(w) * h, std::memory_order_relaxed);
        }
        if (layer) {
            // The layer starts fully transparent.
            auto buf = try_zeroed(std::size_t(w) * h * 4);
            if (!buf) continue;
            if (stats) {
                stats->layers.fetch_add(1, std::memory_order_relaxed);
                stats->bytes.fetch_add(std::uint64_t(w) * h * 4, std::memory_order_relaxed);
            }
            child.layer = std::move(*buf);
            // The layer has its own buffer with w * 4 bytes per row, and it keeps the band number.
            child.view = Target{child.layer.data(), w, h, f.view.band};
            child.parent = f.view;
            child.lx = x0;
            child.ly = y0;
            child.alpha = layer_alpha(g);
        } else {
            // A clipped group without a layer draws in place, into a sub-view of the parent's
            // pixels at (x0, y0), using the parent's row stride.
            child.view = Target{f.view.row(y0) + std::size_t(x0) * 4, w, h, f.view.band,
                                f.view.row_bytes()};
        }
        stack.push_back(std::move(child));
        Frame& c = stack.back();
        // The pointer is set only after the move, so it refers to the deque's copy. A deque keeps
        // that copy in place as more frames are pushed.
        c.clip = c.mask ? &*c.mask : nullptr;
    }
}

}  // namespace

void render_node(const Target& target, const core::Node& node, const Affine& t,
                 const ClipMask* clip, const RenderCache* cache) {
    // Group bounds are analysed under this node's own transform, and the target's origin is taken
    // as row 0.
    const GroupBounds bounds = analyse_groups(&node, &node + 1, t);
    draw_nodes(target, &node, &node + 1, t, clip, cache, bounds, 0.0, nullptr);
}

// ------------------------------------------------------------ render_pixmap

namespace {

std::uint32_t raster_dim(double v) {
    double r = std::round(v);
    // Values below 1 and NaN become 1: 0.4 rounds to 0 and is raised to 1.
    if (!(r >= 1.0)) r = 1.0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

namespace {

// A run [begin, end) of root-level node indices that one band visits.
struct NodeRun {
    std::uint32_t begin = 0, end = 0;
};

// For a banded render with prepared shapes: per band, the runs of root nodes
// that can draw in it, in paint order, so that a band does not visit every
// node of a scene of many small elements. A prepared path node reaches the
// bands its edges reach and a prepared text node the bands its glyph rows
// reach (with a row to spare), when the band's transform is its prepared one
// moved by whole pixels, as the drawing itself requires; a path that paints
// nothing reaches none; every other node (groups, images, markers, anything
// not prepared) reaches every band and is decided by its drawing as before.
std::vector<std::vector<NodeRun>> band_node_runs(const std::vector<core::Node>& nodes,
                                                 const RenderCache& cache, const Affine& root) {
    const std::uint32_t bands = cache.raster.bands, rows = cache.raster.rows_per_band;
    std::vector<std::vector<NodeRun>> runs(bands);
    // The lists cost one entry per band a run is added to. Scenes that would
    // need many more entries than nodes (nodes reaching every band between
    // nodes that reach few, over and over) keep the plain visit of every
    // node: nothing is returned.
    const std::size_t budget = 8 * nodes.size() + 4 * std::size_t(bands) + 1024;
    std::size_t spent = 0;
    bool moves = true;
    // Band b draws under root shifted up by b × rows. If any of those shifts is not a whole-pixel
    // move of root, prepared ranges cannot be trusted, and every node reaches every band.
    for (std::uint32_t b = 0; b < bands && moves; ++b)
        moves = is_pixel_move(root, Affine{root[0], root[1], root[2], root[3], root[4],
                                           root[5] - double(b) * double(rows)});
    const auto append = [&](std::uint32_t b, std::uint32_t begin, std::uint32_t end) {
        std::vector<NodeRun>& r = runs[b];
        // A run that starts where the band's last run ended extends that run, so consecutive nodes
        // cost one entry.
        if (!r.empty() && r.back().end == begin) r.back().end = end;
        else r.push_back(NodeRun{begin, end});
    };
    // Consecutive nodes that reach every band are added as one run.
    std::uint32_t all_begin = 0, all_end = 0;
    const auto flush_all = [&] {
        if (all_end > all_begin) {
            // One run added to every band costs one entry per band.
            spent += bands;
            if (spent <= budget)
                for (std::uint32_t b = 0; b < bands; ++b) append(b, all_begin, all_end);
        }
        all_begin = all_end;
    };
    const auto band_of_row = [&](double y) -> std::int64_t {
        // floor gives negative bands for rows above the raster. They are clamped later.
        return static_cast<std::int64_t>(std::floor(y / double(rows)));
    };
    // Example: nodes 0 to 4 reach every band, node 5 reaches only band 2, and node 6 reaches every
    // band. Band 2 merges these into [0, 7). Every other band gets [0, 5) and [6, 7).
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const auto i = static_cast<std::uint32_t>(k);
        const core::Node& node = nodes[k];
        // Bands [lo, hi] reached; lo > hi: none; `every`: all of them.
        bool every = true;
        std::int64_t lo = 0, hi = -1;
        if (const auto* pn = std::get_if<core::PathNode>(&node)) {
            // A path that paints nothing reaches no band.
            if (!pn->fill && !pn->stroke) {
                every = false;
            } else if (const RenderCache::ShapeSlot* slot = cache.find_shape(pn);
                       slot && moves && slot->transform == root) {
                every = false;
                if (slot->first_band <= slot->last_band) {
                    lo = slot->first_band;
                    hi = slot->last_band;
                }
            }
        } else if (const auto* tx = std::get_if<core::TextNode>(&node)) {
            auto it = cache.texts.find(tx);
            if (it != cache.texts.end() && moves && it->second.transform == root) {
                every = false;
                // Text with zero alpha, or without glyphs, reaches no band.
                if (tx->color.a != 0 && !it->second.glyphs.empty()) {
                    float y0 = std::numeric_limits<float>::infinity(), y1 = -y0;
                    bool finite = true;
                    for (const PreparedGlyphs::Glyph& g : it->second.glyphs) {
                        finite = finite && std::isfinite(g.y0) && std::isfinite(g.y1);
                        y0 = std::min(y0, g.y0);
                        y1 = std::max(y1, g.y1);
                    }
                    if (finite) {
                        // Leaves one row to spare on each side.
                        lo = band_of_row(double(y0) - 1.0);
                        hi = band_of_row(double(y1) + 1.0);
                    } else {
                        // Non-finite glyph rows fall back to every band.
                        every = true;
                    }
                }
            }
        }
        if (every) {
            all_end = i + 1;
            continue;
        }
        // The pending every-band run is closed before this node, and a new one starts after it.
        flush_all();
        all_begin = all_end = i + 1;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, std::int64_t(bands) - 1);
        if (hi >= lo) spent += std::size_t(hi - lo + 1);
        // Over budget, nothing is returned, and the caller visits every node in every band.
        if (spent > budget) return {};
        for (std::int64_t b = lo; b <= hi; ++b) append(std::uint32_t(b), i, i + 1);
    }
    flush_all();
    if (spent > budget) return {};
    return runs;
}

}  // namespace

std::expected<PixelBuffer, std::string> render_pixmap(const core::Scene& scene, double scale,
                                                      bool transparent, RenderStats* stats) {
    // A NaN, infinite, zero or negative scale becomes 1.
    const double s = (std::isfinite(scale) && scale > 0.0) ? scale : 1.0;
    const std::uint32_t w = raster_dim(scene.width * s);
    const std::uint32_t h = raster_dim(scene.height * s);
    // The byte count is computed in double, so w × h × 4 cannot overflow.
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

    const Affine root{s, 0, 0, s, 0, 0};
    const BandPlan plan =
        plan_bands(w, h, scene_work(scene.nodes, root), scene_elements(scene.nodes));
    const core::Node* first = scene.nodes.data();
    const core::Node* last = first + scene.nodes.size();
    const GroupBounds bounds = analyse_groups(first, last, root);
    // Layer memory is measured with one band's row count as the height cap.
    const double layer_bytes = peak_layer_bytes(scene.nodes, bounds, w, h, plan.rows_per_band);
    if (layer_bytes > LAYER_BYTE_LIMIT) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "group layers would be %.1f GB at once (limit 4 GB); reduce the nesting of "
                      "translucent or clipped groups, the figure size or the dpi",
                      layer_bytes / 1e9);
        return std::unexpected(std::string(msg));
    }

    const std::uint8_t bg = transparent ? 0 : 255;
    PixelBuffer buf;
    buf.width = w;
    buf.height = h;
    {
        // The buffer starts as the background (opaque white or transparent
        // black): it has to be written once anyway, and no band fills it
        // again.
        auto data = try_zeroed(std::size_t(w) * h * 4, bg);
        // The buffer is filled with bg on allocation: transparent black or opaque white.
        if (!data) return refuse();
        buf.data = std::move(*data);
    }
    std::optional<RenderCache> cache;
    // The cache is built only for banded renders.
    if (plan.bands > 1) {
        cache.emplace();
        cache->rows_per_band = plan.rows_per_band;
        cache->bands = plan.bands;
        cache->raster = BandGeometry{w, h, plan.rows_per_band, plan.bands};
        try {
            // A RasterLimitError raised while preparing becomes the returned error text.
            build_render_cache(scene.nodes, root, *cache);
        } catch (const RasterLimitError& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    const RenderCache* cache_ptr = cache ? &*cache : nullptr;
    std::vector<std::vector<NodeRun>> runs;
    // Node runs are built only with a cache whose band geometry matches the plan, and only when
    // node indices fit in 32 bits.
    if (cache && cache->raster.bands == plan.bands && cache->raster.rows_per_band > 0 &&
        scene.nodes.size() < std::size_t(std::numeric_limits<std::uint32_t>::max()))
        runs = band_node_runs(scene.nodes, *cache, root);

    AtomicStats counts;
    auto draw_band = [&](std::uint32_t i) {
        const std::uint32_t y0 = i * plan.rows_per_band;
        // The last band may be shorter. With h = 1000 and 334 rows per band, band 2 starts at y0 =
        // 668 and has 332 rows.
        const std::uint32_t rows = std::min(plan.rows_per_band, h - y0);
        const Target band{buf.data.data() + std::size_t(y0) * w * 4, w, rows,
                          plan.bands > 1 ? i : NO_BAND};
        // The band's transform shifts the scene up by y0, so the band's first row is row 0.
        const Affine bt{s, 0, 0, s, 0, -double(y0)};
        // Without runs, the band visits every root node.
        if (runs.empty()) {
            draw_nodes(band, first, last, bt, nullptr, cache_ptr, bounds, double(y0), &counts);
            return;
        }
        for (const NodeRun& r : runs[i])
            draw_nodes(band, first + r.begin, first + r.end, bt, nullptr, cache_ptr, bounds,
                       double(y0), &counts);
    };
    try {
        if (plan.bands == 1) {
            draw_band(0);
        } else {
            // A grain of 1 with simple_partitioner makes each band its own chunk, so bands are
            // spread across threads one at a time.
            tbb::parallel_for(
                tbb::blocked_range<std::uint32_t>(0, plan.bands, 1),
                core::with_cancellation([&](const tbb::blocked_range<std::uint32_t>& r) {
                    for (std::uint32_t i = r.begin(); i < r.end(); ++i) draw_band(i);
                }),
                tbb::simple_partitioner());
        }
    } catch (const RasterLimitError& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (stats) {
        // The counts are read only after every band has finished.
        stats->layers = counts.layers.load();
        stats->masks = counts.masks.load();
        stats->buffer_bytes = counts.bytes.load();
    }
    return buf;
}

}  // namespace vexil::raster
