/*
 * Turns straight-alpha RGBA8 pixels into one or two Flate-compressed image XObjects. write_image
 * first scans the alpha bytes. If any pixel is not fully opaque, it writes a one-channel alpha
 * image and references it from the RGB image as /SMask. predicted_rows builds the stream bytes in
 * two parallel passes: the first copies the chosen channels out of RGBA into a dense buffer, and
 * the second tries all five PNG filters on each row and keeps the cheapest.
 */
#include "pdf/pdf_image.h"

#include <tbb/parallel_for.h>

#include <cstdlib>
#include <vector>

namespace vexil::pdf {

namespace {

// Predicts from whichever of left a, above b or upper-left c lies nearest to a + b - c, with ties
// going to a, then b. Example: a=10, b=20, c=15 gives p=15, distances 5, 5, 0, so c is chosen.
inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Filters one row of len bytes (bpp bytes per pixel) with type t.
void filter_row(int t, const std::uint8_t* row, const std::uint8_t* prior, std::size_t len, int bpp,
                std::uint8_t* out) {
    // Bytes left of the first pixel, and the row above the first row (prior null), count as zero.
    const auto bp = static_cast<std::size_t>(bpp);
    for (std::size_t i = 0; i < len; ++i) {
        const int a = i >= bp ? row[i - bp] : 0;
        const int b = prior ? prior[i] : 0;
        const int c = (prior && i >= bp) ? prior[i - bp] : 0;
        int pred = 0;
        switch (t) {
            case 0: pred = 0; break;
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            default: pred = paeth(a, b, c); break;
        }
        // The difference wraps modulo 256 through the uint8 cast, so any residual fits in one
        // byte.
        out[i] = static_cast<std::uint8_t>(row[i] - pred);
    }
}

// Reads each residual as a signed byte, so 0xFF costs 1 rather than 255. This favours residuals
// near zero in either direction.
std::uint64_t cost(const std::uint8_t* p, std::size_t len) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < len; ++i) s += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(p[i])));
    return s;
}

}  // namespace

ByteBuf predicted_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int channels) {
    const std::size_t len = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    ByteBuf out((len + 1) * height);
    // Unfiltered rows of the selected channels, then the filtered output.
    std::vector<std::uint8_t> plain(len * height);
    // The filter pass reads the row above from plain, so every row must be extracted first; the
    // two separate loops guarantee that.
    tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
        const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * width * 4;
        std::uint8_t* dst = plain.data() + static_cast<std::size_t>(y) * len;
        if (channels == 3) {
            for (std::uint32_t x = 0; x < width; ++x) {
                dst[x * 3] = src[x * 4];
                dst[x * 3 + 1] = src[x * 4 + 1];
                dst[x * 3 + 2] = src[x * 4 + 2];
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x) dst[x] = src[x * 4 + 3];
        }
    });
    tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
        const std::uint8_t* row = plain.data() + static_cast<std::size_t>(y) * len;
        const std::uint8_t* prior = y ? row - len : nullptr;
        std::vector<std::uint8_t> scratch(len);
        std::uint8_t* best_out = out.data() + static_cast<std::size_t>(y) * (len + 1);
        // Starting at the maximum makes type 0 win at least once, and the strict comparison keeps
        // the lowest type on a tie.
        std::uint64_t best = ~std::uint64_t{0};
        for (int t = 0; t < 5; ++t) {
            filter_row(t, row, prior, len, channels, scratch.data());
            const std::uint64_t c = cost(scratch.data(), len);
            if (c < best) {
                best = c;
                best_out[0] = static_cast<std::uint8_t>(t);
                std::copy(scratch.begin(), scratch.end(), best_out + 1);
            }
        }
    });
    return out;
}

std::uint32_t write_image(PdfDocument& doc, const std::uint8_t* rgba, std::uint32_t width,
                          std::uint32_t height) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    bool opaque = true;
    // Stops at the first alpha below 255; a fully opaque image gets no mask object.
    for (std::size_t i = 0; i < n; ++i) {
        if (rgba[i * 4 + 3] != 255) {
            opaque = false;
            break;
        }
    }
    const std::uint32_t image_id = doc.alloc();
    std::uint32_t mask_id = 0;
    auto entries = [&](int colors, const char* space) {
        ByteBuf e;
        put(e, "/Type /XObject /Subtype /Image /Width ");
        put_uint(e, width);
        put(e, " /Height ");
        put_uint(e, height);
        put(e, " /ColorSpace ");
        put(e, space);
        // Predictor 15 declares that each row carries its own PNG filter byte; /Colors must match
        // the channel count given to predicted_rows.
        put(e, " /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms <</Predictor 15 /Colors ");
        put_int(e, colors);
        put(e, " /BitsPerComponent 8 /Columns ");
        put_uint(e, width);
        put(e, ">>");
        return e;
    };
    if (!opaque) {
        mask_id = doc.alloc();
        ByteBuf e = entries(1, "/DeviceGray");
        // The mask is allocated and written before the image so that its object number is known
        // for /SMask.
        doc.write_encoded_stream(mask_id, view(e), flate(predicted_rows(rgba, width, height, 1), true));
    }
    ByteBuf e = entries(3, "/DeviceRGB");
    if (mask_id) {
        put(e, " /SMask ");
        put_ref(e, mask_id);
    }
    doc.write_encoded_stream(image_id, view(e), flate(predicted_rows(rgba, width, height, 3), true));
    return image_id;
}

}  // namespace vexil::pdf
