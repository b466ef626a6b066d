// Animated PNG: frame control chunks, the APNG writer over any source of
// frames, and the export of a list of scenes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "core/scene.h"
#include "raster/frame_window.h"
#include "raster/pixmap.h"
#include "raster/png_encode.h"

namespace vexil::raster {

// Appends an fcTL chunk: sequence number, the frame covering the whole
// width x height canvas at offset (0, 0), delay delay_num / delay_den
// seconds, dispose "none" and blend "source".
void write_fctl(ByteVec& out, std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
                std::uint16_t delay_num, std::uint16_t delay_den);

// Produces frame i: an opaque RGBA8 buffer (premultiplied and straight alpha
// agree), or an error text.
using FrameSource = std::function<std::expected<PixelBuffer, std::string>(std::size_t)>;

struct ApngOptions {
    std::uint32_t ppm = 0;  // pixels per metre for pHYs
    std::uint16_t delay_num = 1;
    std::uint16_t delay_den = 10;
    bool infinite = true;  // plays 0 (forever) in acTL, else 1
    // Frames in flight at once; 0 for the default (a few per worker).
    std::size_t window = 0;
    // Largest IDAT data, and largest fdAT data including its 4-byte
    // sequence number, per chunk: a longer zlib stream is split.
    std::size_t max_chunk_data = MAX_IDAT_DATA;
};

// Writes n >= 1 frames of width x height px from source: signature, IHDR,
// pHYs, acTL, then per frame an fcTL and the frame's zlib stream (IDAT for
// frame 0, fdAT after), and IEND. Sequence numbers count fcTL and fdAT
// chunks from 0. Frames are produced and compressed in parallel within a
// bounded window and written in order. Fails with the first failing frame's
// error, the size-mismatch text for a frame of another size, or the
// check_frame_len text.
std::expected<ByteVec, std::string> encode_apng(std::size_t n, std::uint32_t width,
                                                std::uint32_t height, const FrameSource& source,
                                                const ApngOptions& options);
// The same bytes as pieces (see ByteChain).
std::expected<ByteChain, std::string> encode_apng_chain(std::size_t n, std::uint32_t width,
                                                        std::uint32_t height,
                                                        const FrameSource& source,
                                                        const ApngOptions& options);

// Renders every scene at dpi / 72 (a non-finite or non-positive dpi counts
// as 72) on opaque white and writes them as an APNG with delay
// delay_num / delay_den, playing forever when infinite. The bytes come as
// pieces (see ByteChain).
std::expected<ByteChain, std::string> scenes_to_apng(std::span<const core::Scene* const> scenes,
                                                   double dpi, std::uint16_t delay_num,
                                                   std::uint16_t delay_den, bool infinite,
                                                   std::size_t window = 0);

}  // namespace vexil::raster
