// A raw-deflate encoder for filtered image rows that finds only run-length
// matches (distance 1): the byte before a run of equal bytes is sent as a
// literal and the run as one match of up to 258 bytes. Blocks use dynamic
// Huffman codes. Filtered plot rows are long runs of zeros with short bursts
// between them, where this gets close to a full match search at a small
// fraction of its time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil::raster {

// Appends the raw deflate data of len bytes to out (no zlib header or
// trailer, no history before data). The last piece ends with a final block;
// any other with a sync flush (an empty stored block, byte-aligned, so that
// the next piece can follow it directly).
void rle_deflate(const std::uint8_t* data, std::size_t len, bool last,
                 std::vector<std::uint8_t>& out);

}  // namespace vexil::raster
