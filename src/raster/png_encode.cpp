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

#include "core/cancel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.h"
#include "raster/rle_deflate.h"

#if VEXIL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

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

// Grows buf to at least n bytes (never shrinks it): the scratch output of a
// compressor, reused from piece to piece, so a piece's worst-case output
// room is allocated and touched once per worker rather than once per piece.
void ensure_room(ByteVec& buf, std::size_t n) {
    if (buf.size() < n) buf.resize(n);
}

// The output room a compressor is offered: it starts at len + len / 64 + 128
// bytes for every piece and grows by half when used up, whatever the size
// of the reused buffer behind it, since a compressor's output may depend on
// the room it is given and must depend only on the data.
class OutputRoom {
public:
    OutputRoom(ByteVec& buf, std::size_t len) : buf_(buf), limit_(len + len / 64 + 128) {
        ensure_room(buf_, limit_);
    }
    // Room left after produced bytes, growing the offer once it is used up.
    std::size_t left(std::size_t produced) {
        if (produced == limit_) {
            limit_ += limit_ / 2 + 1024;
            ensure_room(buf_, limit_);
        }
        return limit_ - produced;
    }

private:
    ByteVec& buf_;
    std::size_t limit_;
};

// One raw-deflate compressor (no zlib header or trailer) at level 6 with the
// given strategy, released on scope exit whatever happens. It is reset, not
// rebuilt, between the pieces of one worker.
class RawDeflater {
public:
    explicit RawDeflater(int strategy = Z_DEFAULT_STRATEGY) {
        std::memset(&strm_, 0, sizeof strm_);
        int rc = deflateInit2(&strm_, 6, Z_DEFLATED, -15, 8, strategy);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) deflate_failed();
    }
    ~RawDeflater() { deflateEnd(&strm_); }
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Compresses all of data, ending with flush (Z_SYNC_FLUSH or Z_FINISH),
    // into out (grown as needed, starting at len + len / 64 + 128 bytes);
    // returns the number of bytes written.
    std::size_t compress(const std::uint8_t* data, std::size_t len, int flush, ByteVec& out) {
        if (used_ && deflateReset(&strm_) != Z_OK) deflate_failed();
        used_ = true;
        OutputRoom room(out, len);
        std::size_t produced = 0;
        const std::uint8_t* in = data;
        std::size_t in_left = len;
        constexpr std::size_t STEP = std::numeric_limits<uInt>::max();
        for (;;) {
            std::size_t in_now = std::min(in_left, STEP);
            std::size_t out_room = std::min(room.left(produced), STEP);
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
        return produced;
    }

private:
    z_stream strm_;
    bool used_ = false;
};

#if VEXIL_HAVE_ISAL
#if defined(__x86_64__) || defined(__i386__)
// ISA-L's AVX2 and AVX-512 kernels return with the upper halves of the
// vector registers in use. Until they are cleared, every SSE instruction the
// thread runs afterwards (the row filters, the rasteriser of the next
// render) pays a transition penalty: the row scoring ran three to four times
// slower after a compression on the same thread. Clearing them after each
// ISA-L call avoids it.
__attribute__((target("avx"))) void clear_upper_avx() { __builtin_ia32_vzeroupper(); }
void after_isal() {
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) clear_upper_avx();
}
#else
void after_isal() {}
#endif

// One raw-deflate compressor of ISA-L's igzip at level 1, with its level
// buffer. The stream state (about 80 KiB) lives on the heap, not on a
// worker's stack; a new one is made for every piece. Level 2 is not used:
// under parallel load its output for a piece now and then came out encoded
// differently (validly, but not byte for byte), which broke the rule that
// the bytes depend only on the data; level 1 is as fast and within about
// 0.5 % of its size on plots.
class IsalDeflater {
public:
    IsalDeflater() : strm_(std::make_unique<isal_zstream>()), level_buf_(ISAL_DEF_LVL1_DEFAULT) {}

