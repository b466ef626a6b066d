// The figure layout solver: places every axes of a figure in one pass.
//
// The page is divided into a grid of row and column tracks (after the outer
// margin, the suptitle band at the top and the legend band at the right);
// each axes takes the cell of its grid position or span, and its plot area
// is what remains of the cell after its decoration bands. Coordinates are
// points, origin at the top-left of the page, y downwards. Sizes that do not
// fit shrink to zero; no numeric value is an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vexil::layout {

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    double x1() const { return x + w; }
    double y1() const { return y + h; }
};

// "Rect(x=5.00, y=5.00, w=100.00, h=20.00)": each value with two decimals.
std::string rect_repr(const Rect& r);

// The decoration band sizes of one axes, in points.
struct CellBands {
    double title_h = 0.0;       // title band at the top of the cell
    double xlabel_h = 0.0;      // x-label band below the x-tick band
    double ylabel_w = 0.0;      // y-label band at the left edge of the cell
    double x_tick_h = 0.0;      // x-tick band directly below the plot
    double y_tick_w = 0.0;      // y-tick band right of the y-label band
    double cbar_w = 0.0;        // vertical colorbar band at the right edge
    double cbar_h = 0.0;        // horizontal colorbar band at the bottom (> 0 selects it)
    double y_band_min_w = 0.0;  // minimum distance from the y-label band to the plot
    double cbar_pad_w = 0.0;    // gap between the plot and the vertical colorbar

    // From the nine sizes in the order of the fields above.
    static CellBands from_array(const std::array<double, 9>& t);
};

// Explicit placement of one axes: first row and column, and how many rows
// and columns it covers (0 counts as 1; spans past the grid are cut).
struct Span {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    std::uint64_t rowspan = 1;
    std::uint64_t colspan = 1;
};

struct FigureSpec {
    double width = 0.0;
    double height = 0.0;
    std::uint64_t nrows = 1;  // 0 acts as 1
    std::uint64_t ncols = 1;  // 0 acts as 1
    std::vector<CellBands> cells;
    double outer_margin = 5.0;
    double hspace = 0.0;
    double wspace = 0.0;
    double suptitle_h = 0.0;
    double legend_w = 0.0;
    std::optional<std::vector<Span>> spans;
    std::optional<std::vector<double>> width_ratios;
    std::optional<std::vector<double>> height_ratios;
};

struct AxesLayout {
    Rect cell;
    Rect plot;
    Rect title;
    Rect xlabel;
    Rect ylabel;
    Rect x_tick;
    Rect y_tick;
    Rect cbar;
};

struct Layout {
    std::vector<AxesLayout> axes;
    Rect suptitle;
    Rect legend;
};

// Track sizes and their start offsets along one direction.
struct Tracks {
    std::vector<double> sizes;
    std::vector<double> offsets;
};

// Divides `total` minus the n - 1 gaps among n tracks in proportion to
// `ratios`, or equally when the ratios are absent, of another count, or not
// all finite and positive.
Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total,
              double gap);

// Grids beyond this many rows, columns or (without spans) axes are refused:
// no figure has them, and their layout would not fit in memory.
inline constexpr std::uint64_t MAX_GRID_AXES = 100000;

// Solves the layout; the only error is a grid beyond MAX_GRID_AXES.
std::expected<Layout, std::string> solve_layout(const FigureSpec& fig);

}  // namespace vexil::layout
