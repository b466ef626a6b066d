/*
 * Refuses planned allocations above ALLOC_LIMIT_BYTES and writes the size, in gigabytes, into the
 * failure message. check_result_alloc applies that test to the native result alone and then to the
 * result together with its converted copy.
 */
#include "numeric/memory_guard.h"

#include <charconv>

namespace vexil::numeric {

std::expected<void, Failure> check_alloc(std::string_view subject, std::string_view size_text,
                                         double bytes) {
    if (!(bytes > ALLOC_LIMIT_BYTES)) return {};
    char gb[64];
    // The size is shown with one decimal of gigabytes: 5.2e9 bytes reads 5.2 GB.
    auto res = std::to_chars(gb, gb + sizeof gb, bytes / 1e9, std::chars_format::fixed, 1);
    std::string msg(subject);
    msg += " would allocate ";
    msg += size_text;
    msg += " (";
    msg.append(gb, res.ptr);
    msg += " GB, limit 4 GB); reduce the resolution or the bin count";
    return std::unexpected(Failure{Failure::Kind::Memory, std::move(msg)});
}

std::expected<void, Failure> check_result_alloc(std::string_view subject,
                                                std::string_view size_text, double native_bytes,
                                                double values, double delivered_per_value) {
    // Example: 1e8 values at 8 bytes pass alone (8e8 bytes), but with 40 delivered bytes each they
    // reach 4.8e9 and fail.
    if (auto ok = check_alloc(subject, size_text, native_bytes); !ok) return ok;
    return check_alloc(subject, size_text, native_bytes + values * delivered_per_value);
}

}  // namespace vexil::numeric
