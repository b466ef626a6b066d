/*
 * Resamples an ImageData to a new size with a separable box filter. box_filter turns each axis
 * into runs of (source index, overlap weight). resampled_to then takes the scalar path when the
 * image carries exactly width*height field values and a 1024-byte LUT, the colour path when only
 * the RGBA buffer is well formed, and a pass-through copy otherwise. The scalar path averages
 * field values while skipping NaN, then recolours the mean through the LUT. The colour path
 * averages premultiplied pixels and then unpremultiplies. The filter passes run on the TBB pool
 * through for_rows, which carries the caller's cancellation into every task.
 */
#include "core/resample.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cancel.h"
#include "core/scene.h"

namespace vexil::core {

// Output pixel e covers the source interval [e*scale, (e+1)*scale), and each source pixel k is
// weighted by its overlap with [k, k+1). With S=3 and D=2 (scale 1.5), run 0 gets pixel 0 with 1
// and pixel 1 with 0.5, normalised to 2/3 and 1/3, and run 1 mirrors it. Callers pass S > 0,
// because first is clamped to S - 1.
AxisTaps box_filter(std::uint32_t S, std::uint32_t D) {
    AxisTaps taps;
    taps.offsets.reserve(static_cast<std::size_t>(D) + 1);
    taps.offsets.push_back(0);
    const double scale = static_cast<double>(S) / static_cast<double>(D);
    for (std::uint32_t e = 0; e < D; ++e) {
        const double t0 = e * scale;
        const double t1 = t0 + scale;
        double f = std::max(std::floor(t0), 0.0);
        std::uint64_t first = std::min<std::uint64_t>(static_cast<std::uint64_t>(f), S - 1);
        double ce = std::max(std::ceil(t1), 0.0);
        std::uint64_t end = static_cast<std::uint64_t>(ce);
        end = first < end ? std::min<std::uint64_t>(end, S) : first + 1;
        const std::size_t start = taps.entries.size();
        double total = 0.0;
        for (std::uint64_t k = first; k < end; ++k) {
            double overlap = std::min(t1, static_cast<double>(k + 1)) - std::max(t0, static_cast<double>(k));
            if (overlap > 0) {
                taps.entries.emplace_back(static_cast<std::uint32_t>(k), static_cast<float>(overlap));
                total += overlap;
            }
        }
        // Weights are divided by their total so each run sums to 1. A run that collected no
        // positive overlap gets a single weight-1 tap at first, so no run is empty.
        if (total > 0) {
            const float inv = static_cast<float>(1.0 / total);
            for (std::size_t i = start; i < taps.entries.size(); ++i) taps.entries[i].second *= inv;
        } else {
            taps.entries.emplace_back(static_cast<std::uint32_t>(first), 1.0f);
        }
        taps.offsets.push_back(static_cast<std::uint32_t>(taps.entries.size()));
    }
    return taps;
}

namespace {

// Runs body(y) for every row in [0, rows) on the data-parallel pool. Rows
// are independent and each writes only its own output, so the result does
// not depend on the number of threads.
template <class Body>
void for_rows(std::uint32_t rows, const Body& body) {
    // The range is split into chunks of about 8 rows. with_cancellation captures the calling
    // thread's cancellation here, so each chunk checks it before it starts.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows, 8),
                      with_cancellation([&](const tbb::blocked_range<std::uint32_t>& r) {
                          for (std::uint32_t y = r.begin(); y < r.end(); ++y) body(y);
                      }));
}

ImageData scalar_path(const ImageData& src, std::uint32_t dw, std::uint32_t dh) {
    const std::uint32_t w = src.width, h = src.height;
    const auto& values = *src.field->values;
    const auto& lut = *src.field->lut;
    AxisTaps tx = box_filter(w, dw);
    AxisTaps ty = box_filter(h, dh);
    // Horizontal pass: (weighted sum, weight) per source row and output column.
    std::vector<float> mid(static_cast<std::size_t>(h) * dw * 2);
    // Only finite samples contribute, so NaN (no-data) pixels drop out. The stored weight records
    // how much of the footprint had data.
    for_rows(h, [&](std::uint32_t y) {
        const float* row = values.data() + static_cast<std::size_t>(y) * w;
        float* out = mid.data() + static_cast<std::size_t>(y) * dw * 2;
        for (std::uint32_t e = 0; e < dw; ++e) {
            float sv = 0.f, sw = 0.f;
            for (std::uint32_t k = tx.offsets[e]; k < tx.offsets[e + 1]; ++k) {
                float v = row[tx.entries[k].first];
                if (std::isfinite(v)) {
                    float wt = tx.entries[k].second;
                    sv += wt * v;
                    sw += wt;
                }
            }
            out[2 * e] = sv;
            out[2 * e + 1] = sw;
        }
    });
    const std::size_t n = static_cast<std::size_t>(dw) * dh;
    Bytes rgba(n * 4, 0);
    std::vector<float> field(n, std::numeric_limits<float>::quiet_NaN());
    for_rows(dh, [&](std::uint32_t y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
            float SV = 0.f, SW = 0.f;
            for (std::uint32_t k = ty.offsets[y]; k < ty.offsets[y + 1]; ++k) {
                const float* m = mid.data() + (static_cast<std::size_t>(ty.entries[k].first) * dw + x) * 2;
                float wt = ty.entries[k].second;
                SV += wt * m[0];
                SW += wt * m[1];
            }
            // Zero or NaN weight means only no-data samples fell here, so the pixel keeps its
            // transparent black colour and NaN field value.
            if (!(SW > 0.f)) continue;
            float mval = std::clamp(SV / SW, 0.0f, 1.0f);
            // The LUT index is round(mean * 255) saturated to 0..255, the same rule as
            // ColorMapper::index_of; a mean of 0.5 gives 127.5, which rounds to 128.
            float idxf = std::round(mval * 255.0f);
            std::size_t idx = idxf >= 255.f ? 255 : (idxf > 0.f ? static_cast<std::size_t>(idxf) : 0);
            const std::uint8_t* e = lut.data() + idx * 4;
            std::size_t o = static_cast<std::size_t>(y) * dw + x;
            rgba[o * 4 + 0] = e[0];
            rgba[o * 4 + 1] = e[1];
            rgba[o * 4 + 2] = e[2];
            // Each axis's weights sum to 1, so SW is the share of the footprint that held data,
            // and it scales the LUT alpha. With half the footprint no-data and LUT alpha 255, this
            // gives 0.5 * 255 + 0.5 = 128.
            float a = std::clamp(SW * static_cast<float>(e[3]) + 0.5f, 0.0f, 255.0f);
            rgba[o * 4 + 3] = static_cast<std::uint8_t>(a);
            field[o] = mval;
        }
    });
    ImageData out;
    out.rgba = std::make_shared<const Bytes>(std::move(rgba));
    out.width = dw;
    out.height = dh;
    // The averaged field and the same LUT bytes travel with the result, so resampling it again
    // takes the scalar path.
    return out.with_field(std::move(field), lut);
}

