/*
 * Groups the counted colours by bucket number into a single array. Memory is settled first, inside
 * the block handed in where it fits and newly allocated otherwise. Each colour's bucket number is
 * then computed once and tallied, the tallies are summed into starting positions, and the entries
 * are copied out. The block handed in ends up as the returned array or freed.
 */
#include "quantize/histogram/bucket_order.h"

#include <algorithm>
#include <cstdint>

#include "base/alloc.h"

color_hist_entry *in_bucket_order(const counted_colors &colors, void *space, std::size_t space_bytes) {
  const std::int32_t count = colors.count;
  const bool one_pass = count >= HISTOGRAM_BUCKETS / 4;
  // At least one entry, so an empty count does not ask for zero bytes.
  const std::size_t room = static_cast<std::size_t>(count > 0 ? count : 1);
  static_assert(HISTOGRAM_BUCKETS <= 65536, "a bucket number fits 16 bits");
  // Bucket numbers, then for two passes the order after the first.
  const std::size_t numbers_bytes = (room * sizeof(std::uint16_t) + 3) & ~std::size_t{3};
  // Three colours take 6 bytes of bucket numbers, rounded up to 8 so the 32-bit order after them
  // is aligned.
  const std::size_t bucket_bytes = numbers_bytes + (one_pass ? 0 : room * sizeof(std::int32_t));
  const std::size_t hist_bytes = room * sizeof(color_hist_entry);
  color_hist_entry *hist;
  void *bucket_space = nullptr;
  if (space != nullptr && space_bytes >= hist_bytes) {
    hist = static_cast<color_hist_entry *>(space);
    if (space_bytes - hist_bytes >= bucket_bytes) bucket_space = static_cast<char *>(space) + hist_bytes;
  } else {
    ombrette_free(space);
    hist = static_cast<color_hist_entry *>(ombrette_alloc_array(room, sizeof(color_hist_entry)));
  }
  void *bucket_own = bucket_space == nullptr ? ombrette_alloc(bucket_bytes) : nullptr;
  // Positions of 16 bits: the table stays mostly in the nearest cache.
  static_assert(MAX_HIST_COLORS < 65536, "a position fits 16 bits");
  constexpr std::size_t start_bytes = (HISTOGRAM_BUCKETS + 1) * sizeof(std::uint16_t);
  auto *start = one_pass ? static_cast<std::uint16_t *>(ombrette_alloc_zeroed(start_bytes, start_bytes)) : nullptr;
  auto *bucket = static_cast<std::uint16_t *>(bucket_space != nullptr ? bucket_space : bucket_own);
  if (hist == nullptr || bucket == nullptr || (one_pass && start == nullptr)) {
    // This also frees `space` when it became `hist`; bucket numbers placed inside it have no block
    // of their own.
    ombrette_free(hist);
    ombrette_free(bucket_own);
    ombrette_free(start);
    return nullptr;
  }
  if (one_pass) {
    for (std::int32_t i = 0; i < count; ++i) {
      bucket[i] = static_cast<std::uint16_t>(histogram_bucket(colors.entries[i].color));
      ++start[bucket[i] + 1];
    }
    // Tallies sit one place up, so sums give each bucket's first position: tallies 2, 1 become
    // starts 0, 2.
    for (int b = 0; b < HISTOGRAM_BUCKETS; ++b) start[b + 1] += start[b];
    for (std::int32_t i = count; i-- > 0;) hist[start[bucket[i]]++] = colors.entries[i];
  } else {
    auto *order = reinterpret_cast<std::int32_t *>(reinterpret_cast<char *>(bucket) + numbers_bytes);
    std::int32_t low[257] = {}, high[257] = {};
    for (std::int32_t i = 0; i < count; ++i) {
      bucket[i] = static_cast<std::uint16_t>(histogram_bucket(colors.entries[i].color));
      ++low[(bucket[i] & 0xFF) + 1];
      ++high[(bucket[i] >> 8) + 1];
    }
    for (int v = 0; v < 256; ++v) {
      low[v + 1] += low[v];
      high[v + 1] += high[v];
    }
    // Last met goes first, which puts the newest first among equal buckets.
    for (std::int32_t i = count; i-- > 0;) order[low[bucket[i] & 0xFF]++] = i;
    // Going through `order` keeps the low-byte order among equal high bytes: buckets 0x0102,
    // 0x0201, 0x0101 give order 2, 1, 0, then 0x0101, 0x0102, 0x0201.
    for (std::int32_t k = 0; k < count; ++k) {
      const std::int32_t i = order[k];
      hist[high[bucket[i] >> 8]++] = colors.entries[i];
    }
  }
  ombrette_free(start);
  ombrette_free(bucket_own);
  return hist;
}
