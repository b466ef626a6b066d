// Span compositing. Solid runs (the interiors of shapes) take four pixels
// at a time with GCC vector extensions; an opaque paint at full cover is a
// plain store.
#include "coverage/composite.h"

#include <cstring>

namespace vexil::coverage {

// Each colour channel becomes c * a / 255 through mul255 and alpha is kept; for example r = 200
// and a = 128 give (25728 + 100) >> 8 = 100.
Paint premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return Paint{static_cast<std::uint8_t>(mul255(r, a)), static_cast<std::uint8_t>(mul255(g, a)),
                 static_cast<std::uint8_t>(mul255(b, a)), a};
}

namespace {

// Source-over with a premultiplied source: each channel becomes source plus destination times (255
// - a) / 255. Alpha 0 leaves the pixel unchanged, and alpha 255 overwrites it.
inline void over(std::uint8_t* t, unsigned r, unsigned g, unsigned b, unsigned a) {
    if (a == 0) return;
    if (a == 255) {
        t[0] = static_cast<std::uint8_t>(r);
        t[1] = static_cast<std::uint8_t>(g);
        t[2] = static_cast<std::uint8_t>(b);
        t[3] = 255;
        return;
    }
    const unsigned inv = 255 - a;
    // The sums stay within 255 only while r, g and b do not exceed a, as in a premultiplied paint.
    t[0] = static_cast<std::uint8_t>(r + mul255(t[0], inv));
    t[1] = static_cast<std::uint8_t>(g + mul255(t[1], inv));
    t[2] = static_cast<std::uint8_t>(b + mul255(t[2], inv));
    t[3] = static_cast<std::uint8_t>(a + mul255(t[3], inv));
}

// The paint is scaled by the cover first. Cover 255 skips the multiplications because mul255(x,
// 255) returns x; for example 255 gives (65153 + 254) >> 8 = 255.
inline void over_cover(std::uint8_t* t, Paint p, unsigned c) {
    if (c == 255) over(t, p.r, p.g, p.b, p.a);
    else over(t, mul255(p.r, c), mul255(p.g, c), mul255(p.b, c), mul255(p.a, c));
}

#if defined(__GNUC__)
#define VEXIL_VECTOR 1
typedef std::uint8_t u8x16 __attribute__((vector_size(16)));
// Sixteen-bit lanes hold the largest intermediate: 255 * 255 + 128 + 254 = 65407, which fits below
// 65536.
typedef std::uint16_t u16x16 __attribute__((vector_size(32)));

// The paint's four channels repeated for four pixels.
inline u16x16 four_pixels(Paint p) {
    // The loop writes all sixteen lanes, so none stays unset.
    u16x16 v;
    for (int k = 0; k < 16; k += 4) {
        v[k] = p.r;
        v[k + 1] = p.g;
        v[k + 2] = p.b;
        v[k + 3] = p.a;
    }
    return v;
}
#endif

}  // namespace

void blend_solid(std::uint8_t* px, int n, Paint p, unsigned cover, const std::uint8_t* mask) {
    if (n <= 0 || cover == 0) return;
    // With a mask, each pixel's cover is cover * mask / 255, and pixels whose product rounds to 0
    // are skipped.
    if (mask) {
        for (int i = 0; i < n; ++i) {
            const unsigned c = mul255(cover, mask[i]);
            if (c) over_cover(px + 4 * i, p, c);
        }
        return;
    }
    // The paint is scaled by the constant cover once, not once per pixel.
    const Paint s = cover == 255 ? p
                                 : Paint{static_cast<std::uint8_t>(mul255(p.r, cover)),
                                         static_cast<std::uint8_t>(mul255(p.g, cover)),
                                         static_cast<std::uint8_t>(mul255(p.b, cover)),
                                         static_cast<std::uint8_t>(mul255(p.a, cover))};
    if (s.a == 0) return;
    // An opaque scaled paint replaces the pixels, so its four bytes are stored as one word.
    if (s.a == 255) {
        std::uint32_t word;
        std::memcpy(&word, &s, 4);
        for (int i = 0; i < n; ++i) std::memcpy(px + 4 * i, &word, 4);
        return;
    }
    int i = 0;
#ifdef VEXIL_VECTOR
    const std::uint16_t inv = static_cast<std::uint16_t>(255 - s.a);
    const u16x16 src = four_pixels(s);
    for (; i + 4 <= n; i += 4) {
        u8x16 d8;
        std::memcpy(&d8, px + 4 * i, 16);
        // This is the same rounding as mul255, applied lane-wise to four pixels against the single
        // alpha of s.
        u16x16 v = __builtin_convertvector(d8, u16x16) * inv + 128;
        v = (v + (v >> 8)) >> 8;
        v += src;
        d8 = __builtin_convertvector(v, u8x16);
        std::memcpy(px + 4 * i, &d8, 16);
    }
#endif
    // Pixels left over past a multiple of four, or all pixels without vector support, go one at a
    // time.
    for (; i < n; ++i) over(px + 4 * i, s.r, s.g, s.b, s.a);
}

