/*
 * Counts float values into equal-width bins for 1D and 2D histograms and for hexagonal binning,
 * and evaluates a Gaussian kernel density on a grid. Each counting entry point first asks the
 * memory guard whether its result, plus what the caller will build from it, fits under the limit,
 * and returns that failure before allocating anything. histogram finds its range, builds the edges
 * and hands a placement lambda to count_bins, which counts serially or, above a size threshold, in
 * integer tables kept per worker. The cancellation checkpoint is polled throughout. Every counter
 * turns a bin position into an index through bin_index, which clamps it into the last bin.
 */
#include "numeric/histogram.h"

#include "core/cancel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

namespace vexil::numeric {
namespace {

// Truncates a non-negative bin position to an index in [0, n). NaN and
// negative positions give 0; the clamp happens in floating point so that
// no out-of-range value is ever converted to an integer.
std::uint64_t bin_index(double q, std::uint64_t n) {
    // The negated test sends NaN, zero and negatives to bin 0. Example with n = 4: q = 2.7 gives
    // 2, and q = 4.0 (a value equal to the upper limit) gives 3, so the last bin is closed on the
    // right. n must be at least 1, since last is n - 1.
    if (!(q > 0.0)) return 0;
    const std::uint64_t last = n - 1;
    if (q >= static_cast<double>(last)) return last;
    return std::min(static_cast<std::uint64_t>(q), last);
}

// Inputs this long are split into blocks counted in parallel.
constexpr std::size_t PARALLEL_MIN = std::size_t{1} << 18;
// Blocks hold 65536 values each: 300000 values make (300000 + 65535) / 65536 = 5 blocks, the last
// one shorter.
constexpr std::size_t BLOCK = std::size_t{1} << 16;
// Up to this many bins each worker keeps its own integer counts.
constexpr std::uint64_t PARALLEL_MAX_BINS = 1u << 16;

// Running minimum and maximum of the values it is given. `any` records whether a value has been
// seen, since mn and mx start at 0 and would otherwise take part in the comparisons.
struct Extent {
    bool any = false;
    double mn = 0.0, mx = 0.0;
    // Strict comparisons: the first of equal values (0.0 and -0.0) wins,
    // within a block and, merging blocks in order, across blocks.
    void add(double v) {
        if (!any) {
            mn = mx = v;
            any = true;
        } else {
            if (v < mn) mn = v;
            if (v > mx) mx = v;
        }
    }
    void merge(const Extent& o) {
        if (!o.any) return;
        // Going through add lets an empty accumulator take its first value from o.mn and keeps the
        // first-wins rule for mn. The maximum then needs only one strict test against o.mx.
        add(o.mn);
        if (o.mx > mx) mx = o.mx;
    }
};

Extent finite_extent(std::span<const double> values) {
    auto scan = [&](std::size_t b, std::size_t e) {
        Extent x;
        for (std::size_t i = b; i < e; ++i)
            if (std::isfinite(values[i])) x.add(values[i]);
        return x;
    };
    // Each block writes only its own slot of parts, so workers share nothing. Merging the slots in
    // block order afterwards gives the same extent as the serial scan.
    if (values.size() < PARALLEL_MIN) return scan(0, values.size());
    const std::size_t blocks = (values.size() + BLOCK - 1) / BLOCK;
    std::vector<Extent> parts(blocks);
    tbb::parallel_for(std::size_t{0}, blocks, core::with_cancellation([&](std::size_t k) {
        parts[k] = scan(k * BLOCK, std::min(values.size(), (k + 1) * BLOCK));
    }));
    Extent all;
    for (const Extent& p : parts) all.merge(p);
    return all;
}

// Adds one to counts[bin] for every value that `place` accepts and returns
// how many were taken. Counting is exact integer work, so splitting it over
// workers gives the same counts in any order.
template <class Place>
double count_bins(std::span<const double> values, std::uint64_t n, std::vector<double>& counts,
                  Place place) {
    // Small inputs, and bin counts above PARALLEL_MAX_BINS where a table per worker would be
    // large, are counted serially in doubles.
    if (values.size() < PARALLEL_MIN || n > PARALLEL_MAX_BINS) {
        double taken = 0.0;
        std::uint64_t bin = 0;
        std::size_t seen = 0;
        for (double v : values) {
            // Polls for cancellation once every 65536 values.
            if ((++seen & 0xFFFF) == 0) core::checkpoint();
            // place writes the bin through its reference and returns false for a value it rejects,
            // which is then neither counted nor taken.
            if (!place(v, bin)) continue;
            counts[bin] += 1.0;
            taken += 1.0;
        }
        return taken;
    }
    // Each worker thread gets its own zeroed table the first time it calls local(), so the
    // increments need no synchronisation.
    tbb::enumerable_thread_specific<std::vector<std::uint64_t>> local(
        [n] { return std::vector<std::uint64_t>(n + 1, 0); });
    const std::size_t blocks = (values.size() + BLOCK - 1) / BLOCK;
    tbb::parallel_for(std::size_t{0}, blocks, core::with_cancellation([&](std::size_t k) {
        auto& c = local.local();
        std::uint64_t bin = 0;
        const std::size_t e = std::min(values.size(), (k + 1) * BLOCK);
        for (std::size_t i = k * BLOCK; i < e; ++i)
            if (place(values[i], bin)) ++c[bin];
    }));
    // The per-worker tables are summed in 64-bit integers before any conversion, so the totals do
    // not depend on how the blocks were spread over threads.
    std::vector<std::uint64_t> total(n, 0);
    for (const auto& c : local)
        for (std::uint64_t i = 0; i < n; ++i) total[i] += c[i];
    std::uint64_t taken = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        counts[i] = static_cast<double>(total[i]);
        taken += total[i];
    }
    return static_cast<double>(taken);
}

}  // namespace

