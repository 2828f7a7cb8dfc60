#include <algorithm>
#include <vector>

#include "reference/reference.h"

namespace reference {

namespace {

struct box {
  std::size_t first, count;  // the box's entries in the histogram
  std::int64_t pixels;
};

int sample(const color_hist_entry &e, int c) {
  return c == 0 ? e.color.r : c == 1 ? e.color.g : c == 2 ? e.color.b : e.color.a;
}

}  // namespace

std::vector<rgba_pixel> median_cut(std::vector<color_hist_entry> h, int palette_size) {
  std::int64_t total = 0;
  for (const color_hist_entry &e : h) total += e.count;
  std::vector<box> boxes = {{0, h.size(), total}};
  while (static_cast<int>(boxes.size()) < palette_size) {
    // The largest box that can be split.
    std::size_t bi = 0;
    while (bi < boxes.size() && boxes[bi].count < 2) ++bi;
    if (bi == boxes.size()) break;
    box &b = boxes[bi];

    // Its widest sample; alpha wins a tie, then red, then green.
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
    for (std::size_t i = b.first; i < b.first + b.count; ++i)
      for (int c = 0; c < 4; ++c) {
        lo[c] = std::min(lo[c], sample(h[i], c));
        hi[c] = std::max(hi[c], sample(h[i], c));
      }
    const int wr = hi[0] - lo[0], wg = hi[1] - lo[1], wb = hi[2] - lo[2], wa = hi[3] - lo[3];
    const int key = wa >= wr && wa >= wg && wa >= wb ? 3 : wr >= wg && wr >= wb ? 0 : wg >= wb ? 1 : 2;
    const auto begin = h.begin() + static_cast<std::ptrdiff_t>(b.first);
    std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(b.count),
                     [&](const color_hist_entry &x, const color_hist_entry &y) { return sample(x, key) < sample(y, key); });

    // Split where the lower part first holds half the box's pixels, leaving
    // at least one entry above.
    const std::int64_t half = b.pixels / 2;
    std::int64_t lower = h[b.first].count;
    std::size_t n = 1;
    while (n < b.count - 1 && lower < half) lower += h[b.first + n++].count;
    const box upper{b.first + n, b.count - n, b.pixels - lower};
    b.count = n;
    b.pixels = lower;
    boxes.push_back(upper);
    std::stable_sort(boxes.begin(), boxes.end(), [](const box &x, const box &y) { return x.pixels > y.pixels; });
  }

  // Each box's weighted mean, truncated; entries past the boxes stay 0.
  std::vector<rgba_pixel> colors(static_cast<std::size_t>(palette_size), rgba_pixel{0, 0, 0, 0});
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    std::int64_t n = 0, sum[4] = {0, 0, 0, 0};
    for (std::size_t i = boxes[k].first; i < boxes[k].first + boxes[k].count; ++i) {
      n += h[i].count;
      for (int c = 0; c < 4; ++c) sum[c] += h[i].count * sample(h[i], c);
    }
    colors[k] = rgba_pixel{static_cast<std::uint8_t>(sum[0] / n), static_cast<std::uint8_t>(sum[1] / n),
                           static_cast<std::uint8_t>(sum[2] / n), static_cast<std::uint8_t>(sum[3] / n)};
  }
  return colors;
}

}  // namespace reference
