// The space in which the best-quality mode compares colours: how a colour
// looks composited over black and over white, in a luma/chroma basis of the
// encoded samples, lightness weighted above chroma. Every coordinate is an
// exact integer, linear in the premultiplied samples, so that a cluster's
// centre is a premultiplied mean and all fully transparent colours are one
// point.
#pragma once
#include <cstdint>

#include "quantize/color.h"

namespace best {

// Weights of the squared coordinate differences: luma over black, luma over
// white, and the two chroma differences (which are the same over either
// background, hence counted twice).
constexpr std::int64_t LUMA_WEIGHT = 3;
constexpr std::int64_t CHROMA_WEIGHT = 2;
constexpr std::int64_t WEIGHTS[4] = {LUMA_WEIGHT, LUMA_WEIGHT, CHROMA_WEIGHT, CHROMA_WEIGHT};

// A colour's look: luma over black, luma over white, then two chroma
// coordinates, each in units of 1/(256 * 255) of a sample.
struct look {
  std::int32_t v[4];
};

inline look look_of(rgba_pixel p) {
  const std::int32_t a = p.a;
  const std::int32_t y = 77 * p.r + 150 * p.g + 29 * p.b;  // 0..65280
  const std::int32_t cb = -43 * p.r - 85 * p.g + 128 * p.b;
  const std::int32_t cr = 128 * p.r - 107 * p.g - 21 * p.b;
  return look{{y * a, y * a + 65280 * (255 - a), cb * a, cr * a}};
}

// The squared, weighted distance between two looks (below 2^54).
inline std::int64_t distance(const look &x, const look &y) {
  std::int64_t d = 0;
  for (int k = 0; k < 4; ++k) {
    const std::int64_t e = std::int64_t{x.v[k]} - y.v[k];
    d += WEIGHTS[k] * e * e;
  }
  return d;
}

// The key the nearest search orders the palette by, and the bound it gives:
// distance(x, y) >= (key(x) - key(y))^2 * LUMA_WEIGHT / 2, since the two
// luma terms together are at least half the square of their sum.
inline std::int64_t order_key(const look &x) { return std::int64_t{x.v[0]} + x.v[1]; }
inline bool bound_exceeds(std::int64_t key_gap, std::int64_t best) {
  // key_gap^2 * LUMA_WEIGHT / 2 > best, without overflow (key_gap < 2^26).
  return key_gap * key_gap * LUMA_WEIGHT > 2 * best;
}

// All fully transparent colours look the same: they are counted as one.
inline rgba_pixel canonical(rgba_pixel p) { return p.a == 0 ? rgba_pixel{0, 0, 0, 0} : p; }

}  // namespace best
