#include "numeric/contour.h"

#include "core/cancel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace vexil::numeric {
namespace {

constexpr std::uint64_t NO_SIDE = std::numeric_limits<std::uint64_t>::max();

// Fraction of the way from a to b at which the level z is crossed; a flat
// side (equal ends) is crossed in its middle.
double crossing(double z, double a, double b) {
    const double d = b - a;
    return d == 0.0 ? 0.5 : (z - a) / d;
}

constexpr std::uint32_t NO_NB = std::numeric_limits<std::uint32_t>::max();

// For every segment, the other segment (if any) on its side a and on its
// side b. A side lies in at most two cells and each cell crosses it at most
// once, so a side is shared by at most two segments; walking through a side
// can only continue with the other one.
struct Neighbours {
    std::vector<std::uint32_t> a, b;
};

// Records which segments touch each side, then reads back each segment's
// partner. `Index` maps a side identifier to a slot pair.
template <class Index>
Neighbours pair_sides(std::span<const IsoSeg> segs, Index& index) {
    const std::uint32_t n = static_cast<std::uint32_t>(segs.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        index.add(segs[i].side_a, i);
        index.add(segs[i].side_b, i);
    }
    Neighbours nb;
    nb.a.resize(n);
    nb.b.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& sa = index.at(segs[i].side_a);
        nb.a[i] = sa[0] == i ? sa[1] : sa[0];
        const auto& sb = index.at(segs[i].side_b);
        nb.b[i] = sb[0] == i ? sb[1] : sb[0];
    }
    return nb;
}

// Dense case (noisy fields): one slot pair per side identifier in the range
// the segments use, read and written in the segments' row order.
class DirectSides {
public:
    DirectSides(std::uint64_t lo, std::uint64_t hi) : lo_(lo), slots_(hi - lo + 1, {NO_NB, NO_NB}) {}
    void add(std::uint64_t side, std::uint32_t seg) {
        auto& s = slots_[side - lo_];
        (s[0] == NO_NB ? s[0] : s[1]) = seg;
    }
    const std::array<std::uint32_t, 2>& at(std::uint64_t side) const { return slots_[side - lo_]; }

private:
    std::uint64_t lo_;
    std::vector<std::array<std::uint32_t, 2>> slots_;
};

// Sparse case: open addressing with linear probing over a power-of-two
// table kept at most half full, so building and lookups are linear in the
// number of segments.
class HashedSides {
public:
    explicit HashedSides(std::size_t sides) {
        std::size_t cap = 16;
        int bits = 4;
        while (cap < 2 * sides) {
            cap *= 2;
            ++bits;
        }
        keys_.assign(cap, NO_SIDE);
        slots_.assign(cap, {NO_NB, NO_NB});
        mask_ = cap - 1;
        shift_ = 64 - bits;
    }
    void add(std::uint64_t side, std::uint32_t seg) {
        const std::size_t i = find(side);
        keys_[i] = side;
        auto& s = slots_[i];
        (s[0] == NO_NB ? s[0] : s[1]) = seg;
    }
    const std::array<std::uint32_t, 2>& at(std::uint64_t side) const { return slots_[find(side)]; }

private:
    std::size_t find(std::uint64_t side) const {
        // Fibonacci hashing: the top bits of the product spread neighbouring
        // side identifiers over the whole table.
        std::size_t i = static_cast<std::size_t>((side * 0x9E3779B97F4A7C15ull) >> shift_);
        while (keys_[i] != side && keys_[i] != NO_SIDE) i = (i + 1) & mask_;
        return i;
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::array<std::uint32_t, 2>> slots_;
    std::size_t mask_ = 0;
    int shift_ = 60;
};

const core::Point& end_on(const IsoSeg& s, std::uint64_t side) {
    return s.side_a == side ? s.a : s.b;
}

// Decimal text of a 128-bit unsigned value (image sizes are computed in 128
// bits so that a huge upsample factor cannot wrap before the memory guard).
std::string u128_text(unsigned __int128 v) {
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

}  // namespace

std::expected<void, Failure> check_grid(std::string_view name, std::uint64_t w, std::uint64_t h,
                                        std::size_t count) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(w, h, &n))
        return value_failure(std::string(name) + ": grid shape " + std::to_string(w) + "x" +
                             std::to_string(h) + " overflows");
    if (count < n)
        return value_failure(std::string(name) + ": grid is " + std::to_string(w) + "x" +
                             std::to_string(h) + " = " + std::to_string(n) +
                             " values but only " + std::to_string(count) +
                             " were given; rows must all be the same length");
    return {};
}

