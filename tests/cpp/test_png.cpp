// PNG writer: chunk layout, row filters, piecewise deflate and assembly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/error.h"
#include "raster/png_encode.h"
#include "raster/rle_deflate.h"

using namespace vexil::raster;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

struct Chunk {
    std::string type;
    ByteVec data;
};

// Walks a PNG byte string: checks the signature and every chunk's CRC.
std::vector<Chunk> parse_png(const ByteVec& png) {
    static const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<Chunk> chunks;
    EXPECT_GE(png.size(), 8u);
    EXPECT_EQ(0, std::memcmp(png.data(), sig, 8));
    std::size_t at = 8;
    while (at < png.size()) {
        EXPECT_LE(at + 12, png.size());
        if (at + 12 > png.size()) break;
        std::uint32_t len = be32(&png[at]);
        EXPECT_LE(at + 12 + len, png.size());
        if (at + 12 + len > png.size()) break;
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
        c.data.assign(png.begin() + at + 8, png.begin() + at + 8 + len);
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &png[at + 4], 4 + len));
        EXPECT_EQ(crc, be32(&png[at + 8 + len])) << "CRC of " << c.type;
        chunks.push_back(std::move(c));
        at += 12 + len;
    }
    return chunks;
}

// Inflates a complete zlib stream; fails the test on any stream error,
// including a wrong Adler-32 or trailing bytes.
ByteVec inflate_all(const ByteVec& z, std::size_t expected_size) {
    ByteVec out(expected_size + 1);
    z_stream s{};
    EXPECT_EQ(Z_OK, inflateInit(&s));
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&s, Z_FINISH);
    EXPECT_EQ(Z_STREAM_END, rc) << (s.msg ? s.msg : "");
    EXPECT_EQ(0u, s.avail_in) << "bytes after the zlib stream";
    out.resize(out.size() - s.avail_out);
    inflateEnd(&s);
    return out;
}

// Reverses one row's filter (the decoder's view), for round-trip checks.
void unfilter_row(int type, std::uint8_t* row, const std::uint8_t* prior, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        int a = i >= 4 ? row[i - 4] : 0;
        int b = prior[i];
        int c = i >= 4 ? prior[i - 4] : 0;
        int pred = 0;
        switch (type) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
            int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            break;
        }
        }
        row[i] = static_cast<std::uint8_t>(row[i] + pred);
    }
}

// Decodes filtered scanlines back to pixels.
ByteVec unfilter_all(const ByteVec& filtered, std::size_t stride, std::uint32_t height) {
    ByteVec pixels(stride * height);
    ByteVec zeros(stride, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels.data() + y * stride;
        std::memcpy(row, &filtered[y * (stride + 1) + 1], stride);
        unfilter_row(filtered[y * (stride + 1)], row, y ? row - stride : zeros.data(), stride);
    }
    return pixels;
}

ByteVec noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    ByteVec v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// A mix of smooth gradients and noise, so every filter type gets chosen.
ByteVec mixed_image(std::uint32_t w, std::uint32_t h) {
    ByteVec px(std::size_t{w} * h * 4);
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            switch ((y / 3) % 4) {
            case 0: p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x * 3); break;
            case 1: p[0] = static_cast<std::uint8_t>(y * 5); p[1] = p[2] = 40; break;
            case 2: p[0] = static_cast<std::uint8_t>(x + y); p[1] = static_cast<std::uint8_t>(x * y); p[2] = 9; break;
            default: p[0] = static_cast<std::uint8_t>(rng()); p[1] = p[2] = static_cast<std::uint8_t>(rng()); break;
            }
            p[3] = static_cast<std::uint8_t>(255 - (x % 7));
        }
    }
    return px;
}

}  // namespace