    // Compresses all of data (at most 4 GiB) into out (grown as needed,
    // starting at len + len / 64 + 128 bytes); the last piece ends with a
    // final block, any other with a sync flush. Returns the bytes written.
    std::size_t compress(const std::uint8_t* data, std::size_t len, bool last, ByteVec& out) {
        isal_deflate_init(strm_.get());
        strm_->level = 1;
        strm_->level_buf = level_buf_.data();
        strm_->level_buf_size = static_cast<std::uint32_t>(level_buf_.size());
        strm_->gzip_flag = IGZIP_DEFLATE;
        OutputRoom offer(out, len);
        std::size_t produced = 0;
        isal_zstream& s = *strm_;
        s.next_in = const_cast<std::uint8_t*>(data);
        s.avail_in = static_cast<std::uint32_t>(len);
        s.end_of_stream = last ? 1 : 0;
        s.flush = last ? NO_FLUSH : SYNC_FLUSH;
        int idle_calls = 0;
        for (;;) {
            const std::size_t room = std::min<std::size_t>(offer.left(produced), UINT32_MAX);
            const std::uint32_t in_before = s.avail_in;
            s.next_out = out.data() + produced;
            s.avail_out = static_cast<std::uint32_t>(room);
            const int rc = isal_deflate(&s);
            after_isal();
            if (rc != COMP_OK) deflate_failed();
            produced += room - s.avail_out;
            // A compressor that stops taking input and writing output while
            // unfinished would loop forever; treat that as a failure.
            const bool idle = s.avail_out == room && s.avail_in == in_before;
            idle_calls = idle ? idle_calls + 1 : 0;
            if (idle_calls > 8) deflate_failed();
            // Done once all input is taken and the closing block is out: the
            // stream has ended, or the flush left it ready for a new block.
            if (s.avail_in == 0 && s.internal_state.state == (last ? ZSTATE_END : ZSTATE_NEW_HDR)) break;
        }
        return produced;
    }

private:
    std::unique_ptr<isal_zstream> strm_;
    ByteVec level_buf_;
};
#endif

// One worker's compressors and scratch output, made on first use and reused
// for every piece that worker compresses within one call.
struct PieceWorkspace {
    ByteVec scratch;
    std::optional<RawDeflater> zlib;  // level 6, default strategy
};

