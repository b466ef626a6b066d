#include "raster/rle_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vexil::raster {

namespace {

constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;
// Tokens per block: a fresh code every so often follows changes in the data.
constexpr std::size_t BLOCK_TOKENS = 16384;
constexpr int LITLEN_CODES = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int END_OF_BLOCK = 256;
constexpr int CL_CODES = 19;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                                       15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                       1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                       4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, CL_CODES> CL_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length code index (0..28) of every match length 0..258 (3..258 used).
constexpr std::array<std::uint8_t, MAX_MATCH + 1> LENGTH_INDEX = [] {
    std::array<std::uint8_t, MAX_MATCH + 1> t{};
    for (int k = 0; k < 29; ++k) {
        const int end = k + 1 < 29 ? LENGTH_BASE[k + 1] : MAX_MATCH + 1;
        for (int len = LENGTH_BASE[k]; len < end && len <= MAX_MATCH; ++len)
            t[len] = static_cast<std::uint8_t>(k);
    }
    t[MAX_MATCH] = 28;  // 258 has its own code (227 + 31 would fit code 27 too)
    return t;
}();

// Writes bits least significant first, as deflate stores them.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint32_t bits, int n) {
        acc_ |= std::uint64_t(bits) << count_;
        count_ += n;
        if (count_ >= 32) {
            const std::size_t at = out_.size();
            out_.resize(at + 4);
            for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
            acc_ >>= 32;
            count_ -= 32;
        }
    }
    // Pads with zero bits to the next byte boundary and writes everything out.
    void align() {
        while (count_ > 0) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            count_ = count_ > 8 ? count_ - 8 : 0;
        }
        acc_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
};

// Huffman code lengths for freq (n symbols), none longer than max_bits. At
// least two symbols must have a non-zero frequency. Lengths come from the
// usual merge of the two least frequent nodes; when a length would exceed
// max_bits the frequencies are halved (keeping every used symbol at least 1)
// and the code is built again, which flattens the tree.
void code_lengths(const std::uint32_t* freq_in, int n, int max_bits, std::uint8_t* lens) {
    std::array<std::uint32_t, LITLEN_CODES> freq{};
    std::copy(freq_in, freq_in + n, freq.begin());
    for (;;) {
        std::array<int, LITLEN_CODES> leaves{};
        int m = 0;
        for (int s = 0; s < n; ++s)
            if (freq[s]) leaves[m++] = s;
        std::sort(leaves.begin(), leaves.begin() + m, [&](int a, int b) {
            return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
        });
        // Nodes 0..m-1 are the leaves in order; internal nodes follow, made in
        // order of non-decreasing weight, so two queues suffice.
        std::array<std::uint64_t, 2 * LITLEN_CODES> weight{};
        std::array<int, 2 * LITLEN_CODES> parent{};
        for (int i = 0; i < m; ++i) weight[i] = freq[leaves[i]];
        int next_leaf = 0, next_inner = m, made = m;
        auto take = [&]() {
            if (next_leaf < m && (next_inner >= made || weight[next_leaf] <= weight[next_inner]))
                return next_leaf++;
            return next_inner++;
        };
        while (made < 2 * m - 1) {
            const int a = take(), b = take();
            weight[made] = weight[a] + weight[b];
            parent[a] = parent[b] = made;
            ++made;
        }
        std::array<int, 2 * LITLEN_CODES> depth{};
        const int root = made - 1;
        depth[root] = 0;
        int longest = 0;
        for (int i = root - 1; i >= 0; --i) {
            depth[i] = depth[parent[i]] + 1;
            if (i < m) longest = std::max(longest, depth[i]);
        }
        if (longest <= max_bits) {
            std::fill(lens, lens + n, std::uint8_t{0});
            for (int i = 0; i < m; ++i) lens[leaves[i]] = static_cast<std::uint8_t>(depth[i]);
            return;
        }
        for (int s = 0; s < n; ++s)
            if (freq[s]) freq[s] = std::max<std::uint32_t>(1, freq[s] >> 1);
    }
}

// Canonical codes for the lengths, bit-reversed for the LSB-first writer.
void canonical_codes(const std::uint8_t* lens, int n, std::uint16_t* codes) {
    std::array<int, 16> count{};
    for (int s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    std::array<int, 16> next{};
    int code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lens[s];
        if (len == 0) {
            codes[s] = 0;
            continue;
        }
        const unsigned c = static_cast<unsigned>(next[len]++);
        unsigned r = 0;
        for (int i = 0; i < len; ++i) r |= ((c >> i) & 1u) << (len - 1 - i);
        codes[s] = static_cast<std::uint16_t>(r);
    }
}

// Makes sure at least two symbols are used, so that the code is complete.
void at_least_two(std::uint32_t* freq, int n) {
    int used = 0;
    for (int s = 0; s < n && used < 2; ++s) used += freq[s] != 0;
    for (int s = 0; s < n && used < 2; ++s)
        if (!freq[s]) {
            freq[s] = 1;
            ++used;
        }
}

// Number of bytes from p on (at most max) equal to b.
inline std::size_t run_length(const std::uint8_t* p, std::uint8_t b, std::size_t max) {
    const std::uint64_t pattern = 0x0101010101010101ull * b;
    std::size_t k = 0;
    while (k + 8 <= max) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        const std::uint64_t diff = w ^ pattern;
        if (diff) {
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
            else
                return k + static_cast<std::size_t>(std::countl_zero(diff)) / 8;
        }
        k += 8;
    }
    while (k < max && p[k] == b) ++k;
    return k;
}

