// Scene building operations: groups, paths, data lines and bands, markers
// and images. The Python bindings convert arguments and call these.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/scale.h"
#include "core/scene.h"

namespace vexil::core {

void begin_group(SceneBuilder& b, const std::array<double, 6>& transform,
                 const std::optional<std::array<double, 4>>& clip, float opacity,
                 const std::optional<std::array<double, 3>>& clip_circle);
void end_group(SceneBuilder& b);

// The points become the path's own point list (a move, not a copy).
void add_path(SceneBuilder& b, std::vector<Point> points,
              const std::optional<Color>& stroke_color, double stroke_width,
              const std::optional<Color>& fill_color, bool close,
              std::optional<std::vector<float>> dash, const std::string& cap,
              const std::string& join, const std::string& fill_rule);

struct LineOptions {
    double stroke_width = 1.0;
    std::optional<std::vector<float>> dash;
    std::string cap = "round";
    std::string join = "round";
    bool simplify = true;
    double simplify_threshold = 0.1;
    std::string x_scale = "linear";
    std::string y_scale = "linear";
};

// Builds the polyline path of add_line_xform (run breaking and simplifying).
Path build_line_path(const double* xs, const double* ys, std::size_t n, const DeviceMap& map,
                     bool simplify, double threshold);
// Appends the simplified vertices of one run (m >= 3 points, t > 0).
void simplify_run(const Point* run, std::size_t m, double t, std::vector<Point>& out);

void add_line_xform(SceneBuilder& b, const std::vector<double>& xs, const std::vector<double>& ys,
                    double ax, double bx, double ay, double by, Color stroke_color,
                    const LineOptions& opt);

// The polygon of add_band_xform, or nullopt when it would have two points or
// fewer.
std::optional<Path> build_band_path(const std::vector<double>& seq, const std::vector<double>& lo,
                                    const std::vector<double>& hi, const DeviceMap& map,
                                    bool swap_axes);
void add_band_xform(SceneBuilder& b, const std::vector<double>& seq, const std::vector<double>& lo,
                    const std::vector<double>& hi, double ax, double bx, double ay, double by,
                    Color fill_color, bool swap_axes, const std::string& x_scale,
                    const std::string& y_scale);

// Marker outline centred on the origin; one-character codes + x s D ^ v,
// everything else a circle.
void append_marker(Path& path, const std::string& code, double r);

struct MarkerOptions {
    std::optional<Color> edge_color;
    double edge_width = 1.0;
    std::string x_scale = "linear";
    std::string y_scale = "linear";
};

void add_markers_xform(SceneBuilder& b, const std::vector<double>& xs, const std::vector<double>& ys,
                       double ax, double bx, double ay, double by, const std::string& marker,
                       double diameter, Color fill_color, const MarkerOptions& opt);
void add_markers_xform_colored(SceneBuilder& b, const std::vector<double>& xs,
                               const std::vector<double>& ys, double ax, double bx, double ay,
                               double by, const std::string& marker, double diameter,
                               const std::vector<Color>& colors, const MarkerOptions& opt);

// Normalised destination rectangle of both image builders.
std::array<double, 4> image_rect(double x, double y, double w, double h);

// Returns an error text when the buffer is shorter than width*height*4.
std::optional<std::string> add_image(SceneBuilder& b, Bytes rgba, std::uint32_t width,
                                     std::uint32_t height, double x, double y, double w, double h,
                                     bool flip_x, bool flip_y);

// Colour-maps a scalar field into an ImageData with its field attached.
// Returns an error text for too few values or a LUT shorter than 1024 bytes.
struct ColormappedImage {
    ImageData image;
    std::optional<std::string> error;
};
ColormappedImage colormap_image(const std::vector<double>& values, std::uint32_t width,
                                std::uint32_t height, double vmin, double vmax, const Bytes& lut,
                                bool origin_upper, const std::string& norm, bool flip_x);
std::optional<std::string> add_colormapped_image(SceneBuilder& b, const std::vector<double>& values,
                                                 std::uint32_t width, std::uint32_t height,
                                                 double vmin, double vmax, const Bytes& lut,
                                                 bool origin_upper, double x, double y, double w,
                                                 double h, const std::string& norm, bool flip_x);

}  // namespace vexil::core