void blend_span(std::uint8_t* px, int n, Paint p, const std::uint8_t* cover,
                const std::uint8_t* mask) {
    if (mask) {
        for (int i = 0; i < n; ++i) {
            const unsigned c = mul255(cover[i], mask[i]);
            if (c) over_cover(px + 4 * i, p, c);
        }
        return;
    }
    int i = 0;
#ifdef VEXIL_VECTOR
    // Four pixels at a time with the same exact arithmetic: the source is
    // paint * cover, the destination keeps (255 - source alpha) of itself.
    const u16x16 paint = four_pixels(p);
    std::uint32_t opaque_word;
    std::memcpy(&opaque_word, &p, 4);
    const bool opaque = p.a == 255;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t c4;
        std::memcpy(&c4, cover + i, 4);
        // Four zero covers read as one word mean the four pixels are untouched.
        if (c4 == 0) continue;
        if (opaque && c4 == 0xffffffffu) {
            // Four fully covered pixels of an opaque paint: plain stores.
            for (int k = 0; k < 4; ++k) std::memcpy(px + 4 * (i + k), &opaque_word, 4);
            continue;
        }
        // Each pixel's cover is repeated across its four channels.
        const u16x16 c = {cover[i],     cover[i],     cover[i],     cover[i],
                          cover[i + 1], cover[i + 1], cover[i + 1], cover[i + 1],
                          cover[i + 2], cover[i + 2], cover[i + 2], cover[i + 2],
                          cover[i + 3], cover[i + 3], cover[i + 3], cover[i + 3]};
        u16x16 src = paint * c + 128;
        src = (src + (src >> 8)) >> 8;
        // Lanes 3, 7, 11 and 15 are the scaled alphas, so each pixel gets its own 255 - alpha.
        const u16x16 inv = 255 - __builtin_shufflevector(src, src, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11,
                                                         11, 11, 15, 15, 15, 15);
        u8x16 d8;
        std::memcpy(&d8, px + 4 * i, 16);
        u16x16 d = __builtin_convertvector(d8, u16x16) * inv + 128;
        d = ((d + (d >> 8)) >> 8) + src;
        d8 = __builtin_convertvector(d, u8x16);
        std::memcpy(px + 4 * i, &d8, 16);
    }
#endif
    // The tail skips zero covers, as the vector loop does.
    for (; i < n; ++i)
        if (cover[i]) over_cover(px + 4 * i, p, cover[i]);
}

// Covers are copied over the mask row, replacing any earlier values.
void MaskSink::span(int y, int x, int n, const std::uint8_t* cov) {
    std::memcpy(cover + std::size_t(y) * stride + x, cov, std::size_t(n));
}

// A constant-cover run fills n bytes of row y starting at x.
void MaskSink::solid(int y, int x, int n, std::uint8_t cov) {
    std::memset(cover + std::size_t(y) * stride + x, cov, std::size_t(n));
}

}  // namespace vexil::coverage