namespace {

// Marches the cell rows y_begin .. y_end - 1 (grid rows y_begin .. y_end)
// at level z, appending the segments in row order. With `count` given, the
// segments are only counted (a saddle cell gives two either way), which
// tells the size of a result before it is built.
void march_rows(std::span<const double> values, std::uint64_t w, std::uint64_t y_begin,
                std::uint64_t y_end, double z, std::vector<IsoSeg>& segs,
                std::uint64_t* count = nullptr) {
    if (w < 2 || y_begin >= y_end) return;
    // Per-point flags for two grid rows at a time (bit 0: at or above the
    // level, bit 1: not finite), so each value is classified once and most
    // cells (entirely above or below) are skipped after a few byte reads.
    constexpr std::uint8_t ABOVE = 1, BAD = 2;
    std::vector<std::uint8_t> top(w), bottom(w);
    auto classify = [&](const double* row, std::uint8_t* f) {
        for (std::uint64_t x = 0; x < w; ++x) {
            const double v = row[x];
            f[x] = !std::isfinite(v) ? BAD : (v >= z ? ABOVE : 0);
        }
    };
    classify(values.data() + y_begin * w, top.data());
    for (std::uint64_t y = y_begin; y < y_end; ++y) {
        core::checkpoint();
        const double* row0 = values.data() + y * w;
        const double* row1 = row0 + w;
        classify(row1, bottom.data());
        const double fy = static_cast<double>(y);
        for (std::uint64_t x = 0; x + 1 < w; ++x) {
            // Eight cells at once: when the flags of points x .. x + 8 in both
            // rows are all the same byte, none of those cells is crossed.
            while (x + 9 <= w) {
                std::uint64_t t0, t1, b0, b1;
                std::memcpy(&t0, top.data() + x, 8);
                std::memcpy(&t1, top.data() + x + 1, 8);
                std::memcpy(&b0, bottom.data() + x, 8);
                std::memcpy(&b1, bottom.data() + x + 1, 8);
                if (t0 != t1 || b0 != b1 || t0 != b0) break;
                x += 8;
            }
            if (x + 1 >= w) break;
            const std::uint8_t ftl = top[x], ftr = top[x + 1], fbl = bottom[x], fbr = bottom[x + 1];
            if ((ftl | ftr | fbl | fbr) & BAD) continue;
            const int c = (ftl << 3) | (ftr << 2) | (fbr << 1) | fbl;
            if (c == 0 || c == 15) continue;
            if (count) {
                *count += (c == 5 || c == 10) ? 2 : 1;
                continue;
            }
            const double tl = row0[x], tr = row0[x + 1], bl = row1[x], br = row1[x + 1];

            const double fx = static_cast<double>(x);
            const std::uint64_t base = y * w + x;
            const std::uint64_t sT = 2 * base, sB = 2 * (base + w);
            const std::uint64_t sL = 2 * base + 1, sR = 2 * (base + 1) + 1;
            auto T = [&] { return core::Point{fx + crossing(z, tl, tr), fy}; };
            auto R = [&] { return core::Point{fx + 1.0, fy + crossing(z, tr, br)}; };
            auto B = [&] { return core::Point{fx + crossing(z, bl, br), fy + 1.0}; };
            auto L = [&] { return core::Point{fx, fy + crossing(z, tl, bl)}; };
            auto TR = [&] { segs.push_back(IsoSeg{T(), R(), sT, sR}); };
            auto TB = [&] { segs.push_back(IsoSeg{T(), B(), sT, sB}); };
            auto TL = [&] { segs.push_back(IsoSeg{T(), L(), sT, sL}); };
            auto RB = [&] { segs.push_back(IsoSeg{R(), B(), sR, sB}); };
            auto RL = [&] { segs.push_back(IsoSeg{R(), L(), sR, sL}); };
            auto BL = [&] { segs.push_back(IsoSeg{B(), L(), sB, sL}); };
            auto LT = [&] { segs.push_back(IsoSeg{L(), T(), sL, sT}); };

            switch (c) {
                case 1: BL(); break;
                case 2: RB(); break;
                case 3: RL(); break;
                case 4: TR(); break;
                case 6: TB(); break;
                case 7: TL(); break;
                case 8: TL(); break;
                case 9: TB(); break;
                case 11: TR(); break;
                case 12: RL(); break;
                case 13: RB(); break;
                case 14: BL(); break;
                case 5:
                case 10: {
                    // Saddle: when the cell mean is at or above the level the
                    // corners at or above it connect through the cell, so the
                    // segments cut off the two low corners.
                    const double mean = (tl + tr + br + bl) * 0.25;
                    const bool cut_tl_br = (c == 5) == (mean >= z);
                    if (cut_tl_br) {
                        LT();
                        RB();
                    } else {
                        TR();
                        BL();
                    }
                    break;
                }
                default: break;
            }
        }
        top.swap(bottom);
    }
}

}  // namespace

