#include "core/scene.h"

#include <cmath>
#include <numbers>

namespace vexil::core {

LineCap parse_cap(const std::string& s) {
    if (s == "round") return LineCap::Round;
    if (s == "square") return LineCap::Square;
    return LineCap::Butt;
}

LineJoin parse_join(const std::string& s) {
    if (s == "miter") return LineJoin::Miter;
    if (s == "bevel") return LineJoin::Bevel;
    return LineJoin::Round;
}

FillRule parse_fill_rule(const std::string& s) {
    return s == "evenodd" ? FillRule::EvenOdd : FillRule::NonZero;
}

std::optional<std::vector<float>> keep_dash(std::optional<std::vector<float>> dash) {
    if (dash && dash->size() >= 2) return dash;
    return std::nullopt;
}

void push_node(SceneBuilder& builder, Node node) {
    if (builder.group_stack.empty())
        builder.scene.nodes.push_back(std::move(node));
    else
        builder.group_stack.back().group.children.push_back(std::move(node));
}

namespace {
// Segment count and arm length for a circle at the given tolerance. Below
// s = 5099.96 four segments with the best-fit arm length keep the error
// under the tolerance; beyond it the count grows as the sixth root. The
// count is capped so absurd radii cannot exhaust memory.
void circle_params(double r, double tolerance, int& n, double& k) {
    constexpr int MAX_SEGMENTS = 1024;
    double s = std::fabs(r) / tolerance;
    if (!(s >= 5099.959200326397) || !std::isfinite(s)) {
        n = 4;
        k = 0.551915024494;
        return;
    }
    double nn = std::ceil(std::pow(1.1163 * s, 1.0 / 6.0));
    n = nn > MAX_SEGMENTS ? MAX_SEGMENTS : static_cast<int>(nn);
    k = (4.0 / 3.0) * std::tan((std::numbers::pi / 2.0) / n);
}
}  // namespace

void append_circle(Path& path, double cx, double cy, double r, double tolerance) {
    int n;
    double k;
    circle_params(r, tolerance, n, k);
    const double delta = 2.0 * std::numbers::pi / n;
    path.reserve(path.verbs.size() + static_cast<std::size_t>(n) + 2,
                 path.points.size() + 3 * static_cast<std::size_t>(n) + 1);
    path.move_to({cx + r, cy});
    double c0 = 1.0, s0 = 0.0;
    for (int i = 1; i <= n; ++i) {
        double c1, s1;
        if (i == n) {
            c1 = 1.0;
            s1 = 0.0;
        } else {
            double th1 = i * delta;
            c1 = std::cos(th1);
            s1 = std::sin(th1);
        }
        double th0 = (i - 1) * delta;
        c0 = std::cos(th0);
        s0 = std::sin(th0);
        path.curve_to({cx + r * (c0 - k * s0), cy + r * (s0 + k * c0)},
                      {cx + r * (c1 + k * s1), cy + r * (s1 - k * c1)},
                      {cx + r * c1, cy + r * s1});
    }
    path.close();
}

Path circle_to_path(double cx, double cy, double r) {
    Path p;
    append_circle(p, cx, cy, r, 0.05);
    return p;
}

bool ImageData::well_formed() const {
    if (!rgba) return false;
    unsigned __int128 need = static_cast<unsigned __int128>(width) * height * 4u;
    return static_cast<unsigned __int128>(rgba->size()) == need;
}

ImageData ImageData::with_field(std::vector<float> values, Bytes lut) const {
    ImageData out = *this;
    out.field = ImageField{std::make_shared<const std::vector<float>>(std::move(values)),
                           std::make_shared<const Bytes>(std::move(lut))};
    return out;
}

}  // namespace vexil::core
