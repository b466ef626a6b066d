// Animated export: NeuQuant, frame indexing, the frame window, and the APNG
// and GIF writers over synthetic frame sources.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "raster/apng.h"
#include "raster/frame_window.h"
#include "raster/gif_export.h"
#include "raster/neuquant.h"
#include "raster/render.h"

using namespace vexil;
using namespace vexil::raster;

namespace {

// Red spans 0..255 across x, green across y, and blue along the diagonal. Alpha is always 255.
std::vector<std::uint8_t> gradient_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h - 2));
            p[3] = 255;
        }
    }
    return px;
}

// Frame k of a small animation: a gradient shifted by k with a moving bar,
// so frames differ and compress to streams of a few hundred bytes.
PixelBuffer synthetic_frame(std::size_t k, std::uint32_t w = 40, std::uint32_t h = 30) {
    PixelBuffer f;
    f.width = w;
    f.height = h;
    f.data.resize(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = f.data.data() + (std::size_t(y) * w + x) * 4;
            // The bar is 4 columns wide and moves one column right per frame, wrapping at w. For
            // example, at k = 1 columns 1 to 4 are bar.
            const bool bar = (x + w - k % w) % w < 4;
            p[0] = bar ? 200 : static_cast<std::uint8_t>((x * 7 + k * 13) & 0xFF);
            // The green channel takes the top byte of a multiplicative hash of x, y and k, so
            // neighbouring pixels differ and the stream does not shrink to almost nothing.
            const std::uint32_t noise = (x * 131 + y * 977 + std::uint32_t(k) * 7919) * 2654435761u;
            p[1] = bar ? 30 : static_cast<std::uint8_t>(noise >> 24);
            // Blue is constant within a frame and changes by 31 per frame.
            p[2] = static_cast<std::uint8_t>((k * 31) & 0xFF);
            p[3] = 255;
        }
    }
    return f;
}

FrameSource synthetic_source(std::uint32_t w = 40, std::uint32_t h = 30) {
    return [w, h](std::size_t i) -> std::expected<PixelBuffer, std::string> {
        return synthetic_frame(i, w, h);
    };
}

// Reads a big-endian 32-bit value, as PNG stores lengths, CRCs and sequence numbers.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// Splits a PNG into chunks, checking every length and CRC on the way.
std::vector<Chunk> parse_png(const ByteVec& png) {
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_GE(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    // Each chunk takes 12 bytes beyond its data: 4 for the length, 4 for the type and 4 for the
    // CRC.
    while (at + 12 <= png.size()) {
        const std::uint32_t len = be32(png.data() + at);
        EXPECT_LE(at + 12 + len, png.size());
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        c.data.assign(png.data() + at + 8, png.data() + at + 8 + len);
        // The CRC covers the type and the data but not the length, starting from zlib's initial
        // value.
        const uLong crc = crc32_z(crc32_z(0, nullptr, 0), png.data() + at + 4, 4 + len);
        EXPECT_EQ(be32(png.data() + at + 8 + len), static_cast<std::uint32_t>(crc)) << c.type;
        chunks.push_back(std::move(c));
        at += 12 + len;
    }
    // The last chunk must end exactly at the end of the file, with no trailing bytes.
    EXPECT_EQ(at, png.size());
    return chunks;
}

// Mean absolute difference per colour channel between the source pixels and their palette colours;
// alpha is ignored.
double mean_error(const std::vector<std::uint8_t>& rgba, const IndexedFrame& f) {
    double sum = 0;
    const std::size_t n = rgba.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
        const Rgb& c = f.palette[f.indices[i]];
        sum += std::abs(int(c.r) - rgba[i * 4]) + std::abs(int(c.g) - rgba[i * 4 + 1]) +
               std::abs(int(c.b) - rgba[i * 4 + 2]);
    }
    return sum / (3.0 * double(n));
}

}  // namespace

// ------------------------------------------------------------------ NeuQuant