TEST(PngChunks, LayoutAndCrcOfKnownChunks) {
    ByteVec out;
    write_chunk(out, "IEND", nullptr, 0);
    // The IEND chunk is the same in every PNG file.
    const ByteVec iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(iend, out);

    out.clear();
    write_ihdr(out, 0x01020304, 0x0A0B0C0D);
    ASSERT_EQ(25u, out.size());
    const ByteVec ihdr_data = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 8, 6, 0, 0, 0};
    EXPECT_EQ(13u, be32(&out[0]));
    EXPECT_EQ(0, std::memcmp(&out[4], "IHDR", 4));
    EXPECT_EQ(ihdr_data, ByteVec(out.begin() + 8, out.begin() + 21));
    EXPECT_EQ(crc32(0, &out[4], 17), be32(&out[21]));

    out.clear();
    write_phys(out, 7874);
    ASSERT_EQ(21u, out.size());
    const ByteVec phys_data = {0, 0, 0x1E, 0xC2, 0, 0, 0x1E, 0xC2, 1};
    EXPECT_EQ(9u, be32(&out[0]));
    EXPECT_EQ(0, std::memcmp(&out[4], "pHYs", 4));
    EXPECT_EQ(phys_data, ByteVec(out.begin() + 8, out.begin() + 17));
    EXPECT_EQ(crc32(0, &out[4], 13), be32(&out[17]));
}

TEST(PngChunks, WriteChunkAppends) {
    ByteVec out = {1, 2, 3};
    const std::uint8_t data[] = {'a', 'b'};
    write_chunk(out, "tEXt", data, 2);
    ASSERT_EQ(3u + 14u, out.size());
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(2u, be32(&out[3]));
    EXPECT_EQ(crc32(0, &out[7], 6), be32(&out[13]));
    // Chunk data is limited to 2^31 - 1 bytes; longer data is a caller bug,
    // caught before anything is read or written.
    const std::size_t before = out.size();
    EXPECT_THROW(write_chunk(out, "IDAT", data, std::size_t{1} << 31), vexil::core::InternalFailure);
    EXPECT_EQ(before, out.size());
}

TEST(PngChunks, CheckFrameLenTexts) {
    EXPECT_TRUE(check_frame_len(24, 8, 2, 3, std::nullopt).has_value());
    EXPECT_TRUE(check_frame_len(0, 0, 0, 5, 2).has_value());
    auto single = check_frame_len(23, 8, 2, 3, std::nullopt);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ("pixel buffer is 23 bytes, expected 24 for 2 x 3", single.error());
    auto frame = check_frame_len(100, 400, 100, 50, 7);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ("frame 7 is 100 bytes, expected 20000 for 100 x 50", frame.error());
    // A stride times height beyond 64 bits must not wrap around to the length.
    const std::size_t big = std::size_t{1} << 62;
    auto wrap = check_frame_len(0, big, 0, 4, std::nullopt);
    ASSERT_FALSE(wrap.has_value());
    EXPECT_EQ("pixel buffer is 0 bytes, expected 18446744073709551616 for 0 x 4", wrap.error());
}

TEST(PngFilter, EachTypeRoundTrips) {
    // Two rows of three pixels with values that exercise wrap-around.
    const std::size_t len = 12;
    const ByteVec prior = {250, 3, 128, 0, 7, 255, 1, 200, 90, 90, 90, 90};
    const ByteVec row = {2, 254, 127, 255, 0, 1, 129, 80, 91, 89, 200, 10};
    const ByteVec long_prior = noise(1000, 1), long_row = noise(1000, 2), zeros(1000, 0);
    for (int type = 0; type < 5; ++type) {
        SCOPED_TRACE(type);
        ByteVec out(len);
        apply_filter(type, row.data(), prior.data(), len, out.data());
        unfilter_row(type, out.data(), prior.data(), len);
        EXPECT_EQ(row, out);
        // Random bytes cover every branch of the Paeth predictor.
        ByteVec long_out(1000);
        apply_filter(type, long_row.data(), long_prior.data(), 1000, long_out.data());
        unfilter_row(type, long_out.data(), long_prior.data(), 1000);
        EXPECT_EQ(long_row, long_out);
        // No prior row reads as a row of zeros.
        ByteVec a(1000), b(1000);
        apply_filter(type, long_row.data(), nullptr, 1000, a.data());
        apply_filter(type, long_row.data(), zeros.data(), 1000, b.data());
        EXPECT_EQ(b, a);
    }
    // Known values at byte 4 (row 0, left 2, above 7, above-left 250), modulo
    // 256: Sub 0 - 2, Up 0 - 7, Average 0 - (2 + 7) / 2, Paeth picks the left.
    const int expect_at4[5] = {0, 254, 249, 252, 254};
    for (int type = 0; type < 5; ++type) {
        ByteVec out(len);
        apply_filter(type, row.data(), prior.data(), len, out.data());
        EXPECT_EQ(expect_at4[type], out[4]) << "type " << type;
    }
}

