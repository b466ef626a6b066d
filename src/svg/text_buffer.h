// A growing text buffer that number formatters write into directly, and the
// number formats of the SVG document text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/scene.h"

namespace vexil::svg {

// One growing character buffer. Writers ask for room, write into it through
// a plain pointer and commit the new end, so formatting a number costs no
// temporary string.
class TextBuffer {
public:
    // A pointer with room for at least n more characters.
    char* room(std::size_t n) {
        if (store_.size() - len_ < n) grow(n);
        return store_.data() + len_;
    }
    // Marks everything up to end (a pointer obtained from room) as written.
    void commit(const char* end) { len_ = static_cast<std::size_t>(end - store_.data()); }

    void append(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        len_ += s.size();
    }
    void push(char c) {
        *room(1) = c;
        ++len_;
    }
    void pop_back() {
        if (len_ > 0) --len_;
    }
    bool empty() const { return len_ == 0; }
    std::size_t size() const { return len_; }
    std::string_view view() const { return {store_.data(), len_}; }
    // Makes room for n characters in all.
    void reserve(std::size_t n);
    // Moves the text out; the buffer is empty afterwards.
    std::string take();

private:
    void grow(std::size_t n);
    void resize_storage(std::size_t n);
    std::string store_;  // its size is the capacity; the text is the first len_ chars
    std::size_t len_ = 0;
};

// Longest text any single number format below can produce (a fixed-point
// double near the largest finite value or the smallest subnormal).
inline constexpr std::size_t NUMBER_MAX_CHARS = 340;

// Three decimals: exactly three digits after the point, rounded to nearest
// with ties to even on the exact binary value; negative zero (and negatives
// that round to zero) keep their sign, NaN is "NaN", infinities "inf" and
// "-inf". Writes at most NUMBER_MAX_CHARS characters and returns the end.
char* write_fixed3(char* p, double v);
// Shortest: the shortest decimal that reads back to the same value, in
// fixed notation (never an exponent), whole numbers without a fraction.
char* write_shortest(char* p, double v);
char* write_shortest(char* p, float v);

void put_fixed3(TextBuffer& out, double v);
void put_shortest(TextBuffer& out, double v);
void put_shortest(TextBuffer& out, float v);
void put_u64(TextBuffer& out, std::uint64_t v);
// "#rrggbb" in lowercase hexadecimal.
void put_hex_color(TextBuffer& out, core::Color c);
// a / 255 in three decimals.
void put_alpha(TextBuffer& out, std::uint8_t a);

// The same formats as strings.
std::string fixed3(double v);
std::string shortest(double v);
std::string shortest(float v);

}  // namespace vexil::svg