// One separable pass over premultiplied f32 pixels: resamples along x
// (horizontal) or y (vertical).
std::vector<float> pass(const std::vector<float>& in, std::uint32_t w, std::uint32_t h,
                        const AxisTaps& taps, bool horizontal, std::uint32_t d) {
    // A horizontal pass maps w x h to d x h, with taps indexed by output column. A vertical pass
    // maps it to w x d, with taps indexed by output row.
    const std::uint32_t ow = horizontal ? d : w;
    const std::uint32_t oh = horizontal ? h : d;
    std::vector<float> out(static_cast<std::size_t>(ow) * oh * 4, 0.f);
    for_rows(oh, [&](std::uint32_t y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
            std::uint32_t e = horizontal ? x : y;
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = taps.offsets[e]; k < taps.offsets[e + 1]; ++k) {
                std::uint32_t s = taps.entries[k].first;
                float wt = taps.entries[k].second;
                const float* p = horizontal
                                     ? in.data() + (static_cast<std::size_t>(y) * w + s) * 4
                                     : in.data() + (static_cast<std::size_t>(s) * w + x) * 4;
                acc[0] += wt * p[0];
                acc[1] += wt * p[1];
                acc[2] += wt * p[2];
                acc[3] += wt * p[3];
            }
            float* o = out.data() + (static_cast<std::size_t>(y) * ow + x) * 4;
            o[0] = acc[0];
            o[1] = acc[1];
            o[2] = acc[2];
            o[3] = acc[3];
        }
    });
    return out;
}

