// Low-level PDF syntax into a growing byte buffer: numbers without exponents,
// names, literal and text strings, hex strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::pdf {

using ByteBuf = std::vector<std::uint8_t>;

inline void put(ByteBuf& out, std::string_view s) {
    if (s.empty()) return;
    const std::size_t n = out.size();
    out.resize(n + s.size());
    std::memcpy(out.data() + n, s.data(), s.size());
}
inline void put(ByteBuf& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }

// Appends v rounded to `decimals` digits after the point (at most 9), with
// trailing zeros and a trailing point removed; "-0" prints as "0". PDF has no
// exponent form and no NaN or infinity: non-finite values print as "0" (the
// callers skip geometry that is not finite before it gets here).
void put_num(ByteBuf& out, double v, int decimals = 3);
void put_int(ByteBuf& out, std::int64_t v);
void put_uint(ByteBuf& out, std::uint64_t v);

// "/Name" with every byte outside the regular printable set written as #xx.
void put_name(ByteBuf& out, std::string_view name);

// A text string: a literal (...) string when every byte is printable ASCII,
// else <FEFF...> UTF-16BE hex from the UTF-8 input (invalid sequences become
// U+FFFD).
void put_text_string(ByteBuf& out, std::string_view utf8);

// Appends the UTF-16BE code units of utf8 as upper-case hex digits (no
// brackets, no byte-order mark).
void put_utf16be_hex(ByteBuf& out, std::string_view utf8);
// Four upper-case hex digits.
void put_hex16(ByteBuf& out, std::uint16_t v);

// Decodes one UTF-8 character at s[i], advancing i; malformed input gives
// U+FFFD and advances by one byte.
char32_t next_utf8(std::string_view s, std::size_t& i);

}  // namespace vexil::pdf