ByteVec copy_of(const ByteVec& buf, std::size_t n) {
    return ByteVec(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Compresses one piece with the chosen engine. The adaptive engine tries
// igzip first and keeps its output when the piece compresses to at least a
// quarter of its size: noise-like and image-like data (colour-mapped noisy
// fields, dense coloured scatters), where igzip lands within about 3 % of
// zlib's size at a fifteenth of its time. More compressible pieces (flat
// plots, smooth gradients, mostly blank pages) are compressed again with
// run-length matches only (rle_deflate), and the smaller output is kept:
// filtered plot rows are long runs of zeros with short bursts between them,
// where run-length matching gets within a few per cent of zlib's full
// search (and often below igzip) in a small part of its time. The choice
// depends only on the data.
ByteVec compress_piece(DeflateEngine engine, const std::uint8_t* data, std::size_t len, bool last,
                       PieceWorkspace& ws) {
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
#if VEXIL_HAVE_ISAL
    if (engine != DeflateEngine::zlib) {
        const std::size_t n_fast = IsalDeflater().compress(data, len, last, ws.scratch);
        if (engine == DeflateEngine::isal || n_fast * 4 >= len) return copy_of(ws.scratch, n_fast);
        ByteVec runs;
        runs.reserve(n_fast);
        rle_deflate(data, len, last, runs);
        return runs.size() < n_fast ? runs : copy_of(ws.scratch, n_fast);
    }
#else
    (void)engine;
#endif
    if (!ws.zlib) ws.zlib.emplace();
    return copy_of(ws.scratch, ws.zlib->compress(data, len, flush, ws.scratch));
}

std::uint32_t adler_of(const std::uint8_t* data, std::size_t len) {
#if VEXIL_HAVE_ISAL
    // ISA-L's vectorised Adler-32 (the same checksum, several times faster).
    const std::uint32_t adler = isal_adler32(1, data, len);
    after_isal();
    return adler;
#else
    return static_cast<std::uint32_t>(adler32_z(adler32_z(0, nullptr, 0), data, len));
#endif
}

// The Paeth predictor of the PNG standard: of left a, above b and upper-left
// c, the one closest to a + b - c, ties in the order a, b, c. Written with
// 16-bit lanes and selects rather than branches so the compiler vectorises
// the row loop (p - a = b - c, p - b = a - c, p - c = (b - c) + (a - c)).
inline std::uint8_t paeth_predictor(std::int16_t a, std::int16_t b, std::int16_t c) {
    std::int16_t pa = static_cast<std::int16_t>(b - c);
    std::int16_t pb = static_cast<std::int16_t>(a - c);
    std::int16_t pc = static_cast<std::int16_t>(pa + pb);
    pa = static_cast<std::int16_t>(pa < 0 ? -pa : pa);
    pb = static_cast<std::int16_t>(pb < 0 ? -pb : pb);
    pc = static_cast<std::int16_t>(pc < 0 ? -pc : pc);
    const std::int16_t b_or_c = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(((pa <= pb) & (pa <= pc)) ? a : b_or_c);
}

// Filters bytes [begin, end) of a row into out[0 .. end - begin), with the
// left neighbours row[i - 4] available for i >= 4. Without a prior row (the
// first row of the image) the row above reads as zeros.
template <bool HAS_PRIOR>
void filter_range(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                  std::size_t end, std::uint8_t* out) {
    constexpr std::size_t bpp = BYTES_PER_PIXEL;
    auto up = [prior](std::size_t i) -> std::int16_t {
        if constexpr (HAS_PRIOR) return prior[i];
        else return 0;
    };
    // Bytes of the first pixel have no left (or upper-left) neighbour: 0.
    std::size_t i = begin;
    for (; i < end && i < bpp; ++i) {
        std::int16_t pred = 0;
        switch (type) {
        case 0: case 1: pred = 0; break;
        case 2: case 4: pred = up(i); break;
        case 3: pred = static_cast<std::int16_t>(up(i) >> 1); break;
        default: break;
        }
        out[i - begin] = static_cast<std::uint8_t>(row[i] - pred);
    }
    std::uint8_t* o = out - begin;
    switch (type) {
    case 0:
        if (end > i) std::memcpy(o + i, row + i, end - i);
        return;
    case 1:
        for (; i < end; ++i) o[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
        return;
    case 2:
        for (; i < end; ++i) o[i] = static_cast<std::uint8_t>(row[i] - up(i));
        return;
    case 3:
        for (; i < end; ++i) o[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + up(i)) >> 1));
        return;
    case 4:
        for (; i < end; ++i) {
            o[i] = static_cast<std::uint8_t>(row[i] - paeth_predictor(row[i - bpp], up(i), up(i - bpp)));
        }
        return;
    default:
        throw core::InternalFailure("PNG filter type must be 0 to 4");
    }
}

void filter_span(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                 std::size_t end, std::uint8_t* out) {
    if (prior) filter_range<true>(type, row, prior, begin, end, out);
    else filter_range<false>(type, row, prior, begin, end, out);
}

// The filter score of one filtered byte as an 8-bit value (128 for 0x80).
inline std::uint8_t score8(std::uint8_t v) {
    return v < 128 ? v : static_cast<std::uint8_t>(0u - v);
}

// The scores of all five filter types of one row, in one pass over its
// bytes without writing any candidate: for every byte the five filtered
// values are formed from the same neighbours and their scores summed. The
// sums equal those of the bytes apply_filter writes. Counted in 32 bits per
// block of at most 2^24 bytes, so a very wide row cannot overflow.
template <bool HAS_PRIOR>
void score_filters(const std::uint8_t* row, const std::uint8_t* prior, std::size_t len,
                   std::array<std::uint64_t, 5>& cost) {
    constexpr std::size_t bpp = BYTES_PER_PIXEL;
    cost.fill(0);
    auto up = [prior](std::size_t i) -> std::uint8_t {
        if constexpr (HAS_PRIOR) return prior[i];
        else return 0;
    };
    // The first pixel's bytes have no left or upper-left neighbour (0).
    std::size_t i = 0;
    for (; i < len && i < bpp; ++i) {
        const std::uint8_t x = row[i], b = up(i);
        cost[0] += score8(x);
        cost[1] += score8(x);
        cost[2] += score8(static_cast<std::uint8_t>(x - b));
        cost[3] += score8(static_cast<std::uint8_t>(x - (b >> 1)));
        cost[4] += score8(static_cast<std::uint8_t>(x - b));  // Paeth picks b when a = c = 0
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte's score is min(v, -v) as unsigned
    // bytes, summed by psadbw into 64-bit lanes; the floor average is the
    // rounding-up average less the carried-out low bit; Paeth runs on 16-bit
    // lanes exactly as paeth_predictor does.
    if (len >= bpp + 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i one = _mm_set1_epi8(1);
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero, acc4 = zero;
        const auto score_sum = [&](__m128i v) {
            return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
        };
        const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        const auto paeth16 = [&](__m128i a, __m128i b, __m128i c) {
            const __m128i pa = abs16(_mm_sub_epi16(b, c));
            const __m128i pb = abs16(_mm_sub_epi16(a, c));
            const __m128i pc = abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
            // pa <= pb and pa <= pc: a; else pb <= pc: b; else c.
            const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
            const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
            return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
        };
        for (; i + 16 <= len; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
            __m128i b = zero, c = zero;
            if constexpr (HAS_PRIOR) {
                b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
                c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i - bpp));
            }
            acc0 = _mm_add_epi64(acc0, score_sum(x));
            acc1 = _mm_add_epi64(acc1, score_sum(_mm_sub_epi8(x, a)));
            acc2 = _mm_add_epi64(acc2, score_sum(_mm_sub_epi8(x, b)));
            const __m128i avg =
                _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            acc3 = _mm_add_epi64(acc3, score_sum(_mm_sub_epi8(x, avg)));
            const __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                       _mm_unpacklo_epi8(c, zero));
            const __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                       _mm_unpackhi_epi8(c, zero));
            acc4 = _mm_add_epi64(acc4, score_sum(_mm_sub_epi8(x, _mm_packus_epi16(lo, hi))));
        }
        const auto total = [](__m128i v) {
            return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
                   static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
        };
        cost[0] += total(acc0);
        cost[1] += total(acc1);
        cost[2] += total(acc2);
        cost[3] += total(acc3);
        cost[4] += total(acc4);
    }
