// Animated PNG writer. The file is the PNG signature, IHDR, pHYs and an
// acTL chunk, then for every frame an fcTL chunk and its image data (IDAT
// for the first frame, which is also the default image; fdAT, carrying its
// own sequence number, after), then IEND. fcTL and fdAT chunks share one
// sequence counter starting at 0.
#include "raster/apng.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "raster/frame_window.h"
#include "raster/render.h"

namespace vexil::raster {
namespace {

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Chunk data is limited to 2^31 - 1 bytes.
constexpr std::size_t MAX_CHUNK_DATA = 0x7FFFFFFF;

void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void write_actl(ByteVec& out, std::uint32_t frames, std::uint32_t plays) {
    std::uint8_t d[8];
    store_u32(d, frames);
    store_u32(d + 4, plays);
    write_chunk(out, "acTL", d, sizeof d);
}

// Appends one chunk to the chain: length, type, an optional 4-byte prefix
// (the sequence number of an fdAT chunk), len bytes of data, and the CRC
// over type, prefix and data. The data goes to the chain directly, without
// a copy in between.
void append_chunk(ByteChain& chain, const char (&type)[5], const std::uint8_t* prefix,
                  std::size_t prefix_len, const std::uint8_t* data, std::size_t len) {
    std::uint8_t head[12];
    store_u32(head, static_cast<std::uint32_t>(prefix_len + len));
    std::memcpy(head + 4, type, 4);
    if (prefix_len) std::memcpy(head + 8, prefix, prefix_len);
    chain.append(head, 8 + prefix_len);
    chain.append(data, len);
    uLong crc = crc32_z(crc32_z(0, nullptr, 0), head + 4, 4 + prefix_len);
    crc = crc32_z(crc, data, len);
    std::uint8_t tail[4];
    store_u32(tail, static_cast<std::uint32_t>(crc));
    chain.append(tail, 4);
}

}  // namespace

void write_fctl(ByteVec& out, std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
                std::uint16_t delay_num, std::uint16_t delay_den) {
    std::uint8_t d[26];
    store_u32(d, sequence);
    store_u32(d + 4, width);
    store_u32(d + 8, height);
    store_u32(d + 12, 0);  // x offset
    store_u32(d + 16, 0);  // y offset
    store_u16(d + 20, delay_num);
    store_u16(d + 22, delay_den);
    d[24] = 0;  // dispose: none
    d[25] = 0;  // blend: source
    write_chunk(out, "fcTL", d, sizeof d);
}

std::expected<ByteVec, std::string> encode_apng(std::size_t n, std::uint32_t width,
                                                std::uint32_t height, const FrameSource& source,
                                                const ApngOptions& options) {
    auto chain = encode_apng_chain(n, width, height, source, options);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return std::move(*chain).join();
}

std::expected<ByteChain, std::string> encode_apng_chain(std::size_t n, std::uint32_t width,
                                                        std::uint32_t height,
                                                        const FrameSource& source,
                                                        const ApngOptions& options) {
    if (n == 0) return std::unexpected(std::string("animation needs at least one frame"));
    if (n > 0xFFFFFFFFu / 2) {
        // Two sequence numbers per frame must fit in 32 bits.
        return std::unexpected("an APNG can hold at most 2147483647 frames, got " +
                               std::to_string(n));
    }
    std::size_t max_data = options.max_chunk_data;
    if (max_data < 5 || max_data > MAX_CHUNK_DATA) max_data = MAX_CHUNK_DATA;
    const std::size_t max_fdat_data = max_data - 4;  // after the sequence number
    const std::size_t stride = std::size_t(width) * 4;

    ByteChain chain;
    ByteVec piece;
    piece.reserve(128);
    piece.insert(piece.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
    write_ihdr(piece, width, height);
    write_phys(piece, options.ppm);
    write_actl(piece, static_cast<std::uint32_t>(n), options.infinite ? 0u : 1u);
    chain.append(piece);

    std::uint32_t sequence = 0;
    auto produce = [&](std::size_t i) -> std::expected<ByteVec, std::string> {
        auto frame = source(i);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (frame->width != width || frame->height != height) {
            return std::unexpected(frame_size_mismatch(FrameSize{width, height},
                                                       FrameSize{frame->width, frame->height}, i));
        }
        if (auto ok = check_frame_len(frame->data.size(), stride, width, height, i); !ok) {
            return std::unexpected(ok.error());
        }
        ByteVec zlib = frame_zlib(frame->data.data(), stride, height);
        return zlib;  // the frame's pixels are freed here, before it waits its turn
    };
    auto consume = [&](std::size_t i, ByteVec zlib) {
        // fcTL, then the stream: IDAT chunks for the first frame, fdAT
        // chunks after, each fdAT taking the next sequence number.
        piece.clear();
        write_fctl(piece, sequence++, width, height, options.delay_num, options.delay_den);
        chain.append(piece);
        std::size_t at = 0;
        do {
            if (i == 0) {
                const std::size_t len = std::min(max_data, zlib.size() - at);
                append_chunk(chain, "IDAT", nullptr, 0, zlib.data() + at, len);
                at += len;
            } else {
                const std::size_t len = std::min(max_fdat_data, zlib.size() - at);
                std::uint8_t seq[4];
                store_u32(seq, sequence++);
                append_chunk(chain, "fdAT", seq, 4, zlib.data() + at, len);
                at += len;
            }
        } while (at < zlib.size());
    };
    if (auto ok = run_frame_window<ByteVec>(n, options.window, produce, consume); !ok) {
        return std::unexpected(ok.error());
    }
    piece.clear();
    write_chunk(piece, "IEND", nullptr, 0);
    chain.append(piece);
    return chain;
}

std::expected<ByteChain, std::string> scenes_to_apng(std::span<const core::Scene* const> scenes,
                                                   double dpi, std::uint16_t delay_num,
                                                   std::uint16_t delay_den, bool infinite,
                                                   std::size_t window) {
    if (scenes.empty()) return std::unexpected(std::string("animation needs at least one frame"));
    if (!std::isfinite(dpi) || !(dpi > 0.0)) dpi = 72.0;
    const double scale = dpi / 72.0;
    // Sizes are known before rendering: a bad size fails the export before
    // any frame is drawn.
    auto sizes = scene_frame_sizes(scenes, scale);
    if (!sizes) return std::unexpected(sizes.error());
    if (auto bad = first_size_mismatch(*sizes)) return std::unexpected(*bad);

    ApngOptions options;
    options.ppm = png_ppm(dpi);
    options.delay_num = delay_num;
    options.delay_den = delay_den;
    options.infinite = infinite;
    options.window = window ? window : frame_window_for((*sizes)[0].width, (*sizes)[0].height);
    const FrameSource source = [&](std::size_t i) {
        return render_pixmap(*scenes[i], scale, false);
    };
    return encode_apng_chain(scenes.size(), (*sizes)[0].width, (*sizes)[0].height, source, options);
}

}  // namespace vexil::raster
