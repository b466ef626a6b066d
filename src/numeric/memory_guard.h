// Failures of the numeric functions and the memory guard that refuses to
// allocate oversized result grids.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vexil::numeric {

// A failure with its message; the kind picks the Python exception type.
struct Failure {
    enum class Kind { Value, Memory };
    Kind kind = Kind::Value;
    std::string message;
};

inline std::unexpected<Failure> value_failure(std::string message) {
    return std::unexpected(Failure{Failure::Kind::Value, std::move(message)});
}

// Grids larger than this many bytes are refused before anything is allocated.
inline constexpr double ALLOC_LIMIT_BYTES = 4e9;

// Checks a planned allocation of `bytes` bytes (a float, so that products of
// huge counts cannot wrap). Above the limit the failure reads
// "<subject> would allocate <size_text> (<GB> GB, limit 4 GB); reduce the
// resolution or the bin count".
std::expected<void, Failure> check_alloc(std::string_view subject, std::string_view size_text,
                                         double bytes);

// The guard for a result that is handed on: first the native result alone
// (`native_bytes`), then together with what its `values` cost once the
// caller has converted them, at `delivered_per_value` bytes each (the
// objects a binding builds from the result). Either failure has the
// message form of check_alloc, with the byte count that passed the limit.
std::expected<void, Failure> check_result_alloc(std::string_view subject,
                                                std::string_view size_text, double native_bytes,
                                                double values, double delivered_per_value);

}  // namespace vexil::numeric
