// Stroke outlines and dash pieces.
#include "coverage/stroke.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace vexil::coverage {

namespace {

struct V {
    double x, y;
};
inline V operator+(V a, V b) { return {a.x + b.x, a.y + b.y}; }
inline V operator-(V a, V b) { return {a.x - b.x, a.y - b.y}; }
inline V operator*(V a, double k) { return {a.x * k, a.y * k}; }
inline double cross(V a, V b) { return a.x * b.y - a.y * b.x; }
inline double dot(V a, V b) { return a.x * b.x + a.y * b.y; }
// The left normal of a unit direction (towards which a positive cross
// product turns).
inline V left(V u) { return {-u.y, u.x}; }

// The arc geometry of one radius and tolerance; strokes of the same width
// follow one another, so the last one is kept per thread.
struct ArcSteps {
    double r = -1.0, tol = -1.0;
    double step = 0.0, flat = 1.0, flat2 = 1.0, cos_step = 1.0, sin_step = 0.0, out_scale = 1.0;
    int max_steps = 1;

    void set(double radius, double tolerance) {
        if (radius == r && tolerance == tol) return;
        r = radius;
        tol = tolerance;
        const double c = 1.0 - std::max(tol, 1e-6) / r;
        step = c > std::cos(std::numbers::pi / 4) ? 2.0 * std::acos(c) : std::numbers::pi / 2;
        flat = std::cos(0.5 * step);
        flat2 = flat * flat;
        cos_step = std::cos(step);
        sin_step = std::sin(step);
        out_scale = 2.0 / (1.0 + flat);
        // A turn of at most pi takes at most this many steps.
        max_steps = static_cast<int>(std::ceil(std::numbers::pi / step)) + 1;
    }
};

// Per-thread working buffers of the outliner, reused from stroke to stroke.
struct OutlineScratch {
    std::vector<V> q, u;
    std::vector<double> len;
    ArcSteps arcs;
};

class Outliner {
public:
    Outliner(const StrokeStyle& st, double tol, Polylines& out, OutlineScratch& scratch)
        : st_(st), r_(0.5 * std::abs(double(st.width))), out_(out), q_(scratch.q), u_(scratch.u),
          len_(scratch.len) {
        scratch.arcs.set(r_, tol);
        const ArcSteps& a = scratch.arcs;
        step_ = a.step;
        flat_ = a.flat;
        flat2_ = a.flat2;
        cos_step_ = a.cos_step;
        sin_step_ = a.sin_step;
        out_scale_ = a.out_scale;
        max_steps_ = a.max_steps;
    }

    void contour(const Point* p, std::size_t n, bool closed) {
        q_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const V v{p[i].x, p[i].y};
            if (!std::isfinite(v.x) || !std::isfinite(v.y)) continue;
            if (!q_.empty() && q_.back().x == v.x && q_.back().y == v.y) continue;
            q_.push_back(v);
        }
        if (closed && q_.size() > 1 && q_.back().x == q_.front().x && q_.back().y == q_.front().y)
            q_.pop_back();
        if (q_.empty()) return;
        if (q_.size() == 1) {
            dot_at(q_[0]);
            return;
        }
        if (closed && q_.size() >= 3) {
            directions(true);
            side(true);
            std::reverse(q_.begin(), q_.end());
            directions(true);
            side(true);
            return;
        }
        // Open (a closed contour of two points is a there-and-back line).
        directions(false);
        first_ = true;
        side(false);
        cap(q_.back(), u_.back());
        std::reverse(q_.begin(), q_.end());
        directions(false);
        side(false);
        cap(q_.back(), u_.back());
        close();
    }

private:
    // Appends a point to the contour being built; the first one starts it.
    // Every contour is ended by close(), which records where it ends.
    void emit(V v) {
        out_.pts.push_back(Point{static_cast<float>(v.x), static_cast<float>(v.y)});
        if (first_) {
            out_.ends.push_back(static_cast<std::uint32_t>(out_.pts.size()));
            out_.closed.push_back(0);
            first_ = false;
        }
    }
    void close() {
        if (first_) return;  // nothing emitted since the contour began
        out_.ends.back() = static_cast<std::uint32_t>(out_.pts.size());
        out_.closed.back() = 1;
        first_ = true;
    }

    // Unit directions and lengths of the segments (the closing one too when
    // closed).
    void directions(bool closed) {
        const std::size_t n = q_.size(), segs = closed ? n : n - 1;
        u_.resize(segs);
        len_.resize(segs);
        for (std::size_t i = 0; i < segs; ++i) {
            const V d = q_[(i + 1) % n] - q_[i];
            const double l = std::sqrt(d.x * d.x + d.y * d.y);
            len_[i] = l;
            u_[i] = l > 0 ? d * (1.0 / l) : V{1, 0};
        }
    }