ImageData color_path(const ImageData& src, std::uint32_t dw, std::uint32_t dh) {
    const std::uint32_t w = src.width, h = src.height;
    const Bytes& px = *src.rgba;
    AxisTaps tx = box_filter(w, dw);
    AxisTaps ty = box_filter(h, dh);
    // Colour is premultiplied by alpha/255 while alpha stays in 0..255, so (200, 0, 0, 128)
    // becomes (100.39, 0, 0, 128).
    std::vector<float> pre(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        float a = px[i * 4 + 3];
        float ap = a * 0.003921569f;
        pre[i * 4 + 0] = px[i * 4 + 0] * ap;
        pre[i * 4 + 1] = px[i * 4 + 1] * ap;
        pre[i * 4 + 2] = px[i * 4 + 2] * ap;
        pre[i * 4 + 3] = a;
    }
    std::vector<float> res;
    // The pass order is chosen by comparing w*dh with dw*h in 64 bits, so the smaller intermediate
    // is built. For 1000 x 10 to 10 x 10, the comparison is 10000 against 100, so the horizontal
    // pass runs first and leaves a 10 x 10 intermediate.
    if (static_cast<std::uint64_t>(w) * dh < static_cast<std::uint64_t>(h) * dw) {
        auto mid = pass(pre, w, h, ty, false, dh);
        pre.clear();
        pre.shrink_to_fit();
        res = pass(mid, w, dh, tx, true, dw);
    } else {
        auto mid = pass(pre, w, h, tx, true, dw);
        pre.clear();
        pre.shrink_to_fit();
        res = pass(mid, dw, h, ty, false, dh);
    }
    const std::size_t n = static_cast<std::size_t>(dw) * dh;
    Bytes rgba(n * 4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        float A = res[i * 4 + 3];
        // Zero alpha stays transparent black, which also keeps the division below away from zero.
        // Otherwise colour is unpremultiplied: 100.39 * 255 / 128 gives 200 again.
        if (!(A > 0.f)) continue;
        float k = 255.0f / A;
        for (int c = 0; c < 3; ++c)
            rgba[i * 4 + c] =
                static_cast<std::uint8_t>(std::clamp(res[i * 4 + c] * k + 0.5f, 0.0f, 255.0f));
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(std::min(A + 0.5f, 255.0f));
    }
    ImageData out;
    out.rgba = std::make_shared<const Bytes>(std::move(rgba));
    out.width = dw;
    out.height = dh;
    return out;
}

}  // namespace

ImageData ImageData::resampled_to(std::uint32_t dw, std::uint32_t dh) const {
    const bool sizes = dw != 0 && dh != 0 && width != 0 && height != 0;
    const std::uint64_t n = static_cast<std::uint64_t>(width) * height;
    // The scalar path needs one field value per pixel and a 256-entry RGBA LUT. Otherwise the
    // pixels are resampled as plain colour.
    if (sizes && field && field->values && field->lut && field->values->size() == n &&
        field->lut->size() == 1024)
        return scalar_path(*this, dw, dh);
    if (sizes && well_formed()) return color_path(*this, dw, dh);
    // Pass-through: a copy of the source bytes labelled with the requested
    // size. Its length may not match that size; readers check well_formed().
    ImageData out;
    // A null source buffer yields an empty buffer, never a null one.
    out.rgba = rgba ? std::make_shared<const Bytes>(*rgba) : std::make_shared<const Bytes>();
    out.width = dw;
    out.height = dh;
    return out;
}

}  // namespace vexil::core