TEST(NeuQuant, FindsASmallPaletteExactly) {
    // 16 well separated colours in blocks of a 160 x 160 image: the learnt
    // network must settle on each of them, so every pixel maps back to its
    // own colour without error.
    std::vector<Rgb> colours;
    for (int i = 0; i < 16; ++i) {
        // Bits of i choose high or low values per channel, and bit 3 pulls red toward the middle,
        // which keeps the 16 colours far apart.
        colours.push_back(Rgb{static_cast<std::uint8_t>((i & 1) ? 230 : 20 + i * 3),
                              static_cast<std::uint8_t>((i & 2) ? 210 : 40 + i * 5),
                              static_cast<std::uint8_t>((i & 4) ? 180 + i : 10 + i * 2)});
        if (i & 8) colours.back().r = static_cast<std::uint8_t>(colours.back().r / 2 + 60);
    }
    const std::uint32_t w = 160, h = 160;
    // Every byte starts at 255, so alpha stays opaque while RGB is overwritten below.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // 160 / 40 gives a 4 x 4 grid of blocks, one colour each.
            const Rgb& c = colours[(y / 40) * 4 + x / 40];
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    const auto palette = neuquant_palette(px.data(), std::size_t(w) * h, NEUQUANT_SAMPLING);
    // The palette always has the full network size, even though only 16 colours are present.
    ASSERT_EQ(palette.size(), NEUQUANT_NETWORK);
    for (const Rgb& c : colours) {
        EXPECT_NE(std::find(palette.begin(), palette.end(), c), palette.end())
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    IndexedFrame f{palette, map_to_palette(px.data(), std::size_t(w) * h, palette)};
    EXPECT_EQ(mean_error(px, f), 0.0);
}

TEST(NeuQuant, GradientWithinExpectedError) {
    // 65536 colours on a plane, 256 entries: cells of about 16 x 16 levels
    // give a mean error of about 4 levels per channel at best; a network
    // that failed to spread out would be off by tens of levels.
    const auto px = gradient_rgba(256, 256);
    IndexedFrame f = index_frame(px.data(), 256 * 256);
    ASSERT_EQ(f.palette.size(), 256u);
    const double err = mean_error(px, f);
    EXPECT_LT(err, 6.0);
    // Every entry is used by some pixel of a smooth gradient or is close to
    // the colours present: no neuron left on the grey start line far away.
    std::set<std::uint8_t> used(f.indices.begin(), f.indices.end());
    // More than 200 of the 256 entries must appear among the pixels' indices.
    EXPECT_GT(used.size(), 200u);
}

TEST(NeuQuant, MappingPicksTheNearestEntryAndTheLowerIndexOnTies) {
    const std::vector<Rgb> palette{{0, 0, 0}, {10, 10, 10}, {10, 10, 10}, {255, 0, 0}};
    const std::uint8_t px[] = {4, 4, 4, 255, 6, 6, 6, 255, 200, 20, 0, 255, 5, 5, 5, 255};
    const auto idx = map_to_palette(px, 4, palette);
    // (4,4,4) is nearer 0 than entry 1. (6,6,6) is nearer entry 1, and its tie with entry 2 takes
    // the lower index. (200,20,0) maps to red. (5,5,5) ties between entries 0 and 1 and takes 0.
    EXPECT_EQ(idx, (std::vector<std::uint8_t>{0, 1, 3, 0}));
}

TEST(IndexFrame, ExactPaletteUpTo256ColoursElseQuantised) {
    for (std::size_t n_colours : {1u, 2u, 255u, 256u, 257u}) {
        std::vector<std::uint8_t> px;
        for (std::size_t i = 0; i < 3000; ++i) {
            // 7 shares no factor with 255, 256 or 257, so 3000 pixels use exactly n_colours
            // distinct colours.
            const std::size_t c = (i * 7) % n_colours;
            px.insert(px.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                 static_cast<std::uint8_t>(255 - c), 255});
        }
        IndexedFrame f = index_frame(px.data(), px.size() / 4);
        if (n_colours <= 256) {
            ASSERT_EQ(f.palette.size(), n_colours);
            EXPECT_EQ(mean_error(px, f), 0.0) << n_colours;
            // First appearance order.
            EXPECT_EQ(f.palette[0], (Rgb{0, 0, 255}));
            EXPECT_EQ(f.indices[0], 0);
        } else {
            EXPECT_EQ(f.palette.size(), 256u);
            EXPECT_LT(mean_error(px, f), 2.0);
        }
    }
}

// -------------------------------------------------------------- frame window