TEST(PngFilter, ChoiceOnUniformImages) {
    const std::uint32_t w = 5, h = 4;
    const std::size_t stride = w * 4;
    // All zero: every score is 0, None wins every row.
    ByteVec zero(stride * h, 0);
    ByteVec f = filter_scanlines(zero.data(), stride, h);
    ASSERT_EQ(h * (stride + 1), f.size());
    for (std::uint32_t y = 0; y < h; ++y) EXPECT_EQ(0, f[y * (stride + 1)]) << "row " << y;

    // Opaque white: Sub on the first row (Paeth ties and loses), Up after.
    ByteVec white(stride * h, 255);
    f = filter_scanlines(white.data(), stride, h);
    EXPECT_EQ(1, f[0]);
    for (std::uint32_t y = 1; y < h; ++y) EXPECT_EQ(2, f[y * (stride + 1)]) << "row " << y;
    // Row 0 under Sub: the first pixel as is, then zeros.
    for (std::size_t i = 0; i < stride; ++i) EXPECT_EQ(i < 4 ? 255 : 0, f[1 + i]);
}

TEST(PngFilter, ScoresMatchTheFilteredBytes) {
    // Every length around the vector width, with and without a prior row,
    // on noise and on bytes near the signed wrap (0x7F, 0x80, 0x81).
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 80; ++len) {
        for (int kind = 0; kind < 2; ++kind) {
            ByteVec row(len), prior(len), tmp(len);
            for (std::size_t i = 0; i < len; ++i) {
                row[i] = static_cast<std::uint8_t>(kind ? 0x7F + rng() % 3 : rng());
                prior[i] = static_cast<std::uint8_t>(kind ? 0x80 - rng() % 3 : rng());
            }
            for (const std::uint8_t* p : {static_cast<const std::uint8_t*>(nullptr),
                                          static_cast<const std::uint8_t*>(prior.data())}) {
                const auto scores = filter_scores(row.data(), p, len);
                for (int t = 0; t < 5; ++t) {
                    apply_filter(t, row.data(), p, len, tmp.data());
                    std::uint64_t want = 0;
                    for (std::uint8_t b : tmp)
                        want += static_cast<std::uint64_t>(std::abs(int(static_cast<std::int8_t>(b))));
                    EXPECT_EQ(want, scores[t]) << "len " << len << " type " << t << " prior " << (p != nullptr);
                }
            }
        }
    }
}

TEST(PngFilter, ScanlinesRoundTripAndPickTheCheapest) {
  // A narrow image, and one whose rows are scored in several blocks.
  for (auto [w, h] : {std::pair{37u, 41u}, std::pair{5000u, 13u}}) {
    SCOPED_TRACE(w);
    const std::size_t stride = w * 4;
    ByteVec px = mixed_image(w, h);
    ByteVec f = filter_scanlines(px.data(), stride, h);
    ASSERT_EQ(h * (stride + 1), f.size());
    EXPECT_EQ(px, unfilter_all(f, stride, h));

    // Each row's chosen type has the lowest score, with ties to the lower type.
    auto cost = [&](const std::uint8_t* p) {
        long s = 0;
        for (std::size_t i = 0; i < stride; ++i) s += std::abs(static_cast<int>(static_cast<std::int8_t>(p[i])));
        return s;
    };
    ByteVec zeros(stride, 0), tmp(stride);
    bool used[5] = {};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = &px[y * stride];
        const std::uint8_t* prior = y ? row - stride : zeros.data();
        int best = 0;
        long best_cost = std::numeric_limits<long>::max();
        for (int t = 0; t < 5; ++t) {
            apply_filter(t, row, prior, stride, tmp.data());
            long c = cost(tmp.data());
            if (c < best_cost) best_cost = c, best = t;
        }
        EXPECT_EQ(best, f[y * (stride + 1)]) << "row " << y;
        used[best] = true;
    }
    int kinds = 0;
    for (bool u : used) kinds += u;
    EXPECT_GE(kinds, 3) << "fixture should exercise several filter types";
  }
}

