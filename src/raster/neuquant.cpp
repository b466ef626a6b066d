// NeuQuant colour quantisation and palette mapping.
//
// The network is a one-dimensional self-organising map of 256 neurons in
// RGB space, started on the grey diagonal. Learning visits a sample of the
// pixels in a scattered order (a prime step through the image); for every
// sample the neuron nearest to it, after a "conscience" bias that favours
// neurons which rarely win, moves towards the sample, and so do its
// neighbours along the map, less the further away they are. The learning
// rate and the neighbourhood radius both shrink as learning proceeds, so the
// network first spreads out over the colours present and then settles on
// them. The final neuron positions, rounded, are the palette.
#include "raster/neuquant.h"

#include "core/cancel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vexil::raster {
namespace {

constexpr int NET = static_cast<int>(NEUQUANT_NETWORK);
static_assert(NET == 256, "the contest packs a neuron index into one byte");
// Learning runs in this many cycles; after each the rate and radius shrink.
constexpr std::size_t CYCLES = 100;
// The neighbourhood radius starts at an eighth of the network and loses
// 1/RADIUS_DECAY of itself per cycle.
constexpr float INITIAL_RADIUS = NET / 8.0f;
constexpr float RADIUS_DECAY = 30.0f;
// Conscience: every neuron keeps its winning frequency f, which moves
// towards 1 when it wins and towards 0 otherwise at rate BETA, and its
// distance is lowered by GAMMA * (1/N - f): neurons that win less than
// their share get a head start (at most GAMMA / N colour levels), so
// neurons stranded away from the colours present are drawn back in, and a
// neuron that wins too often falls behind.
constexpr float BETA = 1.0f / 1024.0f;
constexpr float GAMMA = 1024.0f;
// Steps through the image: the first of these primes that does not divide
// the pixel count, so the walk reaches every pixel before repeating.
constexpr std::size_t STEP_PRIMES[] = {499, 491, 487, 503};
// Below this many samples per cycle the image is too small to subsample:
// every pixel takes part.
constexpr std::size_t MIN_SAMPLES_PER_CYCLE = 16;

std::size_t pick_step(std::size_t n) {
    for (std::size_t p : STEP_PRIMES)
        if (n % p != 0) return p;
    return 1;
}

// Frequencies are kept as f_i = scaled_freq[i] * freq_scale: the decay of
// every frequency at each step is then one multiplication of the common
// scale, and only the winner's entry changes.
struct Network {
    alignas(32) std::array<float, NET> r, g, b, scaled_freq;
    float freq_scale = 1.0f;
};

// Moves neuron i a fraction w of the way towards (pr, pg, pb).
inline void pull(Network& net, int i, float w, float pr, float pg, float pb) {
    net.r[i] -= w * (net.r[i] - pr);
    net.g[i] -= w * (net.g[i] - pg);
    net.b[i] -= w * (net.b[i] - pb);
}

// The neuron with the smallest biased city-block distance to the sample.
// The bias GAMMA * (1/N - f_i) is applied as + GAMMA * f_i, since the
// common GAMMA / N changes no comparison; the biased distance then lies in
// [0, 3 * 255 + GAMMA]. Distances are compared in steps of 1/256 of a colour
// level, packed with the neuron's index into one integer key so that the
// search is a plain minimum (on equal distances the lower index wins).
// Compiled for AVX2 too where the processor has it; the arithmetic is the
// same either way.
[[gnu::target_clones("avx2", "default")]]
int nearest_biased(const Network& net, float pr, float pg, float pb) {
    const float bias_scale = GAMMA * net.freq_scale;
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < NET; ++i) {
        const float d = std::fabs(net.r[i] - pr) + std::fabs(net.g[i] - pg) +
                        std::fabs(net.b[i] - pb) + bias_scale * net.scaled_freq[i];
        // 0 <= d < 2048, so d * 256 * 256 stays well inside 32 bits.
        const std::int32_t key = static_cast<std::int32_t>(d * 256.0f) * 256 + i;
        best = std::min(best, key);
    }
    return best & 0xFF;
}

