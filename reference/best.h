// The plain form of the best-quality mode, written for clarity: every
// distinct colour in a sorted map, median cut by copying each box's colours
// into its two halves, each Lloyd round and each pixel searching every
// palette entry. The mode's fast form in quantize/best/ (a hash table, a
// radix sort, a search along an axis with a bound, caches) must give
// exactly what this gives. The comparison of colours (quantize/best/space.h)
// is the mode's definition, shared by both.
#pragma once
#include <cstdint>
#include <vector>

#include "quantize/best/best.h"
#include "quantize/color.h"

namespace reference {

struct best_colour {
  rgba_pixel color;
  std::uint64_t count;
};

// The distinct colours in the order of their 32-bit keys, every fully
// transparent colour counted as (0, 0, 0, 0); when there are more than
// `max_colours`, the cells of the most bits a sample that are no more than
// that, each counted as its cell's colour: its bits a sample repeated down
// (a cell of alpha 0 the fully transparent colour). `bits` gets the bits a
// sample.
std::vector<best_colour> best_histogram(const std::vector<rgba_pixel> &pixels,
                                        std::size_t max_colours = best::MAX_COLOURS, int *bits = nullptr);

// While there are fewer than `size` boxes: take the first box of largest
// weighted squared error (above 0), cut it across its coordinate of largest
// weighted variance (the first on a tie), those below the weighted mean
// going first in their order. Each entry is its box's premultiplied mean.
std::vector<rgba_pixel> best_median_cut(std::vector<best_colour> colours, int size);

// The entry of least distance by a scan of all, the lowest index on a tie.
int best_nearest(const std::vector<rgba_pixel> &palette, rgba_pixel p);

// Sum of count times the distance to the nearest entry, in colour order.
double best_objective(const std::vector<best_colour> &colours, const std::vector<rgba_pixel> &palette);

// Lloyd rounds as the mode runs them (quantize/best/best.h, refine).
std::vector<rgba_pixel> best_refine(const std::vector<best_colour> &colours, std::vector<rgba_pixel> palette,
                                    int rounds, double least_gain);

// The whole mode: median cut, then up to 16 Lloyd rounds while one gains
// a ten-thousandth (5 rounds and a thousandth for more than 64 entries),
// the palette in file order (translucent entries first by
// alpha, then opaque ones by luma) and each pixel's index, with or without
// the clamped diffusion.
void best_quantize(const std::vector<rgba_pixel> &pixels, int width, int height, int ncolors, bool floyd,
                   std::vector<rgba_pixel> &palette, std::vector<std::uint8_t> &indices);

}  // namespace reference