TEST(FrameWindow, ConsumesInOrderAndStopsAtTheFirstFailure) {
    for (std::size_t window : {1u, 2u, 5u, 64u}) {
        std::vector<std::size_t> consumed;
        std::atomic<int> live{0}, peak{0};
        // live counts the produce calls running at once, and peak records its maximum through a
        // compare-exchange loop.
        auto produce = [&](std::size_t i) -> std::expected<std::size_t, std::string> {
            const int now = ++live;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            --live;
            // Both 7 and 9 fail; the reported error must be frame 7's, the first in order,
            // whatever the window size.
            if (i == 7 || i == 9) return std::unexpected("bad " + std::to_string(i));
            return i * 10;
        };
        auto consume = [&](std::size_t i, std::size_t v) {
            EXPECT_EQ(v, i * 10);
            consumed.push_back(i);
        };
        auto r = run_frame_window<std::size_t>(20, window, produce, consume);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "bad 7");
        // Consumption runs in index order and stops before the first failed frame.
        EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
        // No more producers than the window size may run at the same time.
        EXPECT_LE(static_cast<std::size_t>(peak.load()), window);
    }
}

TEST(FrameWindow, AnyWindowGivesTheBytesOfOneFrameAtATime) {
    const std::size_t n = 11;
    ApngOptions ao;
    ao.window = 1;
    const auto apng1 = encode_apng(n, 40, 30, synthetic_source(), ao);
    GifOptions go;
    go.window = 1;
    const auto gif1 = render_gif(n, 40, 30, synthetic_source(), go);
    ASSERT_TRUE(apng1 && gif1);
    // Window 0 is included and must give the same bytes as window 1.
    for (std::size_t window : {2u, 3u, 8u, 0u}) {
        ao.window = window;
        go.window = window;
        EXPECT_EQ(*encode_apng(n, 40, 30, synthetic_source(), ao), *apng1) << window;
        EXPECT_EQ(*render_gif(n, 40, 30, synthetic_source(), go), *gif1) << window;
    }
}

TEST(FrameWindow, LargeFramesGetASmallerWindow) {
    const std::size_t full = default_frame_window();
    EXPECT_EQ(frame_window_for(556, 417), full);
    // The window shrinks to 1 for very large frames and is capped at 2 for moderately large ones.
    EXPECT_EQ(frame_window_for(20000, 20000), 1u);  // 1.6 GB per frame
    EXPECT_EQ(frame_window_for(8000, 4000), 1u);                         // 256 MB
    EXPECT_EQ(frame_window_for(4000, 4000), std::min<std::size_t>(full, 2));  // 128 MB
    // Small frames keep the default window.
    EXPECT_EQ(frame_window_for(1, 1), full);
}

// ------------------------------------------------------------------- APNG

TEST(Apng, FctlBytes) {
    ByteVec out;
    // The arguments are sequence number 5, width 0x01020304, height 7 and delay 1/10. The offsets
    // and the dispose and blend bytes are all 0.
    write_fctl(out, 5, 0x01020304, 7, 1, 10);
    const std::uint8_t expect_data[26] = {0, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 1, 0, 10, 0, 0};
    // The chunk is 38 bytes: 4 for the length, 4 for the type, 26 of data and 4 of CRC.
    ASSERT_EQ(out.size(), 38u);
    EXPECT_EQ(be32(out.data()), 26u);
    EXPECT_EQ(std::memcmp(out.data() + 4, "fcTL", 4), 0);
    EXPECT_EQ(std::memcmp(out.data() + 8, expect_data, 26), 0);
}

