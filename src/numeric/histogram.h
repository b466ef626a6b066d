// Counting behind histogram, 2D-histogram, hexagonal-binning and kernel
// density plots. Pure functions over float arrays; the callers release the
// interpreter lock around them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "numeric/memory_guard.h"

namespace vexil::numeric {

struct Histogram {
    std::vector<double> edges;   // bins + 1 edges
    std::vector<double> counts;  // bins counts (densities when asked)
};

// Histogram of the finite values over `range` (or the finite extent of the
// data, or (0, 1)); bins = 0 behaves as 1; the last bin is closed on the
// right. With `density`, counts are divided by width x number counted.
// `delivered_per_value` is what each edge and count costs the caller once
// converted (see check_result_alloc); the guard counts it too.
std::expected<Histogram, Failure> histogram(std::span<const double> values, std::uint64_t bins,
                                            std::optional<std::array<double, 2>> range,
                                            bool density, double delivered_per_value = 0.0);

// nx x ny counts over the inclusive box [xlo, xhi] x [ylo, yhi], flattened
// with the y bin major. Zero bins is a value failure, an oversized grid a
// memory failure (counting `delivered_per_value` bytes per count too).
std::expected<std::vector<double>, Failure> hist2d(std::span<const double> xs,
                                                   std::span<const double> ys, std::uint64_t nx,
                                                   std::uint64_t ny, double xlo, double xhi,
                                                   double ylo, double yhi,
                                                   double delivered_per_value = 0.0);

struct HexCount {
    double x = 0.0;
    double y = 0.0;
    double count = 0.0;
    friend bool operator==(const HexCount&, const HexCount&) = default;
};

// Counts on two interleaved lattices of hexagon centres: lattice A
// ((nx + 1) x (ny + 1) centres) row by row, then lattice B (nx x ny).
// The guard counts `delivered_per_value` bytes per centre too.
std::expected<std::vector<HexCount>, Failure> hexbin(std::span<const double> xs,
                                                     std::span<const double> ys,
                                                     std::uint64_t gridsize, double xlo,
                                                     double xhi, double ylo, double yhi,
                                                     double delivered_per_value = 0.0);

// Gaussian kernel density of `samples` at every grid point. A bandwidth that
// is not positive selects Scott's rule, sigma x n^(-1/5) (1 if that is 0).
std::vector<double> gaussian_kde(std::span<const double> samples, std::span<const double> grid,
                                 double bandwidth);

}  // namespace vexil::numeric
