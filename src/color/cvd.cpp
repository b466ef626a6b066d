/*
 * Simulates colour-vision deficiency by applying one of three fixed 3 x 3 matrices to linear RGB
 * and re-encoding to bytes. It also scores colour tables in CAM16-UCS. cvd_safety_ratio compares
 * the closest pair of sampled colours before and after simulation. perceptual_uniformity measures
 * how evenly adjacent entries are spaced. Kind names are parsed by exact match. An unknown name
 * produces a message that walks the name as UTF-8 and escapes quotes, backslashes and control
 * characters.
 */
#include "color/cvd.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vexil::color {

namespace {

// Severity-1.0 simulation matrices on linear-light RGB.
constexpr double PROTANOPIA[3][3] = {
    {0.152286, 1.052583, -0.204868},
    {0.114503, 0.786281, 0.099216},
    {-0.003882, -0.048116, 1.051998},
};
constexpr double DEUTERANOPIA[3][3] = {
    {0.367322, 0.860646, -0.227968},
    {0.280085, 0.672501, 0.047413},
    {-0.01182, 0.04294, 0.968881},
};
constexpr double TRITANOPIA[3][3] = {
    {1.255528, -0.076749, -0.178779},
    {-0.078411, 0.930809, 0.147602},
    {0.004733, 0.691367, 0.3039},
};

// Any value other than Protanopia or Deuteranopia, including values outside the enum, gets the
// tritanopia matrix.
const double (&matrix_of(CvdKind kind))[3][3] {
    switch (kind) {
        case CvdKind::Protanopia: return PROTANOPIA;
        case CvdKind::Deuteranopia: return DEUTERANOPIA;
        case CvdKind::Tritanopia: break;
    }
    return TRITANOPIA;
}

// Smallest distance over all pairs; NaN distances are skipped, and fewer
// than two points leave +inf.
double min_pair_distance(const std::vector<Vec3>& ucs) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ucs.size(); ++i)
        for (std::size_t j = i + 1; j < ucs.size(); ++j) {
            double d = ucs_distance(ucs[i], ucs[j]);
            // A NaN distance fails this comparison, so it never becomes the minimum.
            if (d < best) best = d;
        }
    return best;
}

// Decodes the UTF-8 code point of `s` starting at i and advances i; invalid
// bytes are taken one at a time as U+FFFD.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // The sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
    // gives 4. A continuation or other invalid lead byte gives 0.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits: for len 2 the mask is 0x7F >> 2 = 0x1F. For example,
    // 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // On a bad continuation byte only the lead byte is consumed. The next call resumes at
            // the byte that failed the check.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

}  // namespace

std::optional<CvdKind> parse_cvd_kind(const std::string& name) {
    if (name == "protanopia") return CvdKind::Protanopia;
    if (name == "deuteranopia") return CvdKind::Deuteranopia;
    if (name == "tritanopia") return CvdKind::Tritanopia;
    return std::nullopt;
}

std::string unknown_kind_message(const std::string& name) {
    std::string out = "unknown CVD kind \"";
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        char32_t cp = next_code_point(name, i);
        switch (cp) {
            // continue moves to the next code point, since i was already advanced, skipping the
            // generic handling below.
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            // Printable code points, and each U+FFFD produced for an invalid byte, are copied as
            // the exact input bytes consumed, not re-encoded.
            out.append(name, start, i - start);
        }
    }
    out += '"';
    return out;
}

Rgb8 simulate_cvd(const Rgb8& rgb, CvdKind kind) {
    const auto& m = matrix_of(kind);
    Vec3 c = srgb_to_linear(rgb);
    Vec3 s{m[0][0] * c[0] + m[0][1] * c[1] + m[0][2] * c[2],
           m[1][0] * c[0] + m[1][1] * c[1] + m[1][2] * c[2],
           m[2][0] * c[0] + m[2][1] * c[1] + m[2][2] * c[2]};
    // The product is not clamped here; encode_to_bytes clamps each channel when it converts to a
    // byte.
    return encode_to_bytes(s);
}

std::expected<Rgb8, std::string> simulate_cvd(const Rgb8& rgb, const std::string& kind) {
    auto k = parse_cvd_kind(kind);
    if (!k) return std::unexpected(unknown_kind_message(kind));
    return simulate_cvd(rgb, *k);
}

std::expected<double, std::string> cvd_safety_ratio(const std::vector<Rgb8>& table,
                                                    const std::string& kind_name) {
    auto kind = parse_cvd_kind(kind_name);
    if (!kind) return std::unexpected(unknown_kind_message(kind_name));
    const std::size_t n = table.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    std::vector<Rgb8> samples;
    // Larger tables are sampled at k * (n - 1) / 15 for k = 0 to 15, in integer arithmetic. For n
    // = 256 that gives indices 0, 17, 34 and so on up to 255, always including both ends.
    if (n <= 16) {
        samples = table;
    } else {
        for (std::size_t k = 0; k < 16; ++k) samples.push_back(table[k * (n - 1) / 15]);
    }
    std::vector<Vec3> ucs;
    for (const auto& c : samples) ucs.push_back(srgb_to_cam16ucs(c));
    double d_orig = min_pair_distance(ucs);
    // Returns before simulating when two samples already coincide, so the ratio below never
    // divides by a zero distance.
    if (d_orig <= 1e-9) return 1.0;
    // Reuses the ucs vector, overwriting each original point with its simulated counterpart.
    for (std::size_t i = 0; i < samples.size(); ++i) ucs[i] = srgb_to_cam16ucs(simulate_cvd(samples[i], *kind));
    double d_sim = min_pair_distance(ucs);
    double r = d_sim / d_orig;  // inf / inf for a single sample: NaN
    if (std::isnan(r)) return r;
    return r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
}

double perceptual_uniformity(const std::vector<Rgb8>& table) {
    const std::size_t n = table.size();
    if (n < 3) return 0.0;
    std::vector<double> steps(n - 1);
    Vec3 prev = srgb_to_cam16ucs(table[0]);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        Vec3 next = srgb_to_cam16ucs(table[k + 1]);
        steps[k] = ucs_distance(prev, next);
        prev = next;
    }
    double sum = 0.0;
    for (double s : steps) sum += s;
    double mean = sum / static_cast<double>(n - 1);
    if (mean <= 1e-9) return 0.0;
    double var = 0.0;
    for (double s : steps) var += (s - mean) * (s - mean);
    // The result is the coefficient of variation of the step sizes. Equal steps give 0, and steps
    // of 1 and 3 give a standard deviation of 1 over a mean of 2, which is 0.5.
    return std::sqrt(var / static_cast<double>(n - 1)) / mean;
}

}  // namespace vexil::color
