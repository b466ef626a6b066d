// Image XObjects: straight-alpha RGBA8 pixels as an 8-bit DeviceRGB image,
// with a DeviceGray soft mask holding the alpha when any pixel is not
// opaque. Rows are PNG-predicted (the best of the five filters per row) and
// Flate-compressed.
#pragma once

#include <cstdint>

#include "pdf/pdf_document.h"

namespace vexil::pdf {

// Writes the image (and its mask) as new objects; returns the image's
// object number. rgba holds exactly width * height * 4 bytes.
std::uint32_t write_image(PdfDocument& doc, const std::uint8_t* rgba, std::uint32_t width,
                          std::uint32_t height);

// Rows of `channels` bytes per pixel taken from RGBA (channels 3: R, G, B;
// channels 1: A), each led by its PNG filter type byte.
ByteBuf predicted_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int channels);

}  // namespace vexil::pdf
