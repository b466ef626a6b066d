// The PNG writer: chunk writer, row filters, parallel deflate and file
// assembly.
//
// Rows are filtered independently (one parallel job over the rows), and the
// filtered bytes are compressed in independent 256 KiB pieces (one parallel
// job over the pieces). Every piece but the last ends with a sync flush, an
// empty stored block that byte-aligns the output, so the raw deflate pieces
// concatenate into one valid stream. The Adler-32 of the whole data is
// combined from the per-piece checksums. Results are assembled in piece and
// row order, so the bytes never depend on the number of threads.
#include "raster/png_encode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <zlib.h>

#include "core/error.h"

namespace vexil::raster {

namespace {

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t BYTES_PER_PIXEL = 4;
// Largest data length one chunk may carry (the length field is 31 bits).
constexpr std::size_t MAX_CHUNK_LEN = 0x7FFFFFFF;

void put_u32(ByteVec& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

[[noreturn]] void deflate_failed() {
    throw core::InternalFailure("deflate of an in-memory buffer cannot fail");
}

// One raw-deflate compressor (no zlib header or trailer), released on scope
// exit whatever happens.
class RawDeflater {
public:
    RawDeflater() {
        std::memset(&strm_, 0, sizeof strm_);
        int rc = deflateInit2(&strm_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) deflate_failed();
    }
    ~RawDeflater() { deflateEnd(&strm_); }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Compresses all of data, ending with flush (Z_SYNC_FLUSH or Z_FINISH).
    ByteVec compress(const std::uint8_t* data, std::size_t len, int flush) {
        ByteVec out(len + len / 64 + 128);
        std::size_t produced = 0;
        const std::uint8_t* in = data;
        std::size_t in_left = len;
        constexpr std::size_t STEP = std::numeric_limits<uInt>::max();
        for (;;) {
            if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
            std::size_t in_now = std::min(in_left, STEP);
            std::size_t out_room = std::min(out.size() - produced, STEP);
            strm_.next_in = const_cast<Bytef*>(in);
            strm_.avail_in = static_cast<uInt>(in_now);
            strm_.next_out = out.data() + produced;
            strm_.avail_out = static_cast<uInt>(out_room);
            // Flush only once the whole input has been handed over.
            int mode = (in_now == in_left) ? flush : Z_NO_FLUSH;
            int rc = deflate(&strm_, mode);
            std::size_t used_in = in_now - strm_.avail_in;
            std::size_t used_out = out_room - strm_.avail_out;
            in += used_in;
            in_left -= used_in;
            produced += used_out;
            if (rc == Z_STREAM_END) break;
            const bool flushing = mode == Z_SYNC_FLUSH && in_left == 0;
            if (rc == Z_BUF_ERROR) {
                // No progress: for a sync flush whose output exactly filled
                // the previous buffer this means the flush is complete.
                if (flushing && used_out == 0) break;
                if (used_in == 0 && used_out == 0) deflate_failed();
            } else if (rc != Z_OK) {
                deflate_failed();
            }
            // A sync flush is complete once all input is consumed and deflate
            // left output room unused (it had nothing more to write).
            if (flushing && strm_.avail_out != 0) break;
        }
        out.resize(produced);
        return out;
    }

private:
    z_stream strm_;
};

std::uint32_t adler_of(const std::uint8_t* data, std::size_t len) {
    return static_cast<std::uint32_t>(adler32_z(adler32_z(0, nullptr, 0), data, len));
}

// The absolute value of a filtered byte read as signed: the filter score.
inline std::uint32_t byte_cost(std::uint8_t b) {
    return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(b))));
}

inline std::uint8_t paeth_predictor(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

std::uint32_t row_cost(const std::uint8_t* p, std::size_t len) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < len; ++i) s += byte_cost(p[i]);
    return s;
}

// The 64 KiB table of straight-alpha values: UNPREMULTIPLY_TABLE[a][c].
using UnpremultiplyTable = std::array<std::array<std::uint8_t, 256>, 256>;

const UnpremultiplyTable& unpremultiply_table() {
    static const UnpremultiplyTable table = [] {
        UnpremultiplyTable t{};
        for (int a = 1; a < 255; ++a) {
            for (int c = 0; c < 256; ++c) {
                double v = static_cast<double>(c) / (static_cast<double>(a) / 255.0) + 0.5;
                v = std::clamp(v, 0.0, 255.0);
                t[a][c] = static_cast<std::uint8_t>(v);
            }
        }
        for (int c = 0; c < 256; ++c) t[255][c] = static_cast<std::uint8_t>(c);
        return t;
    }();
    return table;
}

}  // namespace

