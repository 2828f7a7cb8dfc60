// The histogram's counter: the colours met in the order met, with their
// counts, found again through an open-addressed index with a table of
// recent colours in front of it, new colours' slots asked for ahead of time,
// and, when asked, each pixel's colour as its position; and what the count
// on one thread (precision_lowering.cpp) and on a team (team_count.cpp)
// share. Inside the histogram's room only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"
#include "quantize/kernels/kernels.h"

namespace histogram_detail {

// The colours met so far, in the order they were met, with their counts,
// and an open-addressed index of them by colour: words of 16 bits of the
// colour's hash (those that do not choose its slot) above 1 + its position
// in `met`, 0 marking an empty slot, at most half of them used. A word
// whose hash bits match is checked against the colour in `met`, whose
// count a pixel of that colour then adds to in any case. The order of the
// histogram comes from `met` at the end, so the index may place colours
// anywhere.
static_assert(MAX_HIST_COLORS < 0xFFFF, "1 + a position fits 16 bits");

struct counter {
  color_hist_entry *met = nullptr;
  std::uint32_t *slots = nullptr;
  std::size_t slot_bytes = 0;  // room for the histogram too (see release_slots)
  std::uint32_t mask = 0;
  int shift = 32;
  std::int32_t *count;
  std::int32_t max_colors;
  const kernels &k;
  // Set when the tables cannot be allocated.
  stage_status failure = STAGE_OK;
  // The position of the previous pixel's colour.
  std::uint32_t last_at = 0;
  // When not null, each pixel counted as read gets its colour's position
  // here, at the pixel's place in row order.
  std::uint16_t *positions = nullptr;
  // Recent colours, direct-mapped, in front of the slots, as the colour key
  // above 1 + its position (0: empty): an image whose colours come back soon
  // finds them in the nearest cache. A small image uses only part of it.
  // Without it (`recent_on` false) every colour goes to the slots.
  static constexpr int RECENT_BITS = 12;
  std::uint64_t recent[1 << RECENT_BITS];
  int recent_shift = 32 - RECENT_BITS;
  bool recent_on = true;

  // Room for the colours of an image of that many pixels, up to the
  // ceiling, with the table of recent colours or without; `failure` says
  // when it cannot be had.
  counter(std::int32_t *n, std::int32_t max, std::uint64_t pixels, const kernels &kern, bool recent_colors = true)
      : count(n), max_colors(max > 0 ? max : 0), k(kern), recent_on(recent_colors) {
    *count = 0;
    int bits = 6;
    while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
    recent_shift = 32 - bits;
    if (recent_on) std::memset(recent, 0, sizeof(std::uint64_t) << bits);
    const std::uint64_t room = pixels < static_cast<std::uint64_t>(max_colors) ? pixels : max_colors;
    std::uint32_t size = 64;
    while (size < 2 * room) size *= 2;
    mask = size - 1;
    for (std::uint32_t s = size; s > 1; s /= 2) --shift;
    // The histogram, in bucket order, is written over the index at the end:
    // the block has room for it, whose pages only that writing touches.
    slot_bytes = std::max(std::size_t{size} * sizeof(std::uint32_t), static_cast<std::size_t>(room) * sizeof(color_hist_entry));
    slots = static_cast<std::uint32_t *>(ombrette_alloc_zeroed(slot_bytes, std::size_t{size} * sizeof(std::uint32_t)));
    if (slots == nullptr) {
      failure = STAGE_NOMEM_TABLE;
      return;
    }
    met = static_cast<color_hist_entry *>(ombrette_alloc_array(static_cast<std::size_t>(room),
                                                                sizeof(color_hist_entry)));
    if (met == nullptr) failure = STAGE_NOMEM_COUNTER;
  }
  counter(const counter &) = delete;
  counter &operator=(const counter &) = delete;
  ~counter() {
    ombrette_free(slots);
    ombrette_free(met);
  }

  // Starts again with no colour.
  void restart() {
    *count = 0;
    if (recent_on) std::memset(recent, 0, sizeof(std::uint64_t) << (32 - recent_shift));
    std::memset(slots, 0, (std::size_t{mask} + 1) * sizeof(std::uint32_t));
  }

