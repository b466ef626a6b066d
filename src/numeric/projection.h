// Orthographic 3D camera given by elevation and azimuth (degrees).
#pragma once

#include <array>
#include <span>
#include <vector>

namespace vexil::numeric {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

// View direction n, right vector r and up vector u of the camera.
struct Camera {
    Vec3 n, r, u;
};

Camera camera_basis(double elev_deg, double azim_deg);

// The data box and the device mapping of project3d.
struct ProjectionParams {
    double elev = 0.0, azim = 0.0;
    double xmin = 0.0, xspan = 1.0, ymin = 0.0, yspan = 1.0, zmin = 0.0, zspan = 1.0;
    double ccx = 0.0, ccy = 0.0, scx = 0.0, scy = 0.0, scale = 1.0;
};

struct Projected {
    std::vector<double> x, y, depth;
};

// Maps the first min(len) vertices onto the cube [-0.5, 0.5]^3 and then to
// device coordinates (y down) and depth (larger is nearer). Nothing is
// filtered: non-finite inputs propagate.
Projected project3d(std::span<const double> xs, std::span<const double> ys,
                    std::span<const double> zs, const ProjectionParams& p);

// (min x, max x, min y, max y) of the projected unit cube on screen axes.
std::array<double, 4> cube_screen_bbox(double elev_deg, double azim_deg);

}  // namespace vexil::numeric
