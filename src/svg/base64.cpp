/*
 * Encodes bytes as standard base64 with "=" padding. Whole 3-byte groups are split into two 12-bit
 * halves, and each half is looked up in a precomputed table of 4096 character pairs. A trailing
 * one or two bytes are padded by hand. base64 sizes a string with base64_size and fills it in
 * place.
 */
#include "svg/base64.h"

#include <array>

namespace vexil::svg {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table lookup per half of a
// 3-byte group instead of four shifts and masks.
constexpr std::array<std::uint16_t, 4096> make_pairs() {
    // Entry i holds the characters for its upper and lower six bits, packed with the first
    // character in the low byte. put_pair reads it back through shifts, so the byte order of the
    // machine does not matter.
    std::array<std::uint16_t, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i) {
        const auto hi = static_cast<unsigned char>(ALPHABET[i >> 6]);
        const auto lo = static_cast<unsigned char>(ALPHABET[i & 63]);
        t[i] = static_cast<std::uint16_t>(hi | (lo << 8));  // memory order: hi, lo
    }
    return t;
}
constexpr auto PAIRS = make_pairs();

inline void put_pair(char* out, unsigned v12) {
    const std::uint16_t pr = PAIRS[v12];
    out[0] = static_cast<char>(pr & 0xFF);
    out[1] = static_cast<char>(pr >> 8);
}

}  // namespace

char* base64_encode(const std::uint8_t* data, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        put_pair(out, v >> 12);
        put_pair(out + 2, v & 0xFFF);
        out += 4;
    }
    // One leftover byte gives two characters plus "=="; two give three plus "=". Example: n = 4
    // writes one group and one padded group, 8 characters in all, matching base64_size(4).
    const std::size_t rest = n - i;
    if (rest == 1) {
        const unsigned v = unsigned{data[i]} << 16;
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (rest == 2) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = ALPHABET[(v >> 6) & 63];
        out[3] = '=';
        out += 4;
    }
    return out;
}

std::string base64(const std::uint8_t* data, std::size_t n) {
    std::string s(base64_size(n), '\0');
    base64_encode(data, n, s.data());
    return s;
}

}  // namespace vexil::svg