    // The left offsets of q_ with their joins; for a closed contour, one
    // closed loop.
    void side(bool closed) {
        const std::size_t n = q_.size();
        if (closed) {
            first_ = true;
            double used = 0.0, t0 = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t in = (j + n - 1) % n;
                const double reserved = j == n - 1 ? t0 : 0.0;
                used = join(q_[j], u_[in], u_[j], len_[in] - used, len_[j] - reserved);
                if (j == 0) t0 = used;
            }
            close();
            return;
        }
        emit(q_[0] + left(u_[0]) * r_);
        double used = 0.0;
        for (std::size_t j = 1; j + 1 < n; ++j)
            used = join(q_[j], u_[j - 1], u_[j], len_[j - 1] - used, len_[j]);
        emit(q_[n - 1] + left(u_[n - 2]) * r_);
    }

    // Emits the left side at vertex p between directions u1 and u2; avail1
    // and avail2 are how much of the two segments the inner corner may
    // use. Returns how much of the outgoing segment it used.
    double join(V p, V u1, V u2, double avail1, double avail2) {
        const V n1 = left(u1) * r_, n2 = left(u2) * r_;
        const double cr = cross(u1, u2), dt = dot(u1, u2);
        if (cr > 0.0) {
            // The left side is the inner side: the offset lines meet at
            // distance r tan(turn / 2) along each segment.
            if (1.0 + dt > 1e-12) {
                const double t = r_ * cr / (1.0 + dt);
                if (t <= avail1 && t <= avail2) {
                    emit(p + (n1 + n2) * (1.0 / (1.0 + dt)));
                    return t;
                }
            }
            // Segments too short for the corner: go round the vertex.
            emit(p + n1);
            emit(p);
            emit(p + n2);
            return 0.0;
        }
        if (cr == 0.0 && dt > 0.0) {
            emit(p + n1);
            return 0.0;
        }
        switch (st_.join) {
            case Join::Miter:
                if (1.0 + dt > 1e-12 && 1.0 / std::sqrt(0.5 * (1.0 + dt)) <= st_.miter_limit) {
                    emit(p + (n1 + n2) * (1.0 / (1.0 + dt)));
                    return 0.0;
                }
                emit(p + n1);
                emit(p + n2);
                return 0.0;
            case Join::Bevel:
                emit(p + n1);
                emit(p + n2);
                return 0.0;
            case Join::Round:
                // A turn whose arc stays within the tolerance of its chord
                // is a bevel (cos(turn / 2) from the directions' dot).
                if (0.5 * (1.0 + dt) > flat2_) {
                    emit(p + n1);
                    emit(p + n2);
                    return 0.0;
                }
                arc(p, n1, n2, true);
                return 0.0;
        }
        return 0.0;
    }

    // Emits the arc about c from offset a to offset b (at most half a turn)
    // turning clockwise in the sense of the left normal towards the
    // direction (negative angles), end points included when `ends` is set.
    // Points follow every step from a while more than a step remains before
    // b; they sit slightly outside the circle so that the chords cut it
    // evenly inside and out.
    void arc(V c, V a, V b, bool ends) {
        if (ends) emit(c + a);
        const double more = cos_step_ * dot(a, a);  // dot(v, b) below it: over a step to go
        V v = a;
        for (int i = 0; i < max_steps_ && dot(v, b) < more; ++i) {
            v = V{v.x * cos_step_ + v.y * sin_step_, -v.x * sin_step_ + v.y * cos_step_};
            emit(c + v * out_scale_);
        }
        if (ends) emit(c + b);
    }

    // The cap at end point p reached in direction u (between the left and
    // the right offset, which the sides emit themselves).
    void cap(V p, V u) {
        const V n = left(u) * r_;
        switch (st_.cap) {
            case Cap::Butt: break;
            case Cap::Square:
                emit(p + n + u * r_);
                emit(p - n + u * r_);
                break;
            case Cap::Round: arc(p, n, n * -1.0, false); break;
        }
    }

    void dot_at(V p) {
        first_ = true;
        switch (st_.cap) {
            case Cap::Butt: return;
            case Cap::Square:
                emit(p + V{-r_, -r_});
                emit(p + V{r_, -r_});
                emit(p + V{r_, r_});
                emit(p + V{-r_, r_});
                break;
            case Cap::Round: {
                const int k = std::max(4, static_cast<int>(std::ceil(2 * std::numbers::pi / step_)));
                const double R = 2.0 * r_ / (1.0 + std::cos(std::numbers::pi / k));
                for (int i = 0; i < k; ++i) {
                    const double a = 2 * std::numbers::pi * i / k;
                    emit(p + V{R * std::cos(a), R * std::sin(a)});
                }
                break;
            }
        }
        close();
    }

    const StrokeStyle& st_;
    double r_;
    double step_ = 0.0;
    double flat_ = 1.0;  // cos(step / 2): turns with a larger cosine need no arc
    double flat2_ = 1.0;
    double cos_step_ = 1.0, sin_step_ = 0.0, out_scale_ = 1.0;
    int max_steps_ = 1;
    Polylines& out_;
    std::vector<V>& q_;
    std::vector<V>& u_;
    std::vector<double>& len_;
    bool first_ = true;
};

}  // namespace

