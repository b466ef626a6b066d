#include "numeric/projection.h"

#include <algorithm>
#include <cmath>

namespace vexil::numeric {
namespace {

constexpr double DEG = 0.017453292519943295;

}  // namespace

Camera camera_basis(double elev_deg, double azim_deg) {
    const double e = elev_deg * DEG, a = azim_deg * DEG;
    Camera c;
    Vec3 n{std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
    const double nl = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    c.n = nl < 1e-12 ? Vec3{} : Vec3{n.x / nl, n.y / nl, n.z / nl};

    // Right = z x n; looking straight down or up it vanishes, and the x axis
    // takes its place.
    Vec3 r{-c.n.y, c.n.x, 0.0};
    if (r.x * r.x + r.y * r.y + r.z * r.z < 1e-12) r = Vec3{1.0, 0.0, 0.0};
    const double rl = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    c.r = rl < 1e-12 ? Vec3{} : Vec3{r.x / rl, r.y / rl, r.z / rl};

    // Up = n x r, already unit length when n and r are.
    c.u = Vec3{c.n.y * c.r.z - c.n.z * c.r.y, c.n.z * c.r.x - c.n.x * c.r.z,
               c.n.x * c.r.y - c.n.y * c.r.x};
    return c;
}

Projected project3d(std::span<const double> xs, std::span<const double> ys,
                    std::span<const double> zs, const ProjectionParams& p) {
    const Camera c = camera_basis(p.elev, p.azim);
    const std::size_t n = std::min({xs.size(), ys.size(), zs.size()});
    Projected out;
    out.x.resize(n);
    out.y.resize(n);
    out.depth.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double px = (xs[i] - p.xmin) / p.xspan - 0.5;
        const double py = (ys[i] - p.ymin) / p.yspan - 0.5;
        const double pz = (zs[i] - p.zmin) / p.zspan - 0.5;
        // The bracketing fixes the order of the additions (z last), so that
        // results are reproducible to the last bit.
        const double sr = pz * c.r.z + (py * c.r.y + px * c.r.x);
        const double su = pz * c.u.z + (py * c.u.y + px * c.u.x);
        out.x[i] = (sr - p.scx) * p.scale + p.ccx;
        out.y[i] = p.ccy - (su - p.scy) * p.scale;
        out.depth[i] = pz * c.n.z + (py * c.n.y + px * c.n.x);
    }
    return out;
}

std::array<double, 4> cube_screen_bbox(double elev_deg, double azim_deg) {
    const Camera c = camera_basis(elev_deg, azim_deg);
    double min_x = 0.0, max_x = 0.0, min_y = 0.0, max_y = 0.0;
    for (int k = 0; k < 8; ++k) {
        const double kx = (k & 1) ? 0.5 : -0.5;
        const double ky = (k & 2) ? 0.5 : -0.5;
        const double kz = (k & 4) ? 0.5 : -0.5;
        const double sx = kx * c.r.x + ky * c.r.y + kz * c.r.z;
        const double sy = kx * c.u.x + ky * c.u.y + kz * c.u.z;
        if (k == 0 || sx < min_x) min_x = sx;
        if (k == 0 || sx > max_x) max_x = sx;
        if (k == 0 || sy < min_y) min_y = sy;
        if (k == 0 || sy > max_y) max_y = sy;
    }
    return {min_x, max_x, min_y, max_y};
}

}  // namespace vexil::numeric