  // The colours met so far taken to a lower precision through `map`, in
  // place: taken oldest first, mapped and added with their counts, they
  // give the colours, counts and order that counting the same pixels
  // again at that precision would give. The i-th colour of the lower
  // precision is written once the i-th of the old ones or a later one has
  // been read, so the array serves both.
  void lower(const std::uint8_t *map) {
    const std::int32_t n = *count < max_colors ? *count : max_colors;
    restart();
    for (std::int32_t i = 0; i < n; ++i) {
      const color_hist_entry old = met[i];
      const rgba_pixel p = old.color;
      add(rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]});  // never over: fewer colours than before
      last_count() += old.count - 1;
    }
  }

  // The colours met (not the one too many, if any), which the caller then
  // owns.
  counted_colors release() {
    counted_colors colors{met, *count < max_colors ? *count : max_colors};
    met = nullptr;
    return colors;
  }

  // The index's memory, which the caller then owns (its contents are of no
  // more use), and its size in bytes.
  void *release_slots(std::size_t &bytes) {
    bytes = slot_bytes;
    void *s = slots;
    slots = nullptr;
    return s;
  }

  static std::uint32_t hash_of(std::uint32_t key) { return key * 2654435761u; }

  // The count of the previous pixel's colour.
  std::int64_t &last_count() { return met[last_at].count; }

  // Asks for p's first slot ahead of its add: on a colour-rich image most
  // adds miss the processor's caches, and new colours, which the processor
  // cannot foresee, would otherwise wait for them one at a time.
  void prefetch(rgba_pixel p) { hold().prefetch(p); }

  // False when p is one colour too many.
  bool add(rgba_pixel p) { return recent_on ? add_through<true>(p) : add_through<false>(p); }

  // What an add reads and writes besides the tables' contents: a count
  // over a span holds it in registers (`hold`), and gives it back after
  // (`put`), where stores to the tables would make it read from memory
  // again and again.
  struct cursor {
    color_hist_entry *met;
    std::uint32_t *slots;
    std::uint64_t *recent;
    std::uint32_t mask;
    int shift, recent_shift;
    std::int32_t count, max_colors;
    std::uint32_t last_at;

    std::int64_t &last_count() const { return met[last_at].count; }
    void prefetch(rgba_pixel p) const { __builtin_prefetch(slots + (hash_of(color_key(p)) >> shift)); }

    // add, knowing whether the table of recent colours is on.
    template <bool Recent>
    bool add(rgba_pixel p) {
      const std::uint32_t key = color_key(p);
      const std::uint32_t hash = hash_of(key);
      std::uint64_t *front = Recent ? &recent[hash >> recent_shift] : nullptr;
      if (Recent && static_cast<std::uint32_t>(*front >> 32) == key && static_cast<std::uint32_t>(*front) != 0) {
        last_at = static_cast<std::uint32_t>(*front) - 1;
        ++last_count();
        return true;
      }
      const std::uint32_t tag = hash << 16;
      std::uint32_t h = hash >> shift;
      for (;; h = (h + 1) & mask) {
        const std::uint32_t s = slots[h];
        if (s == 0 || ((s & 0xFFFF0000u) == tag && color_key(met[(s & 0xFFFF) - 1].color) == key)) break;
      }
      if (slots[h] == 0) {
        if (count == max_colors) {
          ++count;
          return false;
        }
        slots[h] = tag | static_cast<std::uint32_t>(++count);
        met[count - 1] = color_hist_entry{p, 0, static_cast<std::uint32_t>(count - 1)};
      }
      const std::uint32_t at = slots[h] & 0xFFFF;
      if (Recent) *front = std::uint64_t{key} << 32 | at;
      last_at = at - 1;
      ++last_count();
      return true;
    }
  };
  cursor hold() { return cursor{met, slots, recent, mask, shift, recent_shift, *count, max_colors, last_at}; }
  void put(const cursor &held) {
    *count = held.count;
    last_at = held.last_at;
  }

  // add, knowing whether the table of recent colours is on.
  template <bool Recent>
  bool add_through(rgba_pixel p) {
    cursor held = hold();
    const bool added = held.add<Recent>(p);
    put(held);
    return added;
  }
};

// Calls f(row, first column, end column) for the pixels [begin, end) of the
// image in row order.
template <class F>
inline void for_each_run_of_rows(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                          std::uint64_t end, F f) {
  const auto w = static_cast<std::uint64_t>(width);
  while (begin < end) {
    const std::uint64_t y = begin / w, x = begin % w;
    const std::uint64_t stop = end - begin < w - x ? x + (end - begin) : w;
    if (!f(rows[y], static_cast<std::int32_t>(x), static_cast<std::int32_t>(stop))) return;
    begin += stop - x;
  }
}

// An image counted on one thread with at most this many pixels counts
// faster without the table of recent colours: 3 to 10% on the histograms of
// real icons and photographs of up to 512 x 512, where most colours come
// back, if at all, from farther than the table keeps. Above it generated
// photographs and graphics gain by it.
constexpr std::uint64_t RECENT_MIN_PIXELS = std::uint64_t{1} << 20;

// How many pixels ahead the next colour's slot is asked for.
constexpr std::int32_t PREFETCH_AHEAD = 8;