std::vector<IsoSeg> march_squares(std::span<const double> values, std::uint64_t w,
                                  std::uint64_t h, double z) {
    std::vector<IsoSeg> segs;
    if (h >= 2) march_rows(values, w, 0, h - 1, z, segs);
    return segs;
}

std::vector<ContourLine> stitch_segments(std::span<const IsoSeg> segs, std::uint32_t level) {
    std::vector<ContourLine> lines;
    if (segs.empty()) return lines;
    // Segment indices are 32-bit: a level with 2^32 segments would need far
    // more memory than the guard of contour_lines allows.
    std::uint64_t lo = NO_SIDE, hi = 0;
    for (const IsoSeg& s : segs) {
        lo = std::min({lo, s.side_a, s.side_b});
        hi = std::max({hi, s.side_a, s.side_b});
    }
    Neighbours nb;
    if (hi - lo < 8 * static_cast<std::uint64_t>(segs.size())) {
        DirectSides index(lo, hi);
        nb = pair_sides(segs, index);
    } else {
        HashedSides index(2 * segs.size());
        nb = pair_sides(segs, index);
    }
    std::vector<char> taken(segs.size(), 0);
    std::vector<core::Point> trace;  // the line being walked, reused

    // Walks from side s0 of segment g, through partners, until the line
    // closes on s0 or reaches a side with no untaken partner.
    auto walk = [&](std::uint64_t s0, std::uint32_t g) {
        ContourLine line;
        line.level = level;
        trace.clear();
        trace.push_back(end_on(segs[g], s0));
        std::uint64_t entered = s0;
        while (true) {
            taken[g] = 1;
            const IsoSeg& s = segs[g];
            const bool out_b = s.side_a == entered;
            const std::uint64_t e = out_b ? s.side_b : s.side_a;
            if (e == s0) {
                line.closed = true;
                break;
            }
            trace.push_back(out_b ? s.b : s.a);
            const std::uint32_t next = out_b ? nb.b[g] : nb.a[g];
            if (next == NO_NB || taken[next]) break;  // open end
            g = next;
            entered = e;
        }
        line.points.assign(trace.begin(), trace.end());  // one exact allocation
        lines.push_back(std::move(line));
    };

    const std::uint32_t n = static_cast<std::uint32_t>(segs.size());
    // Open lines start at a side that only their own segment touches.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (taken[i]) continue;
        if (nb.a[i] == NO_NB)
            walk(segs[i].side_a, i);
        else if (nb.b[i] == NO_NB)
            walk(segs[i].side_b, i);
    }
    // Whatever is left forms closed rings.
    for (std::uint32_t i = 0; i < n; ++i)
        if (!taken[i]) walk(segs[i].side_a, i);
    return lines;
}

