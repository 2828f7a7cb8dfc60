// The plain algorithm of each stage: the histogram with its precision
// lowering, median cut, the nearest palette entry, and Floyd-Steinberg
// diffusion, each written as the program's description states it, for
// clarity and nothing else. Read these first: every fast path in quantize/
// (tables, vectors, caches, positions, threads) must give exactly what
// these give, and the tests and fuzzers check that it does. The programs
// do not ship this code.
#pragma once
#include <cstdint>
#include <vector>

#include "quantize/color.h"

namespace reference {

constexpr int HASH_BUCKETS = 20023;   // the counting table's fixed size, a prime
constexpr int MAX_COLORS = 32767;     // the histogram's ceiling of distinct colours

// The bucket of a colour in the counting table.
int bucket_of(rgba_pixel p);

// Counts the distinct colours of `pixels` (row order) in a table of
// HASH_BUCKETS chains, each new colour linked at the head of its chain, and
// lists them by bucket, newest first within a bucket, with their counts.
// False, and `hist` empty, when there are more than `max_colors`.
bool count_colors(const std::vector<rgba_pixel> &pixels, int max_colors, std::vector<color_hist_entry> &hist);

// The histogram stage: counts the colours; while there are more than
// MAX_COLORS, halves the precision (255, 127, 63, ...), rewrites every
// sample of every pixel in place as (s * new + old / 2) / old, and counts
// again from the first pixel. Returns the final maxval.
unsigned histogram(std::vector<rgba_pixel> &pixels, std::vector<color_hist_entry> &hist);

// One halving of the precision from old_maxval, applied to one sample.
unsigned lowered_sample(unsigned sample, unsigned old_maxval);

// Median cut over a histogram: while there are fewer boxes than
// palette_size and one of them holds two colours or more, the first such
// box in order of pixel count (largest first) is sorted by its widest
// sample (alpha, then red, then green on a tie of widths) and split where
// its lower part first reaches half its pixels; the boxes are kept in
// order of pixel count by a stable sort. Each box's colour is the mean of
// its entries weighted by their counts, truncated. Every sort is stable.
std::vector<rgba_pixel> median_cut(std::vector<color_hist_entry> hist, int palette_size);

// The palette entry nearest to p by squared distance over the four
// samples, by a scan of every entry: the lowest index on a tie.
int nearest(const rgba_pixel *palette, int size, rgba_pixel p);

// Floyd-Steinberg diffusion at precision maxval, pixel by pixel over whole
// error rows: the errors of the first row start as the C library's rand()
// after srand(seed) gives them (rand() % 2048 - 1024, per sample, column by
// column), rows run left to right and right to left in turn, each pixel
// adds its error / 1024, is clamped to 0..maxval, takes the nearest entry,
// and passes on 7/16, 3/16, 5/16 and 1/16 of its error times 1024.
// Returns the indices; the adjusted pixels are written back to `pixels`.
std::vector<std::uint8_t> diffuse(std::vector<rgba_pixel> &pixels, int width, int height,
                                  const std::vector<rgba_pixel> &palette, int maxval, unsigned seed);

}  // namespace reference
