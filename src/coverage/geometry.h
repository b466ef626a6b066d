// Points, contours of straight segments and curve flattening: the input of
// the coverage rasteriser and of the strokers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil::coverage {

struct Point {
    float x = 0.f, y = 0.f;
};

// [a b c d e f] mapping (x, y) to (a*x + c*y + e, b*x + d*y + f).
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Point apply(double x, double y) const {
        return Point{static_cast<float>(a * x + c * y + e), static_cast<float>(b * x + d * y + f)};
    }
    bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1 && e == 0 && f == 0; }
};

// Contours of straight segments. Contour i holds the points
// [ends[i-1], ends[i]) (ends[-1] = 0); closed[i] tells whether it was
// closed. Fills treat every contour as closed.
struct Polylines {
    std::vector<Point> pts;
    std::vector<std::uint32_t> ends;
    std::vector<std::uint8_t> closed;

    void clear() {
        pts.clear();
        ends.clear();
        closed.clear();
    }
    std::size_t contours() const { return ends.size(); }
    std::uint32_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }

    // Starts a new contour (an empty open contour just before is reused).
    void move_to(Point p) {
        if (!ends.empty() && ends.back() == begin_of(ends.size() - 1) + 1 && !closed.back()) {
            pts.back() = p;  // a lone point is replaced by the next start
            return;
        }
        pts.push_back(p);
        ends.push_back(static_cast<std::uint32_t>(pts.size()));
        closed.push_back(0);
    }
    void line_to(Point p) {
        if (ends.empty()) {
            move_to(p);
            return;
        }
        if (closed.back()) {
            // Drawing on after a close starts a new contour at the close point.
            const Point start = pts[begin_of(ends.size() - 1)];
            pts.push_back(start);
            ends.push_back(static_cast<std::uint32_t>(pts.size()));
            closed.push_back(0);
        }
        pts.push_back(p);
        ends.back() = static_cast<std::uint32_t>(pts.size());
    }
    void close() {
        if (!ends.empty()) closed.back() = 1;
    }
    // Maps every point through t.
    void transform(const Transform& t) {
        for (Point& p : pts) p = t.apply(p.x, p.y);
    }
};

// Chord tolerance (device pixels) at which flattened curves keep every
// pixel's coverage within one level of 255 of the true curve's.
constexpr float CURVE_TOLERANCE = 1.f / 400.f;

// Builds Polylines from path commands, mapping points through a transform
// and replacing curves by chords that stay within `tolerance` (in output
// units) of the curve.
class Flattener {
public:
    Flattener(Polylines& out, const Transform& t, float tolerance)
        : out_(out), t_(t), tol_(tolerance > 0.f ? tolerance : 0.25f) {}

    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();

private:
    Polylines& out_;
    Transform t_;
    float tol_;
    Point cur_{};  // current point, already transformed
    Point start_{};
    bool open_ = false;
};

// Number of chords that keep a curve with the given bound of its second
// derivative's magnitude (over t in [0, 1]) within tol; capped so that
// absurd coordinates cannot ask for unbounded work.
std::uint32_t chords_for(double second_derivative_bound, double tol);

}  // namespace vexil::coverage