std::expected<std::vector<ContourLine>, Failure> contour_lines(std::span<const double> values,
                                                               std::uint64_t w, std::uint64_t h,
                                                               std::span<const double> levels,
                                                               double delivered_per_point) {
    if (auto ok = check_grid("contour_lines", w, h, values.size()); !ok)
        return std::unexpected(ok.error());
    std::vector<ContourLine> out;
    if (w < 2 || h < 2 || levels.empty()) return out;

    // A level above every finite value, or at or below all of them (or NaN),
    // puts every cell in case 0 or 15: it traces nothing, so it is not
    // marched at all.
    double vmin = std::numeric_limits<double>::infinity();
    double vmax = -vmin;
    for (std::uint64_t i = 0; i < w * h; ++i) {
        const double v = values[i];
        if (std::isfinite(v)) {
            vmin = std::min(vmin, v);
            vmax = std::max(vmax, v);
        }
    }
    std::vector<std::size_t> active;
    for (std::size_t k = 0; k < levels.size(); ++k)
        if (levels[k] > vmin && levels[k] <= vmax) active.push_back(k);

    // Every segment is held until its level is stitched, and becomes (about)
    // one point of the result, natively and for the caller.
    const double per_segment = static_cast<double>(sizeof(IsoSeg) + sizeof(core::Point)) +
                               std::max(delivered_per_point, 0.0);
    const auto refuse = [&](double segments) {
        return std::unexpected(
            check_alloc("contour_lines",
                        std::to_string(static_cast<std::uint64_t>(segments)) + " segments",
                        segments * per_segment)
                .error());
    };
    // When the result could pass the memory limit (at most two segments per
    // cell and level), count it first: classifying the cells costs far less
    // than tracing them, and an oversized result is then refused before any
    // of it is built.
    const double cells = static_cast<double>(w - 1) * static_cast<double>(h - 1);
    if (2.0 * cells * static_cast<double>(active.size()) * per_segment > ALLOC_LIMIT_BYTES) {
        std::vector<IsoSeg> unused;
        std::uint64_t total = 0;
        for (const std::size_t k : active) {
            march_rows(values, w, 0, h - 1, levels[k], unused, &total);
            if (static_cast<double>(total) * per_segment > ALLOC_LIMIT_BYTES)
                return refuse(static_cast<double>(total));
        }
    }

    // March all levels strip by strip, so each strip of rows is read from
    // memory once and stays in cache while every level visits it. Each level
    // still gets its segments in row order.
    const std::uint64_t strip = std::max<std::uint64_t>(1, (256 * 1024) / (w * sizeof(double)));
    std::vector<std::vector<IsoSeg>> segs(levels.size());
    double seg_count = 0.0;
    for (std::uint64_t y0 = 0; y0 + 1 < h; y0 += strip) {
        const std::uint64_t y1 = std::min(y0 + strip, h - 1);
        for (const std::size_t k : active) {
            const std::size_t before = segs[k].size();
            march_rows(values, w, y0, y1, levels[k], segs[k]);
            seg_count += static_cast<double>(segs[k].size() - before);
            // Many levels over a noisy grid can trace more than memory
            // holds; stop with a clear failure instead.
            if (seg_count * per_segment > ALLOC_LIMIT_BYTES) return refuse(seg_count);
        }
    }
    for (const std::size_t k : active) {
        std::vector<ContourLine> lines = stitch_segments(segs[k], static_cast<std::uint32_t>(k));
        std::vector<IsoSeg>().swap(segs[k]);
        out.insert(out.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
    }
    return out;
}

std::expected<BandImage, Failure> contourf_image(std::span<const double> values, std::uint64_t w,
                                                 std::uint64_t h, std::span<const double> edges,
                                                 std::span<const std::uint8_t> band_lut,
                                                 std::uint64_t upsample,
                                                 double delivered_per_pixel) {
    if (auto ok = check_grid("contourf_image", w, h, values.size()); !ok)
        return std::unexpected(ok.error());
    BandImage img;
    if (edges.size() < 2 || w < 2 || h < 2) return img;

    const std::uint64_t u = std::max<std::uint64_t>(upsample, 1);
    const unsigned __int128 ow128 = static_cast<unsigned __int128>(u) * (w - 1) + 1;
    const unsigned __int128 oh128 = static_cast<unsigned __int128>(u) * (h - 1) + 1;
    const double pixels = static_cast<double>(ow128) * static_cast<double>(oh128);
    if (auto ok = check_result_alloc("contourf_image",
                                     u128_text(ow128) + " x " + u128_text(oh128) + " px",
                                     pixels * 4.0, pixels, delivered_per_pixel);
        !ok)
        return std::unexpected(ok.error());
    // Past the guard both sizes are far below 2^32.
    const std::uint64_t ow = static_cast<std::uint64_t>(ow128);
    const std::uint64_t oh = static_cast<std::uint64_t>(oh128);
    img.width = ow;
    img.height = oh;
    img.rgba.assign(static_cast<std::size_t>(ow * oh * 4), 0);

    const std::size_t m = edges.size();
    const double lo_edge = edges[0], hi_edge = edges[m - 1];
    const double tol = std::fabs(hi_edge - lo_edge) * 1e-9;
    const double uf = static_cast<double>(u);

    // Band lookup: the band of v is one less than the first inner edge j
    // (1 <= j <= m - 2) with !(v >= edges[j]), or the last band when there
    // is none. For a v that is not NaN that edge is the first one greater
    // than v, unless a NaN edge comes first; the running maximum of the
    // inner edges reaches past v at the same index and never decreases, so
    // a binary search over it finds the band in log(m) steps whatever the
    // order of the edges.
    std::vector<double> inner_max;
    inner_max.reserve(m > 2 ? m - 2 : 0);
    std::size_t nan_at = m > 2 ? m - 2 : 0;  // search limit: the first NaN inner edge
    for (std::size_t j = 1; j + 1 < m; ++j) {
        if (std::isnan(edges[j])) {
            nan_at = j - 1;
            break;
        }
        inner_max.push_back(inner_max.empty() ? edges[j] : std::max(inner_max.back(), edges[j]));
    }
    auto band_of = [&](double v) -> std::size_t {
        if (std::isnan(v)) return 0;
        return static_cast<std::size_t>(
            std::upper_bound(inner_max.begin(), inner_max.begin() + nan_at, v) -
            inner_max.begin());
    };

    // The column position depends only on j: compute it once per column.
    std::vector<std::uint64_t> col_ix(ow), col_ix1(ow);
    std::vector<double> col_tx(ow);
    for (std::uint64_t j = 0; j < ow; ++j) {
        const double fx = static_cast<double>(j) / uf;
        const double fl = std::floor(fx);
        const std::uint64_t ix = std::min(static_cast<std::uint64_t>(fl), w - 1);
        col_ix[j] = ix;
        col_ix1[j] = std::min(ix + 1, w - 1);
        col_tx[j] = fx - fl;
    }

    for (std::uint64_t i = 0; i < oh; ++i) {
        core::checkpoint();
        const double fy = static_cast<double>(oh - 1 - i) / uf;
        const double fl = std::floor(fy);
        const std::uint64_t iy = std::min(static_cast<std::uint64_t>(fl), h - 1);
        const std::uint64_t iy1 = std::min(iy + 1, h - 1);
        const double ty = fy - fl;
        const double* r0 = values.data() + iy * w;
        const double* r1 = values.data() + iy1 * w;
        std::uint8_t* out = img.rgba.data() + i * ow * 4;
        for (std::uint64_t j = 0; j < ow; ++j, out += 4) {
            const std::uint64_t ix = col_ix[j], ix1 = col_ix1[j];
            const double g00 = r0[ix], g10 = r0[ix1], g01 = r1[ix], g11 = r1[ix1];
            if (!std::isfinite(g00) || !std::isfinite(g10) || !std::isfinite(g01) ||
                !std::isfinite(g11))
                continue;
            const double tx = col_tx[j];
            const double p = g00 + tx * (g10 - g00);
            const double q = g01 + tx * (g11 - g01);
            const double v = p + ty * (q - p);
            if (v < lo_edge - tol || v > hi_edge + tol) continue;
            const std::size_t k = band_of(v);
            if (4 * k + 4 > band_lut.size())
                return value_failure(
                    "contourf_image: band_lut holds " + std::to_string(band_lut.size()) +
                    " bytes but a pixel falls into band " + std::to_string(k) + ", which needs " +
                    std::to_string(4 * k + 4) + " bytes (4 per band, " +
                    std::to_string(4 * (m - 1)) + " for " + std::to_string(m - 1) + " bands)");
            std::memcpy(out, band_lut.data() + 4 * k, 4);
        }
    }
    return img;
}

}  // namespace vexil::numeric