void write_chunk(ByteVec& out, const char (&type)[5], const std::uint8_t* data, std::size_t len) {
    if (len > MAX_CHUNK_LEN) {
        throw core::InternalFailure("PNG chunk data exceeds 2147483647 bytes");
    }
    out.reserve(out.size() + len + 12);
    put_u32(out, static_cast<std::uint32_t>(len));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    if (len > 0) out.insert(out.end(), data, data + len);
    uLong crc = crc32_z(0, nullptr, 0);
    crc = crc32_z(crc, out.data() + type_at, 4 + len);
    put_u32(out, static_cast<std::uint32_t>(crc));
}

void write_chunks_split(ByteVec& out, const char (&type)[5], const std::uint8_t* data,
                        std::size_t len, std::size_t max_chunk_data) {
    if (max_chunk_data == 0 || max_chunk_data > MAX_CHUNK_LEN) max_chunk_data = MAX_CHUNK_LEN;
    if (len <= max_chunk_data) {
        write_chunk(out, type, data, len);
        return;
    }
    for (std::size_t at = 0; at < len; at += max_chunk_data) {
        write_chunk(out, type, data + at, std::min(max_chunk_data, len - at));
    }
}

void write_ihdr(ByteVec& out, std::uint32_t width, std::uint32_t height) {
    std::uint8_t d[13];
    store_u32(d, width);
    store_u32(d + 4, height);
    d[8] = 8;   // bit depth
    d[9] = 6;   // colour type: RGBA
    d[10] = 0;  // compression: deflate
    d[11] = 0;  // filter method: adaptive
    d[12] = 0;  // interlace: none
    write_chunk(out, "IHDR", d, sizeof d);
}

void write_phys(ByteVec& out, std::uint32_t ppm) {
    std::uint8_t d[9];
    store_u32(d, ppm);
    store_u32(d + 4, ppm);
    d[8] = 1;  // unit: metre
    write_chunk(out, "pHYs", d, sizeof d);
}

std::expected<void, std::string> check_frame_len(std::size_t len, std::size_t stride,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::optional<std::size_t> frame_index) {
    // The product is formed in 128 bits so a huge stride cannot wrap around
    // and accidentally match the buffer length.
    unsigned __int128 expected = static_cast<unsigned __int128>(stride) * height;
    if (expected == len) return {};
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(expected % 10)));
        expected /= 10;
    } while (expected != 0);
    std::string what = frame_index ? "frame " + std::to_string(*frame_index) : "pixel buffer";
    return std::unexpected(what + " is " + std::to_string(len) + " bytes, expected " + digits +
                           " for " + std::to_string(width) + " x " + std::to_string(height));
}

void apply_filter(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t len,
                  std::uint8_t* out) {
    constexpr std::size_t bpp = BYTES_PER_PIXEL;
    const std::size_t head = std::min(bpp, len);
    switch (type) {
    case 0:
        if (len > 0) std::memcpy(out, row, len);
        return;
    case 1:
        for (std::size_t i = 0; i < head; ++i) out[i] = row[i];
        for (std::size_t i = bpp; i < len; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
        return;
    case 2:
        for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        return;
    case 3:
        for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
        for (std::size_t i = bpp; i < len; ++i) {
            out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
        }
        return;
    case 4:
        // With no left neighbour (a = c = 0) the predictor is always b.
        for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        for (std::size_t i = bpp; i < len; ++i) {
            out[i] = static_cast<std::uint8_t>(
                row[i] - paeth_predictor(row[i - bpp], prior[i], prior[i - bpp]));
        }
        return;
    default:
        throw core::InternalFailure("PNG filter type must be 0 to 4");
    }
}

ByteVec filter_scanlines(const std::uint8_t* pixels, std::size_t stride, std::uint32_t height) {
    const std::size_t out_stride = stride + 1;
    ByteVec out(out_stride * height);
    if (height == 0) return out;
    const ByteVec zeros(stride, 0);
    // Per worker: five candidate rows side by side.
    tbb::enumerable_thread_specific<ByteVec> scratch([&] { return ByteVec(5 * stride); });

    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, 16),
                      [&](const tbb::blocked_range<std::uint32_t>& r) {
        ByteVec& cand = scratch.local();
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
            const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
            const std::uint8_t* prior = y == 0 ? zeros.data() : row - stride;
            int best = 0;
            std::uint32_t best_cost = std::numeric_limits<std::uint32_t>::max();
            for (int type = 0; type < 5; ++type) {
                std::uint8_t* c = cand.data() + static_cast<std::size_t>(type) * stride;
                apply_filter(type, row, prior, stride, c);
                // Strictly smaller wins, so ties go to the lower type.
                std::uint32_t cost = row_cost(c, stride);
                if (cost < best_cost) {
                    best_cost = cost;
                    best = type;
                }
            }
            std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * out_stride;
            dst[0] = static_cast<std::uint8_t>(best);
            if (stride > 0) {
                std::memcpy(dst + 1, cand.data() + static_cast<std::size_t>(best) * stride, stride);
            }
        }
    });
    return out;
}

