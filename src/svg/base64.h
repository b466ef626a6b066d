// Standard base64 (RFC 4648 alphabet, "=" padding), for the fonts and
// images embedded in SVG documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexil::svg {

// Length of the encoding of n bytes.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the encoding of n bytes at out (base64_size(n) characters) and
// returns the end.
char* base64_encode(const std::uint8_t* data, std::size_t n, char* out);
std::string base64(const std::uint8_t* data, std::size_t n);

}  // namespace vexil::svg
