// The host font database: every face found through the system font
// configuration (or, when that fails, by scanning the usual font
// directories), plus faces added from memory. Matching inside a family by
// weight, stretch and style follows the CSS font-matching rules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/scene.h"

namespace vexil::fonts {

enum class FontStyle : std::uint8_t { Normal, Italic, Oblique };

// One face known to the database. Either `memory` holds the whole font file,
// or `path` names it on disk.
struct FaceRecord {
    core::SharedBytes memory;
    std::string path;
    std::uint32_t index = 0;
    std::vector<std::string> families;  // first entry is the primary name
    std::string postscript_name;
    int weight = 400;   // 1..1000, 400 regular, 700 bold
    int stretch = 100;  // percent of the normal width
    FontStyle style = FontStyle::Normal;
};

class FontDatabase {
public:
    FontDatabase() = default;
    FontDatabase(const FontDatabase&) = delete;
    FontDatabase& operator=(const FontDatabase&) = delete;

    // Enumerates the host's faces through fontconfig; false when its
    // configuration cannot be loaded.
    bool load_system_fonts();
    // Adds every font file found under dir (recursively); a missing
    // directory adds nothing.
    void load_fonts_dir(const std::string& dir);
    // Adds one file's faces (all faces of a collection).
    void load_font_file(const std::string& path);
    // Adds every face of a font file held in memory.
    void load_font_data(core::SharedBytes bytes);

    // The best face of `family` for the wanted weight, stretch and style,
    // or nullptr when no face has that family name (ASCII case-insensitive).
    const FaceRecord* query(std::string_view family, int weight, int stretch,
                            FontStyle style) const;

    // The face's font file bytes and index. A file is read once and shared
    // by every later load; an unreadable file gives nullopt.
    std::optional<core::FontData> load(const FaceRecord& face) const;

    const std::vector<FaceRecord>& faces() const { return faces_; }

private:
    std::vector<FaceRecord> faces_;
    mutable std::mutex files_mutex_;
    mutable std::unordered_map<std::string, core::SharedBytes> files_;
};

// The process-wide database, built on first use: the system configuration
// (or the fixed directories when that fails) plus the four embedded
// Liberation Sans faces.
const FontDatabase& font_db();

// Reads a whole file into shared storage; nullptr when it cannot be read.
core::SharedBytes read_font_file(const std::string& path);

}  // namespace vexil::fonts