// One contest: finds the winner and updates the frequencies (every f_i
// decays by BETA, then the winner's gains BETA).
int contest(Network& net, float pr, float pg, float pb) {
    const int win = nearest_biased(net, pr, pg, pb);
    net.freq_scale *= 1.0f - BETA;
    net.scaled_freq[win] += BETA / net.freq_scale;
    if (net.freq_scale < 1e-6f) {
        // Fold the scale back in before the scaled entries grow too large.
        for (float& f : net.scaled_freq) f *= net.freq_scale;
        net.freq_scale = 1.0f;
    }
    return win;
}

std::uint8_t to_byte(float v) {
    const float c = std::clamp(v, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(std::lround(c));
}

// Open-addressing map from a 24-bit colour to a value (a palette index, or
// a position in a list of colours).
template <class V>
class ColourMap {
public:
    explicit ColourMap(std::size_t slots = 1024) { reset(slots); }

    // Slot of the colour: its index when found, or an empty slot to insert.
    std::size_t slot(std::uint32_t rgb) const {
        const std::uint32_t key = rgb | PRESENT;
        std::size_t s = (std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_;
        while (keys_[s] != 0 && keys_[s] != key) s = (s + 1) & mask_;
        return s;
    }
    bool filled(std::size_t s) const { return keys_[s] != 0; }
    V value(std::size_t s) const { return values_[s]; }
    void insert(std::size_t s, std::uint32_t rgb, V v) {
        keys_[s] = rgb | PRESENT;
        values_[s] = v;
        if (++count_ * 2 > keys_.size()) grow();
    }

private:
    static constexpr std::uint32_t PRESENT = 1u << 24;

    void reset(std::size_t slots) {
        keys_.assign(slots, 0);
        values_.assign(slots, 0);
        mask_ = slots - 1;
        shift_ = 64 - static_cast<int>(std::countr_zero(slots));
        count_ = 0;
    }
    void grow() {
        std::vector<std::uint32_t> keys = std::move(keys_);
        std::vector<V> values = std::move(values_);
        reset(keys.size() * 2);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == 0) continue;
            const std::size_t s = slot(keys[i] & 0xFFFFFFu);
            keys_[s] = keys[i];
            values_[s] = values[i];
            ++count_;
        }
    }

    std::vector<std::uint32_t> keys_;
    std::vector<V> values_;
    std::size_t mask_ = 0;
    int shift_ = 0;
    std::size_t count_ = 0;
};

inline std::uint32_t rgb_of(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

// The palette as three arrays, for a search the compiler can vectorise.
struct PaletteColumns {
    alignas(32) std::array<std::int32_t, 256> r{}, g{}, b{};
    int size = 0;
    explicit PaletteColumns(const std::vector<Rgb>& palette)
        : size(static_cast<int>(std::min<std::size_t>(palette.size(), 256))) {
        for (int i = 0; i < size; ++i) {
            r[i] = palette[i].r;
            g[i] = palette[i].g;
            b[i] = palette[i].b;
        }
    }
};

// The nearest palette entry by squared RGB distance; the squared distance
// (at most 3 * 255^2) and the index are packed into one key, so the lower
// index wins a tie.
std::uint8_t nearest_entry(const PaletteColumns& pal, const std::uint8_t* p) {
    const std::int32_t pr = p[0], pg = p[1], pb = p[2];
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < pal.size; ++i) {
        const std::int32_t dr = pal.r[i] - pr, dg = pal.g[i] - pg, db = pal.b[i] - pb;
        best = std::min(best, (dr * dr + dg * dg + db * db) * 256 + i);
    }
    return static_cast<std::uint8_t>(best & 0xFF);
}

// The distinct colours of an image in order of first appearance, with the
// number of pixels of each, and every pixel's position in that list.
struct Histogram {
    std::vector<std::uint32_t> colours;  // 0xRRGGBB
    std::vector<std::uint32_t> counts;
};

Histogram colour_histogram(const std::uint8_t* rgba, std::size_t n_pixels) {
    Histogram h;
    ColourMap<std::uint32_t> position;
    std::uint32_t prev = 0xFFFFFFFFu;
    std::uint32_t prev_pos = 0;
    for (std::size_t i = 0; i < n_pixels; ++i) {
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const std::uint32_t c = rgb_of(rgba + i * 4);
        if (c != prev) {
            const std::size_t s = position.slot(c);
            if (position.filled(s)) {
                prev_pos = position.value(s);
            } else {
                prev_pos = static_cast<std::uint32_t>(h.colours.size());
                h.colours.push_back(c);
                h.counts.push_back(0);
                position.insert(s, c, prev_pos);
            }
            prev = c;
        }
        ++h.counts[prev_pos];
    }
    return h;
}

