/*
 * Turns a FigureSpec into rectangles for every axes, the suptitle and the legend. The width and
 * height left after the outer margins, the legend and the suptitle are divided into column and row
 * tracks, each axes cell is taken from those tracks either one per grid position or from the span
 * list, and place_axes carves the title, label, tick, plot and colorbar bands out of each cell.
 * The only error is a grid with more axes than MAX_GRID_AXES.
 */
#include "layout/solve.h"

#include <algorithm>
#include <cmath>

#include "layout/ticks.h"

namespace vexil::layout {

// Every "at least zero" below is fmax, so a NaN size also shrinks to zero.

CellBands CellBands::from_array(const std::array<double, 9>& t) {
    return CellBands{t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]};
}

Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total,
              double gap) {
    // Ratios are used only when there is one per track and all are finite and positive; otherwise
    // every track gets weight 1.
    std::vector<double> weights(n, 1.0);
    if (ratios && ratios->size() == n &&
        std::all_of(ratios->begin(), ratios->end(),
                    [](double r) { return std::isfinite(r) && r > 0.0; }))
        weights = *ratios;

    double sum = 0.0;
    for (double w : weights) sum += w;
    // n tracks have n-1 gaps, taken off before sharing; avail clamps to zero when they exceed
    // total.
    const double gaps = n > 0 ? static_cast<double>(n - 1) * gap : 0.0;
    const double avail = std::fmax(total - gaps, 0.0);

    Tracks t;
    t.sizes.resize(n);
    t.offsets.resize(n);
    double offset = 0.0;
    // Example: n = 3, total 100, gap 5: gaps 10, avail 90, sizes 30 each, offsets 0, 35, 70. With
    // n = 0 the loop never runs, so the zero sum is never divided by.
    for (std::size_t i = 0; i < n; ++i) {
        t.sizes[i] = weights[i] * avail / sum;
        t.offsets[i] = offset;
        offset = offset + (t.sizes[i] + gap);
    }
    return t;
}

namespace {

// The rectangles of one axes whose cell is (X, Y, W, H).
AxesLayout place_axes(double X, double Y, double W, double H, const CellBands& b) {
    Rect plot;
    // Example: ylabel_w 10, y_tick_w 20, y_band_min_w 30 puts plot.x at X + 40; the extra 10
    // widens the tick band to its minimum, and a minimum below the tick width adds nothing.
    plot.x = X + b.ylabel_w + b.y_tick_w + std::fmax(b.y_band_min_w - b.y_tick_w, 0.0);
    plot.y = Y + b.title_h;
    // The right and bottom edges come from the cell minus the bands on that side; an overfull cell
    // gives a zero-size plot rather than a negative one.
    plot.w = std::fmax(X + W - b.cbar_w - b.cbar_pad_w - plot.x, 0.0);
    plot.h = std::fmax(Y + H - b.xlabel_h - b.x_tick_h - b.cbar_h - plot.y, 0.0);

    AxesLayout a;
    a.cell = {X, Y, W, H};
    a.plot = plot;
    a.title = {X, Y, W, b.title_h};
    a.xlabel = {plot.x, plot.y + plot.h + b.x_tick_h, plot.w, b.xlabel_h};
    a.ylabel = {X, Y, b.ylabel_w, H};
    a.x_tick = {plot.x, plot.y + plot.h, plot.w, b.x_tick_h};
    a.y_tick = {X + b.ylabel_w, plot.y, b.y_tick_w, plot.h};
    // A horizontal colorbar (cbar_h > 0; NaN is not) sits below the x-label
    // band with the plot's width; otherwise the vertical one spans the cell.
    if (b.cbar_h > 0.0)
        a.cbar = {plot.x, plot.y + plot.h + b.x_tick_h + b.xlabel_h, plot.w, b.cbar_h};
    else
        a.cbar = {X + W - b.cbar_w, Y, b.cbar_w, H};
    return a;
}

}  // namespace

