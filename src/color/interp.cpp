/*
 * Builds 256-entry colour tables from positioned stops and turns them into RGBA lookup tables. It
 * also maps data values through such a lookup table. Stops are sorted, converted into the chosen
 * mixing space, and interpolated piecewise linearly at i / 255 for each entry. Each result is
 * converted back to bytes. map_colors normalises each value with core::ColorMapper and copies the
 * chosen table entry. It yields to core::checkpoint every 65536 values.
 */
#include "color/interp.h"

#include "core/cancel.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "core/error.h"
#include "core/scale.h"

namespace vexil::color {

MixSpace parse_mix_space(const std::string& name) {
    if (name == "lab") return MixSpace::Lab;
    if (name == "linear") return MixSpace::Linear;
    if (name == "srgb") return MixSpace::Srgb;
    // Any unrecognised name, including an empty one, selects Oklab rather than failing.
    return MixSpace::Oklab;
}

namespace {

Vec3 to_space(const Rgb8& c, MixSpace space) {
    switch (space) {
        case MixSpace::Oklab: return srgb_to_oklab(c);
        case MixSpace::Lab: return srgb_to_lab(c);
        case MixSpace::Linear: return srgb_to_linear(c);
        case MixSpace::Srgb: return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
    }
    return {};
}

Rgb8 from_space(const Vec3& v, MixSpace space) {
    switch (space) {
        case MixSpace::Oklab: return oklab_to_srgb(v);
        case MixSpace::Lab: return lab_to_srgb(v);
        case MixSpace::Linear: return encode_to_bytes(v);
        case MixSpace::Srgb: return {unit_to_byte(v[0]), unit_to_byte(v[1]), unit_to_byte(v[2])};
    }
    return {};
}

}  // namespace

std::vector<Rgb8> colormap_table_from_stops(const std::vector<Stop>& stops, MixSpace space) {
    if (stops.empty()) throw core::InternalFailure("table_from_stops needs at least one stop");
    std::vector<Stop> sorted = stops;
    // Total order puts -0.0 before +0.0 and NaN after every number, so any
    // input sorts deterministically; equal positions keep their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Stop& a, const Stop& b) {
        return std::strong_order(a.position, b.position) < 0;
    });
    std::vector<double> pos(sorted.size());
    std::vector<Vec3> val(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        pos[k] = sorted[k].position;
        val[k] = to_space(sorted[k].color, space);
    }
    const std::size_t last = sorted.size() - 1;
    std::vector<Rgb8> table(256);
    for (std::size_t i = 0; i < 256; ++i) {
        double t = static_cast<double>(i) / 255.0;
        Vec3 v;
        if (t <= pos[0]) {
            v = val[0];
        } else if (t >= pos[last]) {
            v = val[last];
        } else {
            v = val[last];  // no segment found (NaN positions): the last stop
            for (std::size_t k = 0; k < last; ++k) {
                if (!(pos[k + 1] >= t)) continue;
                // The loop picks the first segment whose right end is at or beyond t. f is the
                // fraction along it: stops at 0.25 and 0.75 with t = 0.5 give f = 0.5. Equal ends
                // get f = 0, which takes the left stop.
                double f = pos[k + 1] > pos[k] ? (t - pos[k]) / (pos[k + 1] - pos[k]) : 0.0;
                for (int c = 0; c < 3; ++c) v[c] = val[k][c] + f * (val[k + 1][c] - val[k][c]);
                break;
            }
        }
        table[i] = from_space(v, space);
    }
    return table;
}

std::expected<std::vector<std::uint8_t>, std::string> colormap_rgba_lut(const std::vector<Rgb8>& table,
                                                                         double alpha) {
    if (table.size() != 256) return std::unexpected("colormap_rgba_lut needs exactly 256 entries");
    // alpha goes through the same rounding and clamping as the colour channels: 0.5 gives
    // round(127.5), which is 128, and 1.5 gives 255.
    std::uint8_t a = unit_to_byte(alpha);
    std::vector<std::uint8_t> lut(LUT_BYTES);
    for (std::size_t i = 0; i < 256; ++i) {
        lut[4 * i] = table[i][0];
        lut[4 * i + 1] = table[i][1];
        lut[4 * i + 2] = table[i][2];
        lut[4 * i + 3] = a;
    }
    return lut;
}

std::expected<std::vector<Rgba8>, std::string> map_colors(const std::vector<double>& values,
                                                          const std::vector<std::uint8_t>& lut,
                                                          double vmin, double vmax,
                                                          const std::string& norm) {
    // Every value may map to any entry, so a short table is refused up front
    // rather than read past its end.
    if (lut.size() < LUT_BYTES)
        return std::unexpected("map_colors needs a lut of 1024 bytes (256 RGBA entries), got " +
                               std::to_string(lut.size()) + " bytes");
    core::ColorMapper mapper(norm, vmin, vmax);
    std::vector<Rgba8> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // i & 0xFFFF is zero once every 65536 values, starting at the first value, so cancellation
        // is checked before any work and then at regular intervals.
        if ((i & 0xFFFF) == 0) core::checkpoint();
        float u = 0.0f;
        if (!mapper.normalise(values[i], u)) {
            // Values the mapper rejects become fully transparent black instead of taking a table
            // colour.
            out[i] = {0, 0, 0, 0};
            continue;
        }
        std::size_t k = core::ColorMapper::index_of(u);
        out[i] = {lut[4 * k], lut[4 * k + 1], lut[4 * k + 2], lut[4 * k + 3]};
    }
    return out;
}

}  // namespace vexil::color
