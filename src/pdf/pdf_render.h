// PDF export of a scene: a one-page document with real, embedded and
// subsetted text, optionally tagged as one Figure with alternative text and
// carrying title, producer and language metadata.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/scene.h"
#include "pdf/pdf_content.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_font.h"

namespace vexil::pdf {

struct PdfMetadata {
    std::optional<std::string> title;
    std::string producer;
    std::string language;
};

// The document writer: one page whose user space is the scene's (points,
// origin top-left, y down) through one initial matrix, a shared resource
// dictionary, fonts, an optional tag tree with one Figure, metadata.
class PdfWriter {
public:
    PdfWriter();

    // Starts the page; its content stream is page_content().
    void begin_page(float width, float height);
    ContentStream& page_content() { return *page_; }

    // Marked content around the page's drawing, and the Figure element
    // whose only child it is.
    void begin_figure();
    void end_figure(std::string alt);

    void set_metadata(PdfMetadata meta) { meta_ = std::move(meta); }

    PdfDocument& doc() { return doc_; }
    Resources& resources() { return res_; }
    FontTable& fonts() { return fonts_; }
    std::uint32_t resources_id() const { return resources_id_; }

    // Writes the page, fonts, tags and metadata, then the cross-reference
    // table; the error text describes what could not be written.
    std::expected<ByteBuf, std::string> finish();

private:
    PdfDocument doc_;
    Resources res_;
    FontTable fonts_;
    std::uint32_t resources_id_ = 0;
    std::unique_ptr<ContentStream> page_;
    float width_ = 0.f, height_ = 0.f;
    std::optional<std::string> figure_alt_;
    std::optional<PdfMetadata> meta_;
};

// The shortest decimal that reads back as v, without an exponent ("0",
// "6.5", "NaN", "inf", "-inf").
std::string shortest_decimal(double v);

// Draws the scene as the document's only page: checks the page size ("figure
// size must be positive, got <w> x <h> pt"), draws every root node, and with
// alt text wraps the page in marked content tagged as one Figure.
std::expected<void, std::string> render_into(PdfWriter& writer, const core::Scene& scene,
                                             const std::optional<std::string>& alt, double dpi);

struct PdfOptions {
    bool tagged = false;
    std::optional<std::string> title;
    std::optional<std::string> alt;
    double dpi = 200.0;
};

// The whole export; the error texts are the ones raised as ValueError.
std::expected<ByteBuf, std::string> scene_to_pdf(const core::Scene& scene, const PdfOptions& options);

}  // namespace vexil::pdf