// One block of tokens: a literal byte (below 256) or 256 + a match length.
void write_block(BitWriter& bw, const std::uint16_t* tokens, std::size_t n, bool final) {
    std::array<std::uint32_t, LITLEN_CODES> freq{};
    bool any_match = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned t = tokens[i];
        if (t < 256) {
            ++freq[t];
        } else {
            ++freq[257 + LENGTH_INDEX[t - 256]];
            any_match = true;
        }
    }
    (void)any_match;
    freq[END_OF_BLOCK] = 1;
    at_least_two(freq.data(), LITLEN_CODES);
    std::array<std::uint8_t, LITLEN_CODES> lens{};
    code_lengths(freq.data(), LITLEN_CODES, 15, lens.data());
    std::array<std::uint16_t, LITLEN_CODES> codes{};
    canonical_codes(lens.data(), LITLEN_CODES, codes.data());
    // Distances: every match is at distance 1 (code 0). Two codes of one bit
    // each make a complete code every decoder accepts.
    constexpr int HDIST = 2;
    const std::uint16_t dist_code = 0;  // code 0, one bit: 0

    int hlit = LITLEN_CODES;
    while (hlit > 257 && lens[hlit - 1] == 0) --hlit;
    // The code lengths of both codes as one sequence, run-length coded.
    std::array<std::uint8_t, LITLEN_CODES + HDIST> seq{};
    std::copy(lens.begin(), lens.begin() + hlit, seq.begin());
    seq[hlit] = 1;
    seq[hlit + 1] = 1;
    const int seq_n = hlit + HDIST;
    struct ClSym {
        std::uint8_t sym, extra;
    };
    std::array<ClSym, LITLEN_CODES + HDIST> cl{};
    int cl_n = 0;
    std::array<std::uint32_t, CL_CODES> cl_freq{};
    auto emit = [&](int sym, int extra) {
        cl[cl_n++] = ClSym{static_cast<std::uint8_t>(sym), static_cast<std::uint8_t>(extra)};
        ++cl_freq[sym];
    };
    for (int i = 0; i < seq_n;) {
        const int v = seq[i];
        int r = 1;
        while (i + r < seq_n && seq[i + r] == v) ++r;
        i += r;
        if (v == 0) {
            while (r >= 11) {
                const int k = std::min(r, 138);
                emit(18, k - 11);
                r -= k;
            }
            if (r >= 3) {
                emit(17, r - 3);
                r = 0;
            }
            for (; r > 0; --r) emit(0, 0);
        } else {
            emit(v, 0);
            --r;
            while (r >= 3) {
                const int k = std::min(r, 6);
                emit(16, k - 3);
                r -= k;
            }
            for (; r > 0; --r) emit(v, 0);
        }
    }
    at_least_two(cl_freq.data(), CL_CODES);
    std::array<std::uint8_t, CL_CODES> cl_lens{};
    code_lengths(cl_freq.data(), CL_CODES, 7, cl_lens.data());
    std::array<std::uint16_t, CL_CODES> cl_codes{};
    canonical_codes(cl_lens.data(), CL_CODES, cl_codes.data());
    int hclen = CL_CODES;
    while (hclen > 4 && cl_lens[CL_ORDER[hclen - 1]] == 0) --hclen;

    bw.put(final ? 1 : 0, 1);
    bw.put(2, 2);  // dynamic Huffman codes
    bw.put(static_cast<std::uint32_t>(hlit - 257), 5);
    bw.put(static_cast<std::uint32_t>(HDIST - 1), 5);
    bw.put(static_cast<std::uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) bw.put(cl_lens[CL_ORDER[i]], 3);
    for (int i = 0; i < cl_n; ++i) {
        const ClSym c = cl[i];
        bw.put(cl_codes[c.sym], cl_lens[c.sym]);
        if (c.sym == 16) bw.put(c.extra, 2);
        else if (c.sym == 17) bw.put(c.extra, 3);
        else if (c.sym == 18) bw.put(c.extra, 7);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned t = tokens[i];
        if (t < 256) {
            bw.put(codes[t], lens[t]);
        } else {
            const unsigned len = t - 256;
            const int k = LENGTH_INDEX[len];
            bw.put(codes[257 + k], lens[257 + k]);
            if (LENGTH_EXTRA[k]) bw.put(len - LENGTH_BASE[k], LENGTH_EXTRA[k]);
            bw.put(dist_code, 1);
        }
    }
    bw.put(codes[END_OF_BLOCK], lens[END_OF_BLOCK]);
}

}  // namespace

void rle_deflate(const std::uint8_t* data, std::size_t len, bool last,
                 std::vector<std::uint8_t>& out) {
    BitWriter bw(out);
    std::vector<std::uint16_t> tokens(BLOCK_TOKENS);
    std::size_t i = 0;
    bool wrote_final = false;
    while (i < len) {
        std::size_t n = 0;
        while (n < BLOCK_TOKENS && i < len) {
            if (i > 0) {
                const std::size_t r =
                    run_length(data + i, data[i - 1], std::min<std::size_t>(MAX_MATCH, len - i));
                if (r >= MIN_MATCH) {
                    tokens[n++] = static_cast<std::uint16_t>(256 + r);
                    i += r;
                    continue;
                }
            }
            tokens[n++] = data[i++];
        }
        const bool final = last && i == len;
        write_block(bw, tokens.data(), n, final);
        wrote_final = final;
    }
    if (last) {
        if (!wrote_final) {
            // Nothing to compress: one final block of fixed codes holding only
            // the end-of-block code (seven zero bits).
            bw.put(1, 1);
            bw.put(1, 2);
            bw.put(0, 7);
        }
        bw.align();
        return;
    }
    // Sync flush: an empty stored block, its length fields on a byte boundary.
    bw.put(0, 1);
    bw.put(0, 2);
    bw.align();
    const std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    out.insert(out.end(), empty_stored, empty_stored + 4);
}

}  // namespace vexil::raster
