/*
 * Quantizes an image by direct, exhaustive steps: each pixel and colour is compared with the whole
 * palette and no search structure is kept. Pixels are counted into colours, at fewer bits when
 * there are too many; median cut splits these into boxes whose means form a palette, and
 * refinement moves the entries while the total cost falls. The palette is sorted before any index
 * is assigned, so the indices already refer to the final order.
 */
#include "reference/best.h"

#include <algorithm>
#include <map>

#include "quantize/best/space.h"

namespace reference {

namespace {

// Fully transparent pixels look alike whatever their colour samples, so they are made one colour.
rgba_pixel canonical(rgba_pixel p) { return p.a == 0 ? rgba_pixel{0, 0, 0, 0} : p; }

// The premultiplied mean, each sample rounded to the nearest.
rgba_pixel mean_of(const std::vector<best_colour> &colours) {
  std::uint64_t n = 0, a = 0, ra = 0, ga = 0, ba = 0;
  for (const best_colour &c : colours) {
    n += c.count;
    a += c.count * c.color.a;
    ra += c.count * c.color.r * c.color.a;
    ga += c.count * c.color.g * c.color.a;
    ba += c.count * c.color.b * c.color.a;
  }
  if (n == 0) return rgba_pixel{0, 0, 0, 0};
  // Colour is weighted by alpha: one opaque red pixel and one transparent pixel give alpha 128 and
  // still red 255, not 128. An alpha of at least 1 here also means that a is not 0 when sample()
  // divides by it.
  const std::uint64_t alpha = std::min<std::uint64_t>((2 * a + n) / (2 * n), 255);
  if (alpha == 0) return rgba_pixel{0, 0, 0, 0};
  auto sample = [&](std::uint64_t s) { return static_cast<std::uint8_t>(std::min<std::uint64_t>((2 * s + a) / (2 * a), 255)); };
  return rgba_pixel{sample(ra), sample(ga), sample(ba), static_cast<std::uint8_t>(alpha)};
}

struct spread {
  double error = 0;  // weighted squared error about the mean
  int dim = 0;       // coordinate of largest weighted variance
  std::int64_t sum = 0;  // count times that coordinate, summed
  std::int64_t n = 0;
};

// The box must not be empty, as the means divide by its count. The chosen coordinate's sum is
// returned as an integer so that the split can compare against the mean without rounding.
spread spread_of(const std::vector<best_colour> &box) {
  spread s;
  std::int64_t sums[4] = {0, 0, 0, 0};
  for (const best_colour &c : box) {
    const best::look l = best::look_of(c.color);
    s.n += static_cast<std::int64_t>(c.count);
    for (int k = 0; k < 4; ++k) sums[k] += static_cast<std::int64_t>(c.count) * l.v[k];
  }
  double mean[4], var[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) mean[k] = static_cast<double>(sums[k]) / static_cast<double>(s.n);
  for (const best_colour &c : box) {
    const best::look l = best::look_of(c.color);
    for (int k = 0; k < 4; ++k) {
      const double e = l.v[k] - mean[k];
      var[k] += static_cast<double>(c.count) * (e * e);
    }
  }
  // Starting below zero lets the first coordinate win when nothing varies; on a tie the lower
  // coordinate stays.
  double widest = -1;
  for (int k = 0; k < 4; ++k) {
    const double w = static_cast<double>(best::WEIGHTS[k]) * var[k];
    s.error += w;
    if (w > widest) widest = w, s.dim = k;
  }
  s.sum = sums[s.dim];
  return s;
}

// The weights add up to 256 and alpha takes no part; the value serves to order entries.
int luma(rgba_pixel c) { return 77 * c.r + 150 * c.g + 29 * c.b; }

// The sample that stands for v's cell at b bits: the cell's b bits written
// again and again from the top down.
std::uint8_t cell_sample(std::uint8_t v, int b) {
  // For v = 200 at 3 bits the cell is 6 (binary 110), and 192 + 24 + 3 gives 219 (binary
  // 11011011). At 8 bits the sample is unchanged.
  const unsigned cell = v >> (8 - b);
  unsigned out = 0;
  for (int shift = 8 - b; shift > -b; shift -= b) out |= shift >= 0 ? cell << shift : cell >> -shift;
  return static_cast<std::uint8_t>(out);
}

// A colour's cell at b bits a sample, as its colour; a cell of alpha 0 is
// the fully transparent colour.
rgba_pixel cell_of(rgba_pixel p, int b) {
  if (p.a >> (8 - b) == 0) return rgba_pixel{0, 0, 0, 0};
  return rgba_pixel{cell_sample(p.r, b), cell_sample(p.g, b), cell_sample(p.b, b), cell_sample(p.a, b)};
}

}  // namespace

std::vector<best_colour> best_histogram(const std::vector<rgba_pixel> &pixels, std::size_t max_colours,
                                        int *bits) {
  // Each try counts the original pixels afresh with one bit less. The loop must end at 1 bit,
  // where at most 9 cells exist: eight opaque ones and the transparent one. The map hands the
  // colours out in key order, whatever the order of the pixels.
  for (int b = 8;; --b) {
    std::map<std::uint32_t, best_colour> seen;
    for (rgba_pixel p : pixels) {
      const rgba_pixel c = cell_of(canonical(p), b);
      best_colour &entry = seen.emplace(color_key(c), best_colour{c, 0}).first->second;
      ++entry.count;
    }
    if (seen.size() > max_colours && b > 1) continue;
    if (bits != nullptr) *bits = b;
    std::vector<best_colour> out;
    for (const auto &kv : seen) out.push_back(kv.second);
    return out;
  }
}

std::vector<rgba_pixel> best_median_cut(std::vector<best_colour> colours, int size) {
  std::vector<std::vector<best_colour>> boxes;
  if (!colours.empty()) boxes.push_back(colours);
  while (static_cast<int>(boxes.size()) < size) {
    int pick = -1;
    double largest = 0;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      const double e = spread_of(boxes[b]).error;
      // A box of one colour cannot be split and one without error gains nothing by it. When no
      // other box is left, the palette stays smaller than asked. On a tie the earliest box is
      // taken.
      if (boxes[b].size() > 1 && e > largest) largest = e, pick = static_cast<int>(b);
    }
    if (pick < 0) break;
    const spread s = spread_of(boxes[pick]);
    // A colour goes below when its value times the box's count is under the sum, that is, when it
    // is under the mean. Values 10 (count 3) and 50 (count 1) have sum 80: 40 goes below, 200
    // above. The box has spread along this coordinate, so neither half is empty.
    std::vector<best_colour> below, above;
    for (const best_colour &c : boxes[pick])
      (best::look_of(c.color).v[s.dim] * s.n < s.sum ? below : above).push_back(c);
    boxes[pick] = below;
    boxes.push_back(above);
  }
  std::vector<rgba_pixel> palette;
  for (const auto &box : boxes) palette.push_back(mean_of(box));
  return palette;
}