std::string rect_repr(const Rect& r) {
    return "Rect(x=" + format_fixed(r.x, 2) + ", y=" + format_fixed(r.y, 2) +
           ", w=" + format_fixed(r.w, 2) + ", h=" + format_fixed(r.h, 2) + ")";
}

std::expected<Layout, std::string> solve_layout(const FigureSpec& fig) {
    // A zero row or column count is treated as one.
    const std::uint64_t nr = std::max<std::uint64_t>(fig.nrows, 1);
    const std::uint64_t nc = std::max<std::uint64_t>(fig.ncols, 1);
    // Both factors are checked first, so the product cannot overflow.
    if (nr > MAX_GRID_AXES || nc > MAX_GRID_AXES || (!fig.spans && nr * nc > MAX_GRID_AXES))
        return std::unexpected("grid of " + std::to_string(nr) + " x " + std::to_string(nc) +
                               " axes is too large (limit " + std::to_string(MAX_GRID_AXES) +
                               " axes)");

    const double m = fig.outer_margin;
    const double w0 = std::fmax(fig.width - 2.0 * m, 0.0);
    // Columns share the width left after the margins and the legend; rows share the height left
    // after the margins and the suptitle.
    const Tracks cols =
        tracks(nc, fig.width_ratios, std::fmax(w0 - fig.legend_w, 0.0), fig.wspace);
    const double h0 = std::fmax(fig.height - 2.0 * m, 0.0);
    const double h1 = std::fmax(h0 - fig.suptitle_h, 0.0);
    const Tracks rows = tracks(nr, fig.height_ratios, h1, fig.hspace);

    // The cell of rows r0 .. r1-1 and columns c0 .. c1-1 (r0 < r1 <= nr,
    // c0 < c1 <= nc).
    auto cell_axes = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1,
                         std::size_t k) {
        const double X = m + cols.offsets[c0];
        const double Y = m + fig.suptitle_h + rows.offsets[r0];
        // A cell runs from its first track's start to its last track's end, so inner gaps are
        // included: columns at offsets 0 and 35 with size 30 give a two-column width of 65.
        const double W = std::fmax(cols.offsets[c1 - 1] + cols.sizes[c1 - 1] - cols.offsets[c0], 0.0);
        const double H = std::fmax(rows.offsets[r1 - 1] + rows.sizes[r1 - 1] - rows.offsets[r0], 0.0);
        // A cell without a CellBands entry gets default bands.
        const CellBands bands = k < fig.cells.size() ? fig.cells[k] : CellBands{};
        return place_axes(X, Y, W, H, bands);
    };

    Layout out;
    if (!fig.spans) {
        out.axes.reserve(nr * nc);
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t c = 0; c < nc; ++c)
                out.axes.push_back(cell_axes(r, r + 1, c, c + 1, r * nc + c));
    } else {
        out.axes.reserve(fig.spans->size());
        for (std::size_t k = 0; k < fig.spans->size(); ++k) {
            const Span& s = (*fig.spans)[k];
            // An out-of-range start clamps to the last row or column, and a span to at least one
            // track and at most the tracks left: with nr = 3, row 5 and rowspan 4 give r0 = 2 and
            // r1 = 3.
            const std::uint64_t r0 = std::min(s.row, nr - 1);
            const std::uint64_t c0 = std::min(s.col, nc - 1);
            // Clamped before adding, so a span near 2^64 cannot wrap around.
            const std::uint64_t r1 = r0 + std::min(std::max<std::uint64_t>(s.rowspan, 1), nr - r0);
            const std::uint64_t c1 = c0 + std::min(std::max<std::uint64_t>(s.colspan, 1), nc - c0);
            out.axes.push_back(cell_axes(r0, r1, c0, c1, k));
        }
    }

    // The suptitle spans the whole inner width; the legend sits right of the column area, from
    // below the suptitle down the full row height.
    out.suptitle = {m, m, w0, fig.suptitle_h};
    out.legend = {m + w0 - fig.legend_w, m + fig.suptitle_h, fig.legend_w, h1};
    return out;
}

}  // namespace vexil::layout
