// The PDF file layer: numbered objects written straight into one growing
// buffer as they are finished, Flate-compressed streams, and the closing
// cross-reference table and trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_syntax.h"

namespace vexil::pdf {

// The zlib stream (RFC 1950) of the data, as FlateDecode reads it, made in
// parallel pieces. Image data goes through the PNG writer's compressor.
ByteBuf flate(const ByteBuf& data, bool image_data = false);

inline std::string_view view(const ByteBuf& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class PdfDocument {
public:
    PdfDocument();

    // A new object number; objects may be written in any order.
    std::uint32_t alloc();

    // Records the object's offset and writes its header; the caller appends
    // the object's value to out() and then calls end_object.
    ByteBuf& begin_object(std::uint32_t id);
    void end_object();

    // A whole stream object: dict_entries go inside << >> before /Length
    // (and /Filter /FlateDecode when compress is set).
    void write_stream(std::uint32_t id, std::string_view dict_entries, const ByteBuf& data,
                      bool compress);
    // A stream whose data is already encoded (its filter named in
    // dict_entries).
    void write_encoded_stream(std::uint32_t id, std::string_view dict_entries, const ByteBuf& data);

    ByteBuf& out() { return out_; }

    // Appends the cross-reference table and the trailer and hands over the
    // file. Fails when an allocated object was never written or the file
    // outgrows the ten-digit offsets of the table.
    std::expected<ByteBuf, std::string> finish(std::uint32_t root, std::uint32_t info);

private:
    ByteBuf out_;
    std::vector<std::uint64_t> offsets_;  // by object number - 1; 0: not written
};

// "n 0 R"
void put_ref(ByteBuf& out, std::uint32_t id);

}  // namespace vexil::pdf