#endif
    constexpr std::size_t BLOCK = std::size_t{1} << 24;
    while (i < len) {
        const std::size_t end = std::min(len, i + BLOCK);
        std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (std::size_t k = i; k < end; ++k) {
            const std::uint8_t x = row[k], a = row[k - bpp], b = up(k), c = up(k - bpp);
            s0 += score8(x);
            s1 += score8(static_cast<std::uint8_t>(x - a));
            s2 += score8(static_cast<std::uint8_t>(x - b));
            s3 += score8(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
            s4 += score8(static_cast<std::uint8_t>(x - paeth_predictor(a, b, c)));
        }
        cost[0] += s0;
        cost[1] += s1;
        cost[2] += s2;
        cost[3] += s3;
        cost[4] += s4;
        i = end;
    }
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
    // Grow geometrically: callers that append many chunks to a buffer they
    // did not size in advance must not pay a copy per chunk.
    const std::size_t need = out.size() + len + 12;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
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
    filter_span(type, row, prior, 0, len, out);
}

std::array<std::uint64_t, 5> filter_scores(const std::uint8_t* row, const std::uint8_t* prior,
                                           std::size_t len) {
    std::array<std::uint64_t, 5> cost;
    if (prior) score_filters<true>(row, prior, len, cost);
    else score_filters<false>(row, prior, len, cost);
    return cost;
}

namespace {

// Filters rows [r0, r1) of the image into dst (rows of stride + 1 bytes).
void filter_rows(const std::uint8_t* pixels, std::size_t stride, std::uint32_t r0,
                 std::uint32_t r1, std::uint8_t* dst_rows) {
    const std::size_t out_stride = stride + 1;
    // Every row is scored for all five types in one pass, then the winner is
    // filtered straight into the output: no candidate rows are kept.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(r0, r1, 16),
                      core::with_cancellation([&](const tbb::blocked_range<std::uint32_t>& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
            const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
            const std::uint8_t* prior = y == 0 ? nullptr : row - stride;
            std::uint8_t* dst = dst_rows + static_cast<std::size_t>(y - r0) * out_stride;
            if (prior && stride > 0 && std::memcmp(row, prior, stride) == 0) {
                // A row equal to the one above filters to zeros with Up,
                // which scores 0. None and Sub score 0 only on a row of
                // zero bytes, where None wins the tie; either way the
                // filtered bytes are all zero.
                const bool zero_row = row[0] == 0 && std::memcmp(row, row + 1, stride - 1) == 0;
                dst[0] = zero_row ? 0 : 2;
                std::memset(dst + 1, 0, stride);
                continue;
            }
            const std::array<std::uint64_t, 5> cost = filter_scores(row, prior, stride);
            int best = 0;
            for (int type = 1; type < 5; ++type) {
                // Strictly smaller wins, so ties go to the lower type.
                if (cost[type] < cost[best]) best = type;
            }
            dst[0] = static_cast<std::uint8_t>(best);
            filter_span(best, row, prior, 0, stride, dst + 1);
        }
    }));
}

}  // namespace

ByteVec filter_scanlines(const std::uint8_t* pixels, std::size_t stride, std::uint32_t height) {
    ByteVec out((stride + 1) * height);
    if (height == 0) return out;
    filter_rows(pixels, stride, 0, height, out.data());
    return out;
}