// On equal distances the lowest index wins. An empty palette also gives 0, so callers must have an
// entry before they use the result.
int best_nearest(const std::vector<rgba_pixel> &palette, rgba_pixel p) {
  const best::look x = best::look_of(canonical(p));
  int best_index = 0;
  for (std::size_t i = 1; i < palette.size(); ++i)
    if (best::distance(x, best::look_of(palette[i])) < best::distance(x, best::look_of(palette[best_index])))
      best_index = static_cast<int>(i);
  return best_index;
}

double best_objective(const std::vector<best_colour> &colours, const std::vector<rgba_pixel> &palette) {
  double total = 0;
  for (const best_colour &c : colours)
    total += static_cast<double>(c.count) *
             static_cast<double>(best::distance(best::look_of(c.color), best::look_of(palette[best_nearest(palette, c.color)])));
  return total;
}

// Alternates between giving each colour its nearest entry and moving each entry to the mean of its
// colours, and returns the cheapest palette met. The result may have fewer entries than the one
// passed in.
std::vector<rgba_pixel> best_refine(const std::vector<best_colour> &colours, std::vector<rgba_pixel> palette,
                                    int rounds, double least_gain) {
  if (palette.empty()) return palette;
  std::vector<rgba_pixel> kept = palette;
  double kept_cost = best_objective(colours, palette);
  for (int round = 0; round < rounds && kept_cost > 0; ++round) {
    // The colours of each entry, and what each colour costs.
    std::vector<std::vector<best_colour>> members(palette.size());
    std::vector<double> costs;
    for (const best_colour &c : colours) {
      const int k = best_nearest(palette, c.color);
      members[k].push_back(c);
      costs.push_back(static_cast<double>(c.count) *
                      static_cast<double>(best::distance(best::look_of(c.color), best::look_of(palette[k]))));
    }
    // Keeps two entries without colours from moving to the same one in a round.
    std::vector<bool> taken(colours.size(), false);
    for (std::size_t k = 0; k < palette.size(); ++k) {
      if (!members[k].empty()) {
        palette[k] = mean_of(members[k]);
        continue;
      }
      int worst = -1;
      // An entry no colour chose moves to the colour that cost most under this round's assignment.
      // If no colour with a cost is left, the entry stays where it was.
      for (std::size_t i = 0; i < colours.size(); ++i)
        if (!taken[i] && costs[i] > 0 && (worst < 0 || costs[i] > costs[worst])) worst = static_cast<int>(i);
      if (worst < 0) continue;
      taken[worst] = true;
      palette[k] = colours[worst].color;
    }
    const double cost = best_objective(colours, palette);
    // A round that does not lower the cost is dropped, and kept still holds the palette before it.
    if (!(cost < kept_cost)) break;
    // With a cost of 1000 and least_gain 1e-3, a gain under 1 ends the rounds, though its palette
    // is still kept.
    const bool small_gain = kept_cost - cost < kept_cost * least_gain;
    kept_cost = cost;
    kept = palette;
    if (small_gain) break;
  }
  std::vector<bool> used(kept.size(), false);
  for (const best_colour &c : colours) used[best_nearest(kept, c.color)] = true;
  std::vector<rgba_pixel> out;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (used[k]) out.push_back(kept[k]);
  return out;
}

