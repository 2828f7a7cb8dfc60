/*
 * Reduces a colour histogram to a palette by splitting it repeatedly into boxes, each a run of
 * neighbouring entries in the one histogram array. Each round picks a box that still has two
 * entries, sorts its run by the channel of widest spread and cuts it near half its pixels. Sorting
 * moves entries only within that run, so the other boxes' ranges stay valid. At the end
 * box_mean_sums totals each box, and the means become the colormap.
 */
#include "quantize/mediancut.h"

#include <algorithm>

#include "quantize/exit_codes.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"

// Both sorts are stable, so that equal keys keep their histogram order and
// the palette is the same with every compiler and library.
bool compare_box_pixels(const color_box &l, const color_box &r) {
  // Descending, so the front-to-back scan in mediancut meets the box with the most pixels first.
  return l.pixel_count > r.pixel_count;
}
bool compare_red(const color_hist_entry &l, const color_hist_entry &r) {
  return l.color.r < r.color.r;
}
bool compare_green(const color_hist_entry &l, const color_hist_entry &r) {
  return l.color.g < r.color.g;
}
bool compare_blue(const color_hist_entry &l, const color_hist_entry &r) {
  return l.color.b < r.color.b;
}
bool compare_alpha(const color_hist_entry &l, const color_hist_entry &r) {
  return l.color.a < r.color.a;
}

namespace {

using entry_order = bool (*)(const color_hist_entry &, const color_hist_entry &);

// The sample with the largest spread over the box's entries (unweighted);
// ties go to alpha, then red, green, blue.
entry_order widest_sample(const color_hist_entry *e, std::int32_t count) {
  std::uint8_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t s[4] = {e[i].color.r, e[i].color.g, e[i].color.b, e[i].color.a};
    for (int c = 0; c < 4; ++c) {
      lo[c] = std::min(lo[c], s[c]);
      hi[c] = std::max(hi[c], s[c]);
    }
  }
  int r = hi[0] - lo[0], g = hi[1] - lo[1], b = hi[2] - lo[2], a = hi[3] - lo[3];
  if (a >= r && a >= g && a >= b) return compare_alpha;
  if (r >= g && r >= b) return compare_red;
  if (g >= b) return compare_green;
  return compare_blue;
}

std::uint8_t mean_sample(std::int64_t sum, std::int64_t pixels, std::uint8_t maxval) {
  // Division truncates: a sum of 11 over 4 pixels gives 2. The pixel total is the divisor and must
  // not be zero.
  std::int64_t m = sum / pixels;
  return static_cast<std::uint8_t>(m > maxval ? maxval : m);
}

}  // namespace

color_hist_entry *mediancut(color_hist_entry *histogram, std::int32_t colors_found,
                            std::int64_t total_pixels, std::uint8_t maxval,
                            std::int32_t palette_size) {
  auto *boxes = static_cast<color_box *>(
      ombrette_alloc_array(static_cast<std::size_t>(palette_size), sizeof(color_box)));
  auto *colormap = static_cast<color_hist_entry *>(
      boxes == nullptr ? nullptr
                       : ombrette_alloc_array(static_cast<std::size_t>(palette_size),
                                              sizeof(color_hist_entry)));
  // This one test covers both allocations, since colormap is also null when boxes is.
  if (colormap == nullptr)
    report_and_exit(EXIT_NOMEM_BOX_VECTOR, "  out of memory allocating box vector\n");

  for (std::int32_t k = 0; k < palette_size; ++k) colormap[k] = color_hist_entry{{0, 0, 0, 0}, 0};

  boxes[0] = color_box{0, colors_found, total_pixels};
  std::int32_t box_count = 1;
  while (box_count < palette_size) {
    std::int32_t bi = 0;
    while (bi < box_count && boxes[bi].entry_count < 2) ++bi;
    // Every box is down to a single entry, so the colormap slots beyond box_count keep the zeros
    // set above.
    if (bi == box_count) break;
    color_box &box = boxes[bi];
    color_hist_entry *e = histogram + box.first_entry;
    std::stable_sort(e, e + box.entry_count, widest_sample(e, box.entry_count));

    // With counts 5, 3, 2, 2 the half is 6: lower goes from 5 to 8 and stops at n = 2, leaving 4
    // pixels above. The bound entry_count - 1 keeps at least one entry for the upper box.
    std::int64_t half = box.pixel_count / 2;
    std::int64_t lower = e[0].value;
    std::int32_t n = 1;
    while (n < box.entry_count - 1 && lower < half) lower += e[n++].value;

    // The upper box is computed from the old counts, so it has to be stored before `box` is
    // shrunk.
    boxes[box_count++] =
        color_box{box.first_entry + n, box.entry_count - n, box.pixel_count - lower};
    box.entry_count = n;
    box.pixel_count = lower;
    // `box` refers to a slot, which may hold another box after this sort.
    std::stable_sort(boxes, boxes + box_count, compare_box_pixels);
  }

  for (std::int32_t k = 0; k < box_count; ++k) {
    box_sums s = box_mean_sums(histogram + boxes[k].first_entry, boxes[k].entry_count);
    colormap[k].color = rgba_pixel{mean_sample(s.r, s.pixels, maxval),
                                   mean_sample(s.g, s.pixels, maxval),
                                   mean_sample(s.b, s.pixels, maxval),
                                   mean_sample(s.a, s.pixels, maxval)};
  }
  ombrette_free(boxes);
  return colormap;
}
