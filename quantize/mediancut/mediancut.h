// Median-cut palette selection.
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "quantize/color.h"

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
// The same for packed entries whose tags take the low `tag_bits` bits.
box_sums box_mean_sums(const packed_hist_entry *entries, std::int32_t count, int tag_bits);

// Cuts the histogram into palette_size boxes and puts their means, largest
// box first, in *colormap, which the caller frees with ombrette_free. Out
// of memory is status 6, with nothing allocated. With `box_of_tag`, each
// entry's box (its colormap index) goes to box_of_tag[entry's tag]: the
// tags must then be below colors_found; with `box_range` too, each box's
// sample ranges go to box_range[its index] (palette_size of them; a box
// that does not exist, with fewer colours than entries, gets none).
// Afterwards the histogram holds every entry again, reordered; with
// `keep_entries` false its contents are of no more use, which spares
// putting them back.
[[nodiscard]] stage_status mediancut(color_hist_entry *histogram, std::int32_t colors_found,
                                     std::int64_t total_pixels, std::uint8_t maxval, std::int32_t palette_size,
                                     color_hist_entry **colormap, std::uint8_t *box_of_tag = nullptr,
                                     sample_range *box_range = nullptr, bool keep_entries = true);
