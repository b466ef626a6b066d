// Animated GIF: the GIF writer over any source of frames, and the export
// of a list of scenes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/scene.h"
#include "raster/apng.h"
#include "raster/png_encode.h"

namespace vexil::raster {

// The largest GIF frame side: the stream stores sizes as u16.
inline constexpr std::uint32_t GIF_MAX_SIDE = 65535;

struct GifOptions {
    std::uint16_t delay_cs = 10;  // per frame, in hundredths of a second
    bool infinite = true;         // NETSCAPE2.0 loop extension (repeat forever)
    // Frames in flight at once; 0 for the default (a few per worker).
    std::size_t window = 0;
};

// Writes n >= 1 opaque frames of width x height px from source as a GIF89a
// stream: a screen of the frame size with a two-entry black global table,
// the loop extension when infinite, then per frame a graphic control
// extension (delay, disposal 1, no transparency), an image descriptor and
// the frame's local colour table with its LZW-coded indices. Frames are
// produced and reduced to at most 256 colours in parallel within a bounded
// window and written in order. A frame of another size fails with the
// size-mismatch text, before any of its pixels are read.
std::expected<ByteVec, std::string> render_gif(std::size_t n, std::uint32_t width,
                                               std::uint32_t height, const FrameSource& source,
                                               const GifOptions& options);
// The same bytes as pieces of about 1 MiB (see ByteChain).
std::expected<ByteChain, std::string> render_gif_chain(std::size_t n, std::uint32_t width,
                                                       std::uint32_t height,
                                                       const FrameSource& source,
                                                       const GifOptions& options);

// Renders every scene at scale pixels per point on opaque white and writes
// them as an animated GIF, as pieces (see ByteChain).
std::expected<ByteChain, std::string> scenes_to_gif(std::span<const core::Scene* const> scenes,
                                                  double scale, std::uint16_t delay_cs,
                                                  bool infinite, std::size_t window = 0);

}  // namespace vexil::raster