// Indices are stored in bytes, so ncolors must not exceed 256.
void best_quantize(const std::vector<rgba_pixel> &pixels, int width, int height, int ncolors, bool floyd,
                   std::vector<rgba_pixel> &palette, std::vector<std::uint8_t> &indices) {
  const std::vector<best_colour> colours = best_histogram(pixels);
  const int size = std::min<int>(static_cast<int>(colours.size()), ncolors);
  std::vector<rgba_pixel> chosen = best_median_cut(colours, size);
  if (static_cast<int>(colours.size()) > size) chosen = best_refine(colours, chosen, size > 64 ? 5 : 16, size > 64 ? 1e-3 : 1e-4);
  // An image without pixels still gets one entry.
  if (chosen.empty()) chosen.push_back(rgba_pixel{0, 0, 0, 0});
  palette = chosen;
  // Entries that are not opaque come first, by rising alpha and then luma; opaque ones follow by
  // luma.
  std::stable_sort(palette.begin(), palette.end(), [](rgba_pixel p, rgba_pixel q) {
    if ((p.a != 255) != (q.a != 255)) return p.a != 255;
    if (p.a != 255 && p.a != q.a) return p.a < q.a;
    return luma(p) < luma(q);
  });
  indices.assign(pixels.size(), 0);
  if (!floyd) {
    for (std::size_t i = 0; i < pixels.size(); ++i) indices[i] = static_cast<std::uint8_t>(best_nearest(palette, pixels[i]));
    return;
  }
  // Floyd-Steinberg on rows taken left to right and right to left in turn,
  // the error in 1/256 of a sample, each share passed on in sixteenths; a
  // pixel's carried error (rounded to 1/256) and the error it passes on
  // (7/8 of its own, 6/8 with more than 64 entries, truncated) are each
  // held within 16 samples; the pixel takes the entry nearest to its
  // adjusted colour rounded to 8 bits.
  const std::int32_t limit = 16 * 256;
  const std::int32_t kept = palette.size() > 64 ? 6 : 7;
  auto clamp = [&](std::int32_t e) { return std::max(-limit, std::min(limit, e)); };
  const auto w = static_cast<std::size_t>(width);
  // One spare pixel at either end takes the shares that fall outside the row, so the edges need no
  // test. Pixel x is therefore stored at x + 1.
  std::vector<std::int32_t> here((w + 2) * 4, 0), next((w + 2) * 4, 0);
  for (int y = 0; y < height; ++y) {
    // After the swap this buffer still holds the errors of the row just finished.
    std::fill(next.begin(), next.end(), 0);
    const bool forward = y % 2 == 0;
    for (int i = 0; i < width; ++i) {
      const int x = forward ? i : width - 1 - i;
      const rgba_pixel p = pixels[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
      const int s[4] = {p.r, p.g, p.b, p.a};
      std::int32_t want[4];
      std::uint8_t t[4];
      for (int k = 0; k < 4; ++k) {
        const std::int32_t sixteenths = here[(static_cast<std::size_t>(x) + 1) * 4 + k];
        // Rounds to the nearest with halves going up: 24 sixteenths give 2 and -24 give -1.
        const std::int32_t carried = clamp((sixteenths + (sixteenths >= 0 ? 8 : -7)) / 16);
        want[k] = s[k] * 256 + carried;
        t[k] = static_cast<std::uint8_t>(std::max(0, std::min(255, (want[k] + 128) >> 8)));
      }
      const int chosen_index = best_nearest(palette, rgba_pixel{t[0], t[1], t[2], t[3]});
      indices[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(chosen_index);
      const rgba_pixel c = palette[chosen_index];
      const int got[4] = {c.r, c.g, c.b, c.a};
      const int ahead = forward ? 1 : -1;
      for (int k = 0; k < 4; ++k) {
        // The error is measured from the unrounded wanted value, not from t. Wanting 25800 and
        // getting 96 leaves 1224, of which 1071 is passed on at 7/8.
        const std::int32_t err = clamp((want[k] - got[k] * 256) * kept / 8);
        // The shares 7, 3, 5 and 1 add up to 16, so nothing more is lost in the split. They follow
        // the row's direction, and at the left edge the index works out to the spare pixel 0.
        here[(static_cast<std::size_t>(x + ahead) + 1) * 4 + k] += 7 * err;
        next[(static_cast<std::size_t>(x - ahead) + 1) * 4 + k] += 3 * err;
        next[(static_cast<std::size_t>(x) + 1) * 4 + k] += 5 * err;
        next[(static_cast<std::size_t>(x + ahead) + 1) * 4 + k] += err;
      }
    }
    here.swap(next);
  }
}

}  // namespace reference
