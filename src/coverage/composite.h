// Compositing of coverage spans into premultiplied RGBA8 rows with a solid
// colour, source-over, through an optional 8-bit mask, and the sinks that
// connect the rasteriser's sweep to a pixel buffer or a mask.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexil::coverage {

// A premultiplied colour.
struct Paint {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Straight-alpha 8-bit channels to a premultiplied paint, each colour
// channel rounded as c * a / 255.
Paint premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// x * y / 255 rounded to nearest, exact for all 8-bit x and y.
inline unsigned mul255(unsigned x, unsigned y) {
    const unsigned v = x * y + 128;
    return (v + (v >> 8)) >> 8;
}

// Source-over of `paint` scaled by a constant cover onto n pixels starting
// at px; mask, when given, holds one extra cover byte per pixel.
void blend_solid(std::uint8_t* px, int n, Paint paint, unsigned cover, const std::uint8_t* mask);
// The same with one cover byte per pixel.
void blend_span(std::uint8_t* px, int n, Paint paint, const std::uint8_t* cover,
                const std::uint8_t* mask);

// Sweep sink painting into rows of premultiplied RGBA8 `stride` bytes apart.
struct PaintSink {
    std::uint8_t* pixels;
    std::size_t stride;
    Paint paint;
    const std::uint8_t* mask = nullptr;  // same width as the rows, or null
    std::size_t mask_stride = 0;

    const std::uint8_t* mask_at(int y, int x) const {
        return mask ? mask + std::size_t(y) * mask_stride + x : nullptr;
    }
    void span(int y, int x, int n, const std::uint8_t* cov) {
        blend_span(pixels + std::size_t(y) * stride + std::size_t(x) * 4, n, paint, cov,
                   mask_at(y, x));
    }
    void solid(int y, int x, int n, std::uint8_t cov) {
        blend_solid(pixels + std::size_t(y) * stride + std::size_t(x) * 4, n, paint, cov,
                    mask_at(y, x));
    }
};

// Sweep sink writing the cover itself into an 8-bit mask (a fresh,
// zeroed one: covers are stored, not combined).
struct MaskSink {
    std::uint8_t* cover;
    std::size_t stride;

    void span(int y, int x, int n, const std::uint8_t* cov);
    void solid(int y, int x, int n, std::uint8_t cov);
};

}  // namespace vexil::coverage
