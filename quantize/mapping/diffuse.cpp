#include "quantize/mapping/diffuse.h"

#include <cstring>

#include "quantize/kernels/kernels.h"

namespace {

// E / FS_SCALE, truncated toward zero.
inline std::int32_t error_steps(std::int32_t e) { return (e + ((e >> 31) & (FS_SCALE - 1))) >> 10; }

inline std::int32_t clamp_sample(std::int32_t s, std::int32_t maxval) {
  return s < 0 ? 0 : (s > maxval ? maxval : s);
}

}  // namespace

// Each pixel as read goes to its nearest entry; a run of pixels that repeat
// the one before maps alike.
void plain_row_portable(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m) {
  std::uint8_t last = 0;
  for_each_run(
      m.k, row, 0, width, [](rgba_pixel q) { return color_key(q); },
      [&](std::int32_t j) {
        last = static_cast<std::uint8_t>(m.remap[m.index_of(row[j], color_key(row[j]))]);
        out[j] = last;
        return true;
      },
      [&](std::int32_t j, std::int32_t end) { std::memset(out + j, last, static_cast<std::size_t>(end - j)); });
}

// Each pixel takes the error that reached it, is clamped to 0..maxval and
// written back, goes to its nearest entry, and passes on what it missed by.
template <bool Forward>
void diffused_row_portable(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                           const std::int32_t *cur_row, std::int32_t *next) {
  std::memset(next, 0, 4 * (static_cast<std::size_t>(width) + 2) * sizeof(std::int32_t));
  // The 7/16 part goes ahead in this row; a copy of the pixel's own entry
  // keeps the row that came in as it was.
  std::int32_t ahead_share[4] = {0, 0, 0, 0};
  std::uint32_t last_key = 0;
  std::int32_t last_ind = -1;
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t ahead = Forward ? j + 2 : j, behind = Forward ? j : j + 2;
    const std::int32_t *e = cur_row + 4 * (j + 1);
    const rgba_pixel p = row[j];
    const std::int32_t sr = clamp_sample(p.r + error_steps(e[0] + ahead_share[0]), m.maxval);
    const std::int32_t sg = clamp_sample(p.g + error_steps(e[1] + ahead_share[1]), m.maxval);
    const std::int32_t sb = clamp_sample(p.b + error_steps(e[2] + ahead_share[2]), m.maxval);
    const std::int32_t sa = clamp_sample(p.a + error_steps(e[3] + ahead_share[3]), m.maxval);
    const rgba_pixel s{static_cast<std::uint8_t>(sr), static_cast<std::uint8_t>(sg),
                       static_cast<std::uint8_t>(sb), static_cast<std::uint8_t>(sa)};
    row[j] = s;
    const std::uint32_t key = color_key(s);
    if (last_ind < 0 || key != last_key) {
      if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
      last_ind = m.index_of(s, key);
      last_key = key;
    }
    const rgba_pixel c = m.colormap[last_ind].color;
    const std::int32_t d[4] = {sr - c.r, sg - c.g, sb - c.b, sa - c.a};
    std::int32_t *nb = next + 4 * behind, *nj = next + 4 * (j + 1), *na = next + 4 * ahead;
    for (int k = 0; k < 4; ++k) {
      ahead_share[k] = d[k] * 448;
      nb[k] += d[k] * 192;
      nj[k] += d[k] * 320;
      na[k] += d[k] * 64;
    }
    out[j] = static_cast<std::uint8_t>(m.remap[last_ind]);
  }
}

template void diffused_row_portable<true>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                          std::int32_t *);
template void diffused_row_portable<false>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                           std::int32_t *);