std::expected<Histogram, Failure> histogram(std::span<const double> values, std::uint64_t bins,
                                            std::optional<std::array<double, 2>> range,
                                            bool density, double delivered_per_value) {
    // bins = 0 is treated as one bin rather than failing.
    const std::uint64_t n = std::max<std::uint64_t>(bins, 1);
    const double nf = static_cast<double>(n);
    // The result holds n + 1 edges and n counts, which is 2n + 1 doubles: for 10 bins that is 21
    // values and 168 bytes, plus 21 times delivered_per_value for the caller's converted copy.
    if (auto ok = check_result_alloc("histogram", std::to_string(n) + " bins",
                                     (2.0 * nf + 1.0) * 8.0, 2.0 * nf + 1.0, delivered_per_value);
        !ok)
        return std::unexpected(ok.error());

    double lo = 0.0, hi = 1.0;
    if (range) {
        lo = (*range)[0];
        hi = (*range)[1];
    } else {
        // Without a range, the finite extent of the data is used. Empty data, or data with no
        // finite value, keeps the (0, 1) default.
        const Extent e = finite_extent(values);
        if (e.any) {
            lo = e.mn;
            hi = e.mx;
        }
    }
    // A given range with an infinite or NaN end also falls back to (0, 1).
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0.0;
        hi = 1.0;
    }
    // A zero-width range, such as data that is all 5, becomes (5, 6) so that the width is
    // positive.
    if (lo == hi) hi = lo + 1.0;

    Histogram h;
    h.edges.resize(n + 1);
    h.counts.assign(n, 0.0);
    double w = (hi - lo) / nf;
    double taken = 0.0;
    if (std::isfinite(w)) {
        // With lo = 0, hi = 10 and 4 bins, w = 2.5 and the edges are 0, 2.5, 5, 7.5 and 10. A
        // value of 10 maps to q = 4 and is clamped into bin 3.
        for (std::uint64_t i = 0; i <= n; ++i) h.edges[i] = static_cast<double>(i) * w + lo;
        taken = count_bins(values, n, h.counts, [lo, hi, w, n](double v, std::uint64_t& bin) {
            // Only finite values inside the closed range are placed; NaN fails the combined test.
            if (!(std::isfinite(v) && lo <= v && v <= hi)) return false;
            bin = bin_index((v - lo) / w, n);
            return true;
        });
    } else {
        // hi - lo overflowed (a range spanning most of the doubles): work on
        // halved values, which cannot overflow, so the edges stay finite and
        // the values still land in their bins.
        const double hw = (hi * 0.5 - lo * 0.5) / nf;
        const double hlo = lo * 0.5;
        for (std::uint64_t i = 0; i <= n; ++i)
            h.edges[i] = (static_cast<double>(i) * hw + hlo) * 2.0;
        taken = count_bins(values, n, h.counts, [lo, hi, hlo, hw, n](double v, std::uint64_t& bin) {
            if (!(std::isfinite(v) && lo <= v && v <= hi)) return false;
            // Halving both v and lo gives the same ratio as the unhalved (v - lo) / w, because hw
            // is exactly w / 2.
            bin = bin_index((v * 0.5 - hlo) / hw, n);
            return true;
        });
    }
    if (density) {
        // Dividing by width times the number taken makes the counts times the width sum to 1: with
        // w = 2.5 and 8 values counted, each count is divided by 20. When nothing was counted,
        // norm is 0 and the counts stay zero.
        const double norm = w * taken;
        if (norm != 0.0)
            for (double& c : h.counts) c /= norm;
    }
    return h;
}