TEST(Apng, SplitStreamsKeepOneSequenceCounter) {
    // Chunks of at most 100 data bytes force every frame's stream over
    // several chunks: IDAT chunks carry no number, while fcTL and each fdAT
    // take the next one.
    const std::size_t n = 3;
    ApngOptions o;
    o.ppm = 2835;
    o.delay_num = 3;
    o.delay_den = 7;
    o.infinite = false;
    o.max_chunk_data = 100;
    auto apng = encode_apng(n, 40, 30, synthetic_source(), o);
    ASSERT_TRUE(apng) << apng.error();
    const auto chunks = parse_png(*apng);
    ASSERT_GE(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "pHYs");
    EXPECT_EQ(chunks[2].type, "acTL");
    EXPECT_EQ(be32(chunks[2].data.data()), 3u);
    // The second acTL field is the play count, and 1 here comes from infinite = false.
    EXPECT_EQ(be32(chunks[2].data.data() + 4), 1u);  // plays once
    EXPECT_EQ(chunks.back().type, "IEND");

    std::uint32_t next_seq = 0;
    int frame = -1;
    std::vector<ByteVec> streams(n);
    // Chunks from index 3 up to, but not including, IEND hold the frames.
    for (std::size_t i = 3; i + 1 < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (c.type == "fcTL") {
            ++frame;
            ASSERT_EQ(c.data.size(), 26u);
            EXPECT_EQ(be32(c.data.data()), next_seq++);
            // Bytes 20..21 and 22..23 hold the big-endian delay numerator and denominator, so
            // their low bytes are 3 and 7.
            EXPECT_EQ(c.data[21], 3);
            EXPECT_EQ(c.data[23], 7);
        } else if (c.type == "IDAT") {
            // Only frame 0's data goes in IDAT chunks, which have no sequence number.
            EXPECT_EQ(frame, 0);
            EXPECT_LE(c.data.size(), 100u);
            streams[0].insert(streams[0].end(), c.data.begin(), c.data.end());
        } else {
            ASSERT_EQ(c.type, "fdAT");
            ASSERT_GE(frame, 1);
            EXPECT_LE(c.data.size(), 100u);
            EXPECT_EQ(be32(c.data.data()), next_seq++);
            // The first 4 bytes of each fdAT are its sequence number; the rest is a slice of the
            // frame's zlib stream.
            streams[frame].insert(streams[frame].end(), c.data.begin() + 4, c.data.end());
        }
    }
    EXPECT_EQ(frame, 2);
    for (std::size_t k = 0; k < n; ++k) {
        const PixelBuffer f = synthetic_frame(k);
        // A stride of 40 * 4 bytes per row and 30 rows, matching the synthetic frame.
        const ByteVec zlib = frame_zlib(f.data.data(), 40 * 4, 30);
        EXPECT_GT(zlib.size(), 200u);  // really split
        EXPECT_EQ(streams[k], zlib) << k;
    }
}

TEST(Apng, FrameErrors) {
    ApngOptions o;
    // A frame of another size, and a failing source: the first failing
    // frame's text, later frames never consumed.
    FrameSource mixed = [](std::size_t i) -> std::expected<PixelBuffer, std::string> {
        // Frame 2 is the wrong size; frame 3's failure must never be reported, because frame 2
        // fails first.
        if (i == 2) return synthetic_frame(i, 40, 20);
        if (i == 3) return std::unexpected(std::string("render failed"));
        return synthetic_frame(i);
    };
    auto r = encode_apng(5, 40, 30, mixed, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "every animation frame must be 40 x 30 px, got 40 x 20 at frame 2");
    auto g = render_gif(5, 40, 30, mixed, GifOptions{});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "every animation frame must be 40 x 30 px, got 40 x 20 at frame 2");

    FrameSource short_buffer = [](std::size_t i) -> std::expected<PixelBuffer, std::string> {
        PixelBuffer f = synthetic_frame(i);
        if (i == 1) f.data.resize(f.data.size() - 4);
        return f;
    };
    r = encode_apng(3, 40, 30, short_buffer, o);
    ASSERT_FALSE(r);
    // 40 x 30 x 4 = 4800 bytes are expected, and the one pixel cut off leaves 4796.
    EXPECT_EQ(r.error(), "frame 1 is 4796 bytes, expected 4800 for 40 x 30");
    g = render_gif(3, 40, 30, short_buffer, GifOptions{});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "frame 1 is 4796 bytes, expected 4800 for 40 x 30");

    // Zero frames is an error before any frame is asked for.
    EXPECT_EQ(encode_apng(0, 40, 30, mixed, o).error(), "animation needs at least one frame");
    EXPECT_EQ(render_gif(0, 40, 30, mixed, GifOptions{}).error(), "animation needs at least one frame");
}

// -------------------------------------------------------------------- GIF