void stroke(const Polylines& in, const StrokeStyle& style, float tolerance, Polylines& out) {
    if (!(std::abs(style.width) > 0.f) || !std::isfinite(style.width)) return;
    thread_local OutlineScratch scratch;
    Outliner o(style, tolerance, out, scratch);
    for (std::size_t c = 0; c < in.contours(); ++c) {
        const std::uint32_t b = in.begin_of(c);
        o.contour(in.pts.data() + b, in.ends[c] - b, in.closed[c] != 0);
    }
}

// ------------------------------------------------------------------ dashes

bool clip_segment(double ax, double ay, double bx, double by, const Box& box, double& t0,
                  double& t1) {
    t0 = 0.0;
    t1 = 1.0;
    const double dx = bx - ax, dy = by - ay;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax - box.x0, box.x1 - ax, ay - box.y0, box.y1 - ay};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0.0) t0 = std::max(t0, r);
        else t1 = std::min(t1, r);
        if (t0 > t1) return false;
    }
    return true;
}

namespace {

bool clip_interval(V a, V b, const Box& box, double& t0, double& t1) {
    return clip_segment(a.x, a.y, b.x, b.y, box, t0, t1);
}

struct DashState {
    std::span<const double> dash;
    double period;
    std::size_t k = 0;
    double left;
    bool on = true;

    DashState(std::span<const double> d, double per) : dash(d), period(per), left(d[0]) {}
    void next() {
        k = (k + 1) % dash.size();
        left = dash[k];
        on = (k % 2) == 0;
    }
    // Moves forward by len without drawing; whole periods are skipped
    // arithmetically.
    void advance(double len) {
        if (len < left) {
            left -= len;
            return;
        }
        len -= left;
        next();
        if (len >= period) len = std::fmod(len, period);
        while (len >= left) {
            len -= left;
            next();
        }
        left -= len;
    }
};

}  // namespace

void dash(const Polylines& in, std::span<const double> pattern, const Box* visible,
          Polylines& out) {
    if (pattern.empty() || pattern.size() % 2 != 0) return;
    double period = 0.0;
    for (double d : pattern) {
        if (!(d >= 0.0)) return;
        period += d;
    }
    if (!(period > 0.0) || !std::isfinite(period)) return;
    for (std::size_t c = 0; c < in.contours(); ++c) {
        const std::uint32_t b = in.begin_of(c), e = in.ends[c];
        if (e - b < 2) continue;
        DashState st(pattern, period);
        const std::uint32_t last = in.closed[c] ? e + 1 : e;
        bool drawing = false;
        for (std::uint32_t i = b + 1; i < last; ++i) {
            const Point& pa = in.pts[i - 1];
            const Point& pb = in.pts[i == e ? b : i];
            const V a{pa.x, pa.y}, bb{pb.x, pb.y};
            const double len = std::sqrt((bb.x - a.x) * (bb.x - a.x) + (bb.y - a.y) * (bb.y - a.y));
            if (!(len > 0.0) || !std::isfinite(len)) continue;
            double t0 = 0.0, t1 = 1.0;
            if (visible && !clip_interval(a, bb, *visible, t0, t1)) {
                st.advance(len);
                drawing = false;
                continue;
            }
            double pos = len * t0;
            if (t0 > 0.0) {
                st.advance(pos);
                drawing = false;
            }
            const double end = len * t1;
            while (pos < end) {
                const double step = std::min(end - pos, st.left);
                if (st.on && step > 0.0) {
                    const double f0 = pos / len, f1 = (pos + step) / len;
                    if (!drawing)
                        out.move_to(Point{static_cast<float>(a.x + (bb.x - a.x) * f0),
                                          static_cast<float>(a.y + (bb.y - a.y) * f0)});
                    out.line_to(Point{static_cast<float>(a.x + (bb.x - a.x) * f1),
                                      static_cast<float>(a.y + (bb.y - a.y) * f1)});
                    drawing = true;
                }
                pos += step;
                st.left -= step;
                if (st.left <= 0.0) {
                    st.next();
                    drawing = false;
                }
            }
            if (t1 < 1.0) {
                st.advance(len - end);
                drawing = false;
            }
        }
    }
}

}  // namespace vexil::coverage