class PngDeflateEngines : public ::testing::TestWithParam<DeflateEngine> {
protected:
    void SetUp() override {
        if (!deflate_engine_available(GetParam())) GTEST_SKIP() << "engine not built in";
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, PngDeflateEngines,
                         ::testing::Values(DeflateEngine::zlib, DeflateEngine::isal,
                                           DeflateEngine::adaptive),
                         [](const auto& info) { return std::string(deflate_engine_name(info.param)) == "zlib" ? "zlib" : info.param == DeflateEngine::isal ? "igzip" : "adaptive"; });

TEST_P(PngDeflateEngines, PieceBoundaries) {
    struct Case {
        std::size_t size;
        bool expect_sync_flush;
        bool compressible;
    };
    // 5 bytes: the 1 x 1 image; exactly one piece; one byte into a second.
    // Noise and compressible data take different paths in the adaptive engine.
    for (Case c : {Case{0, false, false}, Case{5, false, false}, Case{DEFLATE_PIECE, false, false},
                   Case{DEFLATE_PIECE + 1, true, false}, Case{DEFLATE_PIECE + 1, true, true},
                   Case{3 * DEFLATE_PIECE + 17, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.size << (c.compressible ? " compressible" : " noise"));
        ByteVec data = noise(c.size, static_cast<std::uint32_t>(c.size));
        if (c.compressible) {
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 13 ? 0 : data[i]);
        }
        ByteVec z = deflate_parallel_with(data, GetParam());
        ASSERT_GE(z.size(), 6u);
        EXPECT_EQ(0x78, z[0]);
        EXPECT_EQ(0x9C, z[1]);
        EXPECT_EQ(0, (z[0] * 256 + z[1]) % 31);
        // The trailer is the Adler-32 of all the data.
        std::uint32_t adler = static_cast<std::uint32_t>(adler32_z(1, data.data(), data.size()));
        EXPECT_EQ(adler, be32(&z[z.size() - 4]));
        EXPECT_EQ(data, inflate_all(z, data.size()));

        // Walk the raw deflate blocks: after the first piece's data either the
        // stream ends (one piece) or, before any more output, the reader
        // reaches a byte-aligned point right after the LEN/NLEN bytes
        // 00 00 FF FF of an empty stored block (the sync flush).
        ByteVec sink(data.size() + 64);
        z_stream s{};
        ASSERT_EQ(Z_OK, inflateInit2(&s, -15));
        s.next_in = z.data() + 2;
        s.avail_in = static_cast<uInt>(z.size() - 6);
        s.next_out = sink.data();
        s.avail_out = static_cast<uInt>(sink.size());
        const std::size_t first_len = std::min(c.size, DEFLATE_PIECE);
        int rc = Z_OK;
        do {
            rc = inflate(&s, Z_BLOCK);
        } while (rc == Z_OK && (s.total_out < first_len || !(s.data_type & 128)));
        if (c.expect_sync_flush) {
            ASSERT_EQ(Z_OK, rc);
            EXPECT_EQ(first_len, s.total_out);
            bool flushed = false;
            while (rc == Z_OK && s.total_out == first_len && !flushed) {
                rc = inflate(&s, Z_BLOCK);
                const std::size_t consumed = z.size() - 6 - s.avail_in;
                flushed = s.total_out == first_len && (s.data_type & 7) == 0 && consumed >= 4 &&
                          ByteVec(z.begin() + 2 + consumed - 4, z.begin() + 2 + consumed) ==
                              ByteVec{0x00, 0x00, 0xFF, 0xFF};
            }
            EXPECT_TRUE(flushed) << "no sync flush after the first piece";
        } else {
            // The final block's end comes first, then the end of the stream.
            if (rc == Z_OK) rc = inflate(&s, Z_BLOCK);
            EXPECT_EQ(Z_STREAM_END, rc);
            EXPECT_EQ(first_len, s.total_out);
            EXPECT_EQ(0u, s.avail_in);
        }
        inflateEnd(&s);
    }
}

TEST(PngDeflate, AdaptiveNoLargerThanIgzipOnCompressibleData) {
    if (!deflate_engine_available(DeflateEngine::adaptive)) GTEST_SKIP() << "igzip not built in";
    // A compressible piece is compressed again with run-length matches and
    // the smaller output kept, so it is never larger than igzip's. A noisy
    // piece keeps igzip's output.
    // A plot-like frame: opaque white with a few coloured lines.
    ByteVec page(std::size_t{256} * 256 * 4, 255);
    for (std::uint32_t x = 0; x < 256; ++x)
        for (std::uint32_t k = 0; k < 3; ++k) {
            std::uint32_t y = (x * (k + 1) / 3 + 40 * k) % 256;
            std::uint8_t* p = &page[(std::size_t{y} * 256 + x) * 4];
            p[0] = static_cast<std::uint8_t>(60 * k);
            p[1] = 120;
            p[2] = static_cast<std::uint8_t>(200 - 50 * k);
        }
    ByteVec flat = filter_scanlines(page.data(), 1024, 256);
    flat.resize(DEFLATE_PIECE);
    const ByteVec z_isal = deflate_parallel_with(flat, DeflateEngine::isal);
    ASSERT_LT(z_isal.size() * 4, flat.size());
    const ByteVec z_flat = deflate_parallel_with(flat, DeflateEngine::zlib);
    const ByteVec z_adaptive = deflate_parallel_with(flat, DeflateEngine::adaptive);
    EXPECT_EQ(flat, inflate_all(z_adaptive, flat.size()));
    EXPECT_LE(z_adaptive.size(), z_isal.size());
    EXPECT_EQ(flat, inflate_all(z_flat, flat.size()));
    ByteVec rnd = noise(DEFLATE_PIECE, 11);
    EXPECT_EQ(deflate_parallel_with(rnd, DeflateEngine::isal),
              deflate_parallel_with(rnd, DeflateEngine::adaptive));
}

TEST(PngDeflate, RunLengthEncoderRoundTrips) {
    // Raw deflate pieces from the run-length encoder: a non-final piece (ends
    // with a sync flush) then a final one, inflated as one raw stream.
    auto inflate_raw = [](const ByteVec& z, std::size_t expected) {
        ByteVec out(expected + 16);
        z_stream s{};
        EXPECT_EQ(Z_OK, inflateInit2(&s, -15));
        s.next_in = const_cast<Bytef*>(z.data());
        s.avail_in = static_cast<uInt>(z.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH)) << (s.msg ? s.msg : "");
        EXPECT_EQ(0u, s.avail_in);
        out.resize(out.size() - s.avail_out);
        inflateEnd(&s);
        return out;
    };
    std::vector<ByteVec> inputs = {{}, {7}, {7, 7}, {7, 7, 7}, {0, 0, 0, 0, 9}};
    for (std::size_t n : {257u, 258u, 259u, 260u, 1000u, 70000u})
        inputs.push_back(ByteVec(n, static_cast<std::uint8_t>(n)));
    inputs.push_back(noise(100000, 3));  // more literals than one block holds
    ByteVec all(512);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    inputs.push_back(all);
    // Frequencies growing like the Fibonacci numbers: the plain Huffman code
    // would be deeper than 15 bits and is flattened.
    ByteVec fib;
    std::uint32_t f0 = 1, f1 = 1;
    for (int sym = 0; sym < 24; ++sym) {
        for (std::uint32_t k = 0; k < f0; ++k) fib.push_back(static_cast<std::uint8_t>(sym));
        const std::uint32_t f2 = f0 + f1;
        f0 = f1;
        f1 = f2;
    }
    std::mt19937 rng(5);
    std::shuffle(fib.begin(), fib.end(), rng);
    inputs.push_back(fib);
    ByteVec page(std::size_t{300} * 200 * 4, 255);
    for (std::size_t i = 0; i < page.size(); i += 997) page[i] = static_cast<std::uint8_t>(i);
    inputs.push_back(filter_scanlines(page.data(), 1200, 200));
    for (const ByteVec& a : inputs) {
        for (const ByteVec& b : {ByteVec{}, ByteVec{1, 2, 3}, a}) {
            SCOPED_TRACE(testing::Message() << a.size() << " then " << b.size());
            ByteVec z;
            rle_deflate(a.data(), a.size(), false, z);
            ASSERT_GE(z.size(), 4u);
            EXPECT_EQ((ByteVec{0x00, 0x00, 0xFF, 0xFF}), ByteVec(z.end() - 4, z.end()));
            rle_deflate(b.data(), b.size(), true, z);
            ByteVec want = a;
            want.insert(want.end(), b.begin(), b.end());
            EXPECT_EQ(want, inflate_raw(z, want.size()));
        }
    }
    // Long runs cost a few bits per 258 bytes.
    ByteVec z;
    rle_deflate(inputs[10].data(), inputs[10].size(), true, z);
    EXPECT_LT(z.size(), 300u);
}

