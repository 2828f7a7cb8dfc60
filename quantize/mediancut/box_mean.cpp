#include "quantize/mediancut/mediancut.h"

namespace {

void add_entries(const color_hist_entry *entries, std::int32_t begin, std::int32_t end,
                 box_sums &s) {
  for (std::int32_t i = begin; i < end; ++i) {
    const color_hist_entry &e = entries[i];
    s.pixels += e.count;
    s.r += e.count * e.color.r;
    s.g += e.count * e.color.g;
    s.b += e.count * e.color.b;
    s.a += e.count * e.color.a;
  }
}

}  // namespace

box_sums box_mean_sums(const color_hist_entry *entries, std::int32_t count) {
  box_sums total{0, 0, 0, 0, 0};
  if (count < PARALLEL_MIN_ENTRIES) {
    add_entries(entries, 0, count, total);
    return total;
  }
  // Integer sums: the totals do not depend on the number of threads or on
  // the order in which they finish.
#pragma omp parallel default(none) shared(entries, count, total)
  {
    box_sums part{0, 0, 0, 0, 0};
#pragma omp for schedule(static)
    for (std::int32_t i = 0; i < count; ++i) add_entries(entries, i, i + 1, part);
#pragma omp critical
    {
      total.pixels += part.pixels;
      total.r += part.r;
      total.g += part.g;
      total.b += part.b;
      total.a += part.a;
    }
  }
  return total;
}
