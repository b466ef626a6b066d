// Colour reduction for GIF frames: exact palettes for frames of at most 256
// colours, otherwise a palette learnt by the NeuQuant self-organising map
// (A. Dekker, "Kohonen neural networks for optimal colour quantization",
// 1994), then nearest-entry mapping of every pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil::raster {

// Number of neurons in the network: the palette size it learns.
inline constexpr std::size_t NEUQUANT_NETWORK = 256;
// One pixel in this many takes part in learning (1 = every pixel).
inline constexpr int NEUQUANT_SAMPLING = 10;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Learns a palette of NEUQUANT_NETWORK colours from n_pixels RGBA8 pixels
// (alpha ignored), visiting one pixel in sampling_factor (clamped to 1..30).
// Deterministic: the same pixels always give the same palette.
std::vector<Rgb> neuquant_palette(const std::uint8_t* rgba, std::size_t n_pixels,
                                  int sampling_factor = NEUQUANT_SAMPLING);

// An indexed frame: at most 256 palette colours and one index per pixel.
struct IndexedFrame {
    std::vector<Rgb> palette;
    std::vector<std::uint8_t> indices;
};

// Maps every pixel to its nearest palette entry (squared RGB distance, the
// lower index on a tie).
std::vector<std::uint8_t> map_to_palette(const std::uint8_t* rgba, std::size_t n_pixels,
                                         const std::vector<Rgb>& palette);

// The frame's own colours in order of first appearance when there are at
// most 256 of them (indices exact); otherwise a NeuQuant palette and
// nearest-entry indices. Alpha is ignored: frames are opaque.
IndexedFrame index_frame(const std::uint8_t* rgba, std::size_t n_pixels);

}  // namespace vexil::raster