TEST(PngDeflate, SameBytesWithOneThreadAndNested) {
    ByteVec px = mixed_image(300, 700);  // 840,700 bytes filtered: four pieces
    ByteVec ref = frame_zlib(px.data(), 300 * 4, 700);
    {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(ref, frame_zlib(px.data(), 300 * 4, 700));
    }
    // Called from inside a parallel job, as the animated writer does.
    std::vector<ByteVec> nested(3);
    tbb::parallel_for(0, 3, [&](int i) { nested[i] = frame_zlib(px.data(), 300 * 4, 700); });
    for (const ByteVec& n : nested) EXPECT_EQ(ref, n);
}

TEST(PngPpm, RoundsHalfAwayAndClamps) {
    struct Case {
        double dpi;
        std::uint32_t ppm;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (Case c : {Case{200, 7874}, Case{72, 2835}, Case{0.0127, 1}, Case{0.0126, 0}, Case{0, 0},
                   Case{-5, 0}, Case{std::nan(""), 0}, Case{inf, 4294967295u}, Case{-inf, 0},
                   Case{1e300, 4294967295u}, Case{109095, 4295079}}) {
        EXPECT_EQ(c.ppm, png_ppm(c.dpi)) << "dpi " << c.dpi;
    }
}

TEST(PngUnpremultiply, Cases) {
    struct Case {
        std::uint8_t in[4];
        std::uint8_t out[4];
    };
    const Case cases[] = {
        {{10, 20, 30, 255}, {10, 20, 30, 255}},   // opaque: unchanged
        {{10, 20, 30, 0}, {0, 0, 0, 0}},          // transparent: all zeros
        {{128, 0, 0, 128}, {255, 0, 0, 128}},     // 128 / (128/255) + .5 = 255.5 -> 255
        {{64, 32, 1, 128}, {128, 64, 2, 128}},    // 127.5+.5=128, 63.75+.5 -> 64, 1.99+.5 -> 2
        {{200, 100, 50, 100}, {255, 255, 128, 100}},  // above alpha clamps; 127.5+.5 = 128
        {{1, 0, 1, 1}, {255, 0, 255, 1}},
    };
    for (const Case& c : cases) {
        std::uint8_t px[8];
        std::memcpy(px, c.in, 4);
        std::memcpy(px + 4, c.in, 4);
        unpremultiply(px, 2);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(c.out[i % 4], px[i]) << "in " << int(c.in[0]) << "," << int(c.in[3]) << " byte " << i;
    }
}

TEST(PngEncode, OnePixelExactChunkSequence) {
    const std::uint8_t px[4] = {255, 0, 0, 128};
    auto png = encode_png(px, 4, 1, 1, 2835);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto chunks = parse_png(*png);
    ASSERT_EQ(4u, chunks.size());
    EXPECT_EQ("IHDR", chunks[0].type);
    EXPECT_EQ((ByteVec{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}), chunks[0].data);
    EXPECT_EQ("pHYs", chunks[1].type);
    EXPECT_EQ((ByteVec{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}), chunks[1].data);
    EXPECT_EQ("IDAT", chunks[2].type);
    EXPECT_EQ("IEND", chunks[3].type);
    EXPECT_TRUE(chunks[3].data.empty());
    // Offsets are fixed: IDAT at 54, IEND right after it.
    EXPECT_EQ(66u + chunks[2].data.size() + 12u, png->size());
    EXPECT_EQ(0, std::memcmp(&(*png)[58], "IDAT", 4));
    // Filtered data is 5 bytes: all five filters agree on a lone first-row
    // pixel, so the tie goes to None.
    EXPECT_EQ((ByteVec{0, 255, 0, 0, 128}), inflate_all(chunks[2].data, 5));
}

TEST(PngEncode, WholeImageDecodesAndErrors) {
    const std::uint32_t w = 123, h = 2200;  // about 1 MiB filtered: several pieces
    ByteVec px = mixed_image(w, h);
    auto png = encode_png(px.data(), px.size(), w, h, 7874);
    ASSERT_TRUE(png.has_value());
    auto chunks = parse_png(*png);
    ASSERT_EQ(4u, chunks.size());
    ByteVec f = inflate_all(chunks[2].data, h * (w * 4 + 1));
    EXPECT_EQ(filter_scanlines(px.data(), w * 4, h), f);
    EXPECT_EQ(px, unfilter_all(f, w * 4, h));

    auto short_buf = encode_png(px.data(), px.size() - 1, w, h, 7874);
    ASSERT_FALSE(short_buf.has_value());
    EXPECT_EQ("pixel buffer is 1082399 bytes, expected 1082400 for 123 x 2200", short_buf.error());
    for (auto [ew, eh] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0x80000000u, 1u}}) {
        auto bad = encode_png(px.data(), 0, ew, eh, 0);
        ASSERT_FALSE(bad.has_value());
        EXPECT_NE(std::string::npos, bad.error().find("a PNG image must be")) << bad.error();
    }
}

