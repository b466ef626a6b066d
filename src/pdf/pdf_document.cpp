/*
 * Writes a PDF file into one growing buffer. alloc hands out object numbers, begin_object records
 * each object's byte offset as it is appended, and finish turns those offsets into the
 * cross-reference table and trailer. Stream objects pass through write_stream, which can compress
 * them with flate before write_encoded_stream adds /Length. flate splits text-like data into
 * fixed-size pieces, deflates each piece in parallel, and joins them into one zlib stream by
 * combining their Adler-32 checksums. Every allocated object must be written before finish, and
 * finish moves the buffer out.
 */
#include "pdf/pdf_document.h"

#include <zlib.h>

#include <cstring>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "raster/png_encode.h"

namespace vexil::pdf {

namespace {

// One raw-deflate stream (no zlib header), released with the object.
class RawDeflate {
public:
    // Window bits of -15 select raw deflate with a 32 KiB window, so a piece carries no zlib
    // header or checksum of its own; flate writes one header and one combined checksum for the
    // whole stream.
    explicit RawDeflate(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw core::InternalFailure("deflate initialisation failed");
    }
    ~RawDeflate() { deflateEnd(&z_); }
    RawDeflate(const RawDeflate&) = delete;
    RawDeflate& operator=(const RawDeflate&) = delete;

    // Compresses the whole input in one call. A piece that is not last ends with a sync flush,
    // which byte-aligns its output so the next piece's blocks can follow directly. The last piece
    // ends with Z_FINISH and so carries the final block. Input left over after the call is treated
    // as an internal failure.
    ByteBuf compress(const std::uint8_t* data, std::size_t len, bool last) {
        // deflateBound plus 64 bytes of headroom; the unused tail is cut off after the call.
        ByteBuf out(deflateBound(&z_, static_cast<uLong>(len)) + 64);
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(len);
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        const int r = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (r == Z_STREAM_ERROR || z_.avail_in != 0 || (last && r != Z_STREAM_END))
            throw core::InternalFailure("deflate of an in-memory buffer cannot fail");
        out.erase(out.end() - static_cast<std::ptrdiff_t>(z_.avail_out), out.end());
        return out;
    }

private:
    z_stream z_{};
};

// Content streams and font programs are text-like: zlib's level 4 (lazy
// matching with short chains) gets within about a tenth of level 6's size
// at a fraction of its time on the long coordinate lists plots produce.
constexpr int CONTENT_LEVEL = 4;
// 256 KiB per piece. The split, and so the output bytes, depend only on the data length.
constexpr std::size_t PIECE = 262144;

}  // namespace

ByteBuf flate(const ByteBuf& data, bool image_data) {
    if (image_data) return raster::deflate_parallel(data);
    // Independent pieces compressed in parallel, joined by sync flushes into
    // one zlib stream; the output does not depend on the thread count.
    const std::size_t n = data.size();
    // There is always at least one piece, so empty input still gets a final block and a valid
    // stream. For example, 600000 bytes make three pieces of 262144, 262144 and 75712 bytes.
    const std::size_t pieces = std::max<std::size_t>(1, (n + PIECE - 1) / PIECE);
    std::vector<ByteBuf> parts(pieces);
    std::vector<uLong> adlers(pieces);
    // Each piece has its own compressor, so no match reaches into an earlier piece. This costs
    // some compression ratio but makes each piece independent of the others and of thread
    // scheduling.
    tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
        const std::size_t begin = std::min(n, i * PIECE);
        const std::size_t len = std::min(PIECE, n - begin);
        parts[i] = RawDeflate(CONTENT_LEVEL).compress(data.data() + begin, len, i + 1 == pieces);
        adlers[i] = adler32_z(adler32_z(0, nullptr, 0), data.data() + begin, len);
    });
    // Two header bytes and four checksum bytes surround the pieces.
    std::size_t total = 6;
    for (const ByteBuf& p : parts) total += p.size();
    ByteBuf out;
    out.reserve(total);
    out.push_back(0x78);
    out.push_back(0x5E);  // zlib header for a mid-level compressor
    uLong adler = adler32_z(0, nullptr, 0);
    for (std::size_t i = 0; i < pieces; ++i) {
        out.insert(out.end(), parts[i].begin(), parts[i].end());
        // This must be the same length the lambda used, because adler32_combine needs the byte
        // count of the block it appends.
        const std::size_t len = std::min(PIECE, n - std::min(n, i * PIECE));
        adler = adler32_combine(adler, adlers[i], static_cast<z_off_t>(len));
    }
    // The Adler-32 trailer is written big-endian, most significant byte first.
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(adler >> (8 * k)));
    return out;
}

void put_ref(ByteBuf& out, std::uint32_t id) {
    put_uint(out, id);
    put(out, " 0 R");
}

