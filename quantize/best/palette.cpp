/*
 * Chooses an image's palette: it counts the colours, cuts them into boxes, moves the boxes' means
 * to lower the total error, and puts the result in file order. choose_palette drives this, passing
 * the histogram from count_colors to median_cut and refine, and the finished list to file_palette.
 * Colours are compared as looks, in weighted integer coordinates, but averaged by colour_sum over
 * premultiplied samples. nearest_search holds sorted copies of the entries, so it is built anew
 * for each palette. Counting and assignment may run on a team; sorting the keys and adding the
 * costs in colour order keep the outcome independent of how the work was shared.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "quantize/best/best.h"
#include "quantize/best/table.h"

namespace best {

std::uint64_t histogram::pixels() const {
  std::uint64_t total = 0;
  for (std::uint64_t n : counts) total += n;
  return total;
}

// Spreads a cell's samples over the full 0 to 255 range by repeating their top bits downwards. At
// 3 bits, 0xA0 gives 0xA0 | 0x14 | 0x02 = 0xB6, and 0xE0 gives 0xFF, so full samples stay full. At
// 8 bits the loop runs once and changes nothing. `bits` must be positive, or the loop would not
// advance.
rgba_pixel cell_colour(rgba_pixel cell, int bits) {
  auto widen = [bits](std::uint8_t v) {
    unsigned out = 0;
    for (int have = 0; have < 8; have += bits) out |= static_cast<unsigned>(v) >> have;
    return static_cast<std::uint8_t>(out);
  };
  return rgba_pixel{widen(cell.r), widen(cell.g), widen(cell.b), widen(cell.a)};
}

namespace {

// A colour's key at `bits` a sample.
std::uint32_t key_at(std::uint32_t key, int bits) {
  rgba_pixel c;
  std::memcpy(&c, &key, sizeof c);
  return color_key(colour_cell(c, bits));
}

// The counts of an image's colours at the most bits a sample that keeps
// them within `max_colours`: when a new colour passes that, every colour
// is taken a bit further down and the cells that meet are added. The
// precision it ends at is the image's own (the highest at which its
// colours fit), whatever order the pixels come in.
class cell_counter {
 public:
  explicit cell_counter(std::size_t max_colours) : max_(max_colours) {}

  int bits() const { return bits_; }

  // `count` pixels of the colour of `key`, a key at `from_bits`, at least
  // bits().
  void add(std::uint32_t key, int from_bits, std::uint64_t count) {
    // Keys already at the current precision are used as they are; finer ones are reduced first, or
    // one cell would be held under several keys.
    if (from_bits != bits_) key = key_at(key, bits_);
    const std::size_t before = table_.size();
    table_.at(key) += count;
    // Only a new key can take the table past the ceiling. Dropping one bit may merge too few
    // cells, so this repeats until they fit.
    if (table_.size() > before)
      while (table_.size() > max_) lower();
  }

  void take(std::vector<std::uint32_t> &keys, std::vector<std::uint64_t> &counts) const {
    table_.take(keys, counts);
  }

 private:
  void lower() {
    std::vector<std::uint32_t> keys;
    std::vector<std::uint64_t> counts;
    table_.take(keys, counts);
    // take() copies and leaves the table filled, so it is emptied here; otherwise the old keys
    // would stay beside the lowered ones and their pixels would count twice.
    table_ = colour_table{};
    --bits_;
    // Several old keys may now give the same cell, so counts are added rather than assigned, and
    // the pixel total is preserved.
    for (std::size_t i = 0; i < keys.size(); ++i) table_.at(key_at(keys[i], bits_)) += counts[i];
  }

  colour_table table_;
  int bits_ = 8;
  std::size_t max_;
};

// The runs of equal pixels in rows [first, end), each counted as one:
// add(key, count) with the key at full precision.
template <class Add>
void count_runs(rgba_view image, std::uint32_t first, std::uint32_t end, Add &&add) {
  for (std::uint32_t y = first; y < end; ++y) {
    const rgba_pixel *row = image.rows[y];
    std::uint32_t run_key = 0;
    std::uint64_t run = 0;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Fully transparent pixels become one key before the comparison, so a stretch of them is a
      // single run even when their hidden samples differ.
      const std::uint32_t key = color_key(canonical(row[x]));
      // The test on `run` keeps the placeholder key at the start of a row from being reported with
      // a count of zero.
      if (run > 0 && key != run_key) {
        add(run_key, run);
        run = 0;
      }
      run_key = key;
      ++run;
    }
    if (run > 0) add(run_key, run);
  }
}

// The colours a part of the team holds before it hands them on.
constexpr std::size_t PART_COLOURS = std::size_t{1} << 14;

}  // namespace

histogram count_colors(rgba_view image, thread_team *team, std::size_t max_colours) {
  cell_counter counter(max_colours);
  const unsigned parts = team == nullptr || image.height < 64 ? 1 : team->size();
  if (parts <= 1) {
    count_runs(image, 0, image.height,
               [&](std::uint32_t key, std::uint64_t n) { counter.add(key, 8, n); });
  } else {
    // Each part counts into a small table of its own at the precision the
    // counter had when the table was last handed on, and hands it on when
    // full and at the end.
    std::mutex lock;
    team->for_each_part(parts, [&](unsigned p) {
      colour_table part;
      int bits = 8;
      std::vector<std::uint32_t> keys;
      std::vector<std::uint64_t> counts;
      auto hand_on = [&] {
        // The copying and the reset need no lock, since the table belongs to this part; only the
        // merging into the shared counter is serialised.
        part.take(keys, counts);
        part = colour_table{};
        std::lock_guard<std::mutex> hold(lock);
        for (std::size_t i = 0; i < keys.size(); ++i) counter.add(keys[i], bits, counts[i]);
        // Read while the lock is still held. The counter's precision only falls, so this value is
        // at least the counter's at the next hand-on, as counter.add() requires.
        bits = counter.bits();
      };
      // The 64-bit product avoids overflow, and each part ends where the next begins: 100 rows in
      // 3 parts give [0, 33), [33, 66) and [66, 100).
      count_runs(image, static_cast<std::uint32_t>(std::uint64_t{image.height} * p / parts),
                 static_cast<std::uint32_t>(std::uint64_t{image.height} * (p + 1) / parts),
                 [&](std::uint32_t key, std::uint64_t n) {
                   part.at(bits == 8 ? key : key_at(key, bits)) += n;
                   if (part.size() >= PART_COLOURS) hand_on();
                 });
      // Passes on what is left below PART_COLOURS; without it those pixels would be missing from
      // the histogram.
      hand_on();
    });
  }
  // The colours in key order: two passes of a radix sort on 16 bits.
  std::vector<std::uint32_t> keys, sorted;
  std::vector<std::uint64_t> counts, sorted_counts;
  counter.take(keys, counts);
  sorted.resize(keys.size());
  sorted_counts.resize(keys.size());
  // The low half is sorted first and the high half second. Each pass is stable, so keys with equal
  // high halves keep the order of their low halves. Sorting also removes the table's slot order,
  // which depends on the order of insertion.
  for (int shift = 0; shift < 32; shift += 16) {
    // One slot more than there are digits, because counts are stored one place up: after the
    // running sum, start[d] is the number of keys with a smaller digit. Digits 2, 0, 2 give
    // start[0] = 0 and start[2] = 1, so the 0 goes to place 0 and the 2s to places 1 and 2.
    std::vector<std::size_t> start(65537, 0);
    for (std::uint32_t k : keys) ++start[((k >> shift) & 0xFFFF) + 1];
    for (std::size_t d = 1; d <= 65536; ++d) start[d] += start[d - 1];
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::size_t at = start[(keys[i] >> shift) & 0xFFFF]++;
      sorted[at] = keys[i];
      sorted_counts[at] = counts[i];
    }
    keys.swap(sorted);
    counts.swap(sorted_counts);
  }
  histogram h;
  h.bits = counter.bits();
  h.colors.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    rgba_pixel cell;
    std::memcpy(&cell, &keys[i], sizeof cell);
    h.colors[i] = cell_colour(cell, h.bits);
  }
  h.counts = std::move(counts);
  return h;
}

// Weights each sample by its alpha, so a nearly transparent colour has little say in the mean's
// red, green and blue. `count` comes first to make the products 64-bit.
void colour_sum::add(rgba_pixel c, std::uint64_t count) {
  n += count;
  a += count * c.a;
  ra += count * c.r * c.a;
  ga += count * c.g * c.a;
  ba += count * c.b * c.a;
}

// Gives the mean alpha, and the other samples divided back by the alpha sum, rounded to nearest.
// One pixel of red 200 at alpha 255 and one of red 100 at alpha 85 give alpha 170 and red 59500 /
// 340 = 175, not 150. A lone colour with nonzero alpha comes back unchanged, whatever its count.
rgba_pixel colour_sum::mean() const {
  if (n == 0) return rgba_pixel{0, 0, 0, 0};
  const std::uint64_t alpha = (2 * a + n) / (2 * n);
  // A mean alpha that rounds to 0 becomes the one transparent colour. Past this point `a` is above
  // zero, so the divisions in `sample` are defined.
  if (alpha == 0) return rgba_pixel{0, 0, 0, 0};
  auto sample = [&](std::uint64_t s) {
    const std::uint64_t v = (2 * s + a) / (2 * a);
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
  };
  return rgba_pixel{sample(ra), sample(ga), sample(ba), static_cast<std::uint8_t>(alpha > 255 ? 255 : alpha)};
}

namespace {

struct item {
  look l;
  std::uint64_t n;
  rgba_pixel c;
};

// A contiguous stretch of the item list. `sum` and `n` are kept as integers so that median_cut can
// compare against the mean without dividing.
struct box {
  std::size_t first, count;
  double sse;  // weighted squared error about the mean
  int dim;     // the coordinate of largest weighted variance
  std::int64_t sum;  // the sum of count * coordinate over dim
  std::uint64_t n;
};

// Takes the means in one pass and the squared errors in a second. The stretch must hold at least
// one item with a nonzero count, since the means divide by b.n.
box measure(const std::vector<item> &items, std::size_t first, std::size_t count) {
  box b{first, count, 0.0, 0, 0, 0};
  std::int64_t sums[4] = {0, 0, 0, 0};
  for (std::size_t i = first; i < first + count; ++i) {
    b.n += items[i].n;
    for (int k = 0; k < 4; ++k) sums[k] += static_cast<std::int64_t>(items[i].n) * items[i].l.v[k];
  }
  double mean[4], var[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) mean[k] = static_cast<double>(sums[k]) / static_cast<double>(b.n);
  for (std::size_t i = first; i < first + count; ++i)
    for (int k = 0; k < 4; ++k) {
      const double e = items[i].l.v[k] - mean[k];
      var[k] += static_cast<double>(items[i].n) * (e * e);
    }
  // Starting below zero makes coordinate 0 win even when nothing varies; on a tie the lower
  // coordinate stays.
  double widest = -1;
  for (int k = 0; k < 4; ++k) {
    const double w = static_cast<double>(WEIGHTS[k]) * var[k];
    b.sse += w;
    if (w > widest) {
      widest = w;
      b.dim = k;
    }
  }
  b.sum = sums[b.dim];
  return b;
}

}  // namespace

// Starts with one box of all colours and keeps splitting the one with the largest error. It may
// return fewer than `size` entries, once no box has both several colours and some error.
std::vector<rgba_pixel> median_cut(const histogram &h, int size) {
  std::vector<item> items(h.colors.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = item{look_of(h.colors[i]), h.counts[i], h.colors[i]};
  std::vector<box> boxes;
  if (!items.empty()) boxes.push_back(measure(items, 0, items.size()));
  while (static_cast<int>(boxes.size()) < size) {
    // An index one past the end means no box has been picked yet. The strict comparison leaves a
    // tie to the earlier box.
    std::size_t pick = boxes.size();
    for (std::size_t b = 0; b < boxes.size(); ++b)
      if (boxes[b].count > 1 && boxes[b].sse > 0 && (pick == boxes.size() || boxes[b].sse > boxes[pick].sse))
        pick = b;
    if (pick == boxes.size()) break;
    // A copy, because boxes[pick] is overwritten below while the old range is still needed for the
    // upper half.
    const box cut = boxes[pick];
    // Below the mean on one side; both sides hold colours, since the
    // coordinate varies in the box.
    const auto n = static_cast<std::int64_t>(cut.n);
    const int dim = cut.dim;
    const auto begin = items.begin() + static_cast<std::ptrdiff_t>(cut.first);
    // Compares v * n with the sum, which is v below sum / n without rounding. With coordinate 0
    // counted 3 times and 10 once, n is 4 and the sum 10: 0 < 10 goes below, 40 does not. Items
    // move only inside the box's own range, so the other boxes stay valid.
    const auto middle = std::stable_partition(begin, begin + static_cast<std::ptrdiff_t>(cut.count),
                                              [&](const item &it) { return it.l.v[dim] * n < cut.sum; });
    const auto lower = static_cast<std::size_t>(middle - begin);
    boxes[pick] = measure(items, cut.first, lower);
    boxes.push_back(measure(items, cut.first + lower, cut.count - lower));
  }
  std::vector<rgba_pixel> palette;
  for (const box &b : boxes) {
    colour_sum s;
    for (std::size_t i = b.first; i < b.first + b.count; ++i) s.add(items[i].c, items[i].n);
    palette.push_back(s.mean());
  }
  return palette;
}

// Projects the entries on their direction of greatest spread and sorts them by that key, so that
// find() need look only at entries whose keys are close.
nearest_search::nearest_search(const std::vector<rgba_pixel> &palette) {
  const int size = static_cast<int>(palette.size());
  std::vector<look> looks(palette.size());
  for (int i = 0; i < size; ++i) looks[i] = look_of(palette[i]);
  // The widest direction: a few rounds of the power method on the entries'
  // covariance, in coordinates scaled by the square roots of the weights.
  double scale[4], mean[4] = {0, 0, 0, 0}, cov[4][4] = {};
  for (int k = 0; k < 4; ++k) scale[k] = std::sqrt(static_cast<double>(WEIGHTS[k])) / 65536.0;
  for (const look &l : looks)
    for (int k = 0; k < 4; ++k) mean[k] += l.v[k] * scale[k];
  for (int k = 0; k < 4; ++k) mean[k] /= size > 0 ? size : 1;
  for (const look &l : looks)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) cov[j][k] += (l.v[j] * scale[j] - mean[j]) * (l.v[k] * scale[k] - mean[k]);
  double u[4] = {1, 0.5, 0.25, 0.125};
  for (int round = 0; round < 16; ++round) {
    double next[4] = {0, 0, 0, 0}, norm = 0;
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) next[j] += cov[j][k] * u[k];
    for (int j = 0; j < 4; ++j) norm += next[j] * next[j];
    // When all entries look the same the covariance is zero and no direction can be found; `u`
    // then keeps its starting value, which the code below normalises.
    if (!(norm > 0)) break;
    norm = std::sqrt(norm);
    for (int j = 0; j < 4; ++j) u[j] = next[j] / norm;
  }
  double norm = 0;
  for (int j = 0; j < 4; ++j) norm += u[j] * u[j];
  norm = std::sqrt(norm);
  // A unit vector in the weighted space, as coefficients on the looks.
  for (int j = 0; j < 4; ++j) axis_[j] = u[j] / norm * std::sqrt(static_cast<double>(WEIGHTS[j]));
  std::vector<double> keys(palette.size());
  for (int i = 0; i < size; ++i) keys[i] = key(looks[i]);
  index_.resize(palette.size());
  for (int i = 0; i < size; ++i) index_[i] = i;
  std::stable_sort(index_.begin(), index_.end(), [&](int x, int y) { return keys[x] < keys[y]; });
  rank_.resize(palette.size());
  for (int r = 0; r < size; ++r) {
    looks_.push_back(looks[index_[r]]);
    keys_.push_back(keys[index_[r]]);
    // rank_ is the inverse of index_: index_ leads from sorted rank to palette position, rank_
    // back again. Callers deal only in palette positions.
    rank_[index_[r]] = r;
  }
}

// Since the axis is a unit vector in the weighted space, the square of the difference between two
// keys cannot exceed the distance() of their looks, apart from rounding. The early stop in find()
// rests on this.
double nearest_search::key(const look &x) const {
  return axis_[0] * x.v[0] + axis_[1] * x.v[1] + axis_[2] * x.v[2] + axis_[3] * x.v[3];
}

// Uses the entry whose key is next at or above x's as the hint, or the last entry when x lies
// beyond them all. The palette must not be empty.
int nearest_search::find(const look &x) const {
  const double k = key(x);
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), k) - keys_.begin();
  const int r = static_cast<int>(at < static_cast<std::ptrdiff_t>(keys_.size()) ? at : at - 1);
  return find(x, index_[r]);
}

// The hint is a palette position and affects only the speed: equal distances go to the lower
// position, and the margin in `limit` lets such ties be seen, so any valid hint gives the same
// answer.
int nearest_search::find(const look &x, int hint) const {
  const int size = static_cast<int>(looks_.size());
  const double k = key(x);
  int best_rank = rank_[hint];
  std::int64_t best = distance(x, looks_[best_rank]);
  // The gap's square is compared with a margin far above the rounding of
  // the keys, so that no entry nearer than the best is ever passed over.
  double limit = static_cast<double>(best) * (1 + 1e-6) + 1e6;
  auto consider = [&](int r) {
    const std::int64_t d = distance(x, looks_[r]);
    if (d < best || (d == best && index_[r] < index_[best_rank])) {
      best = d;
      best_rank = r;
      limit = static_cast<double>(best) * (1 + 1e-6) + 1e6;
    }
  };
  // Outwards from the hint on both sides.
  const int start = best_rank;
  bool up = true, down = true;
  for (int step = 1; up || down; ++step) {
    if (up) {
      const int r = start + step;
      // A gap of zero or less means the walk has not yet passed x's key, so it goes on. Beyond it
      // gaps only grow, and one too large ends this side: with a best of 10^12, a gap of 999,999
      // is still examined and one of 1,000,010 stops.
      const double gap = r < size ? keys_[r] - k : 0;
      if (r >= size || (gap > 0 && gap * gap > limit)) up = false;
      else consider(r);
    }
    if (down) {
      const int r = start - step;
      const double gap = r >= 0 ? k - keys_[r] : 0;
      if (r < 0 || (gap > 0 && gap * gap > limit)) down = false;
      else consider(r);
    }
  }
  return index_[best_rank];
}

namespace {

// Assigns every colour to its nearest entry (starting from its last one)
// and returns the objective.
double assign(const histogram &h, const std::vector<look> &looks, const nearest_search &search,
              const std::vector<rgba_pixel> &palette, std::vector<int> &nearest, std::vector<double> &costs,
              thread_team *team) {
  // Each colour writes only its own places in `nearest` and `costs`, so chunks can run side by
  // side. An entry of -1 means there is no earlier assignment to use as a hint.
  auto chunk = [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      const int k = nearest[i] >= 0 ? search.find(looks[i], nearest[i]) : search.find(looks[i]);
      nearest[i] = k;
      costs[i] = static_cast<double>(h.counts[i]) * static_cast<double>(distance(looks[i], look_of(palette[k])));
    }
  };
  const std::size_t chunks = (looks.size() + ASSIGN_CHUNK - 1) / ASSIGN_CHUNK;
  if (team == nullptr || team->size() <= 1 || chunks <= 1)
    chunk(0, looks.size());
  else
    team->for_each_part(static_cast<unsigned>(chunks), [&](unsigned c) {
      chunk(std::size_t{c} * ASSIGN_CHUNK, std::min(looks.size(), (std::size_t{c} + 1) * ASSIGN_CHUNK));
    });
  // In colour order, whatever mapped them.
  double total = 0;
  // Floating-point sums depend on their order, so the costs are added here rather than per chunk;
  // refine's decisions then do not vary with the team.
  for (std::size_t i = 0; i < looks.size(); ++i) total += costs[i];
  return total;
}

}  // namespace

double objective(const histogram &h, const std::vector<rgba_pixel> &palette) {
  std::vector<look> looks(h.colors.size());
  for (std::size_t i = 0; i < looks.size(); ++i) looks[i] = look_of(h.colors[i]);
  std::vector<int> nearest(looks.size(), -1);
  std::vector<double> costs(looks.size());
  return assign(h, looks, nearest_search(palette), palette, nearest, costs, nullptr);
}

// Alternates between moving each entry to the mean of its colours and reassigning the colours, and
// returns the cheapest palette met, without its unused entries.
std::vector<rgba_pixel> refine(const histogram &h, std::vector<rgba_pixel> palette, int rounds,
                               double least_gain, thread_team *team) {
  if (palette.empty()) return palette;
  std::vector<look> looks(h.colors.size());
  for (std::size_t i = 0; i < looks.size(); ++i) looks[i] = look_of(h.colors[i]);
  std::vector<int> nearest(looks.size(), -1), kept_nearest;
  std::vector<double> costs(looks.size());
  double kept_cost = assign(h, looks, nearest_search(palette), palette, nearest, costs, team);
  std::vector<rgba_pixel> kept = palette;
  kept_nearest = nearest;
  for (int round = 0; round < rounds && kept_cost > 0; ++round) {
    std::vector<colour_sum> sums(palette.size());
    // Uses the assignment of the last accepted palette, which `palette` still equals here, since a
    // round that does not improve leaves the loop.
    for (std::size_t i = 0; i < looks.size(); ++i) sums[nearest[i]].add(h.colors[i], h.counts[i]);
    std::vector<char> taken(looks.size(), 0);
    for (std::size_t k = 0; k < palette.size(); ++k) {
      if (sums[k].n > 0) {
        palette[k] = sums[k].mean();
        continue;
      }
      // An empty entry takes the colour that costs most, once.
      std::size_t worst = looks.size();
      for (std::size_t i = 0; i < looks.size(); ++i)
        if (!taken[i] && costs[i] > 0 && (worst == looks.size() || costs[i] > costs[worst])) worst = i;
      if (worst == looks.size()) continue;
      taken[worst] = 1;
      palette[k] = h.colors[worst];
    }
    const double cost = assign(h, looks, nearest_search(palette), palette, nearest, costs, team);
    // A round that is no better is dropped whole. `nearest` already describes the rejected palette
    // by then, which is why kept_nearest is stored separately.
    if (!(cost < kept_cost)) break;
    // Must be worked out before kept_cost is replaced. With a cost of 1000 and a least gain of
    // 0.01, falling to 995 is kept but ends the rounds, as 5 is below 10.
    const bool small_gain = kept_cost - cost < kept_cost * least_gain;
    kept_cost = cost;
    kept = palette;
    kept_nearest = nearest;
    if (small_gain) break;
  }
  // Entries that no colour is nearest to buy nothing.
  std::vector<char> used(kept.size(), 0);
  for (int k : kept_nearest) used[k] = 1;
  std::vector<rgba_pixel> out;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (used[k]) out.push_back(kept[k]);
  return out;
}

// Puts entries that are not opaque first, by rising alpha, then the opaque ones by luma. `slot`
// receives the file position of each original entry: alphas 255, 0, 128 give slots 2, 0, 1 and a
// trans_count of 2.
palette_record file_palette(const std::vector<rgba_pixel> &palette, std::vector<int> &slot) {
  const int size = static_cast<int>(palette.size());
  std::vector<int> order(palette.size());
  for (int i = 0; i < size; ++i) order[i] = i;
  auto luma = [](rgba_pixel c) { return 77 * c.r + 150 * c.g + 29 * c.b; };
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    const rgba_pixel p = palette[x], q = palette[y];
    const bool pt = p.a != 255, qt = q.a != 255;
    if (pt != qt) return pt;
    if (pt && p.a != q.a) return p.a < q.a;
    return luma(p) < luma(q);
  });
  palette_record record;
  record.size = size;
  slot.assign(palette.size(), 0);
  for (int s = 0; s < size; ++s) {
    record.colors[s] = palette[order[s]];
    slot[order[s]] = s;
    if (record.colors[s].a != 255) record.trans_count = s + 1;
  }
  record.bit_depth = palette_bit_depth(size);
  return record;
}

chosen choose_palette(rgba_view image, int ncolors, const message_sink &progress, thread_team *team) {
  sink_printf(progress, "  making histogram...");
  const histogram h = count_colors(image, team);
  sink_printf(progress, "%d colors found\n", static_cast<int>(h.colors.size()));
  const int size = static_cast<int>(h.colors.size()) < ncolors ? static_cast<int>(h.colors.size()) : ncolors;
  if (static_cast<int>(h.colors.size()) > ncolors) sink_printf(progress, "  choosing %d colors...\n", size);
  std::vector<rgba_pixel> palette = median_cut(h, size);
  // Refining is left out when the histogram's colours all fit, as the cut can then separate them
  // and has no error to reduce.
  if (static_cast<int>(h.colors.size()) > size) palette = refine(h, std::move(palette), refine_rounds(size), refine_least_gain(size), team);
  // Reached with an empty list only when the histogram has no colours; the record then still has
  // one entry, a transparent one.
  if (palette.empty()) palette.push_back(rgba_pixel{0, 0, 0, 0});
  std::vector<int> slot;
  chosen c;
  c.record = file_palette(palette, slot);
  c.colors.assign(c.record.colors, c.record.colors + c.record.size);
  return c;
}

}  // namespace best