TEST(PngEncode, LongStreamSplitsOverConsecutiveIdat) {
    const std::uint32_t w = 40, h = 30;
    ByteVec px = noise(w * h * 4, 3);
    ByteVec z = frame_zlib(px.data(), w * 4, h);
    ASSERT_GT(z.size(), 1000u);
    for (std::size_t limit : {std::size_t{1000}, z.size() - 1, z.size(), std::size_t{1}}) {
        SCOPED_TRACE(limit);
        ByteVec png = assemble_png(z, w, h, 2835, limit);
        auto chunks = parse_png(png);
        ASSERT_GE(chunks.size(), 4u);
        const std::size_t n_idat = (z.size() + limit - 1) / limit;
        ASSERT_EQ(3 + n_idat, chunks.size());
        EXPECT_EQ("IHDR", chunks[0].type);
        EXPECT_EQ("pHYs", chunks[1].type);
        EXPECT_EQ("IEND", chunks.back().type);
        ByteVec joined;
        for (std::size_t i = 2; i < 2 + n_idat; ++i) {
            EXPECT_EQ("IDAT", chunks[i].type);
            EXPECT_LE(chunks[i].data.size(), limit);
            joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
        }
        EXPECT_EQ(z, joined);
        EXPECT_EQ(px, unfilter_all(inflate_all(joined, h * (w * 4 + 1)), w * 4, h));
    }
}

TEST(FrameZlib, StreamedPiecesEqualTheWholeImageStream) {
    // Three groups of pieces (about 40 MB filtered) with rows that straddle
    // the group boundaries: the streamed stream is the one-shot stream.
    const std::uint32_t w = 3001, h = 3400;
    const std::size_t stride = std::size_t(w) * 4;
    std::vector<std::uint8_t> px(stride * h);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < px.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Mostly smooth with some noise, so the filters differ by row.
        px[i] = static_cast<std::uint8_t>((i / 4 % w) / 16 + ((seed >> 29) & 3));
    }
    EXPECT_EQ(vexil::raster::frame_zlib(px.data(), stride, h),
              vexil::raster::deflate_parallel(vexil::raster::filter_scanlines(px.data(), stride, h)));
}
