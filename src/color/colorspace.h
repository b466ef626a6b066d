// Conversions between 8-bit sRGB and linear sRGB, CIE XYZ, CIELAB, Oklab,
// Oklch and CAM16-UCS, and the CAM16-UCS colour distance. Every function is
// pure; out-of-range results are clamped only where noted.
#pragma once

#include <array>
#include <cstdint>

namespace vexil::color {

using Rgb8 = std::array<std::uint8_t, 3>;
using Vec3 = std::array<double, 3>;

// D65 white point (Y = 1).
inline constexpr double WHITE_X = 0.95047;
inline constexpr double WHITE_Y = 1.0;
inline constexpr double WHITE_Z = 1.08883;

// ------------------------------------------------------------ shared steps

// sRGB transfer function on a unit value, and its inverse.
double decode(double c);
double encode(double c);
// round(clamp(c, 0, 1) * 255), halves away from zero; NaN gives 0.
std::uint8_t unit_to_byte(double c);
// Decoded channels of a byte triple, not clamped.
Vec3 decode_bytes(const Rgb8& rgb);
// Encodes each channel and converts it to a byte.
Rgb8 encode_to_bytes(const Vec3& linear);
// Linear sRGB <-> XYZ (Y = 1 for white), no clamping.
Vec3 linear_to_xyz(const Vec3& rgb);
Vec3 xyz_to_linear(const Vec3& xyz);
// Reduces an angle in degrees to [0, 360); 360 and subnormal results give 0.
double reduce_hue(double deg);

// ------------------------------------------------------------ conversions

Vec3 srgb_to_linear(const Rgb8& rgb);   // each channel clamped to [0, 1]
Rgb8 linear_to_srgb(const Vec3& rgb);
Vec3 srgb_to_xyz(const Rgb8& rgb);      // clamped to the white point's box
Rgb8 xyz_to_srgb(const Vec3& xyz);
Vec3 srgb_to_lab(const Rgb8& rgb);      // L* in [0, 100], a*, b* in [-128, 127]
Rgb8 lab_to_srgb(const Vec3& lab);
Vec3 linear_to_oklab(const Vec3& rgb);  // L clamped to [0, 1]
Vec3 srgb_to_oklab(const Rgb8& rgb);
Rgb8 oklab_to_srgb(const Vec3& lab);
Vec3 srgb_to_oklch(const Rgb8& rgb);
Rgb8 oklch_to_srgb(const Vec3& lch);
Vec3 srgb_to_cam16ucs(const Rgb8& rgb);  // (J', M', h in degrees)
Rgb8 cam16ucs_to_srgb(const Vec3& ucs);
double cam16ucs_distance(const Rgb8& a, const Rgb8& b);
// Euclidean distance of two (J', M', h) triples in (J', a', b').
double ucs_distance(const Vec3& a, const Vec3& b);

}  // namespace vexil::color
