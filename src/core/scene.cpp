/*
 * Implements the scene helpers: style-name parsing, Group copying and destruction, node appending,
 * circle paths and ImageData checks. Every Group copy, assignment and destruction walks nested
 * children with an explicit stack, emptying a group before that group is destroyed. Circles are
 * built from cubic Beziers whose count grows with radius over tolerance.
 */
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

namespace {

// Takes every nested group's children out of `nodes` with an explicit
// stack, so the nodes are destroyed one level at a time.
void release_nested(std::vector<Node>& nodes) {
    // Top-level groups give up their children first. Each popped node then moves its own children
    // onto the stack, so the Group destroyed at the end of each iteration already has no children.
    std::vector<Node> pending;
    for (Node& n : nodes)
        if (auto* g = std::get_if<Group>(&n); g && !g->children.empty()) {
            for (Node& c : g->children) pending.push_back(std::move(c));
            g->children.clear();
        }
    while (!pending.empty()) {
        Node n = std::move(pending.back());
        pending.pop_back();
        if (auto* g = std::get_if<Group>(&n)) {
            for (Node& c : g->children) pending.push_back(std::move(c));
            g->children.clear();
        }
    }
}

// Copies a group's subtree with an explicit stack.
void copy_children(const Group& from, Group& to) {
    struct Job {
        const Group* src;
        Group* dst;
    };
    // Each job copies one level: nested groups become childless shells carrying transform, clip
    // and opacity, and other nodes are copied whole. Shells are then matched to their sources by
    // index, so the destination must start empty. The stored pointers stay valid because that
    // level's vector is not resized again.
    std::vector<Job> jobs{{&from, &to}};
    while (!jobs.empty()) {
        const Job j = jobs.back();
        jobs.pop_back();
        j.dst->children.reserve(j.src->children.size());
        for (const Node& c : j.src->children) {
            if (const auto* g = std::get_if<Group>(&c)) {
                Group shell;
                shell.transform = g->transform;
                shell.clip = g->clip;
                shell.opacity = g->opacity;
                j.dst->children.emplace_back(std::move(shell));
            } else {
                j.dst->children.push_back(c);
            }
        }
        for (std::size_t i = 0; i < j.src->children.size(); ++i)
            if (const auto* g = std::get_if<Group>(&j.src->children[i]); g && !g->children.empty())
                jobs.push_back({g, &std::get<Group>(j.dst->children[i])});
    }
}

}  // namespace

Group::Group(const Group& other)
    : transform(other.transform), clip(other.clip), opacity(other.opacity) {
    copy_children(other, *this);
}

// The full copy is built before *this is touched, so the target stays unchanged if copying throws.
Group& Group::operator=(const Group& other) {
    if (this != &other) {
        Group copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Group& Group::operator=(Group&& other) noexcept {
    if (this != &other) {
        // The current subtree is torn down iteratively before other's children replace it.
        release_nested(children);
        children = std::move(other.children);
        transform = other.transform;
        clip = std::move(other.clip);
        opacity = other.opacity;
    }
    return *this;
}

Group::~Group() { release_nested(children); }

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
    // NaN, infinite or negative s (zero or negative tolerance) also falls back to four segments.
    // Above the threshold, s = 10000 gives n = ceil(11163^(1/6)) = 5 and k = 4/3 * tan(pi/10),
    // about 0.433.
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

// Starts at angle 0 and emits n cubics, each spanning 2*pi/n, with control points along the end
// tangents at distance k * r. The reserve covers the move, n curves and the close, plus 3n + 1
// points.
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
        // The last end point is set to exactly angle 0, so the outline ends on its start point
        // despite rounding in cos and sin.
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
    // Two 32-bit sizes times 4 can exceed 64 bits, so the product is computed in 128 bits.
    unsigned __int128 need = static_cast<unsigned __int128>(width) * height * 4u;
    return static_cast<unsigned __int128>(rgba->size()) == need;
}

ImageData ImageData::with_field(std::vector<float> values, Bytes lut) const {
    // The copy shares this image's rgba buffer. The values and LUT move into new shared buffers,
    // replacing any existing field.
    ImageData out = *this;
    out.field = ImageField{std::make_shared<const std::vector<float>>(std::move(values)),
                           std::make_shared<const Bytes>(std::move(lut))};
    return out;
}

}  // namespace vexil::core
