/*
 * Lists an image's distinct colours with their counts, giving up precision until they are few
 * enough. histogram repeats count_colors, lowering the caller's pixels in place with
 * lowered_sample between tries, so they end at the precision of the returned maxval. The list's
 * order follows from bucket_of and the chains.
 */
#include <vector>

#include "reference/reference.h"

namespace reference {

int bucket_of(rgba_pixel p) {
  // At most 255 * 114054 = 29083770, so the sum cannot overflow; (0, 0, 0, 1) gives 24007 % 20023
  // = 3984.
  const std::int32_t sum = p.r * 33023 + p.g * 30013 + p.b * 27011 + p.a * 24007;
  return (sum & 0x7FFFFFFF) % HASH_BUCKETS;
}

bool count_colors(const std::vector<rgba_pixel> &pixels, int max_colors, std::vector<color_hist_entry> &hist) {
  // Each chain lists its colours newest first; a colour is an index into
  // `colors`.
  std::vector<std::vector<int>> chains(HASH_BUCKETS);
  std::vector<color_hist_entry> colors;
  hist.clear();
  for (const rgba_pixel p : pixels) {
    std::vector<int> &chain = chains[static_cast<std::size_t>(bucket_of(p))];
    bool found = false;
    for (const int c : chain) {
      if (same_color(colors[static_cast<std::size_t>(c)].color, p)) {
        ++colors[static_cast<std::size_t>(c)].count;
        found = true;
        break;
      }
    }
    if (found) continue;
    if (static_cast<int>(colors.size()) + 1 > max_colors) return false;
    chain.insert(chain.begin(), static_cast<int>(colors.size()));
    colors.push_back(color_hist_entry(p, 1));
  }
  for (const std::vector<int> &chain : chains)
    for (const int c : chain) hist.push_back(colors[static_cast<std::size_t>(c)]);
  return true;
}

unsigned lowered_sample(unsigned sample, unsigned old_maxval) {
  const unsigned new_maxval = old_maxval / 2;
  // Half the divisor is added to round to nearest: 128 at 255 gives 16383 / 255 = 64.
  return (sample * new_maxval + old_maxval / 2) / old_maxval;
}

unsigned histogram(std::vector<rgba_pixel> &pixels, std::vector<color_hist_entry> &hist) {
  unsigned maxval = 255;
  // Ends by maxval 7 at the latest, where only 8^4 = 4096 colours can exist.
  while (!count_colors(pixels, MAX_COLORS, hist)) {
    for (rgba_pixel &p : pixels) {
      p.r = static_cast<std::uint8_t>(lowered_sample(p.r, maxval));
      p.g = static_cast<std::uint8_t>(lowered_sample(p.g, maxval));
      p.b = static_cast<std::uint8_t>(lowered_sample(p.b, maxval));
      p.a = static_cast<std::uint8_t>(lowered_sample(p.a, maxval));
    }
    maxval /= 2;
  }
  return maxval;
}

}  // namespace reference