PdfDocument::PdfDocument() {
    // The comment line of high bytes marks the file as binary for transfer
    // tools.
    put(out_, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
}

// Numbers start at 1, and number 0 is the free head entry of the table. The new slot's offset of 0
// marks it unwritten until begin_object fills it in.
std::uint32_t PdfDocument::alloc() {
    offsets_.push_back(0);
    return static_cast<std::uint32_t>(offsets_.size());
}

ByteBuf& PdfDocument::begin_object(std::uint32_t id) {
    if (id == 0 || id > offsets_.size()) throw core::InternalFailure("PDF object number out of range");
    // The file header comes before every object, so a recorded offset is never 0, which lets 0
    // mean "not written".
    offsets_[id - 1] = out_.size();
    put_uint(out_, id);
    put(out_, " 0 obj\n");
    return out_;
}

void PdfDocument::end_object() { put(out_, "\nendobj\n"); }

void PdfDocument::write_encoded_stream(std::uint32_t id, std::string_view dict_entries,
                                       const ByteBuf& data) {
    begin_object(id);
    put(out_, "<<");
    put(out_, dict_entries);
    put(out_, " /Length ");
    put_uint(out_, data.size());
    put(out_, ">>\nstream\n");
    out_.insert(out_.end(), data.begin(), data.end());
    put(out_, "\nendstream");
    end_object();
}

void PdfDocument::write_stream(std::uint32_t id, std::string_view dict_entries, const ByteBuf& data,
                               bool compress) {
    if (!compress) {
        write_encoded_stream(id, dict_entries, data);
        return;
    }
    const ByteBuf z = flate(data);
    std::string entries(dict_entries);
    entries += " /Filter /FlateDecode";
    write_encoded_stream(id, entries, z);
}

std::expected<ByteBuf, std::string> PdfDocument::finish(std::uint32_t root, std::uint32_t info) {
    // Any slot still at 0 is an object number that was handed out but never written.
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        if (offsets_[i] == 0) return std::unexpected("object " + std::to_string(i + 1) + " was never written");
    }
    const std::uint64_t xref_at = out_.size();
    // 9999999999 is the largest offset that fits the ten digits of an xref entry.
    if (xref_at > 9999999999ull) {
        return std::unexpected("document of " + std::to_string(xref_at) +
                               " bytes exceeds the 10-digit offsets of the cross-reference table");
    }
    // A file identifier from the content: the same scene gives the same bytes.
    const auto len = static_cast<z_size_t>(out_.size());
    // Only the bytes already written and the xref offset go into the identifier, so it is fixed
    // before the table and trailer are appended.
    const auto crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), out_.data(), len));
    const auto adl = static_cast<std::uint32_t>(adler32_z(adler32_z(0, nullptr, 0), out_.data(), len));

    // 20 bytes per entry, including the free entry, plus room for the trailer.
    out_.reserve(out_.size() + 20 * (offsets_.size() + 1) + 256);
    put(out_, "xref\n0 ");
    put_uint(out_, offsets_.size() + 1);
    put(out_, "\n0000000000 65535 f \n");
    char line[21];
    // Each entry is exactly 20 bytes, in object-number order: the offset as ten zero-padded
    // digits, then " 00000 n " and a newline. For example, 1234 becomes "0000001234 00000 n \n".
    for (std::uint64_t off : offsets_) {
        std::uint64_t v = off;
        for (int k = 9; k >= 0; --k) {
            line[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        std::memcpy(line + 10, " 00000 n \n", 10);
        out_.insert(out_.end(), line, line + 20);
    }
    put(out_, "trailer\n<</Size ");
    put_uint(out_, offsets_.size() + 1);
    put(out_, " /Root ");
    put_ref(out_, root);
    if (info != 0) {
        put(out_, " /Info ");
        put_ref(out_, info);
    }
    put(out_, " /ID [<");
    // Both halves of /ID are the same value, built from the CRC, the Adler checksum and the xref
    // offset split into 16-bit pieces.
    for (int r = 0; r < 2; ++r) {
        put_hex16(out_, static_cast<std::uint16_t>(crc >> 16));
        put_hex16(out_, static_cast<std::uint16_t>(crc));
        put_hex16(out_, static_cast<std::uint16_t>(adl >> 16));
        put_hex16(out_, static_cast<std::uint16_t>(adl));
        put_hex16(out_, static_cast<std::uint16_t>(xref_at >> 48));
        put_hex16(out_, static_cast<std::uint16_t>(xref_at >> 32));
        put_hex16(out_, static_cast<std::uint16_t>(xref_at >> 16));
        put_hex16(out_, static_cast<std::uint16_t>(xref_at));
        put(out_, r == 0 ? "><" : ">]");
    }
    put(out_, ">>\nstartxref\n");
    put_uint(out_, xref_at);
    put(out_, "\n%%EOF\n");
    // The buffer is moved out, so the document holds nothing afterwards.
    return std::move(out_);
}

}  // namespace vexil::pdf
