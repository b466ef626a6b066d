// Strokers and dashes. A stroke becomes closed outline contours to be
// filled with the nonzero rule: one outline per open polyline (the left
// offsets forward, the end cap, the right offsets backward, the start cap),
// two per closed one (the left loop and the reversed right loop). Joins are
// drawn only on the outer side of a turn; the inner side meets at the
// intersection of the two offset lines, so the outline does not overlap
// itself and no edge is covered twice.
#pragma once

#include <cstdint>
#include <span>

#include "coverage/geometry.h"

namespace vexil::coverage {

enum class Cap : std::uint8_t { Butt, Round, Square };
enum class Join : std::uint8_t { Miter, Round, Bevel };

struct StrokeStyle {
    float width = 1.f;
    Cap cap = Cap::Butt;
    Join join = Join::Round;
    // A miter join whose length exceeds this ratio to the stroke width is
    // drawn as a bevel.
    float miter_limit = 4.f;
};

// Appends the outline of every contour of `in` stroked with `style` to
// `out`. Round caps and joins are approximated by arcs within `tolerance`
// of the circle. A contour whose points all coincide draws a dot with
// round or square caps and nothing with butt caps.
void stroke(const Polylines& in, const StrokeStyle& style, float tolerance, Polylines& out);

// Axis-aligned box (x0, y0) - (x1, y1).
struct Box {
    double x0, y0, x1, y1;
};

// Liang-Barsky: narrows [t0, t1] = [0, 1] to the parameter interval of the
// segment (ax, ay) -> (bx, by) inside `box`; false when no part is inside.
bool clip_segment(double ax, double ay, double bx, double by, const Box& box, double& t0,
                  double& t1);

// Appends the "on" pieces of the dash pattern along every contour of `in`
// to `out` as open contours. The pattern (alternating on and off lengths,
// an even number of non-negative entries with a positive sum) starts anew
// on every contour. When `visible` is given, only the parts of segments
// inside it produce pieces while the pattern still advances over the rest,
// so work follows the visible length and the dashes sit where they would
// on the whole path.
void dash(const Polylines& in, std::span<const double> pattern, const Box* visible,
          Polylines& out);

}  // namespace vexil::coverage
