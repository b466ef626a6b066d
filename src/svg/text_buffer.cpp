#include "svg/text_buffer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vexil::svg {

void TextBuffer::grow(std::size_t n) {
    const std::size_t want = std::max({len_ + n, store_.size() * 2, std::size_t{4096}});
    resize_storage(want);
}

void TextBuffer::reserve(std::size_t n) {
    if (store_.size() < n) resize_storage(n);
}

void TextBuffer::resize_storage(std::size_t n) {
    // The characters past len_ are always written before they are read, so
    // the new storage is left as it comes instead of being zero-filled.
#if defined(__cpp_lib_string_resize_and_overwrite)
    store_.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
#else
    store_.resize(n);
#endif
}

std::string TextBuffer::take() {
    store_.resize(len_);
    std::string out = std::move(store_);
    store_ = std::string();
    len_ = 0;
    return out;
}

namespace {

char* write_special(char* p, double v) {
    if (std::isnan(v)) {
        std::memcpy(p, "NaN", 3);
        return p + 3;
    }
    if (v < 0) {
        std::memcpy(p, "-inf", 4);
        return p + 4;
    }
    std::memcpy(p, "inf", 3);
    return p + 3;
}

}  // namespace

char* write_fixed3(char* p, double v) {
    if (!std::isfinite(v)) return write_special(p, v);
    // Fast path: scale by 1000 and round to an integer. The product carries
    // a relative error of at most 2^-53, so whenever its fraction is clearly
    // away from one half the rounding of the exact value is the rounding of
    // the product. Near-ties, and magnitudes where the fraction is no longer
    // resolved, take the exact conversion.
    const double r = std::fabs(v) * 1000.0;
    if (r < 0x1p50) {
        // Truncation is the floor here (r >= 0), and r - whole is exact.
        const auto whole = static_cast<std::uint64_t>(r);
        const double frac = r - static_cast<double>(whole);
        if (std::fabs(frac - 0.5) > r * 0x1p-50) {
            const std::uint64_t n = whole + (frac > 0.5 ? 1u : 0u);
            if (std::signbit(v)) *p++ = '-';
            const std::uint64_t ip = n / 1000;
            const unsigned fp = static_cast<unsigned>(n % 1000);
            p = std::to_chars(p, p + 24, ip).ptr;
            p[0] = '.';
            p[1] = static_cast<char>('0' + fp / 100);
            p[2] = static_cast<char>('0' + fp / 10 % 10);
            p[3] = static_cast<char>('0' + fp % 10);
            return p + 4;
        }
    }
    return std::to_chars(p, p + NUMBER_MAX_CHARS, v, std::chars_format::fixed, 3).ptr;
}

char* write_shortest(char* p, double v) {
    if (!std::isfinite(v)) return write_special(p, v);
    return std::to_chars(p, p + NUMBER_MAX_CHARS, v, std::chars_format::fixed).ptr;
}

char* write_shortest(char* p, float v) {
    if (!std::isfinite(v)) return write_special(p, static_cast<double>(v));
    return std::to_chars(p, p + NUMBER_MAX_CHARS, v, std::chars_format::fixed).ptr;
}

void put_fixed3(TextBuffer& out, double v) {
    out.commit(write_fixed3(out.room(NUMBER_MAX_CHARS), v));
}

void put_shortest(TextBuffer& out, double v) {
    out.commit(write_shortest(out.room(NUMBER_MAX_CHARS), v));
}

void put_shortest(TextBuffer& out, float v) {
    out.commit(write_shortest(out.room(NUMBER_MAX_CHARS), v));
}

void put_u64(TextBuffer& out, std::uint64_t v) {
    char* p = out.room(24);
    out.commit(std::to_chars(p, p + 24, v).ptr);
}

void put_hex_color(TextBuffer& out, core::Color c) {
    static constexpr char HEX[] = "0123456789abcdef";
    char* p = out.room(7);
    p[0] = '#';
    p[1] = HEX[c.r >> 4];
    p[2] = HEX[c.r & 15];
    p[3] = HEX[c.g >> 4];
    p[4] = HEX[c.g & 15];
    p[5] = HEX[c.b >> 4];
    p[6] = HEX[c.b & 15];
    out.commit(p + 7);
}

void put_alpha(TextBuffer& out, std::uint8_t a) {
    put_fixed3(out, static_cast<double>(a) / 255.0);
}

std::string fixed3(double v) {
    char buf[NUMBER_MAX_CHARS];
    return std::string(buf, write_fixed3(buf, v));
}

std::string shortest(double v) {
    char buf[NUMBER_MAX_CHARS];
    return std::string(buf, write_shortest(buf, v));
}

std::string shortest(float v) {
    char buf[NUMBER_MAX_CHARS];
    return std::string(buf, write_shortest(buf, v));
}

}  // namespace vexil::svg
