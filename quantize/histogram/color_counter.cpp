#include "quantize/histogram/color_counter.h"

#include "quantize/histogram/bucket_order.h"

std::int32_t run_end_portable(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key) {
  while (x < stop && color_key(row[x]) == key) ++x;
  return x;
}

namespace histogram_detail {

// The histogram; the colours in the order met go to *keep when it is not
// null.
stage_status finish(counter &c, color_hist_entry **hist, counted_colors *keep) {
  counted_colors colors = c.release();
  std::size_t space_bytes = 0;
  void *space = c.release_slots(space_bytes);
  *hist = in_bucket_order(colors, space, space_bytes);
  if (keep != nullptr && *hist != nullptr)
    *keep = colors;
  else
    counted_colors_free(colors);
  return *hist != nullptr ? STAGE_OK : STAGE_NOMEM_HISTOGRAM;
}

}  // namespace histogram_detail

void counted_colors_free(counted_colors &colors) {
  ombrette_free(colors.entries);
  colors = counted_colors{nullptr, 0};
}
