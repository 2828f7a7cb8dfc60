/*
 * Turns pixels into palette indices while spreading each pixel's colour error over its neighbours.
 * diffuse keeps two error rows, one being consumed and one being filled, and swaps them after each
 * image row; nearest picks the entry for each adjusted pixel.
 */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "reference/reference.h"

namespace reference {

// An empty palette gives 0, which diffuse would then read, so its palette needs at least one
// entry, and at most 256 for the index to fit a byte.
int nearest(const rgba_pixel *palette, int size, rgba_pixel p) {
  int best = 0;
  std::int32_t best_distance = 0;
  for (int i = 0; i < size; ++i) {
    const rgba_pixel m = palette[i];
    const std::int32_t d = (p.r - m.r) * (p.r - m.r) + (p.g - m.g) * (p.g - m.g) + (p.b - m.b) * (p.b - m.b) +
                           (p.a - m.a) * (p.a - m.a);
    if (i == 0 || d < best_distance) best = i, best_distance = d;
  }
  return best;
}

std::vector<std::uint8_t> diffuse(std::vector<rgba_pixel> &pixels, int width, int height,
                                  const std::vector<rgba_pixel> &palette, int maxval, unsigned seed) {
  constexpr int SCALE = 1024;
  const auto w = static_cast<std::size_t>(width);
  // The errors of this row and the next, per sample, with a column of room
  // on each side.
  std::vector<std::vector<int>> current(4, std::vector<int>(w + 2)), next = current;
  std::srand(seed);
  // The nesting fixes which rand() value each sample gets, so swapping the loops would change the
  // output.
  for (std::size_t k = 0; k < w + 2; ++k)
    for (int c = 0; c < 4; ++c) current[static_cast<std::size_t>(c)][k] = std::rand() % (2 * SCALE) - SCALE;

  std::vector<std::uint8_t> indices(w * static_cast<std::size_t>(height));
  bool left_to_right = true;
  for (int y = 0; y < height; ++y) {
    // After the swap this row still holds errors already used.
    for (std::vector<int> &row : next) std::fill(row.begin(), row.end(), 0);
    for (int step = 0; step < width; ++step) {
      const int x = left_to_right ? step : width - 1 - step;
      rgba_pixel &p = pixels[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
      int s[4] = {p.r, p.g, p.b, p.a};
      // The division truncates towards zero, so of the starting noise alone only -1024 moves a
      // sample, by -1.
      for (int c = 0; c < 4; ++c)
        s[c] = std::clamp(s[c] + current[static_cast<std::size_t>(c)][static_cast<std::size_t>(x + 1)] / SCALE, 0, maxval);
      const rgba_pixel adjusted{static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
                                static_cast<std::uint8_t>(s[2]), static_cast<std::uint8_t>(s[3])};
      const int best = nearest(palette.data(), static_cast<int>(palette.size()), adjusted);
      const rgba_pixel m = palette[static_cast<std::size_t>(best)];
      const int chosen[4] = {m.r, m.g, m.b, m.a};
      for (int c = 0; c < 4; ++c) {
        // Measured from the clamped value, so what the clamp cut off is not passed on. The factor
        // 1024 makes the sixteenths exact: an error of 10 is 10240, shared as 4480, 1920, 3200 and
        // 640.
        const int error = (s[c] - chosen[c]) * SCALE;
        std::vector<int> &here = current[static_cast<std::size_t>(c)], &below = next[static_cast<std::size_t>(c)];
        const auto at = static_cast<std::size_t>(x + 1);  // this pixel's column in the error rows
        // At the row's ends these reach columns 0 and w + 1, whose errors no pixel reads.
        const std::size_t ahead = left_to_right ? at + 1 : at - 1, behind = left_to_right ? at - 1 : at + 1;
        here[ahead] += error * 7 / 16;
        below[behind] += error * 3 / 16;
        below[at] += error * 5 / 16;
        below[ahead] += error / 16;
      }
      p = adjusted;
      indices[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(best);
    }
    std::swap(current, next);
    left_to_right = !left_to_right;
  }
  return indices;
}

}  // namespace reference
