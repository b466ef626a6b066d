// Times the PNG writer on one RGBA8 frame and prints JSON.
//
//   png_encoder_bench FRAME.rgba WIDTH HEIGHT [--reps N] [--out FILE.png]
//   png_encoder_bench --synthetic=noisy|smooth|plot [--reps N] [--out FILE.png]
//
// Reported (median milliseconds over the repetitions, and sizes in bytes):
//   encode_png_ms   the whole writer: filters, parallel deflate, assembly
//   frame_zlib_ms   filters + parallel deflate
//   filter_ms       row filtering alone
//   zlib_single_ms  one single-threaded zlib level-6 pass (zlib format,
//                   one stream) over the same filtered bytes, for reference
// The synthetic frames are 1111 x 833 px: "noisy" is a colour-mapped random
// 1000 x 1000 field drawn nearest-neighbour into a plot area on white,
// "smooth" the same with a smooth field, "plot" is a few anti-aliased curves on white.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/info.h>

#include "raster/png_encode.h"

using vexil::raster::ByteVec;

namespace {

// Runs fn once untimed, then reps timed runs, and returns the middle of the sorted times. reps
// must be at least 1, or t is empty and the index reads past its end; main clamps it to 1 or more.
// For an even count the upper middle is taken: with 4 runs the result is the third fastest.
double median_ms(int reps, const std::function<void()>& fn) {
    std::vector<double> t;
    fn();  // warm-up: thread pool start, page faults
    for (int i = 0; i < reps; ++i) {
        auto a = std::chrono::steady_clock::now();
        fn();
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One-shot zlib-format compression at level 6, as the single-threaded reference. compressBound
// gives a worst-case output size, so compress2 cannot run out of room. compress2 then rewrites cap
// to the bytes actually written, and the resize trims to that.
ByteVec zlib_single(const ByteVec& data) {
    uLongf cap = compressBound(static_cast<uLong>(data.size()));
    ByteVec out(cap);
    if (compress2(out.data(), &cap, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
        std::fprintf(stderr, "compress2 failed\n");
        std::exit(1);
    }
    out.resize(cap);
    return out;
}

// A smooth 256-entry colormap (dark blue through green to yellow).
void colormap(double t, std::uint8_t* rgb) {
    // t is expected in [0, 1]. Each channel is a polynomial in t, clamped to [0, 1] before
    // scaling. At t = 0 the channels are 0.1, 0.05 and 0.35 of 255, which lround makes 26, 13 and
    // 89.
    rgb[0] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(1.6 * t * t - 0.2 * t + 0.1, 0.0, 1.0)));
    rgb[1] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(0.05 + 0.85 * t, 0.0, 1.0)));
    rgb[2] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(0.35 + 0.5 * std::sin(3.0 * t) - 0.6 * t, 0.0, 1.0)));
}