ByteVec deflate_parallel(const ByteVec& filtered) {
    const std::size_t n = filtered.size();
    // An empty input still needs one (empty) final block.
    const std::size_t n_pieces = std::max<std::size_t>(1, (n + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
    std::vector<ByteVec> pieces(n_pieces);
    std::vector<std::uint32_t> adlers(n_pieces);

    tbb::parallel_for(std::size_t{0}, n_pieces, [&](std::size_t i) {
        const std::size_t begin = i * DEFLATE_PIECE;
        const std::size_t len = std::min(DEFLATE_PIECE, n - std::min(n, begin));
        const std::uint8_t* data = filtered.data() + std::min(n, begin);
        RawDeflater z;
        const bool last = i + 1 == n_pieces;
        pieces[i] = z.compress(data, len, last ? Z_FINISH : Z_SYNC_FLUSH);
        adlers[i] = adler_of(data, len);
    });

    std::size_t total = 6;
    for (const ByteVec& p : pieces) total += p.size();
    ByteVec out;
    out.reserve(total);
    out.push_back(0x78);
    out.push_back(0x9C);
    uLong adler = adler32_z(0, nullptr, 0);
    for (std::size_t i = 0; i < n_pieces; ++i) {
        out.insert(out.end(), pieces[i].begin(), pieces[i].end());
        const std::size_t len = std::min(DEFLATE_PIECE, n - std::min(n, i * DEFLATE_PIECE));
        adler = adler32_combine(adler, adlers[i], static_cast<z_off_t>(len));
    }
    put_u32(out, static_cast<std::uint32_t>(adler));
    return out;
}

ByteVec frame_zlib(const std::uint8_t* pixels, std::size_t stride, std::uint32_t height) {
    return deflate_parallel(filter_scanlines(pixels, stride, height));
}

std::uint32_t png_ppm(double dpi) {
    if (std::isnan(dpi)) return 0;
    double ppm = std::round(dpi / 0.0254);
    if (!(ppm > 0.0)) return 0;
    if (ppm >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(ppm);
}

void unpremultiply(std::uint8_t* pixels, std::size_t n_pixels) {
    const UnpremultiplyTable& table = unpremultiply_table();
    for (std::size_t i = 0; i < n_pixels; ++i) {
        std::uint8_t* p = pixels + i * 4;
        const std::uint8_t a = p[3];
        if (a == 255) continue;
        const auto& row = table[a];
        p[0] = row[p[0]];
        p[1] = row[p[1]];
        p[2] = row[p[2]];
    }
}

ByteVec assemble_png(const ByteVec& zlib, std::uint32_t width, std::uint32_t height,
                     std::uint32_t ppm, std::size_t max_idat_data) {
    if (max_idat_data == 0 || max_idat_data > MAX_IDAT_DATA) max_idat_data = MAX_IDAT_DATA;
    const std::size_t n_idat = std::max<std::size_t>(1, (zlib.size() + max_idat_data - 1) / max_idat_data);
    ByteVec out;
    // Signature, IHDR, pHYs and IEND take 66 bytes and each IDAT 12 more.
    out.reserve(zlib.size() + 128 + 12 * (n_idat - 1));
    out.resize(sizeof PNG_SIGNATURE);
    std::memcpy(out.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE);
    write_ihdr(out, width, height);
    write_phys(out, ppm);
    write_chunks_split(out, "IDAT", zlib.data(), zlib.size(), max_idat_data);
    write_chunk(out, "IEND", nullptr, 0);
    return out;
}

std::expected<ByteVec, std::string> encode_png(const std::uint8_t* straight_rgba, std::size_t len,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t ppm) {
    // A PNG image has at least one row and one column, and at most 2^31 - 1
    // of each; anything else would produce a file no reader accepts.
    if (width == 0 || height == 0 || width > MAX_CHUNK_LEN || height > MAX_CHUNK_LEN) {
        return std::unexpected("a PNG image must be 1 to 2147483647 px on each side, got " +
                               std::to_string(width) + " x " + std::to_string(height));
    }
    const std::size_t stride = static_cast<std::size_t>(width) * BYTES_PER_PIXEL;
    if (auto ok = check_frame_len(len, stride, width, height, std::nullopt); !ok) {
        return std::unexpected(ok.error());
    }
    return assemble_png(frame_zlib(straight_rgba, stride, height), width, height, ppm);
}

}  // namespace vexil::raster
