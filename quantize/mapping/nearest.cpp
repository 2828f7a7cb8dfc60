/*
 * Lays a palette out for the search kernels and provides the scalar search over 16-bit sample
 * pairs. The constructor fills the planes and pairs in palette order, picks the key that separates
 * the entries best, then counting-sorts the pairs by it, leaving in first_at the bounds that
 * groups_within_reach reads. The portable search scans whole groups of 8, so it relies on the
 * padding written here.
 */
#include "quantize/mapping/nearest.h"

#include <algorithm>

#include "quantize/kernels/kernels.h"

palette_planes::palette_planes(const color_hist_entry *colormap, std::int32_t entries) : size(entries) {
  padded = (size + 7) / 8 * 8;
  for (std::int32_t i = 0; i < padded; ++i) {
    const bool real = i < size;
    r[i] = static_cast<std::int16_t>(real ? colormap[i].color.r : FAR_SAMPLE);
    g[i] = static_cast<std::int16_t>(real ? colormap[i].color.g : FAR_SAMPLE);
    b[i] = static_cast<std::int16_t>(real ? colormap[i].color.b : FAR_SAMPLE);
    a[i] = static_cast<std::int16_t>(real ? colormap[i].color.a : FAR_SAMPLE);
    rg[i] = std::uint32_t(std::uint16_t(r[i])) | std::uint32_t(std::uint16_t(g[i])) << 16;
    ba[i] = std::uint32_t(std::uint16_t(b[i])) | std::uint32_t(std::uint16_t(a[i])) << 16;
  }
  // The key most spread for its bound: the variance of the entries' keys
  // over the scale largest, the first such on a tie. (A range would favour
  // the sums on any palette; on one scattered over all four samples the sum
  // crowds its entries in the middle of its range, and only the variance
  // sees that.)
  double best_spread = -1;
  std::int32_t best_scale = 1;
  for (const key_kind kind : {RED, GREEN, BLUE, ALPHA, RGB_SUM, RGBA_SUM}) {
    double sum = 0, squares = 0;
    for (std::int32_t i = 0; i < size; ++i) {
      const double v = key(kind, r[i], g[i], b[i], a[i]);
      sum += v;
      squares += v * v;
    }
    const std::int32_t scale = kind == RGB_SUM ? 3 : kind == RGBA_SUM ? 4 : 1;
    const double n = size > 0 ? size : 1;
    // For the greys 0 and 30, each of red, green and blue has variance 225, but their sum (0 and
    // 90) has 2025 / 3 = 675 and wins.
    const double spread = (squares - sum * sum / n) / n / scale;
    if (spread > best_spread) {
      best_spread = spread, best_scale = scale;
      order_by = kind;
    }
  }
  key_scale = best_scale;
  key_max = order_by == RGB_SUM ? 3 * 255 : order_by == RGBA_SUM ? 4 * 255 : 255;
  // Counts are stored one slot up, so that after the running sum count[v] is the number of entries
  // with a key below v.
  std::int32_t count[4 * 255 + 2] = {};
  for (std::int32_t i = 0; i < size; ++i) ++count[key_of_entry(i) + 1];
  for (std::int32_t v = 0; v <= key_max; ++v) count[v + 1] += count[v];
  // Copied before the next loop advances the counts; the slot at key_max + 1 holds size.
  for (std::int32_t v = 0; v <= key_max + 1; ++v) first_at[v] = static_cast<std::int16_t>(count[v]);
  // Ascending i keeps equal keys in palette order: keys 5, 2, 5 go to positions 1, 0, 2.
  for (std::int32_t i = 0; i < size; ++i) {
    const std::int32_t at = count[key_of_entry(i)]++;
    sorted_rg[at] = rg[i];
    sorted_ba[at] = ba[i];
    sorted_index[at] = i;
  }
  for (std::int32_t at = size; at < padded; ++at) {
    sorted_rg[at] = rg[at];
    sorted_ba[at] = ba[at];
    sorted_index[at] = 255;
  }
}

std::int32_t nearest_pairs_portable(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                    rgba_pixel p) {
  std::int32_t best = 0x7FFFFFFF;
  for (std::int32_t k = 0; k < 8 * groups; ++k) {
    const auto dr = static_cast<std::int32_t>(p.r) - static_cast<std::int16_t>(rg[k] & 0xFFFF);
    const auto dg = static_cast<std::int32_t>(p.g) - static_cast<std::int16_t>(rg[k] >> 16);
    const auto db = static_cast<std::int32_t>(p.b) - static_cast<std::int16_t>(ba[k] & 0xFFFF);
    const auto da = static_cast<std::int32_t>(p.a) - static_cast<std::int16_t>(ba[k] >> 16);
    // The position needs the low 8 bits, so groups may be at most 32. Distance 9 at positions 3
    // and 7 gives 2307 and 2311: position 3 wins.
    const std::int32_t key = (dr * dr + dg * dg + db * db + da * da) << 8 | k;
    best = key < best ? key : best;
  }
  return best & 0xFF;
}

// The pairs searched are the unsorted ones, so the position returned is already the palette index;
// the hint is ignored.
std::int32_t nearest_portable(const palette_planes &pal, rgba_pixel p, std::int32_t) {
  return nearest_pairs_portable(pal.rg, pal.ba, pal.padded / 8, p);
}
