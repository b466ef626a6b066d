// Animated GIF export. giflib writes the stream and does the LZW coding;
// colour reduction (exact palettes or NeuQuant) is ours and runs in
// parallel over the frames, while the stream itself is written frame by
// frame in order.
#include "raster/gif_export.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "core/cancel.h"

#include "raster/frame_window.h"
#include "raster/neuquant.h"
#include "raster/render.h"

namespace vexil::raster {
namespace {

struct ColorMapFree {
    void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using ColorMap = std::unique_ptr<ColorMapObject, ColorMapFree>;

// An open giflib encoder appending to a byte chain. Closing writes the
// trailer; the destructor closes a stream that was abandoned on an error.
class GifWriter {
public:
    explicit GifWriter(ByteChain& out) {
        int err = 0;
        gif_ = EGifOpen(&out, &append, &err);
        if (!gif_) open_error_ = err;
    }
    ~GifWriter() {
        if (gif_) {
            // An abandoned stream: its trailer goes nowhere (and cannot
            // throw from here).
            gif_->UserData = nullptr;
            int err = 0;
            EGifCloseFile(gif_, &err);
        }
    }
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    GifFileType* get() const { return gif_; }
    int open_error() const { return open_error_; }
    // Writes the trailer and frees the encoder; false with err set on failure.
    bool close(int& err) {
        GifFileType* g = gif_;
        gif_ = nullptr;
        return EGifCloseFile(g, &err) == GIF_OK;
    }

private:
    static int append(GifFileType* gif, const GifByteType* data, int len) {
        if (len > 0 && gif->UserData) static_cast<ByteChain*>(gif->UserData)->append(data, std::size_t(len));
        return len;
    }

    GifFileType* gif_ = nullptr;
    int open_error_ = 0;
};

std::string write_failed(int code) {
    const char* text = GifErrorString(code);
    return std::string("GIF frame write failed: ") + (text ? text : "unknown error");
}

// A colour map of the palette, padded with black to the power of two (at
// least 2) that GIF colour tables must have.
ColorMap make_color_map(const std::vector<Rgb>& palette) {
    int size = 2;
    while (size < static_cast<int>(palette.size())) size *= 2;
    std::vector<GifColorType> colors(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < palette.size(); ++i) {
        colors[i] = GifColorType{palette[i].r, palette[i].g, palette[i].b};
    }
    return ColorMap(GifMakeMapObject(size, colors.data()));
}

std::string too_large(std::uint32_t width, std::uint32_t height) {
    return "a GIF frame can be at most 65535 x 65535 px; this animation is " +
           std::to_string(width) + " x " + std::to_string(height) +
           ". Reduce the figure size or the dpi, or save an APNG (`.png`), which has no such "
           "limit.";
}

}  // namespace

std::expected<ByteVec, std::string> render_gif(std::size_t n, std::uint32_t width,
                                               std::uint32_t height, const FrameSource& source,
                                               const GifOptions& options) {
    auto chain = render_gif_chain(n, width, height, source, options);
    if (!chain) return std::unexpected(std::move(chain.error()));
    return std::move(*chain).join();
}

std::expected<ByteChain, std::string> render_gif_chain(std::size_t n, std::uint32_t width,
                                                       std::uint32_t height,
                                                       const FrameSource& source,
                                                       const GifOptions& options) {
    if (n == 0) return std::unexpected(std::string("animation needs at least one frame"));
    if (width > GIF_MAX_SIDE || height > GIF_MAX_SIDE) return std::unexpected(too_large(width, height));

    ByteChain out;
    GifWriter writer(out);
    GifFileType* gif = writer.get();
    if (!gif) return std::unexpected(write_failed(writer.open_error()));
    auto failed = [&] { return std::unexpected(write_failed(gif->Error)); };

    EGifSetGifVersion(gif, true);
    {
        // Both entries black; no frame uses the global table.
        ColorMap global = make_color_map({Rgb{}, Rgb{}});
        if (!global) return std::unexpected(write_failed(E_GIF_ERR_NOT_ENOUGH_MEM));
        if (EGifPutScreenDesc(gif, int(width), int(height), 8, 0, global.get()) != GIF_OK) return failed();
    }
    if (options.infinite) {
        static const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType loop[] = {1, 0, 0};  // sub-block 1: loop count 0, forever
        if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
            EGifPutExtensionBlock(gif, sizeof app, app) != GIF_OK ||
            EGifPutExtensionBlock(gif, sizeof loop, loop) != GIF_OK ||
            EGifPutExtensionTrailer(gif) != GIF_OK) {
            return failed();
        }
    }

    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = options.delay_cs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType gce[4];
    const std::size_t gce_len = EGifGCBToExtension(&gcb, gce);

    auto produce = [&](std::size_t i) -> std::expected<IndexedFrame, std::string> {
        auto frame = source(i);
        if (!frame) return std::unexpected(std::move(frame.error()));
        // A frame of another size is refused before its pixels are read.
        if (frame->width != width || frame->height != height) {
            return std::unexpected(frame_size_mismatch(FrameSize{width, height},
                                                       FrameSize{frame->width, frame->height}, i));
        }
        const std::size_t stride = std::size_t(width) * 4;
        if (auto ok = check_frame_len(frame->data.size(), stride, width, height, i); !ok) {
            return std::unexpected(ok.error());
        }
        return index_frame(frame->data.data(), std::size_t(width) * height);
    };
    auto consume = [&](std::size_t, IndexedFrame f) -> std::expected<void, std::string> {
        ColorMap map = make_color_map(f.palette);
        if (!map) return std::unexpected(write_failed(E_GIF_ERR_NOT_ENOUGH_MEM));
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(gce_len), gce) != GIF_OK ||
            EGifPutImageDesc(gif, 0, 0, int(width), int(height), false, map.get()) != GIF_OK) {
            return failed();
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            core::checkpoint();
            if (EGifPutLine(gif, f.indices.data() + std::size_t(y) * width, int(width)) != GIF_OK) {
                return failed();
            }
        }
        return {};
    };
    if (auto ok = run_frame_window<IndexedFrame>(n, options.window, produce, consume); !ok) {
        return std::unexpected(ok.error());
    }
    int err = 0;
    if (!writer.close(err)) return std::unexpected(write_failed(err));
    return out;
}

std::expected<ByteChain, std::string> scenes_to_gif(std::span<const core::Scene* const> scenes,
                                                  double scale, std::uint16_t delay_cs,
                                                  bool infinite, std::size_t window) {
    if (scenes.empty()) return std::unexpected(std::string("animation needs at least one frame"));
    // Sizes are known before rendering: render failures, a first frame too
    // large for GIF and frames of differing sizes all fail the export
    // before any frame is drawn.
    auto sizes = scene_frame_sizes(scenes, scale);
    if (!sizes) return std::unexpected(sizes.error());
    const FrameSize first = (*sizes)[0];
    if (first.width > GIF_MAX_SIDE || first.height > GIF_MAX_SIDE) {
        return std::unexpected(too_large(first.width, first.height));
    }
    if (auto bad = first_size_mismatch(*sizes)) return std::unexpected(*bad);

    GifOptions options;
    options.delay_cs = delay_cs;
    options.infinite = infinite;
    options.window = window ? window : frame_window_for(first.width, first.height);
    const FrameSource source = [&](std::size_t i) {
        return render_pixmap(*scenes[i], scale, false);
    };
    return render_gif_chain(scenes.size(), first.width, first.height, source, options);
}

}  // namespace vexil::raster
