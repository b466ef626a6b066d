// A sort-free anti-aliased coverage rasteriser. Every segment deposits its
// signed area straight into a dense accumulation buffer of cells (one float
// per pixel); a row's coverage is then the running sum of its cells. Rows
// are processed in strips of a few rows so the buffer stays small, touched
// cells are tracked in bit masks so the sweep visits only them (and the
// solid runs between them), and every visited cell is reset as it is read,
// so untouched memory is never cleared.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coverage/geometry.h"

namespace vexil::coverage {

enum class FillRule : std::uint8_t { NonZero, EvenOdd };

class Rasteriser {
public:
    // Rows processed together; the buffer holds this many rows of cells.
    static constexpr int STRIP = 32;
    // Untouched cells between two touched runs of a row that the sweep
    // hands on inside one span rather than as a solid run of their own.
    static constexpr int SPAN_GAP = 16;

    // Starts a new shape in the window of columns [0, width) and rows
    // [0, height). Nothing outside the window is drawn.
    void reset(std::uint32_t width, std::uint32_t height);

    // Adds one edge; horizontal and non-finite edges add nothing.
    void add_line(Point a, Point b);
    // Adds every contour, each closed back to its first point.
    void add_contours(const Polylines& p);

    // Direct mode, for windows at most STRIP rows tall (one band of a
    // banded render): edges are drawn into the strip buffer as they are
    // added, so nothing is stored or sorted. add_line() works in this mode
    // too; sweep() then sweeps the strip and ends the mode.
    void begin_strip(std::uint32_t width, std::uint32_t height);
    // Adds n finite edges (x0, y0, x1, y1 each, four floats apart) moved by
    // (dx, dy). In direct mode this is the tight loop of a band's drawing.
    void add_edges(const float* e, std::size_t n, float dx, float dy) { add_run<4>(e, n, dx, dy); }
    // Adds the n edges between n + 1 consecutive finite points, moved.
    void add_chain(const Point* p, std::size_t n, float dx, float dy) {
        add_run<2>(&p->x, n, dx, dy);
    }

    bool empty() const { return direct_ ? !any_ : segs_.empty(); }

