// Per-axis data scales and the value-to-LUT-entry rule.
#pragma once

#include <cstdint>
#include <string>

namespace vexil::core {

struct ScaleFn {
    enum class Kind : std::uint8_t { Linear, Log, Symlog, Logit };
    Kind kind = Kind::Linear;
    double threshold = 1.0;  // Symlog only

    // "log", "logit", "symlog", "symlog:<t>"; anything else is Linear.
    static ScaleFn parse(const std::string& name);

    double apply(double v) const {
        switch (kind) {
            case Kind::Linear: return v;
            case Kind::Log: return log_scale(v);
            case Kind::Symlog: return symlog_scale(v, threshold);
            case Kind::Logit: return logit_scale(v);
        }
        return v;
    }

    static double log_scale(double v);
    static double symlog_scale(double v, double t);
    static double logit_scale(double v);
};

// Affine device mapping after the per-axis scale.
struct DeviceMap {
    ScaleFn fx, fy;
    double ax = 1.0, bx = 0.0, ay = 1.0, by = 0.0;
    double map_x(double x) const { return ax * fx.apply(x) + bx; }
    double map_y(double y) const { return ay * fy.apply(y) + by; }
};

// Maps data values to [0, 1] through a norm scale. span falls back to 1 when
// vmin >= vmax or a bound is NaN, so nothing divides by zero.
struct ColorMapper {
    ScaleFn scale;
    double lo = 0.0;
    double span = 1.0;

    ColorMapper(const std::string& norm, double vmin, double vmax);

    // Normalised value in [0, 1], NaN when the scaled value is not finite.
    // Returns false for a no-data value.
    bool normalise(double v, float& u) const;
    // LUT entry for a normalised value: round(u * 255) half away from zero,
    // computed in f32, saturated to 0..255, NaN -> 0.
    static std::uint8_t index_of(float u);
};

}  // namespace vexil::core
