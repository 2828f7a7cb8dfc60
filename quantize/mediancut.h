// Median-cut palette selection.
#pragma once
#include <cstdint>

#include "quantize/color_hash.h"

struct color_box {
  std::int32_t first_entry;
  std::int32_t entry_count;
  std::int64_t pixel_count;
};

// Boxes of at least this many entries are averaged on the thread team in
// ombrette-mp.
constexpr std::int32_t PARALLEL_MIN_ENTRIES = 531;

// Pixel total and value-weighted sample sums of a run of histogram entries.
struct box_sums {
  std::int64_t pixels;
  std::int64_t r, g, b, a;
};

// Sums `count` entries starting at `entries`. Built twice: serially, and for
// ombrette-mp with large runs on an OpenMP thread team; both give the same sums.
box_sums box_mean_sums(const color_hist_entry *entries, std::int32_t count);

// Cuts the histogram (reordered in place) into palette_size boxes and returns
// their means, largest box first. The caller frees the result with
// ombrette_free. Exits with status 6 when out of memory.
color_hist_entry *mediancut(color_hist_entry *histogram, std::int32_t colors_found,
                            std::int64_t total_pixels, std::uint8_t maxval,
                            std::int32_t palette_size);