std::int32_t squared_distance(const Rgb& e, std::uint32_t c) {
    const std::int32_t dr = std::int32_t(e.r) - std::int32_t(c >> 16);
    const std::int32_t dg = std::int32_t(e.g) - std::int32_t((c >> 8) & 0xFF);
    const std::int32_t db = std::int32_t(e.b) - std::int32_t(c & 0xFF);
    return dr * dr + dg * dg + db * db;
}

// The nearest entry of every distinct colour. Entries of the learnt palette
// that no pixel maps to are then given, one at a time, to the colour the
// palette serves worst (pixel count times squared error; the earlier colour
// on a tie) among those visibly off, and every colour closer to the new
// entry moves to it. Sampling
// one pixel in ten leaves small flat areas such as a marker of its own
// colour nearly unseen by the network; this gives them their exact colour
// whenever the network left entries unused.
// Colours within this squared distance of their entry (about 10 levels per
// channel) are left as they are: exact antialiasing shades would cost file
// size for no visible gain.
constexpr std::int32_t SPARE_MIN_ERROR = 300;

std::vector<std::uint8_t> nearest_with_spare_entries(std::vector<Rgb>& palette, const Histogram& h) {
    const std::size_t n = h.colours.size();
    std::vector<std::uint8_t> nearest(n);
    std::vector<std::int32_t> error(n);
    std::vector<std::uint64_t> usage(palette.size(), 0);
    {
        const PaletteColumns columns(palette);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t c = h.colours[j];
            const std::uint8_t px[3] = {static_cast<std::uint8_t>(c >> 16),
                                        static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
            nearest[j] = nearest_entry(columns, px);
            error[j] = squared_distance(palette[nearest[j]], c);
            usage[nearest[j]] += h.counts[j];
        }
    }
    for (std::size_t e = 0; e < palette.size(); ++e) {
        if (usage[e] != 0) continue;
        std::uint64_t worst = 0;
        std::size_t pick = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (error[j] < SPARE_MIN_ERROR) continue;
            const std::uint64_t cost = std::uint64_t(h.counts[j]) * std::uint64_t(error[j]);
            if (cost > worst) {
                worst = cost;
                pick = j;
            }
        }
        if (worst == 0) break;  // every colour is already close
        const std::uint32_t c = h.colours[pick];
        palette[e] = Rgb{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                         static_cast<std::uint8_t>(c)};
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t d = squared_distance(palette[e], h.colours[j]);
            if (d < error[j] || (d == error[j] && e < nearest[j])) {
                error[j] = d;
                nearest[j] = static_cast<std::uint8_t>(e);
            }
        }
    }
    return nearest;
}

}  // namespace

std::vector<Rgb> neuquant_palette(const std::uint8_t* rgba, std::size_t n_pixels,
                                  int sampling_factor) {
    Network net;
    for (int i = 0; i < NET; ++i) {
        const float c = static_cast<float>(i) * 256.0f / NET;
        net.r[i] = net.g[i] = net.b[i] = c;
        net.scaled_freq[i] = 1.0f / NET;
    }
    if (n_pixels > 0) {
        std::size_t factor = static_cast<std::size_t>(std::clamp(sampling_factor, 1, 30));
        if (n_pixels / factor < CYCLES * MIN_SAMPLES_PER_CYCLE) factor = 1;
        const std::size_t samples = n_pixels / factor;
        const std::size_t per_cycle = std::max<std::size_t>(1, samples / CYCLES);
        const std::size_t step = pick_step(n_pixels);
        // The rate decays faster the sparser the sample.
        const float alpha_decay = 30.0f + static_cast<float>((factor - 1) / 3);
        float alpha = 1.0f;
        float radius = INITIAL_RADIUS;
        std::size_t pos = 0;
        for (std::size_t s = 0; s < samples; ++s) {
            const std::uint8_t* p = rgba + pos * 4;
            const float pr = p[0], pg = p[1], pb = p[2];
            const int win = contest(net, pr, pg, pb);
            pull(net, win, alpha, pr, pg, pb);
            const int rad = static_cast<int>(radius);
            if (rad > 1) {
                // Neighbours at distance k move by alpha * (1 - k^2 / rad^2).
                const float rad2 = static_cast<float>(rad) * static_cast<float>(rad);
                for (int k = 1; k < rad; ++k) {
                    const float w = alpha * (rad2 - static_cast<float>(k * k)) / rad2;
                    if (win - k >= 0) pull(net, win - k, w, pr, pg, pb);
                    if (win + k < NET) pull(net, win + k, w, pr, pg, pb);
                }
            }
            pos += step;
            if (pos >= n_pixels) pos %= n_pixels;
            if ((s + 1) % per_cycle == 0) {
                core::checkpoint();
                alpha -= alpha / alpha_decay;
                radius -= radius / RADIUS_DECAY;
            }
        }
    }
    std::vector<Rgb> palette(NET);
    for (int i = 0; i < NET; ++i) palette[i] = Rgb{to_byte(net.r[i]), to_byte(net.g[i]), to_byte(net.b[i])};
    return palette;
}

