// The PNG writer: chunk writer, row filters, parallel deflate and file
// assembly. Shared by single-image and animated PNG export.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vexil::raster {

using ByteVec = std::vector<std::uint8_t>;

// Appends one chunk: length (u32 BE), type, data, CRC-32 over type + data.
void write_chunk(ByteVec& out, const char (&type)[5], const std::uint8_t* data, std::size_t len);
// Writes data as consecutive chunks of one type, each holding at most
// max_chunk_data bytes (one chunk when it fits).
void write_chunks_split(ByteVec& out, const char (&type)[5], const std::uint8_t* data,
                        std::size_t len, std::size_t max_chunk_data);
void write_ihdr(ByteVec& out, std::uint32_t width, std::uint32_t height);
void write_phys(ByteVec& out, std::uint32_t ppm);

// Succeeds when len == stride * height; otherwise the error text
// "<what> is <len> bytes, expected <expected> for <w> x <h>", where <what>
// is "pixel buffer" without a frame index and "frame <index>" with one.
std::expected<void, std::string> check_frame_len(std::size_t len, std::size_t stride,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::optional<std::size_t> frame_index);

// Applies one filter type (0 None .. 4 Paeth, 4 bytes per pixel) to a row
// of len bytes; prior is the unfiltered row above, or null (or zeros) for
// the first row.
void apply_filter(int type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t len,
                  std::uint8_t* out);
// The scores of the five filter types of one row: for each, the sum over
// the filtered bytes of their absolute values read as signed. prior may be
// null (the first row).
std::array<std::uint64_t, 5> filter_scores(const std::uint8_t* row, const std::uint8_t* prior,
                                           std::size_t len);
// Filters every row (in parallel): height rows of 1 + stride bytes.
ByteVec filter_scanlines(const std::uint8_t* pixels, std::size_t stride, std::uint32_t height);

// Raw-deflate engines for the pieces: zlib at level 6; ISA-L's igzip at
// level 1; and adaptive: igzip, with pieces that compress below a quarter
// also run through the run-length encoder and the smaller kept (see
// compress_piece). igzip is used only when the library was found at build
// time; the default is adaptive then, zlib otherwise.
#ifndef VEXIL_HAVE_ISAL
#define VEXIL_HAVE_ISAL 0
#endif
enum class DeflateEngine { zlib, isal, adaptive };
inline constexpr DeflateEngine DEFAULT_DEFLATE_ENGINE =
    VEXIL_HAVE_ISAL ? DeflateEngine::adaptive : DeflateEngine::zlib;
const char* deflate_engine_name(DeflateEngine engine = DEFAULT_DEFLATE_ENGINE);
bool deflate_engine_available(DeflateEngine engine);
// deflate_parallel with a chosen engine (for tests and benchmarks).
ByteVec deflate_parallel_with(const ByteVec& filtered, DeflateEngine engine);

// Filtered data is compressed in independent pieces of this many bytes.
inline constexpr std::size_t DEFLATE_PIECE = 262144;
// The complete zlib stream (78 9C, raw deflate pieces, combined Adler-32).
ByteVec deflate_parallel(const ByteVec& filtered);
// filter_scanlines + deflate_parallel for one straight-alpha RGBA8 image.
ByteVec frame_zlib(const std::uint8_t* pixels, std::size_t stride, std::uint32_t height);

// Pixels per metre for a dpi: round(dpi / 0.0254), halves away from zero,
// clamped to u32 (NaN and negative values give 0, +inf the maximum).
std::uint32_t png_ppm(double dpi);
// Premultiplied to straight alpha, in place (n_pixels RGBA8 pixels).
void unpremultiply(std::uint8_t* pixels, std::size_t n_pixels);

// Largest IDAT data written in one chunk: a zlib stream of 2^31 - 1 bytes or
// more is split over several consecutive IDAT chunks.
inline constexpr std::size_t MAX_IDAT_DATA = 0x7FFFFFFE;
// Signature, IHDR, pHYs, the zlib stream as IDAT chunks of at most
// max_idat_data bytes, IEND; one output allocation.
ByteVec assemble_png(const ByteVec& zlib, std::uint32_t width, std::uint32_t height,
                     std::uint32_t ppm, std::size_t max_idat_data = MAX_IDAT_DATA);

// Checks the buffer length, compresses and assembles signature, IHDR, pHYs,
// IDAT and IEND. A zlib stream too long for one chunk is split over
// consecutive IDAT chunks.
std::expected<ByteVec, std::string> encode_png(const std::uint8_t* straight_rgba, std::size_t len,
                                               std::uint32_t width, std::uint32_t height,
                                               std::uint32_t ppm);

}  // namespace vexil::raster
