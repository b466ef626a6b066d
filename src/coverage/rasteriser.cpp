// Edge clipping and area deposit of the coverage rasteriser.
//
// A segment piece inside one row, of signed height d, crossing x from a to
// b (a <= b), covers the part of cell i to its right. With x spread evenly
// over [a, b] across the piece, the cover of cell i is
// d * (G(i + 1) - G(i)) where G(u) is the mean of max(u - x, 0):
//   0 for u <= a, (u - a)^2 / (2 (b - a)) for a < u < b, u - (a + b) / 2
//   beyond b.
// The cell buffer stores the differences of cover between neighbouring
// cells, so the running sum along a row gives the cover; cells right of b
// get the full d through the sum without being touched.
#include "coverage/rasteriser.h"

namespace vexil::coverage {

void Rasteriser::reset(std::uint32_t width, std::uint32_t height) {
    clean();
    width_ = width;
    height_ = height;
    segs_.clear();
    ymin_ = 1e30f;
    ymax_ = -1e30f;
}

void Rasteriser::ensure_buffers() {
    // Pieces at x = width reach cells up to width + 2.
    const std::size_t stride = (std::size_t(width_) + 3 + 63) / 64 * 64;
    if (stride > stride_ || acc_.empty()) {
        // Grows only; the buffers are clean between shapes because the
        // sweep resets every cell it reads.
        stride_ = std::max(stride, stride_);
        acc_.assign(stride_ * STRIP, 0.f);
        bits_.assign(stride_ / 64 * STRIP, 0);
        cover_.assign(stride_, 0);
        wlo_.assign(STRIP, 1 << 30);
        whi_.assign(STRIP, -1);
        row_cells_.assign(STRIP, 0.0);
    }
}

void Rasteriser::clean() {
    // A shape drawn in direct mode but never swept (its drawing was
    // interrupted by an exception) left cells behind: clear everything.
    if (!direct_) return;
    direct_ = false;
    std::fill(acc_.begin(), acc_.end(), 0.f);
    std::fill(bits_.begin(), bits_.end(), 0);
    std::fill(wlo_.begin(), wlo_.end(), 1 << 30);
    std::fill(whi_.begin(), whi_.end(), -1);
    std::fill(row_cells_.begin(), row_cells_.end(), 0.0);
}

void Rasteriser::begin_strip(std::uint32_t width, std::uint32_t height) {
    clean();
    if (height > STRIP) {
        reset(width, height);
        return;
    }
    width_ = width;
    height_ = height;
    segs_.clear();
    ensure_buffers();
    direct_ = true;
    any_ = false;
    over_ = false;
    strip_lo_ = 1 << 30;
    strip_hi_ = -1;
    ymin_ = 1e30f;
    ymax_ = -1e30f;
}

void Rasteriser::push(float x0, float y0, float x1, float y1, float dir) {
    if (!(y1 > y0)) return;
    if (direct_) {
        any_ = true;
        ymin_ = std::min(ymin_, y0);
        ymax_ = std::max(ymax_, y1);
        draw(Seg{x0, y0, x1, y1, dir}, 0, static_cast<int>(height_));
        return;
    }
    segs_.push_back(Seg{x0, y0, x1, y1, dir});
    ymin_ = std::min(ymin_, y0);
    ymax_ = std::max(ymax_, y1);
}

void Rasteriser::add_line(Point a, Point b) {
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
        return;
    if (a.y == b.y) return;
    float dir = 1.f;
    if (a.y > b.y) {
        std::swap(a, b);
        dir = -1.f;
    }
    const double H = height_, W = width_;
    if (b.y <= 0.f || a.y >= H) return;
    // Most edges lie inside the window: no clipping needed.
    if (a.y >= 0.f && b.y <= float(height_) && a.x >= 0.f && b.x >= 0.f && a.x <= float(width_) &&
        b.x <= float(width_)) {
        if (direct_) {
            push(a.x, a.y, b.x, b.y, dir);
            return;
        }
        segs_.push_back(Seg{a.x, a.y, b.x, b.y, dir});
        ymin_ = std::min(ymin_, a.y);
        ymax_ = std::max(ymax_, b.y);
        return;
    }
    double x0 = a.x, y0 = a.y, x1 = b.x, y1 = b.y;
    // Clip to the window's rows.
    const double dxdy = (x1 - x0) / (y1 - y0);
    if (y0 < 0.0) {
        x0 += (0.0 - y0) * dxdy;
        y0 = 0.0;
    }
    if (y1 > H) {
        x1 -= (y1 - H) * dxdy;
        y1 = H;
    }
    if (!(y1 > y0)) return;
    // Clip to the columns: parts right of the window change no visible
    // cell; parts left of it cover every visible cell of their rows, as a
    // vertical edge at x = 0 does.
    if (x0 >= W && x1 >= W) return;
    if (x0 <= 0.0 && x1 <= 0.0) {
        push(0.f, float(y0), 0.f, float(y1), dir);
        return;
    }
    double ys[4] = {y0, 0, 0, y1};
    int n = 1;
    const double dydx = (y1 - y0) / (x1 - x0);
    // Crossings of x = 0 and x = W in order along y.
    double c0 = -1, cW = -1;
    if ((x0 < 0.0) != (x1 < 0.0)) c0 = y0 + (0.0 - x0) * dydx;
    if ((x0 > W) != (x1 > W)) cW = y0 + (W - x0) * dydx;
    if (c0 >= 0 && cW >= 0) {
        ys[n++] = std::min(c0, cW);
        ys[n++] = std::max(c0, cW);
    } else if (c0 >= 0) {
        ys[n++] = c0;
    } else if (cW >= 0) {
        ys[n++] = cW;
    }
    ys[n++] = y1;
    for (int i = 0; i + 1 < n; ++i) {
        const double ya = std::clamp(ys[i], y0, y1), yb = std::clamp(ys[i + 1], y0, y1);
        if (!(yb > ya)) continue;
        const double xm = x0 + (0.5 * (ya + yb) - y0) * dxdy;
        if (xm >= W) continue;
        if (xm <= 0.0) {
            push(0.f, float(ya), 0.f, float(yb), dir);
            continue;
        }
        const double xa = std::clamp(x0 + (ya - y0) * dxdy, 0.0, W);
        const double xb = std::clamp(x0 + (yb - y0) * dxdy, 0.0, W);
        push(float(xa), float(ya), float(xb), float(yb), dir);
    }
}

void Rasteriser::add_contours(const Polylines& p) {
    for (std::size_t c = 0; c < p.contours(); ++c) {
        const std::uint32_t b = p.begin_of(c), e = p.ends[c];
        if (e - b < 2) continue;
        for (std::uint32_t i = b + 1; i < e; ++i) add_line(p.pts[i - 1], p.pts[i]);
        add_line(p.pts[e - 1], p.pts[b]);
    }
}

void Rasteriser::mark(int row, int lo, int hi) {
    std::uint64_t* bits = bits_.data() + std::size_t(row) * (stride_ / 64);
    const int wl = lo >> 6, wh = hi >> 6;
    if (wl == wh) {
        bits[wl] |= (~std::uint64_t(0) >> (63 - (hi - lo))) << (lo & 63);
    } else {
        bits[wl] |= ~std::uint64_t(0) << (lo & 63);
        for (int w = wl + 1; w < wh; ++w) bits[w] = ~std::uint64_t(0);
        bits[wh] |= ~std::uint64_t(0) >> (63 - (hi & 63));
    }
    wlo_[row] = std::min(wlo_[row], wl);
    whi_[row] = std::max(whi_[row], wh);
}

// Deposits a piece of signed height d across [lo, hi] of one row (lo >= 0)
// when it stays within two cells, the common case, and records the mask
// word it touched in wlo / whi; false, with nothing done, when it is wider.
// inv is 0.5 / (hi - lo), or 0 to have it computed when needed.
[[gnu::always_inline]] inline bool Rasteriser::deposit_narrow(int row, float lo, float hi, float d,
                                                              float inv, int& wlo, int& whi) {
    const int i0 = static_cast<int>(lo);
    const float f0 = float(i0);
    if (!(hi <= f0 + 2.f)) return false;
    // The covers of cells i0 and i0 + 1 are d * G(1) and d * (G(2) - G(1)),
    // with G as in deposit_wide(); a piece within one cell gives G(1) =
    // 1 - mid and leaves cell i0 + 2 unchanged.
    const float la = lo - f0, lb = hi - f0, mid = 0.5f * (la + lb);
    // Selected by mask, not by a branch: which case applies changes from
    // piece to piece at random.
    const float k = inv > 0.f ? inv : 0.5f / (lb - la);
    const std::uint32_t one = lb <= 1.f ? ~0u : 0u;
    const float g1 = std::bit_cast<float>((std::bit_cast<std::uint32_t>(1.f - mid) & one) |
                                          (std::bit_cast<std::uint32_t>((1.f - la) * (1.f - la) * k) & ~one));
    const float c0 = d * g1, c1 = d * (2.f - mid - g1);
    float* acc = acc_.data() + std::size_t(row) * stride_ + i0;
    acc[0] += c0;
    acc[1] += c1 - c0;
    acc[2] += d - c1;
    if ((i0 & 63) < 62) {
        bits_[std::size_t(row) * (stride_ / 64) + std::size_t(i0 >> 6)] |= std::uint64_t(7) << (i0 & 63);
        wlo = std::min(wlo, i0 >> 6);
        whi = std::max(whi, i0 >> 6);
    } else {
        mark(row, i0, i0 + 2);
    }
    return true;
}

// Pieces within two cells are deposited inline, the wider ones by
// deposit_wide().
[[gnu::always_inline]] inline void Rasteriser::deposit(int row, float a, float b, float d) {
    const float lo = std::min(a, b), hi = std::max(a, b);
    if (!deposit_narrow(row, lo, hi, d, 0.f, wlo_[row], whi_[row]))
        deposit_wide(row, lo, hi, d, static_cast<int>(lo));
}

void Rasteriser::deposit_wide(int row, float a, float b, float d, int i0) {
    float* acc = acc_.data() + std::size_t(row) * stride_;
    const int ib = static_cast<int>(b);
    const int i1 = float(ib) == b ? ib - 1 : ib;  // last cell the piece reaches
    // Only pieces across several cells count against the row limit: work on
    // one-cell pieces follows the number of edges.
    row_cells_[row] += double(i1 - i0 + 2);
    if (row_cells_[row] > row_limit_) {
        over_ = true;
        over_cells_ = row_cells_[row];
        return;
    }
    const float la = a - float(i0), lb = b - float(i0);  // local to cell i0
    const float inv = 0.5f / (lb - la), mid = 0.5f * (la + lb);
    auto G = [&](float u) {
        if (u <= la) return 0.f;
        if (u >= lb) return u - mid;
        return (u - la) * (u - la) * inv;
    };
    float prev = 0.f, g0 = 0.f;
    for (int i = i0; i <= i1; ++i) {
        const float g1 = G(float(i - i0 + 1));
        const float c = d * (g1 - g0);
        acc[i] += c - prev;
        prev = c;
        g0 = g1;
    }
    acc[i1 + 1] += d - prev;
    mark(row, i0, i1 + 1);
}

template <int S>
void Rasteriser::add_run(const float* e, std::size_t n, float dx, float dy) {
    if (!direct_) {
        for (std::size_t k = 0; k < n; ++k, e += S)
            add_line(Point{e[0] + dx, e[1] + dy}, Point{e[2] + dx, e[3] + dy});
        return;
    }
    const float W = float(width_), H = float(height_);
    // Mask words touched by pieces of at most two cells, in any row, and
    // the rows reached.
    int wlo = strip_lo_, whi = strip_hi_;
    float y_top = ymin_, y_bottom = ymax_;
    // inv is 0.5 / |b - a| (callers stepping whole rows know it already).
    auto piece_inv = [&](int row, float a, float b, float d, float inv) {
        const float lo = std::min(a, b), hi = std::max(a, b);
        if (!deposit_narrow(row, lo, hi, d, inv, wlo, whi))
            deposit_wide(row, lo, hi, d, static_cast<int>(lo));
    };
    auto piece = [&](int row, float a, float b, float d) { piece_inv(row, a, b, d, 0.f); };
    for (std::size_t k = 0; k < n && !over_; ++k, e += S) {
        float ax = e[0] + dx, ay = e[1] + dy, bx = e[2] + dx, by = e[3] + dy;
        if (ay == by) continue;
        if (!(ax >= 0.f && bx >= 0.f && ax <= W && bx <= W)) {
            // Leaves the window's columns: clipped as any edge.
            add_line(Point{ax, ay}, Point{bx, by});
            continue;
        }
        float dir = 1.f;
        if (ay > by) {
            std::swap(ax, bx);
            std::swap(ay, by);
            dir = -1.f;
        }
        if (by <= 0.f || ay >= H) continue;
        any_ = true;
        const float top = std::max(ay, 0.f), bottom = std::min(by, H);
        y_top = std::min(y_top, top);
        y_bottom = std::max(y_bottom, bottom);
        int ry = static_cast<int>(top);
        if (by <= float(ry + 1) && top == ay && bottom == by) {
            piece(ry, ax, bx, (by - ay) * dir);
            continue;
        }
        // Row by row; x at a row boundary from the slope, kept within the
        // edge's own columns. The first and last rows may be partial; the
        // rows between are whole, each with the full signed height.
        const float slope = (bx - ax) / (by - ay);
        const float xl = std::min(ax, bx), xr = std::max(ax, bx);
        auto x_at = [&](float y) { return std::clamp(ax + (y - ay) * slope, xl, xr); };
        float xa = top == ay ? ax : x_at(top);
        float yb = float(ry + 1);
        if (yb >= bottom) {
            piece(ry, xa, bottom == by ? bx : x_at(bottom), (bottom - top) * dir);
            continue;
        }
        float xb = x_at(yb);
        piece(ry, xa, xb, (yb - top) * dir);
        const int whole_end = static_cast<int>(bottom);  // rows before it are whole
        const float inv = 0.5f / std::abs(slope);
        for (++ry; ry < whole_end; ++ry) {
            xa = xb;
            yb += 1.f;
            xb = yb == by ? bx : x_at(yb);
            piece_inv(ry, xa, xb, dir, inv);
        }
        if (float(whole_end) < bottom) piece(ry, xb, bottom == by ? bx : x_at(bottom), (bottom - yb) * dir);
    }
    strip_lo_ = std::min(strip_lo_, wlo);
    strip_hi_ = std::max(strip_hi_, whi);
    // Edges that took the clipping path have updated the members already.
    ymin_ = std::min(ymin_, y_top);
    ymax_ = std::max(ymax_, y_bottom);
}

template void Rasteriser::add_run<2>(const float*, std::size_t, float, float);
template void Rasteriser::add_run<4>(const float*, std::size_t, float, float);

void Rasteriser::draw(const Seg& s, int r0, int r1) {
    if (over_) return;
    const float top = std::max(s.y0, float(r0)), bottom = std::min(s.y1, float(r1));
    if (!(bottom > top)) return;
    // Coordinates are not negative here, so truncation is floor.
    int ry = static_cast<int>(top);
    if (top == s.y0 && bottom == s.y1 && s.y1 <= float(ry + 1)) {
        // The whole edge within one row.
        deposit(ry - r0, s.x0, s.x1, (s.y1 - s.y0) * s.dir);
        return;
    }
    const double dxdy = (double(s.x1) - s.x0) / (double(s.y1) - s.y0);
    const float W = float(width_);
    auto x_at = [&](float y) {
        if (y == s.y0) return s.x0;
        if (y == s.y1) return s.x1;
        return std::clamp(static_cast<float>(s.x0 + (double(y) - s.y0) * dxdy), 0.f, W);
    };
    float ya = top, xa = x_at(top);
    while (ya < bottom) {
        const float yb = std::min(float(ry + 1), bottom);
        const float xb = x_at(yb);
        deposit(ry - r0, xa, xb, (yb - ya) * s.dir);
        ya = yb;
        xa = xb;
        ++ry;
    }
}

}  // namespace vexil::coverage