std::expected<std::vector<double>, Failure> hist2d(std::span<const double> xs,
                                                   std::span<const double> ys, std::uint64_t nx,
                                                   std::uint64_t ny, double xlo, double xhi,
                                                   double ylo, double yhi,
                                                   double delivered_per_value) {
    // Unlike histogram, zero bins on either axis is an error here.
    if (nx == 0 || ny == 0)
        return value_failure("hist2d needs at least one bin on each axis; got nx=0 or ny=0");
    const double nxf = static_cast<double>(nx), nyf = static_cast<double>(ny);
    if (auto ok = check_result_alloc("hist2d",
                                     std::to_string(nx) + " x " + std::to_string(ny) + " bins",
                                     nxf * nyf * 8.0, nxf * nyf, delivered_per_value);
        !ok)
        return std::unexpected(ok.error());

    // A reversed or zero-width axis uses width 1. The inside test then admits either only points
    // equal to the limit, which land in bin 0, or no points at all.
    const double dx = xlo < xhi ? xhi - xlo : 1.0;
    const double dy = ylo < yhi ? yhi - ylo : 1.0;
    // An overflowing width (a box spanning most of the doubles) is handled
    // on halved values, like histogram does.
    const bool halve_x = !std::isfinite(dx), halve_y = !std::isfinite(dy);
    // These are computed on every call but used only on an axis whose width overflowed.
    const double hdx = xhi * 0.5 - xlo * 0.5, hdy = yhi * 0.5 - ylo * 0.5;

    std::vector<double> counts(static_cast<std::size_t>(nx * ny), 0.0);
    const std::size_t n = std::min(xs.size(), ys.size());
    // Only the first min(len(xs), len(ys)) pairs are counted.
    for (std::size_t i = 0; i < n; ++i) {
        // Polls for cancellation every 65536 points, starting with the first.
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const double x = xs[i], y = ys[i];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        // Written as "inside" tests so that NaN bounds take no point.
        if (!(x >= xlo && x <= xhi && y >= ylo && y <= yhi)) continue;
        const double qx = halve_x ? (x * 0.5 - xlo * 0.5) / hdx * nxf : (x - xlo) / dx * nxf;
        const double qy = halve_y ? (y * 0.5 - ylo * 0.5) / hdy * nyf : (y - ylo) / dy * nyf;
        // The grid is flattened y-major: with nx = 3, a point in x bin 1 and y bin 1 goes to index
        // 1 * 3 + 1 = 4. bin_index clamps a point on xhi or yhi into the last bin.
        counts[bin_index(qy, ny) * nx + bin_index(qx, nx)] += 1.0;
    }
    return counts;
}

