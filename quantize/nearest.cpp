/*
 * Finds the palette entry closest to a pixel by squared distance over the four samples. The
 * constructor lays the palette out as padded arrays of packed sample pairs, plus a copy sorted
 * along the widest channel. The portable search scans all the unsorted pairs, while nearest_color
 * goes through the kernel table.
 */
#include "quantize/nearest.h"

#include <algorithm>

#include "quantize/kernels.h"

palette_planes::palette_planes(const color_hist_entry *colormap, std::int32_t entries) : size(entries) {
  // Rounded up to whole groups of eight, so 10 entries take 16 slots; the extra ones get
  // FAR_SAMPLE.
  padded = (size + 7) / 8 * 8;
  for (std::int32_t i = 0; i < padded; ++i) {
    const bool real = i < size;
    r[i] = static_cast<std::int16_t>(real ? colormap[i].color.r : FAR_SAMPLE);
    g[i] = static_cast<std::int16_t>(real ? colormap[i].color.g : FAR_SAMPLE);
    b[i] = static_cast<std::int16_t>(real ? colormap[i].color.b : FAR_SAMPLE);
    a[i] = static_cast<std::int16_t>(real ? colormap[i].color.a : FAR_SAMPLE);
    // The cast to 16 bits unsigned keeps a negative sample's sign bits out of the upper half.
    rg[i] = std::uint32_t(std::uint16_t(r[i])) | std::uint32_t(std::uint16_t(g[i])) << 16;
    ba[i] = std::uint32_t(std::uint16_t(b[i])) | std::uint32_t(std::uint16_t(a[i])) << 16;
  }
  int widest = -1;
  for (int c = 0; c < 4; ++c) {
    int lo = 255, hi = 0;
    for (std::int32_t i = 0; i < size; ++i) {
      lo = std::min(lo, int(sample(i, c)));
      hi = std::max(hi, int(sample(i, c)));
    }
    // Starting from -1 sets axis even when all spreads are 0; equal spreads keep the earlier
    // channel.
    if (hi - lo > widest) widest = hi - lo, axis = c;
  }
  // Counting sort, offset by one so that the running sum at v is the number of entries below v.
  // Samples 5, 2, 5 give 0 at 2, 1 at 5 and 3 at 6.
  std::int32_t count[257] = {};
  for (std::int32_t i = 0; i < size; ++i) ++count[sample(i, axis) + 1];
  for (int v = 0; v < 256; ++v) count[v + 1] += count[v];
  // Copied before the placing loop, which advances count as it goes.
  for (int v = 0; v <= 256; ++v) first_at[v] = static_cast<std::int16_t>(count[v]);
  for (std::int32_t i = 0; i < size; ++i) {
    const std::int32_t at = count[sample(i, axis)]++;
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
    // Distance above, index in the low 8 bits, so one minimum finds both and ties go to the lower
    // index: distance 5 at entries 3 and 7 gives 1283 and 1287. The index must stay below 256.
    const std::int32_t key = (dr * dr + dg * dg + db * db + da * da) << 8 | k;
    best = key < best ? key : best;
  }
  return best & 0xFF;
}

std::int32_t nearest_portable(const palette_planes &pal, rgba_pixel p, std::int32_t) {
  return nearest_pairs_portable(pal.rg, pal.ba, pal.padded / 8, p);
}

std::int32_t nearest_color(const color_hist_entry *colormap, std::int32_t palette_size, rgba_pixel p,
                           std::int32_t hint) {
  return cpu_kernels().nearest(palette_planes(colormap, palette_size), p, hint);
}

std::int32_t nearest_color_portable(const color_hist_entry *colormap, std::int32_t palette_size,
                                    rgba_pixel p) {
  return nearest_portable(palette_planes(colormap, palette_size), p, 0);
}
