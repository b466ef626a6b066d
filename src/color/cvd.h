// Colour-vision deficiency simulation (Machado, Oliveira and Fernandes 2009,
// full severity) and two colormap quality measures in CAM16-UCS.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "color/colorspace.h"

namespace vexil::color {

enum class CvdKind : std::uint8_t { Protanopia, Deuteranopia, Tritanopia };

// "protanopia", "deuteranopia", "tritanopia" (case-sensitive).
std::optional<CvdKind> parse_cvd_kind(const std::string& name);
// unknown CVD kind "<name>", with quotes, backslashes and control
// characters inside the name escaped.
std::string unknown_kind_message(const std::string& name);

Rgb8 simulate_cvd(const Rgb8& rgb, CvdKind kind);
std::expected<Rgb8, std::string> simulate_cvd(const Rgb8& rgb, const std::string& kind);

// Smallest pairwise CAM16-UCS distance among up to 16 samples of the table
// after simulation, relative to the same before; 1.0 when two samples are
// already indistinguishable, NaN for an empty or one-entry table.
std::expected<double, std::string> cvd_safety_ratio(const std::vector<Rgb8>& table,
                                                    const std::string& kind);

// Population standard deviation of the CAM16-UCS step sizes divided by their
// mean; 0.0 for fewer than 3 entries or a constant table.
double perceptual_uniformity(const std::vector<Rgb8>& table);

}  // namespace vexil::color