// Builds a w x h RGBA frame that starts opaque white and has the plot area painted over it.
// Drawing only ever writes colour channels, so alpha stays 255 everywhere. The plot-area corners
// are fixed pixel coordinates, so w and h must exceed them; main always passes 1111 x 833.
ByteVec synthetic(const std::string& kind, std::uint32_t w, std::uint32_t h) {
    ByteVec px(std::size_t{w} * h * 4, 255);
    // Blends rgb over the existing pixel by cover (0 to 1) and leaves alpha alone. For example,
    // white 255 under blue 31 at cover 0.5 becomes 255 + (31 - 255) * 0.5 = 143.
    auto put = [&](std::uint32_t x, std::uint32_t y, const std::uint8_t* rgb, double cover) {
        std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(p[c] + (rgb[c] - p[c]) * cover));
    };
    const std::uint32_t x0 = 139, y0 = 100, x1 = 1000, y1 = 733;  // plot area
    if (kind == "noisy" || kind == "smooth") {
        // The fixed seed makes the noisy frame identical on every run, so sizes and timings can be
        // compared between runs.
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const int n = 1000;
        const bool smooth = kind == "smooth";
        std::vector<std::uint8_t> lut(256 * 3);
        for (int i = 0; i < 256; ++i) colormap(i / 255.0, &lut[i * 3]);
        std::vector<std::uint8_t> field(std::size_t{n} * n);
        for (int i = 0; i < n * n; ++i) {
            double v = u(rng);
            if (smooth) {
                double fx = (i % n) / double(n), fy = (i / n) / double(n);
                v = 0.5 + 0.25 * std::sin(9 * fx + 4 * fy * fy) + 0.25 * std::cos(7 * fy - 3 * fx);
            }
            // Scaling by 255.999 rather than 256 maps v = 1.0 to 255 instead of 256, which would
            // overflow the byte. Truncation gives each of the 256 values an equal share of [0, 1].
            field[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255.999);
        }
        for (std::uint32_t y = y0; y < y1; ++y) {
            // Nearest-neighbour lookup from a pixel centre into the 1000 x 1000 field. The plot is
            // 633 px tall, so the top row gives 0.5 * 1000 / 633 = 0.79, which is row 0. The
            // bottom row y = 732 gives 632.5 * 1000 / 633 = 999.2, which is row 999, so indices
            // stay in range.
            int fy = static_cast<int>((y - y0 + 0.5) * n / (y1 - y0));
            for (std::uint32_t x = x0; x < x1; ++x) {
                int fx = static_cast<int>((x - x0 + 0.5) * n / (x1 - x0));
                put(x, y, &lut[field[std::size_t(fy) * n + fx] * 3], 1.0);
            }
        }
    } else {
        const std::uint8_t colors[4][3] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44}, {214, 39, 40}};
        for (int k = 0; k < 4; ++k) {
            // Anti-aliased by vertical distance to the curve, 1.5 px wide.
            for (std::uint32_t x = x0; x < x1; ++x) {
                // Curve k is a sine about the plot's vertical middle (416.5) with amplitude 200.
                // It stays between rows 216 and 617, well inside the frame even with the dy spread
                // added.
                double cy = (y0 + y1) / 2.0 + 200 * std::sin((x - x0) * (0.01 + 0.004 * k) + k);
                for (int dy = -3; dy <= 3; ++dy) {
                    int y = static_cast<int>(std::floor(cy)) + dy;
                    double d = std::abs(y + 0.5 - cy);
                    // d is the distance from this pixel row's centre to the curve. Rows within
                    // 0.25 px get full cover, and cover falls to 0 at 1.25 px. The seven rows
                    // tried always include every row with cover above 0.
                    double cover = std::clamp(1.25 - d, 0.0, 1.0);
                    if (cover > 0) put(x, static_cast<std::uint32_t>(y), colors[k], cover);
                }
            }
        }
    }
    // Axes frame: a black rectangle outline.
    const std::uint8_t black[3] = {0, 0, 0};
    // The frame is drawn after the field or curves, so it overwrites them at the plot edges.
    for (std::uint32_t x = x0; x < x1; ++x) put(x, y0, black, 1.0), put(x, y1 - 1, black, 1.0);
    for (std::uint32_t y = y0; y < y1; ++y) put(x0, y, black, 1.0), put(x1 - 1, y, black, 1.0);
    return px;
}

}  // namespace

