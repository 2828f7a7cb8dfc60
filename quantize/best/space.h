// The space in which the best-quality mode compares colours: how a colour
// looks composited over black and over white, in a luma/chroma basis of the
// encoded samples, each coordinate weighted as measured against CIEDE2000 on
// photographs, artwork and icons (chroma counts more than these luma and
// chroma scales alone would give it, alpha more than luma). Every coordinate is an
// exact integer, linear in the premultiplied samples, so that a cluster's
// centre is a premultiplied mean and all fully transparent colours are one
// point.
#pragma once
#include <cstdint>

#include "quantize/color.h"

namespace best {

// Weights of the squared coordinate differences: the sum of the lumas over
// black and over white (the colour's lightness whatever lies behind it),
// their difference (which depends on alpha alone: how much shows through),
// and the two chroma coordinates, which are the same over either
// background.
constexpr std::int64_t WEIGHTS[4] = {1, 6, 18, 18};

// A colour's look: the luma sum and difference over black and white, then
// two chroma coordinates, in units of 1/(256 * 255) of a sample.
struct look {
  std::int32_t v[4];
};

inline look look_of(rgba_pixel p) {
  const std::int32_t a = p.a;
  const std::int32_t y = 77 * p.r + 150 * p.g + 29 * p.b;  // 0..65280
  const std::int32_t cb = -43 * p.r - 85 * p.g + 128 * p.b;
  const std::int32_t cr = 128 * p.r - 107 * p.g - 21 * p.b;
  const std::int32_t behind = 65280 * (255 - a);  // white's luma through the colour
  return look{{2 * y * a + behind, behind, cb * a, cr * a}};
}

// The squared, weighted distance between two looks (below 2^60).
inline std::int64_t distance(const look &x, const look &y) {
  std::int64_t d = 0;
  for (int k = 0; k < 4; ++k) {
    const std::int64_t e = std::int64_t{x.v[k]} - y.v[k];
    d += WEIGHTS[k] * e * e;
  }
  return d;
}

// All fully transparent colours look the same: they are counted as one.
inline rgba_pixel canonical(rgba_pixel p) { return p.a == 0 ? rgba_pixel{0, 0, 0, 0} : p; }

}  // namespace best
