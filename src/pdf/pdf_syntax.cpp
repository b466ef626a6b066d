/*
 * Appends PDF tokens to a ByteBuf and never clears or reads back what it already holds: integers
 * through std::to_chars, fixed-point numbers built from a rounded, scaled integer, names with #xx
 * escapes, and text strings as either a literal or UTF-16BE hex. next_utf8 feeds put_utf16be_hex,
 * which writes each code unit through put_hex16, and put_text_string switches to that hex form
 * only when some byte falls outside printable ASCII.
 */
#include "pdf/pdf_syntax.h"

#include <charconv>
#include <cmath>

namespace vexil::pdf {

namespace {

// Indexed by the decimal count, which put_num clamps to 0..9 so the lookup never leaves these ten
// entries.
constexpr std::int64_t POW10[] = {1,         10,         100,         1000,       10000,
                                  100000,    1000000,    10000000,    100000000,  1000000000};

}  // namespace

void put_int(ByteBuf& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.insert(out.end(), buf, r.ptr);
}

void put_uint(ByteBuf& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.insert(out.end(), buf, r.ptr);
}

void put_num(ByteBuf& out, double v, int decimals) {
    if (!std::isfinite(v)) {
        out.push_back('0');
        return;
    }
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    const std::int64_t scale = POW10[decimals];
    const double scaled = v * static_cast<double>(scale);
    char buf[400];
    char* end;
    // Below 9e18 the rounded value fits an int64, so the digits come from integer arithmetic.
    // Example with 3 decimals: -2.5 scales to -2500, giving mag 2500, ip 2 and fp 500, which the
    // zero stripping cuts to fp 5 with one digit, so the output is "-2.5".
    if (std::fabs(scaled) < 9.0e18) {
        std::int64_t r = std::llround(scaled);
        // Anything that rounds to zero, such as -0.0004 at 3 decimals, prints as a bare "0", so no
        // "-0" appears.
        if (r == 0) {
            out.push_back('0');
            return;
        }
        char* p = buf;
        std::uint64_t mag = r < 0 ? static_cast<std::uint64_t>(-(r + 1)) + 1 : static_cast<std::uint64_t>(r);
        if (r < 0) *p++ = '-';
        const std::uint64_t ip = mag / static_cast<std::uint64_t>(scale);
        std::uint64_t fp = mag % static_cast<std::uint64_t>(scale);
        p = std::to_chars(p, buf + sizeof buf, ip).ptr;
        if (fp != 0) {
            int digits = decimals;
            while (fp % 10 == 0) {
                fp /= 10;
                --digits;
            }
            *p++ = '.';
            char frac[12];
            // Filled from the right so the fraction's leading zeros survive: 0.05 at 3 decimals
            // gives fp 50, stripped to 5 with 2 digits, written as "05".
            for (int k = digits - 1; k >= 0; --k) {
                frac[k] = static_cast<char>('0' + fp % 10);
                fp /= 10;
            }
            for (int k = 0; k < digits; ++k) *p++ = frac[k];
        }
        end = p;
    } else {
        // Beyond 64-bit integers the fraction no longer matters.
        end = std::to_chars(buf, buf + sizeof buf, std::round(v), std::chars_format::fixed, 0).ptr;
    }
    out.insert(out.end(), buf, end);
}

void put_name(ByteBuf& out, std::string_view name) {
    static const char* HEX = "0123456789ABCDEF";
    out.push_back('/');
    for (unsigned char c : name) {
        const bool delimiter = c == '(' || c == ')' || c == '<' || c == '>' || c == '[' ||
                               c == ']' || c == '{' || c == '}' || c == '/' || c == '%' || c == '#';
        // Bytes outside 0x21..0x7E and the listed delimiters, '#' itself included, become '#' plus
        // two upper-case hex digits; a space becomes #20.
        if (c < 0x21 || c > 0x7e || delimiter) {
            out.push_back('#');
            out.push_back(static_cast<std::uint8_t>(HEX[c >> 4]));
            out.push_back(static_cast<std::uint8_t>(HEX[c & 15]));
        } else {
            out.push_back(c);
        }
    }
}

// The caller must ensure i < s.size(); only the continuation bytes are range-checked.
char32_t next_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int n = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 3;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= n; ++k) {
        const int c = cont(static_cast<std::size_t>(k));
        // A truncated or broken sequence consumes only its lead byte, so the bytes after it are
        // decoded again on their own.
        if (c < 0) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    static constexpr char32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 would decode to 0, below MIN[1] of 0x80), values past U+10FFFF
    // and surrogate halves.
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(n) + 1;
    return cp;
}

void put_hex16(ByteBuf& out, std::uint16_t v) {
    static const char* HEX = "0123456789ABCDEF";
    out.push_back(static_cast<std::uint8_t>(HEX[(v >> 12) & 15]));
    out.push_back(static_cast<std::uint8_t>(HEX[(v >> 8) & 15]));
    out.push_back(static_cast<std::uint8_t>(HEX[(v >> 4) & 15]));
    out.push_back(static_cast<std::uint8_t>(HEX[v & 15]));
}

void put_utf16be_hex(ByteBuf& out, std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = next_utf8(utf8, i);
        // Characters beyond the BMP become a surrogate pair: U+1F600 gives v = 0xF600, a high unit
        // of D83D and a low unit of DE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            put_hex16(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            put_hex16(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            put_hex16(out, static_cast<std::uint16_t>(cp));
        }
    }
}

void put_text_string(ByteBuf& out, std::string_view utf8) {
    bool ascii = true;
    for (unsigned char c : utf8) {
        if (c < 0x20 || c > 0x7e) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        out.push_back('(');
        for (char c : utf8) {
            if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<std::uint8_t>(c));
        }
        out.push_back(')');
        return;
    }
    // FEFF marks the hex string as UTF-16BE text.
    put(out, "<FEFF");
    put_utf16be_hex(out, utf8);
    out.push_back('>');
}

}  // namespace vexil::pdf