// The output JSON has fields in a fixed order. The median timings are taken only after every
// output size has been computed once.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int reps = 15;
    std::string out_path, synth;
    std::vector<std::string> pos;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--reps" && i + 1 < args.size()) {
            // atoi yields 0 for non-numeric text, which the max turns into 1, so median_ms always
            // gets at least one timed run.
            reps = std::max(1, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--out" && i + 1 < args.size()) {
            out_path = args[++i];
        } else if (args[i].rfind("--synthetic=", 0) == 0) {
            // 12 is the length of "--synthetic=", so only the kind name is kept.
            synth = args[i].substr(12);
        } else {
            // Arguments not recognised as options, including an option flag with no following
            // value, are kept as positionals. A stray one therefore triggers the usage message for
            // raw input.
            pos.push_back(args[i]);
        }
    }
    ByteVec px;
    std::uint32_t w = 0, h = 0;
    if (!synth.empty()) {
        if (synth != "noisy" && synth != "smooth" && synth != "plot") {
            std::fprintf(stderr, "unknown synthetic frame '%s' (noisy, smooth or plot)\n", synth.c_str());
            return 2;
        }
        w = 1111;
        h = 833;
        px = synthetic(synth, w, h);
    } else {
        if (pos.size() != 3) {
            std::fprintf(stderr,
                         "usage: %s FRAME.rgba WIDTH HEIGHT [--reps N] [--out FILE.png]\n"
                         "       %s --synthetic=noisy|smooth|plot [--reps N] [--out FILE.png]\n",
                         argv[0], argv[0]);
            return 2;
        }
        // Width and height are parsed without checks; text that is not a number gives 0. The frame
        // is read whole from the file, whatever its length.
        w = static_cast<std::uint32_t>(std::strtoul(pos[1].c_str(), nullptr, 10));
        h = static_cast<std::uint32_t>(std::strtoul(pos[2].c_str(), nullptr, 10));
        std::ifstream in(pos[0], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", pos[0].c_str());
            return 2;
        }
        px.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Bytes per row of RGBA8 pixels, without the filter byte PNG adds to each row.
    const std::size_t stride = std::size_t{w} * 4;

    // Runs before the other writer calls so that an error here ends the program first.
    // filter_scanlines and frame_zlib take no buffer length and rely on px really holding stride *
    // h bytes.
    auto png = vexil::raster::encode_png(px.data(), px.size(), w, h, 7874);
    if (!png) {
        std::fprintf(stderr, "%s\n", png.error().c_str());
        return 1;
    }
    // These outputs are made once, outside timing, for the size fields. filtered is also reused as
    // input by every deflate timing, so all engines compress identical bytes.
    const ByteVec filtered = vexil::raster::filter_scanlines(px.data(), stride, h);
    const ByteVec z_par = vexil::raster::deflate_parallel(filtered);
    const ByteVec z_one = zlib_single(filtered);

    double t_png = median_ms(reps, [&] { (void)vexil::raster::encode_png(px.data(), px.size(), w, h, 7874); });
    double t_frame = median_ms(reps, [&] { (void)vexil::raster::frame_zlib(px.data(), stride, h); });
    double t_filter = median_ms(reps, [&] { (void)vexil::raster::filter_scanlines(px.data(), stride, h); });
    double t_deflate = median_ms(reps, [&] { (void)vexil::raster::deflate_parallel(filtered); });
    double t_single = median_ms(reps, [&] { (void)zlib_single(filtered); });

    if (!out_path.empty()) {
        std::ofstream(out_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
    // Every deflate engine built in, on the same filtered bytes (pieces in
    // parallel as in the writer); inflate checks that each output is valid.
    std::string engines;
    for (auto e : {vexil::raster::DeflateEngine::zlib, vexil::raster::DeflateEngine::isal,
                   vexil::raster::DeflateEngine::adaptive}) {
        // Engines not built into this binary are skipped and do not appear in the list.
        if (!vexil::raster::deflate_engine_available(e)) continue;
        const ByteVec z = vexil::raster::deflate_parallel_with(filtered, e);
        // back is sized to exactly the filtered length. An output that inflates to more bytes
        // fails uncompress, and one that inflates to fewer fails the length check. Either way ok
        // is false.
        ByteVec back(filtered.size());
        uLongf back_len = static_cast<uLongf>(back.size());
        const bool ok = uncompress(back.data(), &back_len, z.data(), static_cast<uLong>(z.size())) == Z_OK &&
                        back_len == filtered.size() && back == filtered;
        double t = median_ms(reps, [&] { (void)vexil::raster::deflate_parallel_with(filtered, e); });
        char buf[200];
        // A comma goes before every entry except the first, so the concatenation forms a valid
        // JSON array body.
        std::snprintf(buf, sizeof buf, "%s\n  {\"engine\": \"%s\", \"deflate_ms\": %.3f, \"bytes\": %zu, \"inflates\": %s}",
                      engines.empty() ? "" : ",", vexil::raster::deflate_engine_name(e), t, z.size(), ok ? "true" : "false");
        engines += buf;
    }

    // The top-level deflate_engine is the name reported for the default engine. threads is
    // oneTBB's default concurrency for this process.
    std::printf(
        "{\"width\": %u, \"height\": %u, \"reps\": %d, \"threads\": %d, \"deflate_engine\": \"%s\",\n"
        " \"encode_png_ms\": %.3f, \"frame_zlib_ms\": %.3f, \"filter_ms\": %.3f,\n"
        " \"deflate_parallel_ms\": %.3f, \"zlib_single_ms\": %.3f,\n"
        " \"png_bytes\": %zu, \"filtered_bytes\": %zu, \"zlib_parallel_bytes\": %zu,"
        " \"zlib_single_bytes\": %zu,\n \"engines\": [%s]}\n",
        w, h, reps, tbb::info::default_concurrency(), vexil::raster::deflate_engine_name(), t_png,
        t_frame, t_filter, t_deflate, t_single, png->size(), filtered.size(), z_par.size(),
        z_one.size(), engines.c_str());
    return 0;
}