    // Bounds the work of one pixel row: a shape whose edges would visit more
    // cells in one row (long, nearly horizontal edges piled onto one row)
    // is abandoned, and sweep() reports it.
    void set_row_limit(double cells) { row_limit_ = cells; }
    // The cells counted in the row that went over the limit.
    double over_limit_cells() const { return over_cells_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Computes the coverage of the shape under `rule` and hands it to sink
    // row by row, left to right:
    //   sink.span(y, x, n, const std::uint8_t* cov)  n cells of varying cover
    //   sink.solid(y, x, n, std::uint8_t cov)        n cells of one cover
    // Covers are 0..255 (spans may contain zeros; solid runs never do).
    // The shape is consumed: the rasteriser is empty afterwards. False when
    // the shape went over the row limit; rows already handed to the sink
    // stay drawn and the rest are dropped.
    template <class Sink>
    bool sweep(FillRule rule, Sink& sink);

private:
    struct Seg {
        float x0, y0, x1, y1;  // y0 < y1
        float dir;             // +1 downwards in the original order, -1 up
    };

    // Edge k runs from (e[S k], e[S k + 1]) to (e[S k + 2], e[S k + 3]).
    template <int S>
    void add_run(const float* e, std::size_t n, float dx, float dy);
    void push(float x0, float y0, float x1, float y1, float dir);
    void draw(const Seg& s, int r0, int r1);
    void deposit(int row, float a, float b, float d);
    bool deposit_narrow(int row, float lo, float hi, float d, float inv, int& wlo, int& whi);
    void deposit_wide(int row, float a, float b, float d, int i0);
    void mark(int row, int lo, int hi);
    void ensure_buffers();
    void clean();

    template <class Sink>
    void sweep_row(int row, int y, FillRule rule, Sink& sink);

    static std::uint8_t to_cover(float v, FillRule rule) {
        float t = std::fabs(v);
        if (rule == FillRule::EvenOdd) {
            t -= 2.f * std::floor(t * 0.5f);
            if (t > 1.f) t = 2.f - t;
        } else if (t > 1.f) {
            t = 1.f;
        }
        return static_cast<std::uint8_t>(t * 255.f + 0.5f);
    }

    std::uint32_t width_ = 0, height_ = 0;
    std::vector<Seg> segs_;
    float ymin_ = 0.f, ymax_ = 0.f;

    // Strip buffers: `stride_` cells per row (a multiple of 64, above
    // width + 2), one bit per
    // cell, and the lowest and highest touched mask word of every row.
    std::size_t stride_ = 0;
    std::vector<float> acc_;
    std::vector<std::uint64_t> bits_;
    std::vector<int> wlo_, whi_;
    std::vector<std::uint8_t> cover_;
    std::vector<double> row_cells_;
    double row_limit_ = 1e300, over_cells_ = 0.0;
    bool over_ = false;
    bool direct_ = false, any_ = false;
    // In direct mode, the mask words touched in rows not tracked by wlo_
    // and whi_ (the same range for every row of the strip).
    int strip_lo_ = 1 << 30, strip_hi_ = -1;
    // Segment order by first strip, and the segments still running.
    std::vector<std::uint32_t> order_, start_, active_, next_;
};

template <class Sink>
void Rasteriser::sweep_row(int row, int y, FillRule rule, Sink& sink) {
    const int lo = wlo_[row], hi = whi_[row];
    if (lo > hi) return;
    wlo_[row] = 1 << 30;
    whi_[row] = -1;
    const int w = static_cast<int>(width_);
    float* acc = acc_.data() + std::size_t(row) * stride_;
    std::uint64_t* bits = bits_.data() + std::size_t(row) * (stride_ / 64);
    std::uint8_t* cov = cover_.data();
    float run = 0.f;
    int x = -1;           // first cell after the last visited one
    int span_start = -1;  // start of the pending span of varying cover
    auto flush = [&](int end) {
        if (span_start >= 0) {
            const int e = std::min(end, w);
            if (e > span_start) sink.span(y, span_start, e - span_start, cov + span_start);
            span_start = -1;
        }
    };
    for (int wi = lo; wi <= hi; ++wi) {
        std::uint64_t m = bits[wi];
        if (!m) continue;
        bits[wi] = 0;
        while (m) {
            const int b = std::countr_zero(m);
            const int c = wi * 64 + b;
            if (c != x) {
                if (span_start >= 0 && c - x <= SPAN_GAP) {
                    // A short gap of one cover joins the span: one call to
                    // the sink instead of three.
                    std::memset(cov + x, to_cover(run, rule), std::size_t(c - x));
                } else {
                    flush(x);
                    if (x >= 0 && x < w) {
                        const std::uint8_t v = to_cover(run, rule);
                        if (v) sink.solid(y, x, std::min(c, w) - x, v);
                    }
                    span_start = c;
                }
            } else if (span_start < 0) {
                span_start = c;
            }
            const std::uint64_t t = m >> b;
            const int n = (~t == 0) ? 64 - b : std::countr_zero(~t);
            for (int k = c; k < c + n; ++k) {
                run += acc[k];
                acc[k] = 0.f;
                cov[k] = to_cover(run, rule);
            }
            m = (b + n >= 64) ? 0 : (m & (~std::uint64_t(0) << (b + n)));
            x = c + n;
        }
    }
    flush(x);
    if (x >= 0 && x < w) {
        const std::uint8_t v = to_cover(run, rule);
        if (v) sink.solid(y, x, w - x, v);
    }
}

struct NullSink {
    void span(int, int, int, const std::uint8_t*) {}
    void solid(int, int, int, std::uint8_t) {}
};

template <class Sink>
bool Rasteriser::sweep(FillRule rule, Sink& sink) {
    if (direct_) {
        direct_ = false;
        if (!any_) return !over_;
        // Only the rows the edges reached hold cells.
        const int rows = static_cast<int>(height_);
        const int r0 = std::clamp(static_cast<int>(ymin_), 0, rows);
        const int r1 = std::clamp(static_cast<int>(std::ceil(ymax_)), r0, rows);
        if (strip_lo_ <= strip_hi_) {
            for (int r = r0; r < r1; ++r) {
                wlo_[r] = std::min(wlo_[r], strip_lo_);
                whi_[r] = std::max(whi_[r], strip_hi_);
            }
        }
        for (int r = r0; r < r1; ++r) row_cells_[r] = 0.0;
        if (over_) {
            NullSink none;
            for (int r = r0; r < r1; ++r) sweep_row(r, r, rule, none);
            return false;
        }
        for (int r = r0; r < r1; ++r) sweep_row(r, r, rule, sink);
        return true;
    }
    if (segs_.empty()) return true;
    ensure_buffers();
    over_ = false;
    const int y_lo = std::max(0, static_cast<int>(std::floor(ymin_)));
    const int y_hi = std::min(static_cast<int>(height_), static_cast<int>(std::ceil(ymax_)));
    if (y_lo >= y_hi) {
        segs_.clear();
        return true;
    }
    const int strips = (y_hi - y_lo + STRIP - 1) / STRIP;
    // Counting sort of the segments by the strip of their top.
    start_.assign(std::size_t(strips) + 1, 0);
    auto strip_of = [&](const Seg& s) {
        return std::clamp((static_cast<int>(s.y0) - y_lo) / STRIP, 0, strips - 1);
    };
    for (const Seg& s : segs_) ++start_[std::size_t(strip_of(s)) + 1];
    for (int i = 0; i < strips; ++i) start_[i + 1] += start_[i];
    order_.resize(segs_.size());
    {
        next_.assign(start_.begin(), start_.end() - 1);
        for (std::uint32_t i = 0; i < segs_.size(); ++i) order_[next_[strip_of(segs_[i])]++] = i;
    }
    active_.clear();
    for (int s = 0; s < strips; ++s) {
        const int r0 = y_lo + s * STRIP, r1 = std::min(r0 + STRIP, y_hi);
        next_.clear();
        for (std::uint32_t i : active_) {
            draw(segs_[i], r0, r1);
            if (segs_[i].y1 > float(r1)) next_.push_back(i);
        }
        for (std::uint32_t k = start_[s]; k < start_[s + 1]; ++k) {
            const std::uint32_t i = order_[k];
            draw(segs_[i], r0, r1);
            if (segs_[i].y1 > float(r1)) next_.push_back(i);
        }
        active_.swap(next_);
        for (int r = 0; r < r1 - r0; ++r) row_cells_[r] = 0.0;
        if (over_) {
            // Clears what the strip holds without drawing it.
            NullSink none;
            for (int r = r0; r < r1; ++r) sweep_row(r - r0, r, rule, none);
            segs_.clear();
            return false;
        }
        for (int r = r0; r < r1; ++r) sweep_row(r - r0, r, rule, sink);
    }
    segs_.clear();
    return true;
}

}  // namespace vexil::coverage