const char* deflate_engine_name(DeflateEngine engine) {
    switch (engine) {
    case DeflateEngine::zlib: return "zlib";
    case DeflateEngine::isal: return "igzip";
    case DeflateEngine::adaptive: return "igzip+zlib";
    }
    return "unknown";
}

bool deflate_engine_available(DeflateEngine engine) {
    return engine == DeflateEngine::zlib || VEXIL_HAVE_ISAL;
}

ByteVec deflate_parallel(const ByteVec& filtered) {
    return deflate_parallel_with(filtered, DEFAULT_DEFLATE_ENGINE);
}

ByteVec deflate_parallel_with(const ByteVec& filtered, DeflateEngine engine) {
    if (!deflate_engine_available(engine)) {
        throw core::InternalFailure("deflate engine not built in");
    }
    const std::size_t n = filtered.size();
    // An empty input still needs one (empty) final block.
    const std::size_t n_pieces = std::max<std::size_t>(1, (n + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
    std::vector<ByteVec> pieces(n_pieces);
    std::vector<std::uint32_t> adlers(n_pieces);

    tbb::enumerable_thread_specific<PieceWorkspace> workspaces;
    tbb::parallel_for(std::size_t{0}, n_pieces, core::with_cancellation([&](std::size_t i) {
        const std::size_t begin = i * DEFLATE_PIECE;
        const std::size_t len = std::min(DEFLATE_PIECE, n - std::min(n, begin));
        const std::uint8_t* data = filtered.data() + std::min(n, begin);
        pieces[i] = compress_piece(engine, data, len, i + 1 == n_pieces, workspaces.local());
        adlers[i] = adler_of(data, len);
    }));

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
    // The same stream as deflate_parallel(filter_scanlines(...)), made a
    // group of pieces at a time so that the filtered copy of a large image
    // never exists whole: only a group of pieces of filtered rows and the
    // compressed output are held beside the pixels. A group is two pieces
    // per worker (at least eight): the buffer of filtered rows is reused
    // from group to group while it is still in cache.
    const std::size_t FRAME_CHUNK_PIECES = std::max<std::size_t>(
        8, 2 * static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    const DeflateEngine engine = DEFAULT_DEFLATE_ENGINE;
    const std::size_t out_stride = stride + 1;
    const std::size_t n = out_stride * height;
    const std::size_t n_pieces = std::max<std::size_t>(1, (n + DEFLATE_PIECE - 1) / DEFLATE_PIECE);
    ByteVec out;
    out.push_back(0x78);
    out.push_back(0x9C);
    uLong adler = adler32_z(0, nullptr, 0);
    ByteVec rows;
    tbb::enumerable_thread_specific<PieceWorkspace> workspaces;
    std::vector<ByteVec> pieces;
    std::vector<std::uint32_t> adlers;
    for (std::size_t first = 0; first < n_pieces; first += FRAME_CHUNK_PIECES) {
        core::checkpoint();
        const std::size_t last = std::min(n_pieces, first + FRAME_CHUNK_PIECES);
        const std::size_t b = std::min(n, first * DEFLATE_PIECE);
        const std::size_t e = std::min(n, last * DEFLATE_PIECE);
        const auto r0 = static_cast<std::uint32_t>(b / out_stride);
        const auto r1 = static_cast<std::uint32_t>(
            std::min<std::size_t>(height, (e + out_stride - 1) / out_stride));
        rows.resize(std::size_t(r1 - r0) * out_stride);
        if (r1 > r0) filter_rows(pixels, stride, r0, r1, rows.data());
        const std::uint8_t* base = rows.data() + (b - std::size_t(r0) * out_stride);
        pieces.assign(last - first, ByteVec{});
        adlers.assign(last - first, 0);
        tbb::parallel_for(first, last, core::with_cancellation([&](std::size_t i) {
            const std::size_t begin = i * DEFLATE_PIECE;
            const std::size_t len = std::min(DEFLATE_PIECE, n - std::min(n, begin));
            const std::uint8_t* data = base + (std::min(n, begin) - b);
            pieces[i - first] = compress_piece(engine, data, len, i + 1 == n_pieces, workspaces.local());
            adlers[i - first] = adler_of(data, len);
        }));
        for (std::size_t i = first; i < last; ++i) {
            out.insert(out.end(), pieces[i - first].begin(), pieces[i - first].end());
            const std::size_t len = std::min(DEFLATE_PIECE, n - std::min(n, i * DEFLATE_PIECE));
            adler = adler32_combine(adler, adlers[i - first], static_cast<z_off_t>(len));
        }
    }
    put_u32(out, static_cast<std::uint32_t>(adler));
    return out;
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