// Counts the pixels [begin, end), mapping each sample with `map` first when
// Mapped and storing the result; a run of pixels equal to the one before is
// counted at once. Returns the position of the colour that passed the
// ceiling, or `end`. Recent: the counter's table of recent colours is on.
template <bool Mapped, bool Recent>
std::uint64_t count_span_through(counter &c, rgba_pixel *const *rows, std::int32_t width,
                                 std::uint64_t begin, std::uint64_t end, const std::uint8_t *map) {
  const auto w = static_cast<std::uint64_t>(width);
  counter::cursor held = c.hold();
  std::uint16_t *const positions = c.positions;
  for (std::uint64_t pos = begin; pos < end;) {
    rgba_pixel *const row = rows[pos / w];
    const std::int32_t first = static_cast<std::int32_t>(pos % w);
    const std::int32_t stop = end - pos < w - static_cast<std::uint64_t>(first)
                                  ? first + static_cast<std::int32_t>(end - pos)
                                  : width;
    rgba_pixel mapped{0, 0, 0, 0};
    std::int32_t over = stop;  // the column of the colour past the ceiling
    auto fresh = [&](std::int32_t x) {
      if (!Mapped && x + PREFETCH_AHEAD < stop) {
        const rgba_pixel q = row[x + PREFETCH_AHEAD];
        held.prefetch(q);
      }
      rgba_pixel p = row[x];
      if (Mapped) {
        p = rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]};
        row[x] = p;
        mapped = p;
      }
      if (!held.add<Recent>(p)) {
        over = x;
        return false;
      }
      if (!Mapped && positions != nullptr) positions[pos - first + x] = static_cast<std::uint16_t>(held.last_at);
      return true;
    };
    // A run of pixels equal to the one before (as read) counts at once: the
    // one before was counted last.
    auto repeat = [&](std::int32_t x, std::int32_t run) {
      held.last_count() += run - x;
      if (Mapped)
        for (std::int32_t k = x; k < run; ++k) row[k] = mapped;
      if (!Mapped && positions != nullptr)
        std::fill(positions + (pos - first + x), positions + (pos - first + run),
                  static_cast<std::uint16_t>(held.last_at));
    };
    if (!for_each_run(c.k, row, first, stop, [](rgba_pixel q) { return color_key(q); }, fresh, repeat)) {
      c.put(held);
      return pos + static_cast<std::uint64_t>(over - first);
    }
    pos += static_cast<std::uint64_t>(stop - first);
  }
  c.put(held);
  return end;
}

// count_span_through with the counter's table of recent colours or without,
// chosen once for the span.
template <bool Mapped>
std::uint64_t count_span(counter &c, rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                         std::uint64_t end, const std::uint8_t *map) {
  return c.recent_on ? count_span_through<Mapped, true>(c, rows, width, begin, end, map)
                     : count_span_through<Mapped, false>(c, rows, width, begin, end, map);
}

// The precisions tried in turn: the samples as read (maxval 255), then each
// halving of the one before.
struct precision_ladder {
  unsigned maxval = 255;
  std::uint8_t step[256] = {};  // the previous precision -> this one
  std::uint8_t from_read[256];  // the samples as read -> this one

  precision_ladder() {
    for (unsigned s = 0; s < 256; ++s) from_read[s] = static_cast<std::uint8_t>(s);
  }
  bool as_read() const { return maxval == 255; }
  // The map from the samples as read, and from the previous precision: null
  // as read.
  const std::uint8_t *map() const { return as_read() ? nullptr : from_read; }
  const std::uint8_t *step_down() const { return as_read() ? nullptr : step; }
  void lower() {
    maxval = precision_step(step, maxval);
    for (unsigned s = 0; s < 256; ++s) from_read[s] = step[from_read[s]];
  }
  // An attempt begins, and is told.
  static void tell_attempt(const message_sink &progress);
  // The colours did not fit: the next precision, told.
  void lower(const message_sink &progress);
};

// The count on one thread (precision_lowering.cpp) and on a team
// (team_count.cpp), as color_hist_compute.
stage_status count_on_one_thread(const histogram_request &request, const message_sink &progress,
                                 histogram_result &result);
stage_status count_on_team(const histogram_request &request, const message_sink &progress,
                           histogram_result &result);

// The histogram of the counter's colours, in bucket order; the colours in
// the order met go to *keep when it is not null.
stage_status finish(counter &c, color_hist_entry **hist, counted_colors *keep);

// Rewrites the pixels [begin, end) (row order) through `map`, the first
// halving computed on vectors, other maps looked up.
void map_pixel_span(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin, std::uint64_t end,
                    const std::uint8_t *map, const kernels &k);

}  // namespace histogram_detail
