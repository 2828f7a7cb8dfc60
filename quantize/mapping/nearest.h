// The nearest palette entry of a colour: squared distance over the four
// samples, the lowest index on a tie.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quantize/color.h"
#include "quantize/kernels/kernels.h"

// The palette as separate sample arrays, padded to a multiple of 8 entries
// with entries too far away to be chosen, so that the search vectorises.
struct palette_planes {
  // Farther from any colour than every real entry (4 * 745^2 > 4 * 255^2),
  // and near enough that a distance times 256 stays within 31 bits.
  static constexpr int FAR_SAMPLE = 1000;
  std::int32_t size = 0;
  std::int32_t padded = 0;
  alignas(32) std::int16_t r[256], g[256], b[256], a[256];
  // The same samples as (red, green) and (blue, alpha) pairs of 16 bits.
  alignas(32) std::uint32_t rg[256], ba[256];
  // The pairs again, sorted by the key that spreads the palette most (see
  // `order_by`), with each entry's index; sorted[first_at[v]] is the first
  // entry whose key is v or more.
  // The keys: one sample (red, green, blue, alpha), the sum of red, green
  // and blue, or of all four. Two colours at distance d have keys at most
  // sqrt(scale * d) apart (scale 1, 3 or 4: the Cauchy-Schwarz bound), so a
  // key spread over a longer range per unit of that bound makes the entries
  // within reach fewer. On a photograph's palette, along the grey diagonal,
  // a sum is the better key.
  enum key_kind { RED, GREEN, BLUE, ALPHA, RGB_SUM, RGBA_SUM };
  key_kind order_by = RED;
  std::int32_t key_scale = 1;
  std::int32_t key_max = 255;
  alignas(32) std::uint32_t sorted_rg[256], sorted_ba[256];
  alignas(32) std::int32_t sorted_index[256];
  std::int16_t first_at[4 * 255 + 2];

  palette_planes(const color_hist_entry *colormap, std::int32_t size);

  std::int16_t sample(std::int32_t i, int c) const {
    return c == 0 ? r[i] : c == 1 ? g[i] : c == 2 ? b[i] : a[i];
  }

  static std::int32_t key(key_kind kind, std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t a) {
    switch (kind) {
      case RED: return r;
      case GREEN: return g;
      case BLUE: return b;
      case ALPHA: return a;
      case RGB_SUM: return r + g + b;
      default: return r + g + b + a;
    }
  }
  std::int32_t key_of(rgba_pixel p) const { return key(order_by, p.r, p.g, p.b, p.a); }
  std::int32_t key_of_entry(std::int32_t i) const { return key(order_by, r[i], g[i], b[i], a[i]); }

  std::int32_t distance(std::int32_t i, rgba_pixel p) const {
    const std::int32_t dr = p.r - r[i], dg = p.g - g[i], db = p.b - b[i], da = p.a - a[i];
    return dr * dr + dg * dg + db * db + da * da;
  }

  // The groups of 8 sorted entries, [first, end), that hold every entry as
  // near to p as `hint` or nearer: their keys are within sqrt(scale * d) of
  // p's, d being the hint's distance. Others in those groups do no harm,
  // the keys still choose the first nearest entry.
  void groups_within_reach(rgba_pixel p, std::int32_t hint, std::int32_t &first, std::int32_t &end) const {
    const std::int32_t d = key_scale * distance(hint, p);
    std::int32_t reach = static_cast<std::int32_t>(std::sqrt(static_cast<float>(d)));
    while (reach * reach > d) --reach;
    while ((reach + 1) * (reach + 1) <= d) ++reach;
    const std::int32_t at = key_of(p);
    first = first_at[std::max(0, at - reach)] / 8;
    end = (first_at[std::min(key_max, at + reach) + 1] + 7) / 8;
  }
};

// A distance (at most 4 * 1000^2) times 256 plus a position or an index
// orders candidates by distance, then position: the smallest such key is
// the answer.

// The search itself is a kernel (kernels/kernels.h): nearest_pairs over
// groups of 8 pairs returns a position, nearest over the palette an index.

