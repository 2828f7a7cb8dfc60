#include <cstdlib>

#include "rwpng/rwpng.h"

namespace {

// A filtered byte's size as the choice weighs it: its magnitude read as
// signed.
inline unsigned magnitude(int filtered) {
  const auto v = static_cast<std::uint8_t>(filtered);
  return v < 128 ? v : 256u - v;
}

// The Paeth predictor of a byte from the one before it (a), the one above
// (b) and the one above that (c): whichever is nearest to a + b - c, a
// then b on a tie.
inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The byte at i of the row filtered with `type`.
inline int filtered(int type, const std::uint8_t *row, const std::uint8_t *above, std::size_t i) {
  const int x = row[i];
  const int a = i > 0 ? row[i - 1] : 0, b = above != nullptr ? above[i] : 0;
  const int c = i > 0 && above != nullptr ? above[i - 1] : 0;
  switch (type) {
    case 1: return x - a;
    case 2: return x - b;
    case 3: return x - ((a + b) >> 1);
    case 4: return x - paeth(a, b, c);
    default: return x;
  }
}

// The sums of the five types' bytes in magnitude, in one pass over a row
// that has a row above; the first byte, with nothing before it, apart.
void sums_with_above(const std::uint8_t *row, const std::uint8_t *above, std::size_t n, unsigned long sum[5]) {
  for (int type = 0; type < 5; ++type) sum[type] = magnitude(filtered(type, row, above, 0));
  unsigned long none = 0, sub = 0, up = 0, average = 0, path = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const int x = row[i], a = row[i - 1], b = above[i], c = above[i - 1];
    none += magnitude(x);
    sub += magnitude(x - a);
    up += magnitude(x - b);
    average += magnitude(x - ((a + b) >> 1));
    path += magnitude(x - paeth(a, b, c));
  }
  sum[0] += none;
  sum[1] += sub;
  sum[2] += up;
  sum[3] += average;
  sum[4] += path;
}

}  // namespace

void rwpng_filter_row(std::uint8_t *to, const std::uint8_t *row, const std::uint8_t *above, std::size_t n) {
  unsigned long sum[5] = {};
  if (above != nullptr && n > 0) {
    sums_with_above(row, above, n, sum);
  } else {
    for (int type = 0; type < 5; ++type)
      for (std::size_t i = 0; i < n; ++i) sum[type] += magnitude(filtered(type, row, above, i));
  }
  int best = 0;
  for (int type = 1; type < 5; ++type)
    if (sum[type] < sum[best]) best = type;
  to[0] = static_cast<std::uint8_t>(best);
  for (std::size_t i = 0; i < n; ++i) to[1 + i] = static_cast<std::uint8_t>(filtered(best, row, above, i));
}