TEST(Gif, StreamLayout) {
    GifOptions o;
    // The delay 0x0102 must appear in the stream little-endian, as 02 01.
    o.delay_cs = 0x0102;
    for (bool infinite : {true, false}) {
        o.infinite = infinite;
        auto gif = render_gif(2, 40, 30, synthetic_source(), o);
        ASSERT_TRUE(gif) << gif.error();
        const ByteVec& b = *gif;
        ASSERT_GT(b.size(), 32u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF89a");
        EXPECT_EQ(b[6] | b[7] << 8, 40);
        EXPECT_EQ(b[8] | b[9] << 8, 30);
        // The global colour table flag is bit 7, and a size field of 0 means 2^(0+1) = 2 entries.
        EXPECT_EQ(b[10] & 0x87, 0x80);  // global table of two entries
        EXPECT_EQ(b[11], 0);            // background index
        // The 6 bytes at 13..18 are the two global entries, all zero.
        for (int i = 13; i < 19; ++i) EXPECT_EQ(b[i], 0);  // both black
        std::size_t at = 19;
        // The 19-byte looping extension follows the global table only when the animation loops
        // forever.
        const std::string netscape("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
        const bool has_loop = std::string(b.begin() + at, b.begin() + at + netscape.size()) == netscape;
        EXPECT_EQ(has_loop, infinite);
        if (has_loop) at += netscape.size();
        // Graphic control extension: disposal 1, no transparency flag (the
        // index byte after the delay is then unused), the delay, terminator.
        const std::uint8_t gce[] = {0x21, 0xF9, 4, 1 << 2, 0x02, 0x01};
        EXPECT_EQ(std::memcmp(b.data() + at, gce, sizeof gce), 0);
        // at+6 holds the unused transparent index, and at+7 is the block terminator checked here.
        EXPECT_EQ(b[at + 7], 0);
        EXPECT_EQ(b[at + 8], 0x2C);  // image descriptor, at (0, 0)
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(b[at + 8 + i], 0);
        EXPECT_EQ(b[at + 13] | b[at + 14] << 8, 40);
        EXPECT_EQ(b[at + 15] | b[at + 16] << 8, 30);
        // Bit 7 marks a local colour table and bit 6, interlace, must be clear.
        EXPECT_EQ(b[at + 17] & 0xC0, 0x80);  // local table, not interlaced
        // 0x3B is the trailer, the last byte of the stream.
        EXPECT_EQ(b.back(), 0x3B);
    }
    EXPECT_EQ(render_gif(1, 65536, 1, synthetic_source(), o).error(),
              "a GIF frame can be at most 65535 x 65535 px; this animation is 65536 x 1. Reduce "
              "the figure size or the dpi, or save an APNG (`.png`), which has no such limit.");
}

// ------------------------------------------------------------- frame sizes

TEST(FrameSize, MatchesTheRenderer) {
    core::Scene scene;
    scene.width = 100.5;
    scene.height = 37.25;
    // Zero, negative, NaN and fractional scales must all give the same size frame_size predicts as
    // the one render_pixmap produces.
    for (double scale : {1.0, 0.0, -2.0, std::nan(""), 0.01, 100.0 / 72.0, 3.3}) {
        const FrameSize s = frame_size(scene, scale);
        auto pm = render_pixmap(scene, scale, false);
        ASSERT_TRUE(pm);
        EXPECT_EQ(s.width, pm->width) << scale;
        EXPECT_EQ(s.height, pm->height) << scale;
        EXPECT_TRUE(frame_renderable(s));
    }
    // At scale 1, a 40000 x 40000 scene is too large to render, so frame_size must say so and
    // scene_frame_sizes must fail.
    scene.width = scene.height = 40000;
    const FrameSize big = frame_size(scene, 1.0);
    EXPECT_FALSE(frame_renderable(big));
    const core::Scene* one[] = {&scene};
    auto sizes = scene_frame_sizes(one, 1.0);
    ASSERT_FALSE(sizes);
    // The error text must be exactly render_pixmap's, so both paths report the same message.
    EXPECT_EQ(sizes.error(), render_pixmap(scene, 1.0, false).error());
}

TEST(ByteChain, PiecesJoinInOrder) {
    ByteChain chain;
    ByteVec expect;
    for (std::uint8_t k = 0; k < 40; ++k) {
        // Piece k has k % 23 bytes of value k, up to 22 bytes, which is longer than the piece size
        // of 16.
        const std::vector<std::uint8_t> bytes(k % 23, k);  // some longer than a piece
        chain.append(bytes.data(), bytes.size(), 16);
        expect.insert(expect.end(), bytes.begin(), bytes.end());
    }
    EXPECT_GT(chain.pieces.size(), 1u);
    // Every piece except the last is filled to exactly 16 bytes.
    for (std::size_t i = 0; i + 1 < chain.pieces.size(); ++i) EXPECT_EQ(chain.pieces[i].size(), 16u);
    EXPECT_EQ(chain.size(), expect.size());
    EXPECT_EQ(std::move(chain).join(), expect);
}
