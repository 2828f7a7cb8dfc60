/*
 * Totals the pixels and the count-weighted samples of a run of histogram entries, from which a
 * box's mean colour is taken. Both overloads pass sums_of a small function that reads an entry's
 * count, so wide and packed entries share the same loops. Short runs are summed directly, long
 * ones in per-thread parts that are added together at the end.
 */
#include "quantize/mediancut/mediancut.h"

namespace {

template <typename Entry, typename CountOf>
void add_entries(const Entry *entries, std::int32_t begin, std::int32_t end, CountOf count_of, box_sums &s) {
  for (std::int32_t i = begin; i < end; ++i) {
    const Entry &e = entries[i];
    const std::int64_t n = count_of(e);
    s.pixels += n;
    s.r += n * e.color.r;
    s.g += n * e.color.g;
    s.b += n * e.color.b;
    s.a += n * e.color.a;
  }
}

template <typename Entry, typename CountOf>
box_sums sums_of(const Entry *entries, std::int32_t count, CountOf count_of) {
  box_sums total{0, 0, 0, 0, 0};
  if (count < PARALLEL_MIN_ENTRIES) {
    add_entries(entries, 0, count, count_of, total);
    return total;
  }
  // Integer sums: the totals do not depend on the number of threads or on
  // the order in which they finish.
#pragma omp parallel default(none) shared(entries, count, count_of, total)
  {
    // Declared inside the region, so each thread has its own and only the final additions need the
    // critical section.
    box_sums part{0, 0, 0, 0, 0};
#pragma omp for schedule(static)
    for (std::int32_t i = 0; i < count; ++i) add_entries(entries, i, i + 1, count_of, part);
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

}  // namespace

box_sums box_mean_sums(const color_hist_entry *entries, std::int32_t count) {
  return sums_of(entries, count, [](const color_hist_entry &e) { return e.count; });
}

box_sums box_mean_sums(const packed_hist_entry *entries, std::int32_t count, int tag_bits) {
  // The count sits above the tag: with tag_bits 8, a count_tag of 0x305 gives 3.
  return sums_of(entries, count, [tag_bits](const packed_hist_entry &e) {
    return static_cast<std::int64_t>(e.count_tag >> tag_bits);
  });
}
