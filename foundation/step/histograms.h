// 16-bin colour histograms over [0, 1], one per channel, always in triples
// red, green, blue. Bin b < 15 holds [b/16, (b+1)/16); bin 15 holds
// [15/16, 1], everything above 1 and NaN; bin 0 also holds values <= 0.
#pragma once

#include "grids.h"

#include <atomic>
#include <cstdint>

inline constexpr int kHistogramBins = 16;

struct ColorHistogram {
    int32_t bins[kHistogramBins] = {};
    int32_t total = 0;
};

inline int histogramBin(double v)
{
    double c = v < 1 ? v : 1;
    c = c > 0 ? c : 0;
    if (c == 1)
        return kHistogramBins - 1;
    return static_cast<int>(c * 16);
}

// Adds the colour of every texel of grid (rows outer, columns inner; red,
// green, blue) to the three histograms without clearing them first.
template <typename E>
void buildHistograms(const PlaneGrid<E>& grid, ColorHistogram& red, ColorHistogram& green, ColorHistogram& blue)
{
    for (int32_t y = 0; y < grid.height; ++y) {
        for (int32_t x = 0; x < grid.width; ++x) {
            const Color3& c = colorOf(grid.texels[x + static_cast<size_t>(grid.width) * y]);
            ++red.bins[histogramBin(c.r)];
            ++red.total;
            ++green.bins[histogramBin(c.g)];
            ++green.total;
            ++blue.bins[histogramBin(c.b)];
            ++blue.total;
        }
    }
}

// bins[b] / total in double precision, 0.0 for an empty histogram.
inline double binFrequency(const ColorHistogram& h, int b)
{
    if (h.total == 0)
        return 0.0;
    return static_cast<double>(h.bins[b]) / static_cast<double>(h.total);
}

// The running histograms of an optimisation step are shared by all of its
// threads: every count is incremented atomically and read with an atomic
// load. A total and a bin read one after the other need not agree.
inline void addValueAtomic(ColorHistogram& h, double v)
{
    std::atomic_ref<int32_t>(h.bins[histogramBin(v)]).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(h.total).fetch_add(1, std::memory_order_relaxed);
}

inline double binFrequencyAtomic(ColorHistogram& h, int b)
{
    const int32_t total = std::atomic_ref<int32_t>(h.total).load(std::memory_order_relaxed);
    if (total == 0)
        return 0.0;
    const int32_t count = std::atomic_ref<int32_t>(h.bins[b]).load(std::memory_order_relaxed);
    return static_cast<double>(count) / static_cast<double>(total);
}