std::expected<std::vector<HexCount>, Failure> hexbin(std::span<const double> xs,
                                                     std::span<const double> ys,
                                                     std::uint64_t gridsize, double xlo,
                                                     double xhi, double ylo, double yhi,
                                                     double delivered_per_value) {
    const std::uint64_t nx = std::max<std::uint64_t>(gridsize, 1);
    // ny is nx divided by the constant, truncated and at least 1, so gridsize 10 gives ny = 5.
    const std::uint64_t ny = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(static_cast<double>(nx) / 1.7320508075688772), 1);
    const double nxf = static_cast<double>(nx), nyf = static_cast<double>(ny);
    // Lattice A has (nx + 1)(ny + 1) centres and lattice B has nx * ny. For gridsize 10 that is 66
    // + 50 = 116 HexCount entries.
    const double centres = (nxf + 1.0) * (nyf + 1.0) + nxf * nyf;
    if (auto ok = check_result_alloc(
            "hexbin", std::to_string(nx) + " x " + std::to_string(ny) + " hexagons",
            centres * static_cast<double>(sizeof(HexCount)), centres, delivered_per_value);
        !ok)
        return std::unexpected(ok.error());

    // Degenerate limits are opened up around their value (or around 0).
    auto limits = [](double lo, double hi) {
        double mn = std::min(lo, hi), mx = std::max(lo, hi);
        // Limits are ordered first, so reversed limits are accepted. Equal limits are widened by
        // 10% of their magnitude on each side: (5, 5) becomes (4.5, 5.5), (-5, -5) becomes (-5.5,
        // -4.5), and (0, 0) becomes (-0.1, 0.1).
        if (!(mx > mn)) {
            if (mn == 0.0 && mx == 0.0) {
                mn = -0.1;
                mx = 0.1;
            } else {
                mn -= 0.1 * std::fabs(mn);
                mx += 0.1 * std::fabs(mx);
            }
        }
        return std::array<double, 2>{mn, mx};
    };
    auto [xmin, xmax] = limits(xlo, xhi);
    auto [ymin, ymax] = limits(ylo, yhi);
    // Widen x slightly so that points on the limits fall inside.
    const double pad = 1e-9 * (xmax - xmin);
    xmin -= pad;
    xmax += pad;
    const double sx = (xmax - xmin) / nxf;
    const double sy = (ymax - ymin) / nyf;

    const std::uint64_t na = (nx + 1) * (ny + 1);
    std::vector<double> count_a(static_cast<std::size_t>(na), 0.0);
    std::vector<double> count_b(static_cast<std::size_t>(nx * ny), 0.0);
    const std::size_t n = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const double x = xs[i], y = ys[i];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        // u and t are positions in cell units. Lattice A centres sit at integer (u, t) and lattice
        // B centres at half-integers, so rounding finds the nearest A centre and flooring finds
        // the cell whose B centre is nearest.
        const double u = (x - xmin) / sx, t = (y - ymin) / sy;
        const double au = std::round(u), at = std::round(t);
        const double bu = std::floor(u), bt = std::floor(t);
        const double ea = u - au, fa = t - at;
        const double eb = u - bu - 0.5, fb = t - bt - 0.5;
        // The squared distances weight the t offset by 3, and a tie goes to lattice A. Example: u
        // = 2.3 and t = 1.1 give da = 0.09 + 0.03 = 0.12 and db = 0.04 + 0.48 = 0.52, so the point
        // counts for A centre (2, 1).
        const double da = ea * ea + 3.0 * (fa * fa);
        const double db = eb * eb + 3.0 * (fb * fb);
        // Indices are range-checked as floats (NaN fails every test) before
        // any conversion to an integer.
        if (da <= db) {
            // A point whose chosen centre lies off the lattice is dropped rather than clamped. A
            // indices run 0..nx by 0..ny.
            if (au >= 0.0 && au < nxf + 1.0 && at >= 0.0 && at < nyf + 1.0)
                count_a[static_cast<std::size_t>(at) * (nx + 1) + static_cast<std::size_t>(au)] += 1.0;
        } else {
            // B indices run 0..nx-1 by 0..ny-1.
            if (bu >= 0.0 && bu < nxf && bt >= 0.0 && bt < nyf)
                count_b[static_cast<std::size_t>(bt) * nx + static_cast<std::size_t>(bu)] += 1.0;
        }
    }

    std::vector<HexCount> out;
    out.reserve(static_cast<std::size_t>(na + nx * ny));
    // The output order matches the counting tables: all A centres row by row (y outer), then all B
    // centres. Centre coordinates are recovered from the indices using the padded xmin.
    for (std::uint64_t j = 0; j <= ny; ++j)
        for (std::uint64_t i = 0; i <= nx; ++i)
            out.push_back(HexCount{xmin + static_cast<double>(i) * sx,
                                   ymin + static_cast<double>(j) * sy,
                                   count_a[j * (nx + 1) + i]});
    for (std::uint64_t j = 0; j < ny; ++j)
        for (std::uint64_t i = 0; i < nx; ++i)
            out.push_back(HexCount{xmin + (static_cast<double>(i) + 0.5) * sx,
                                   ymin + (static_cast<double>(j) + 0.5) * sy,
                                   count_b[j * nx + i]});
    return out;
}

std::vector<double> gaussian_kde(std::span<const double> samples, std::span<const double> grid,
                                 double bandwidth) {
    std::vector<double> out(grid.size(), 0.0);
    const std::size_t n = samples.size();
    // With no samples, every grid point gets zero density and the bandwidth rule is skipped.
    if (n == 0) return out;
    const double nf = static_cast<double>(n);
    double h = bandwidth;
    if (!(h > 0.0)) {
        double sum = 0.0;
        for (double x : samples) sum += x;
        const double mean = sum / nf;
        double ss = 0.0;
        for (double x : samples) ss += (x - mean) * (x - mean);
        // This is the population standard deviation (divided by n) times n^(-1/5): 32 samples with
        // sigma 2 give h = 2 * 0.5 = 1. A constant sample set gives 0 and falls back to 1.
        h = std::sqrt(ss / nf) * std::pow(nf, -0.2);
        if (!(h > 0.0)) h = 1.0;
    }
    // The factor is computed once here, so each grid point then costs one exp per sample plus one
    // multiplication.
    const double norm = 1.0 / (nf * h * 2.5066282746310002);
    // Every grid point sums over all samples in sample order on its own, so
    // splitting the grid over workers changes no result.
    auto density_at = [&](std::size_t g) {
        core::checkpoint();
        double acc = 0.0;
        for (double x : samples) {
            const double z = (grid[g] - x) / h;
            acc += std::exp(-0.5 * (z * z));
        }
        out[g] = norm * acc;
    };
    // The work is samples times grid points, formed in doubles so the product cannot wrap. Below
    // 65536 kernel evaluations the loop stays serial.
    if (static_cast<double>(n) * static_cast<double>(grid.size()) < 65536.0) {
        for (std::size_t g = 0; g < grid.size(); ++g) density_at(g);
    } else {
        tbb::parallel_for(std::size_t{0}, grid.size(), core::with_cancellation(density_at));
    }
    return out;
}

}  // namespace vexil::numeric
