// Animated export: scenes_to_gif and scenes_to_apng.
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "python/interrupt.h"
#include "python/registry.h"
#include "python/scene_object.h"
#include "raster/apng.h"
#include "raster/gif_export.h"

namespace vexil::py {
namespace {

// Shared borrows of every scene of the list, held for the whole export.
struct BorrowedScenes {
    // borrows is reserved to the list size before the loop, so emplace_back never reallocates and
    // each borrow stays where it was built while its scene pointer is taken.
    std::vector<SharedBorrow> borrows;
    std::vector<const core::Scene*> scenes;

    explicit BorrowedScenes(const SceneList& list) {
        borrows.reserve(list.items.size());
        scenes.reserve(list.items.size());
        for (const Ref& item : list.items) {
            borrows.emplace_back(item.get());
            scenes.push_back(&borrows.back().scene());
        }
    }
};

// One bytes object from the pieces, each piece freed once copied, so the
// export and its Python copy overlap by one piece only.
PyObject* chain_to_py(raster::ByteChain& chain) {
    // The bytes object is allocated once at the full size with no contents, and the loop then
    // fills it piece by piece.
    const std::size_t total = chain.size();
    Ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    check(bool(bytes));
    char* dst = PyBytes_AS_STRING(bytes.get());
    for (auto& piece : chain.pieces) {
        // memcpy is skipped for an empty piece, whose data() may be null.
        if (!piece.empty()) std::memcpy(dst, piece.data(), piece.size());
        dst += piece.size();
        // Swapping with a fresh empty Piece releases this piece right after its copy, before the
        // next one is copied.
        raster::ByteChain::Piece().swap(piece);
    }
    return bytes.release();
}

[[noreturn]] void raise_no_frames() { raise_value_error("animation needs at least one frame"); }

// Same shape as scenes_to_gif below, but it takes a dpi, and its delay is the fraction delay_num /
// delay_den seconds.
PyObject* py_scenes_to_apng(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"scenes_to_apng",
                                   {"scenes", "dpi", "delay_num", "delay_den", "infinite"}, 4};
        Args a(sig, args, nargs, kw);
        const SceneList list = a.get<SceneList>(0);
        const double dpi = a.get<double>(1);
        const auto delay_num = a.get<std::uint16_t>(2);
        const auto delay_den = a.get<std::uint16_t>(3);
        const bool infinite = a.get_or<bool>(4, true);
        // An empty list is rejected before any borrow is taken or anything is rendered.
        if (list.items.empty()) raise_no_frames();
        // The borrows live until this lambda returns, which covers the whole render and the copy
        // into Python.
        BorrowedScenes borrowed(list);
        auto apng = interruptible([&] {
            return raster::scenes_to_apng(borrowed.scenes, dpi, delay_num, delay_den, infinite);
        });
        // The exporter's error text is raised unchanged as ValueError.
        if (!apng) raise_value_error(apng.error());
        return chain_to_py(*apng);
    });
}

PyObject* py_scenes_to_gif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"scenes_to_gif", {"scenes", "scale", "delay_cs", "infinite"}, 3};
        Args a(sig, args, nargs, kw);
        const SceneList list = a.get<SceneList>(0);
        const double scale = a.get<double>(1);
        const auto delay_cs = a.get<std::uint16_t>(2);
        // infinite is read with get_or and is true when it is not given.
        const bool infinite = a.get_or<bool>(3, true);
        if (list.items.empty()) raise_no_frames();
        BorrowedScenes borrowed(list);
        auto gif = interruptible([&] {
            return raster::scenes_to_gif(borrowed.scenes, scale, delay_cs, infinite);
        });
        if (!gif) raise_value_error(gif.error());
        return chain_to_py(*gif);
    });
}

}  // namespace

// In each docstring the part before the "--" line is the text signature Python shows for the
// function.
void add_anim_functions(DefList& defs) {
    defs.push_back(fast_def(
        "scenes_to_gif", py_scenes_to_gif,
        "scenes_to_gif(scenes, scale, delay_cs, infinite=True)\n--\n\n"
        "Render every scene at scale device pixels per point (dpi / 72) and return an\n"
        "animated GIF: one frame per scene, each with its own palette of at most 256\n"
        "colours, shown for delay_cs hundredths of a second; looping forever when\n"
        "infinite, else playing once. All scenes must give frames of one size."));
    defs.push_back(fast_def(
        "scenes_to_apng", py_scenes_to_apng,
        "scenes_to_apng(scenes, dpi, delay_num, delay_den, infinite=True)\n--\n\n"
        "Render every scene at dpi and return an animated PNG in 8-bit RGBA: one frame\n"
        "per scene, each shown for delay_num / delay_den seconds; looping forever when\n"
        "infinite, else playing once. All scenes must give frames of one size."));
}

}  // namespace vexil::py