std::vector<std::uint8_t> map_to_palette(const std::uint8_t* rgba, std::size_t n_pixels,
                                         const std::vector<Rgb>& palette) {
    std::vector<std::uint8_t> out(n_pixels);
    if (palette.empty()) return out;
    const PaletteColumns columns(palette);
    // Rendered frames hold long runs of one colour and far fewer distinct
    // colours than pixels: remember the previous pixel and every colour seen.
    ColourMap<std::uint8_t> seen;
    std::uint32_t prev = 0xFFFFFFFFu;
    std::uint8_t prev_index = 0;
    for (std::size_t i = 0; i < n_pixels; ++i) {
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const std::uint8_t* p = rgba + i * 4;
        const std::uint32_t c = rgb_of(p);
        if (c != prev) {
            const std::size_t s = seen.slot(c);
            if (seen.filled(s)) {
                prev_index = seen.value(s);
            } else {
                prev_index = nearest_entry(columns, p);
                seen.insert(s, c, prev_index);
            }
            prev = c;
        }
        out[i] = prev_index;
    }
    return out;
}

IndexedFrame index_frame(const std::uint8_t* rgba, std::size_t n_pixels) {
    IndexedFrame f;
    f.indices.resize(n_pixels);
    ColourMap<std::uint8_t> seen;
    std::uint32_t prev = 0xFFFFFFFFu;
    std::uint8_t prev_index = 0;
    bool exact = true;
    for (std::size_t i = 0; i < n_pixels; ++i) {
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const std::uint8_t* p = rgba + i * 4;
        const std::uint32_t c = rgb_of(p);
        if (c != prev) {
            const std::size_t s = seen.slot(c);
            if (seen.filled(s)) {
                prev_index = seen.value(s);
            } else if (f.palette.size() == 256) {
                exact = false;
                break;
            } else {
                prev_index = static_cast<std::uint8_t>(f.palette.size());
                f.palette.push_back(Rgb{p[0], p[1], p[2]});
                seen.insert(s, c, prev_index);
            }
            prev = c;
        }
        f.indices[i] = prev_index;
    }
    if (exact) return f;
    f.palette = neuquant_palette(rgba, n_pixels, NEUQUANT_SAMPLING);
    const Histogram h = colour_histogram(rgba, n_pixels);
    const std::vector<std::uint8_t> nearest = nearest_with_spare_entries(f.palette, h);
    // Every pixel takes its colour's entry.
    ColourMap<std::uint8_t> entry(std::bit_ceil(2 * h.colours.size() + 2));
    for (std::size_t j = 0; j < h.colours.size(); ++j) {
        entry.insert(entry.slot(h.colours[j]), h.colours[j], nearest[j]);
    }
    prev = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n_pixels; ++i) {
        if ((i & 0xFFFF) == 0) core::checkpoint();
        const std::uint32_t c = rgb_of(rgba + i * 4);
        if (c != prev) {
            prev_index = entry.value(entry.slot(c));
            prev = c;
        }
        f.indices[i] = prev_index;
    }
    return f;
}

}  // namespace vexil::raster
