// Pixel buffers, drawing targets, clip masks and affine transforms shared by
// the raster renderer, marker stamping and the exporters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil::raster {

// Premultiplied RGBA8, row-major, rows back to back (width * 4 bytes each).
struct PixelBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

// A window of premultiplied RGBA8 rows that drawing writes into: a whole
// buffer, one band of it, a group layer or a rectangle of any of these.
// Rows are `stride` bytes apart (0: width * 4).
struct Target {
    std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Index of the band this target belongs to in a banded render (layers
    // inherit it); NO_BAND otherwise.
    std::uint32_t band = 0xFFFFFFFFu;
    std::size_t stride = 0;

    std::size_t row_bytes() const { return stride ? stride : std::size_t(width) * 4; }
    std::uint8_t* row(std::uint32_t y) const { return pixels + std::size_t(y) * row_bytes(); }
};
constexpr std::uint32_t NO_BAND = 0xFFFFFFFFu;

// 8-bit coverage mask the size of its target (255 = fully visible).
struct ClipMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> cover;
};

// [a b c d e f] mapping (x, y) to (a*x + c*y + e, b*x + d*y + f).
using Affine = std::array<double, 6>;

constexpr Affine IDENTITY{1, 0, 0, 1, 0, 0};

// parent x child: the child's matrix is applied first.
constexpr Affine compose(const Affine& p, const Affine& c) {
    return Affine{p[0] * c[0] + p[2] * c[1],        p[1] * c[0] + p[3] * c[1],
                  p[0] * c[2] + p[2] * c[3],        p[1] * c[2] + p[3] * c[3],
                  p[0] * c[4] + p[2] * c[5] + p[4], p[1] * c[4] + p[3] * c[5] + p[5]};
}

// Entries rounded through f32, as handed to the rasteriser.
inline Affine to_f32(const Affine& t) {
    Affine r;
    for (std::size_t i = 0; i < 6; ++i) r[i] = static_cast<double>(static_cast<float>(t[i]));
    return r;
}

bool is_finite(const Affine& t);

// Widths at or above this many pixels are refused, so that a row of
// width * 4 bytes fits in a signed 32-bit integer.
constexpr std::uint32_t MAX_RASTER_WIDTH = 1u << 29;

// Source-over of one premultiplied pixel s onto t with an extra coverage
// (0..255), in exact rounded 8-bit arithmetic.
inline void blend_over(std::uint8_t* t, const std::uint8_t* s, unsigned cover) {
    unsigned r = s[0], g = s[1], b = s[2], a = s[3];
    if (cover != 255) {
        r = (r * cover + 127) / 255;
        g = (g * cover + 127) / 255;
        b = (b * cover + 127) / 255;
        a = (a * cover + 127) / 255;
    }
    if (a == 0) return;
    if (a == 255) {
        t[0] = static_cast<std::uint8_t>(r);
        t[1] = static_cast<std::uint8_t>(g);
        t[2] = static_cast<std::uint8_t>(b);
        t[3] = 255;
        return;
    }
    const unsigned inv = 255 - a;
    unsigned na = a + (t[3] * inv + 127) / 255;
    if (na > 255) na = 255;
    auto ch = [&](unsigned c, unsigned tc) {
        unsigned v = c + (tc * inv + 127) / 255;
        return static_cast<std::uint8_t>(v > na ? na : v);
    };
    t[0] = ch(r, t[0]);
    t[1] = ch(g, t[1]);
    t[2] = ch(b, t[2]);
    t[3] = static_cast<std::uint8_t>(na);
}

// Multiplies incoming into mask byte by byte with the exact rounded
// product x * y / 255; both have the same size.
inline void intersect_clip(ClipMask& mask, const ClipMask& incoming) {
    std::uint8_t* m = mask.cover.data();
    const std::uint8_t* in = incoming.cover.data();
    const std::size_t n = std::min(mask.cover.size(), incoming.cover.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = unsigned(m[i]) * in[i];
        m[i] = static_cast<std::uint8_t>((v + 128 + ((v + 128) >> 8)) >> 8);
    }
}

// Composites src (premultiplied) onto target through the transform m
// (source pixel space to target pixel space) with nearest-neighbour
// sampling at the target pixel centres, an opacity (0..255) and an
// optional clip mask of the target's size. Singular or non-finite
// transforms draw nothing.
void composite_affine(const Target& target, const std::uint8_t* src, std::uint32_t src_width,
                      std::uint32_t src_height, const Affine& m, unsigned opacity,
                      const ClipMask* clip);

}  // namespace vexil::raster
