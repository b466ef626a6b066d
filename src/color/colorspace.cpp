/*
 * Converts colours between 8-bit sRGB and linear sRGB, CIE XYZ, CIELAB, Oklab, Oklch and
 * CAM16-UCS, plus a distance in CAM16-UCS. The forward paths decode bytes with the sRGB transfer
 * function, then apply fixed matrices and non-linear steps. The reverse paths undo those steps and
 * finish in encode_to_bytes, where unit_to_byte clamps each channel. CAM16 needs viewing-condition
 * constants that are computed once, on first use, into a shared read-only Cam16Conditions. Both
 * the forward and the inverse CAM16 model read from it.
 */
#include "color/colorspace.h"

#include <cmath>

namespace vexil::color {

namespace {

// PI, DEG_PER_RAD and RAD_PER_DEG are pi, 180 / pi and pi / 180 written out to double precision.
constexpr double PI = 3.141592653589793;
constexpr double DEG_PER_RAD = 57.29577951308232;
constexpr double RAD_PER_DEG = 0.017453292519943295;

// Limits a value to [lo, hi]; a NaN stays NaN.
double clamp(double v, double lo, double hi) {
    // Both comparisons are false for NaN, so NaN falls through and is returned unchanged.
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

Vec3 mul(const double (&m)[3][3], const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

constexpr double RGB_TO_XYZ[3][3] = {
    {0.4124564, 0.3575761, 0.1804375},
    {0.2126729, 0.7151522, 0.072175},
    {0.0193339, 0.119192, 0.9503041},
};
constexpr double XYZ_TO_RGB[3][3] = {
    {3.2404542, -1.5371385, -0.4985314},
    {-0.969266, 1.8760108, 0.041556},
    {0.0556434, -0.2040259, 1.0572252},
};

// CIELAB companding: cube root above (6/29)^3, linear below.
double lab_f(double t) {
    // The two branches meet at the threshold, keeping lab_f continuous. lab_f_inv is its inverse:
    // it switches at 6/29, which is the image of the threshold.
    return t > 0.008856451679035631 ? std::cbrt(t) : 7.787037037037037 * t + 0.13793103448275862;
}
double lab_f_inv(double t) {
    return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665;
}

// ------------------------------------------------------------------ CAM16

// CAM16 viewing conditions: D65 white on the 0-100 scale, L_A = 40 cd/m^2,
// Y_b = 20, average surround, illuminant not discounted.
struct Cam16Conditions {
    double m16[3][3] = {
        {0.401288, 0.650173, -0.051461},
        {-0.250268, 1.204414, 0.045854},
        {-0.002079, 0.048952, 0.953127},
    };
    double m16_inv[3][3] = {};
    double d_rgb[3] = {};
    double f_l = 0, f_l_4 = 0;  // F_L and F_L^0.25
    double n = 0, z = 0, n_bb = 0, n_cb = 0;
    double c = 0.69, n_c = 1.0;
    double a_w = 0;
    double chroma_base = 0;  // (1.64 - 0.29^n)^0.73

    // Derives all constants from the fixed conditions. The order matters: adapt reads f_l, so a_w
    // can only be computed after f_l is set. With the values here, D = 1 - exp(-82/92) / 3.6,
    // which is about 0.886. n = 20 / 100 = 0.2, and z = 1.48 + sqrt(0.2), which is about 1.927.
    Cam16Conditions() {
        const double white[3] = {WHITE_X * 100.0, WHITE_Y * 100.0, WHITE_Z * 100.0};
        const double l_a = 40.0, y_b = 20.0, f = 1.0;
        invert_m16();
        double rgb_w[3];
        for (int i = 0; i < 3; ++i)
            rgb_w[i] = m16[i][0] * white[0] + m16[i][1] * white[1] + m16[i][2] * white[2];
        double d = f * (1.0 - (1.0 / 3.6) * std::exp((-l_a - 42.0) / 92.0));
        d = clamp(d, 0.0, 1.0);
        for (int i = 0; i < 3; ++i) d_rgb[i] = d * white[1] / rgb_w[i] + 1.0 - d;
        double k = 1.0 / (5.0 * l_a + 1.0);
        double k4 = k * k * k * k;
        f_l = 0.2 * k4 * (5.0 * l_a) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * l_a);
        f_l_4 = std::pow(f_l, 0.25);
        n = y_b / white[1];
        z = 1.48 + std::sqrt(n);
        n_bb = 0.725 * std::pow(1.0 / n, 0.2);
        n_cb = n_bb;
        double ra[3];
        // The white's adapted responses give a_w, the achromatic signal of white. cam16_forward
        // divides by a_w, so white comes out with J = 100.
        for (int i = 0; i < 3; ++i) ra[i] = adapt(d_rgb[i] * rgb_w[i]);
        a_w = (2.0 * ra[0] + ra[1] + 0.05 * ra[2] - 0.305) * n_bb;
        chroma_base = std::pow(1.64 - std::pow(0.29, n), 0.73);
    }

    // Exact inverse by the adjugate, in double precision.
    void invert_m16() {
        const auto& m = m16;
        double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
        double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
        double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
        double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
        m16_inv[0][0] = c00 / det;
        m16_inv[1][0] = c01 / det;
        m16_inv[2][0] = c02 / det;
        m16_inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        m16_inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        m16_inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        m16_inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        m16_inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        m16_inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    }

    // Post-adaptation non-linear response compression.
    double adapt(double x) const {
        // Works on |x| and restores the sign with copysign, so negative inputs get a mirrored
        // response. The +0.1 offset is what unadapt subtracts first.
        double p = std::pow(f_l * std::fabs(x) / 100.0, 0.42);
        return std::copysign(400.0 * p / (p + 27.13), x) + 0.1;
    }
    double unadapt(double ra) const {
        double x = ra - 0.1;
        double ax = std::fabs(x);
        // Inverts adapt for |ra - 0.1| below 400, the upper limit of adapt's compressed magnitude.
        return std::copysign(100.0 / f_l * std::pow(27.13 * ax / (400.0 - ax), 1.0 / 0.42), x);
    }
};

const Cam16Conditions& cam16() {
    // A function-local static, so it is built once on first call, with thread-safe initialisation
    // in C++11 and later. Every CAM16 call after that shares the same read-only instance.
    static const Cam16Conditions vc;
    return vc;
}

// CAM16 forward model on XYZ (0-100): lightness J, colourfulness M, hue h.
Vec3 cam16_forward(const Vec3& xyz) {
    const auto& vc = cam16();
    double ra[3];
    for (int i = 0; i < 3; ++i) {
        double rgb = vc.m16[i][0] * xyz[0] + vc.m16[i][1] * xyz[1] + vc.m16[i][2] * xyz[2];
        ra[i] = vc.adapt(vc.d_rgb[i] * rgb);
    }
    // a and b are the red-green and yellow-blue opponent signals. Hue is their angle in degrees,
    // reduced to [0, 360).
    double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
    double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
    double h = reduce_hue(std::atan2(b, a) * DEG_PER_RAD);
    double e_t = 0.25 * (std::cos(h * RAD_PER_DEG + 2.0) + 3.8);
    double big_a = (2.0 * ra[0] + ra[1] + 0.05 * ra[2] - 0.305) * vc.n_bb;
    // Black sits at A = 0 up to rounding; a ratio at or below zero has no
    // real power and is lightness 0.
    double ratio = big_a / vc.a_w;
    double j = ratio > 0.0 ? 100.0 * std::pow(ratio, vc.c * vc.z) : 0.0;
    // t grows with the opponent magnitude hypot(a, b), scaled by the eccentricity factor e_t for
    // this hue.
    double t = (50000.0 / 13.0 * vc.n_c * vc.n_cb * e_t * std::hypot(a, b)) /
               (ra[0] + ra[1] + 21.0 / 20.0 * ra[2]);
    double chroma = std::pow(t, 0.9) * std::sqrt(j / 100.0) * vc.chroma_base;
    // Returns colourfulness M, which is chroma C times F_L^0.25, not chroma itself.
    return {j, chroma * vc.f_l_4, h};
}

// CAM16 inverse model: (J, M, h in degrees) to XYZ on the 0-100 scale.
Vec3 cam16_inverse(double j, double m, double h) {
    // Lightness 0 maps straight to black, which avoids dividing by sqrt(j / 100) = 0 below.
    if (j == 0.0) return {0.0, 0.0, 0.0};
    const auto& vc = cam16();
    double chroma = m / vc.f_l_4;
    double t = std::pow(chroma / (std::sqrt(j / 100.0) * vc.chroma_base), 1.0 / 0.9);
    double hr = h * RAD_PER_DEG;
    double e_t = 0.25 * (std::cos(hr + 2.0) + 3.8);
    // Inverts J = 100 * (A / a_w)^(c z) to recover the achromatic signal A.
    double big_a = vc.a_w * std::pow(j / 100.0, 1.0 / (vc.c * vc.z));
    double p1 = 50000.0 / 13.0 * vc.n_c * vc.n_cb * e_t;
    double p2 = big_a / vc.n_bb + 0.305;
    double cos_h = std::cos(hr), sin_h = std::sin(hr);
    // Opponent magnitude solving the forward equations for a and b.
    double gamma = 23.0 * p2 * t / (23.0 * p1 + 11.0 * t * cos_h + 108.0 * t * sin_h);
    double a = gamma * cos_h, b = gamma * sin_h;
    // Solves the forward model's linear equations for the three adapted responses from p2 and the
    // opponent values a and b.
    double ra[3] = {
        (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
        (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
        (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0,
    };
    Vec3 rgb;
    // Undoes the compression, then the per-channel adaptation gain, before m16_inv returns to XYZ.
    for (int i = 0; i < 3; ++i) rgb[i] = vc.unadapt(ra[i]) / vc.d_rgb[i];
    return mul(vc.m16_inv, rgb);
}

}  // namespace

// ------------------------------------------------------------ shared steps

double decode(double c) {
    // Linear segment below the knee and power 2.4 above. The fma evaluates (c + 0.055) / 1.055 in
    // one rounding step.
    if (c <= 0.04045) return c * (1.0 / 12.92);
    return std::pow(std::fma(c, 1.0 / 1.055, 0.055 / 1.055), 2.4);
}

double encode(double c) {
    // The inverse of decode: linear below 0.0031308 and power 1/2.4 above. It is not clamped, so
    // out-of-gamut values pass through to unit_to_byte.
    if (c <= 0.0031308) return 12.92 * c;
    return 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

std::uint8_t unit_to_byte(double c) {
    // Written as !(c > 0) so that NaN, for which every comparison is false, lands here instead of
    // reaching the cast.
    if (!(c > 0.0)) return 0;  // negatives and NaN
    if (c >= 1.0) return 255;
    return static_cast<std::uint8_t>(std::round(c * 255.0));
}

Vec3 decode_bytes(const Rgb8& rgb) {
    return {decode(rgb[0] / 255.0), decode(rgb[1] / 255.0), decode(rgb[2] / 255.0)};
}

Rgb8 encode_to_bytes(const Vec3& linear) {
    return {unit_to_byte(encode(linear[0])), unit_to_byte(encode(linear[1])),
            unit_to_byte(encode(linear[2]))};
}

Vec3 linear_to_xyz(const Vec3& rgb) { return mul(RGB_TO_XYZ, rgb); }
Vec3 xyz_to_linear(const Vec3& xyz) { return mul(XYZ_TO_RGB, xyz); }

double reduce_hue(double deg) {
    // Subtracts whole turns with floor, so negative angles wrap upward: -30 becomes -30 + 360 =
    // 330. A tiny negative input such as -1e-17 rounds to exactly 360, which is why 360 is mapped
    // back to 0.
    double h = deg - 360.0 * std::floor(deg / 360.0);
    if (h == 360.0 || std::fpclassify(h) == FP_SUBNORMAL) return 0.0;
    return h;
}

// ------------------------------------------------------------ conversions

Vec3 srgb_to_linear(const Rgb8& rgb) {
    Vec3 v = decode_bytes(rgb);
    // Channels are clamped here only; other conversions use decode_bytes unclamped.
    for (double& c : v) c = clamp(c, 0.0, 1.0);
    return v;
}

Rgb8 linear_to_srgb(const Vec3& rgb) { return encode_to_bytes(rgb); }

Vec3 srgb_to_xyz(const Rgb8& rgb) {
    Vec3 xyz = linear_to_xyz(decode_bytes(rgb));
    // Each component is kept within [0, white] for its axis, so channel sums slightly above white
    // from rounding cannot leave the box.
    return {clamp(xyz[0], 0.0, WHITE_X), clamp(xyz[1], 0.0, WHITE_Y), clamp(xyz[2], 0.0, WHITE_Z)};
}

Rgb8 xyz_to_srgb(const Vec3& xyz) { return encode_to_bytes(xyz_to_linear(xyz)); }

Vec3 srgb_to_lab(const Rgb8& rgb) {
    Vec3 xyz = linear_to_xyz(decode_bytes(rgb));
    double fx = lab_f(xyz[0] / WHITE_X);
    // WHITE_Y is 1, so Y needs no division by the white point.
    double fy = lab_f(xyz[1]);
    double fz = lab_f(xyz[2] / WHITE_Z);
    double l = 116.0 * fy - 16.0;
    double a = 500.0 * (fx - fy);
    double b = 200.0 * (fy - fz);
    return {clamp(l, 0.0, 100.0), clamp(a, -128.0, 127.0), clamp(b, -128.0, 127.0)};
}

Rgb8 lab_to_srgb(const Vec3& lab) {
    double fy = (lab[0] + 16.0) * (1.0 / 116.0);
    double fx = fy + lab[1] * 0.002;
    double fz = fy - lab[2] * 0.005;
    Vec3 xyz{WHITE_X * lab_f_inv(fx), lab_f_inv(fy), WHITE_Z * lab_f_inv(fz)};
    return xyz_to_srgb(xyz);
}

Vec3 linear_to_oklab(const Vec3& c) {
    double l = 0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2];
    double m = 0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2];
    double s = 0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2];
    // Cube roots of the LMS-like responses; cbrt keeps negative values real.
    double l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
    double big_l = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_;
    double a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_;
    double b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_;
    // Only L is clamped. a and b are returned as computed, so their range is not limited.
    return {clamp(big_l, 0.0, 1.0), a, b};
}

Vec3 srgb_to_oklab(const Rgb8& rgb) { return linear_to_oklab(decode_bytes(rgb)); }

Rgb8 oklab_to_srgb(const Vec3& lab) {
    double l_ = lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2];
    double m_ = lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2];
    double s_ = lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2];
    // Cubing undoes the cube root in linear_to_oklab before the matrix back to linear sRGB.
    double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    Vec3 rgb{4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
             -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
             -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
    return encode_to_bytes(rgb);
}

Vec3 srgb_to_oklch(const Rgb8& rgb) {
    Vec3 lab = srgb_to_oklab(rgb);
    double chroma = std::fmax(std::hypot(lab[1], lab[2]), 0.0);
    // Negating both arguments turns the angle by pi and adding PI turns it back. The result
    // therefore equals atan2(b, a) shifted into [0, 2 pi] radians, then reduced to [0, 360)
    // degrees.
    double hue = reduce_hue((std::atan2(-lab[2], -lab[1]) + PI) * DEG_PER_RAD);
    return {lab[0], chroma, hue};
}

Rgb8 oklch_to_srgb(const Vec3& lch) {
    double chroma = std::fmax(lch[1], 0.0);
    double hr = lch[2] * RAD_PER_DEG;
    // Negative chroma is treated as 0, giving a grey of lightness L.
    return oklab_to_srgb({lch[0], chroma * std::cos(hr), chroma * std::sin(hr)});
}

Vec3 srgb_to_cam16ucs(const Rgb8& rgb) {
    Vec3 xyz = srgb_to_xyz(rgb);
    // srgb_to_xyz works on the Y = 1 scale, while the CAM16 model expects 0 to 100, hence the
    // factor 100.
    Vec3 jmh = cam16_forward({xyz[0] * 100.0, xyz[1] * 100.0, xyz[2] * 100.0});
    double j = jmh[0];
    // Compresses lightness to J' = 1.7J / (1 + 0.007J). At J = 100 this gives 170 / 1.7 = 100.
    double jp = clamp(1.7 * j / (1.0 + 0.007 * j), 0.0, 100.0);
    // Log compression of colourfulness. cam16ucs_to_srgb undoes it with (exp(0.0228 M') - 1) /
    // 0.0228.
    double mp = std::log(1.0 + 0.0228 * jmh[1]) / 0.0228;
    if (mp < 0.0) mp = 0.0;
    return {jp, mp, jmh[2]};
}

Rgb8 cam16ucs_to_srgb(const Vec3& ucs) {
    // Inverts J' = 1.7J / (1 + 0.007J) as J = J' / (1.7 - 0.007J'). J' = 100 gives back 100.
    double j = ucs[0] / (1.7 - 0.007 * ucs[0]);
    double m = (std::exp(0.0228 * ucs[1]) - 1.0) / 0.0228;
    Vec3 xyz = cam16_inverse(j, m, ucs[2]);
    return xyz_to_srgb({xyz[0] / 100.0, xyz[1] / 100.0, xyz[2] / 100.0});
}

double ucs_distance(const Vec3& p, const Vec3& q) {
    // Polar (M', h) becomes Cartesian (a', b'), so hues either side of 0 degrees come out close
    // together.
    double pa = p[1] * std::cos(p[2] * RAD_PER_DEG), pb = p[1] * std::sin(p[2] * RAD_PER_DEG);
    double qa = q[1] * std::cos(q[2] * RAD_PER_DEG), qb = q[1] * std::sin(q[2] * RAD_PER_DEG);
    double dj = p[0] - q[0], da = pa - qa, db = pb - qb;
    return std::sqrt(dj * dj + da * da + db * db);
}

double cam16ucs_distance(const Rgb8& a, const Rgb8& b) {
    return ucs_distance(srgb_to_cam16ucs(a), srgb_to_cam16ucs(b));
}

}  // namespace vexil::color
