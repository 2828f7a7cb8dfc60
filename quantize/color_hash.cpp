#include "quantize/color_hash.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "quantize/exit_codes.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"

struct color_node_block {
  color_node_block *next;  // the block allocated after this one
  std::int32_t size;
  std::int32_t used;
  color_hash_node nodes[1];  // `size` nodes
};

namespace {

constexpr std::int32_t SMALL_HISTOGRAM = 2048;

// Blocks double from 64 nodes up to 4096, so that a small image allocates
// little and a large one few times.
color_hash_node *take_node(color_hash_table &table) {
  color_node_block *last = table.last_block;
  if (last == nullptr || last->used == last->size) {
    const std::int32_t size = last == nullptr ? 64 : last->size < 4096 ? last->size * 2 : 4096;
    auto *block = static_cast<color_node_block *>(ombrette_alloc(
        sizeof(color_node_block) + (static_cast<std::size_t>(size) - 1) * sizeof(color_hash_node)));
    if (block == nullptr) return nullptr;
    *block = color_node_block{nullptr, size, 0, {}};
    (last == nullptr ? table.first_block : last->next) = block;
    table.last_block = last = block;
  }
  return &last->nodes[last->used++];
}

// Calls f(node) for every node of the table in the order they were added.
template <class F>
void for_each_node(const color_hash_table &table, F f) {
  for (const color_node_block *b = table.first_block; b != nullptr; b = b->next)
    for (std::int32_t i = 0; i < b->used; ++i) f(b->nodes[i]);
}

}  // namespace

color_hash_table color_hash_alloc() {
  auto **buckets = static_cast<color_hash_node **>(
      ombrette_alloc_array(COLOR_HASH_SIZE, sizeof(color_hash_node *)));
  if (buckets == nullptr)
    report_and_exit(EXIT_NOMEM_HASH_TABLE, "  out of memory allocating hash table\n");
  for (int i = 0; i < COLOR_HASH_SIZE; ++i) buckets[i] = nullptr;
  return color_hash_table{buckets, nullptr, nullptr};
}

std::int64_t color_hash_lookup(const color_hash_table &table, rgba_pixel p) {
  for (const color_hash_node *n = table.buckets[color_hash(p)]; n != nullptr; n = n->next)
    if (same_color(n->color, p)) return n->value;
  return -1;
}

bool color_hash_add(color_hash_table &table, rgba_pixel p, std::int64_t value) {
  color_hash_node *node = take_node(table);
  if (node == nullptr) return false;
  int bucket = color_hash(p);
  *node = color_hash_node{p, value, table.buckets[bucket]};
  table.buckets[bucket] = node;
  return true;
}

void color_hash_free(color_hash_table &table) {
  while (table.first_block != nullptr) {
    color_node_block *next = table.first_block->next;
    ombrette_free(table.first_block);
    table.first_block = next;
  }
  table.last_block = nullptr;
  ombrette_free(table.buckets);
  table.buckets = nullptr;
}

namespace {

// A table being filled from pixels, with the count of distinct colours and
// its ceiling.
struct counter {
  color_hash_table table;
  std::int32_t *count;
  std::int32_t max_colors;
  // The nodes of recent colours, direct-mapped, in front of the buckets: the
  // counts are the same, the chain walks fewer.
  // A small image uses only part of it, so that its set-up stays small too.
  static constexpr int RECENT_BITS = 12;
  color_hash_node *recent[1 << RECENT_BITS];
  int recent_shift = 32 - RECENT_BITS;

  // The node of the previous pixel. A repeat is not tested for here: it
  // finds its node in the front table, with no branch the processor cannot
  // foresee.
  color_hash_node *last = nullptr;

  // The front table is sized for an image of that many pixels.
  counter(color_hash_table t, std::int32_t *n, std::int32_t max, std::uint64_t pixels)
      : table(t), count(n), max_colors(max) {
    int bits = 6;
    while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
    recent_shift = 32 - bits;
    for (int i = 0; i < 1 << bits; ++i) recent[i] = nullptr;
  }

  // False when p is one colour too many.
  bool add(rgba_pixel p) {
    const std::uint32_t key = color_key(p);
    color_hash_node *&front = recent[(key * 2654435761u) >> recent_shift];
    if (front != nullptr && color_key(front->color) == key) {
      ++front->value;
      last = front;
      return true;
    }
    const int bucket = color_hash(p);
    color_hash_node *n = table.buckets[bucket];
    while (n != nullptr && color_key(n->color) != key) n = n->next;
    if (n != nullptr) {
      ++n->value;
    } else {
      if (++*count > max_colors) return false;
      if (!color_hash_add(table, p, 1))
        report_and_exit(EXIT_NOMEM_HASH_NODE, "  out of memory computing hash table\n");
      n = table.buckets[bucket];
    }
    front = n;
    last = n;
    return true;
  }
};

// Calls f(row, first column, end column) for the pixels [begin, end) of the
// image in row order.
template <class F>
void for_each_run_of_rows(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                          std::uint64_t end, F f) {
  const auto w = static_cast<std::uint64_t>(width);
  while (begin < end) {
    const std::uint64_t y = begin / w, x = begin % w;
    const std::uint64_t stop = end - begin < w - x ? x + (end - begin) : w;
    if (!f(rows[y], static_cast<std::int32_t>(x), static_cast<std::int32_t>(stop))) return;
    begin += stop - x;
  }
}

// The end of the run of pixels of colour `key` that starts at x (or x itself).
inline std::int32_t run_end(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key) {
#if defined(__SSE2__)
  const __m128i k = _mm_set1_epi32(static_cast<int>(key));
  for (; x + 4 <= stop; x += 4) {
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), k));
    if (same != 0xFFFF) return x + __builtin_ctz(static_cast<unsigned>(~same)) / 4;
  }
#endif
  while (x < stop && color_key(row[x]) == key) ++x;
  return x;
}

// Counts the pixels [begin, end), mapping each sample with `map` first when
// Mapped and storing the result; a run of pixels equal to the one before is
// counted at once. Returns the position of the colour that passed the
// ceiling, or `end`.
template <bool Mapped>
std::uint64_t count_span(counter &c, rgba_pixel *const *rows, std::int32_t width,
                         std::uint64_t begin, std::uint64_t end, const std::uint8_t *map) {
  const auto w = static_cast<std::uint64_t>(width);
  for (std::uint64_t pos = begin; pos < end;) {
    rgba_pixel *const row = rows[pos / w];
    const std::int32_t first = static_cast<std::int32_t>(pos % w);
    const std::int32_t stop = end - pos < w - static_cast<std::uint64_t>(first)
                                  ? first + static_cast<std::int32_t>(end - pos)
                                  : width;
    std::uint32_t previous = 0;  // not read before it is set: x > first
    rgba_pixel mapped{0, 0, 0, 0};
    for (std::int32_t x = first; x < stop;) {
      const std::uint32_t raw = color_key(row[x]);
      if (raw == previous && c.last != nullptr && x > first) {
        // A run of pixels equal to the one before (as read) counts at once.
        const std::int32_t run = run_end(row, x + 1, stop, raw);
        c.last->value += run - x;
        if (Mapped)
          for (std::int32_t k = x; k < run; ++k) row[k] = mapped;
        x = run;
        continue;
      }
      previous = raw;
      rgba_pixel p = row[x];
      if (Mapped) {
        p = rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]};
        row[x] = p;
        mapped = p;
      }
      if (!c.add(p)) return pos + static_cast<std::uint64_t>(x - first);
      ++x;
    }
    pos += static_cast<std::uint64_t>(stop - first);
  }
  return end;
}

#if defined(__SSE2__)
// The first halving, from maxval 255 to 127: s to (127 s + 127) / 255,
// rounded down.
inline std::uint8_t first_halving_of(unsigned s) { return static_cast<std::uint8_t>((s * 127 + 127) / 255); }

// True when `map` is the first halving.
bool is_first_halving(const std::uint8_t *map) {
  for (unsigned v = 0; v < 256; ++v)
    if (map[v] != first_halving_of(v)) return false;
  return true;
}

// The first halving of every sample of [x, stop), sixteen samples at a time,
// computed rather than looked up: t = 127 s + 127 stays below 255 * 255, where
// t / 255 is exactly (t + 1 + (t >> 8)) >> 8.
void first_halving(rgba_pixel *row, std::int32_t x, std::int32_t stop) {
  const __m128i zero = _mm_setzero_si128(), k127 = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  auto halve = [&](__m128i s16) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(s16, k127), k127);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
  };
  for (; x + 4 <= stop; x += 4) {
    auto *at = reinterpret_cast<__m128i *>(row + x);
    const __m128i v = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_packus_epi16(halve(_mm_unpacklo_epi8(v, zero)), halve(_mm_unpackhi_epi8(v, zero))));
  }
  for (; x < stop; ++x) {
    rgba_pixel &p = row[x];
    p = rgba_pixel{first_halving_of(p.r), first_halving_of(p.g), first_halving_of(p.b), first_halving_of(p.a)};
  }
}
#endif

// Rewrites the pixels [begin, end) through `map`: every pixel through the
// table, with no branch on repeats, which the processor cannot foresee; but
// runs of four repeats at once.
void map_span(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
              std::uint64_t end, const std::uint8_t *map) {
#if defined(__SSE2__)
  if (is_first_halving(map)) {
    for_each_run_of_rows(rows, width, begin, end, [](rgba_pixel *row, std::int32_t x, std::int32_t stop) {
      first_halving(row, x, stop);
      return true;
    });
    return;
  }
#endif
  for_each_run_of_rows(rows, width, begin, end, [map](rgba_pixel *row, std::int32_t x, std::int32_t stop) {
    std::uint32_t last_read = 0, last_mapped = 0;
    auto map_one = [&](rgba_pixel &p) {
      last_read = color_key(p);
      p = rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]};
      last_mapped = color_key(p);
    };
    if (x == stop) return true;
    map_one(row[x++]);
#if defined(__SSE2__)
    for (; x + 4 <= stop; x += 4) {
      // Against the pixels as read; the one before is rewritten already.
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
      const __m128i before = _mm_or_si128(_mm_slli_si128(here, 4), _mm_cvtsi32_si128(static_cast<int>(last_read)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(here, before)) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), _mm_set1_epi32(static_cast<int>(last_mapped)));
      } else {
        for (std::int32_t k = x; k < x + 4; ++k) map_one(row[k]);
      }
    }
#endif
    for (; x < stop; ++x) map_one(row[x]);
    return true;
  });
}

#if defined(__SSE2__)
// count_span with the first halving as its map: each row's part is halved
// sixteen samples at a time before it is counted. `halved_end` tells how far
// the pixels hold the halved samples, which may pass the colour over the
// ceiling by the rest of its row.
std::uint64_t count_span_halved(counter &c, rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                                std::uint64_t end, std::uint64_t &halved_end) {
  std::uint64_t stop = end;
  halved_end = begin;
  for_each_run_of_rows(rows, width, begin, end, [&](rgba_pixel *row, std::int32_t x, std::int32_t last) {
    first_halving(row, x, last);
    const std::uint64_t from = halved_end;
    halved_end += static_cast<std::uint64_t>(last - x);
    stop = count_span<false>(c, rows, width, from, halved_end, nullptr);
    return stop == halved_end;
  });
  return stop == halved_end ? end : stop;
}
#endif

// An image of at most this many pixels, which cannot pass the ceiling, is
// counted without the bucket array: for an icon, clearing and walking 20023
// buckets would cost more than counting its pixels.
constexpr std::uint64_t SMALL_IMAGE_PIXELS = 16384;

// The histogram of a small image, in the order the buckets give: the colours
// are counted in an open-addressed table in the order met, then put in
// bucket order, newest first within a bucket, by two stable passes of a
// radix sort on the bucket number.
color_hist_entry *small_image_histogram(rgba_pixel *const *rows, std::int32_t width,
                                        std::int32_t height, std::int32_t *out_count) {
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  std::uint32_t size = 64;
  while (size < 2 * total) size *= 2;
  // Pairs (colour key, 1 + index of the colour); index 0 marks an empty slot.
  auto *slots = static_cast<std::uint32_t *>(ombrette_alloc_array(2 * std::size_t{size}, sizeof(std::uint32_t)));
  if (slots == nullptr)
    report_and_exit(EXIT_NOMEM_HASH_TABLE, "  out of memory allocating hash table\n");
  auto *met = static_cast<color_hist_entry *>(
      ombrette_alloc_array(total > 0 ? static_cast<std::size_t>(total) : 1, sizeof(color_hist_entry)));
  if (met == nullptr) {
    ombrette_free(slots);
    report_and_exit(EXIT_NOMEM_HASH_NODE, "  out of memory computing hash table\n");
  }
  std::memset(slots, 0, 2 * std::size_t{size} * sizeof(std::uint32_t));
  int shift = 32;
  for (std::uint32_t s = size; s > 1; s /= 2) --shift;
  const std::uint32_t mask = size - 1;
  std::uint32_t count = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    const rgba_pixel *row = rows[y];
    for (std::int32_t x = 0; x < width; ++x) {
      // No test for a repeat of the previous pixel: the table is sparse, and
      // its first probe finds the colour almost always.
      const std::uint32_t key = color_key(row[x]);
      std::uint32_t h = (key * 2654435761u) >> shift;
      while (slots[2 * h + 1] != 0 && slots[2 * h] != key) h = (h + 1) & mask;
      if (slots[2 * h + 1] == 0) {
        slots[2 * h] = key;
        slots[2 * h + 1] = ++count;
        met[count - 1] = color_hist_entry{row[x], 0};
      }
      ++met[slots[2 * h + 1] - 1].value;
    }
  }
  *out_count = static_cast<std::int32_t>(count);

  auto *hist = static_cast<color_hist_entry *>(ombrette_alloc_array(count > 0 ? count : 1, sizeof(color_hist_entry)));
  if (hist == nullptr) {
    ombrette_free(met);
    ombrette_free(slots);
    report_and_exit(EXIT_NOMEM_HISTOGRAM, "  out of memory generating histogram\n");
  }
  // The slots are free now: bucket numbers, then the order after the first pass.
  std::uint32_t *bucket = slots, *order = slots + count;
  static_assert(COLOR_HASH_SIZE <= 256 * 256, "two passes of eight bits cover a bucket number");
  std::uint32_t low[257] = {}, high[257] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    bucket[i] = static_cast<std::uint32_t>(color_hash(met[i].color));
    ++low[(bucket[i] & 0xFF) + 1];
    ++high[(bucket[i] >> 8) + 1];
  }
  for (int v = 0; v < 256; ++v) {
    low[v + 1] += low[v];
    high[v + 1] += high[v];
  }
  for (std::uint32_t i = count; i-- > 0;) order[low[bucket[i] & 0xFF]++] = i;  // newest first
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t i = order[k];
    hist[high[bucket[i] >> 8]++] = met[i];
  }
  ombrette_free(met);
  ombrette_free(slots);
  return hist;
}

color_hist_entry *finish(counter &c, std::int32_t max_colors) {
  color_hist_entry *hist = color_hash_to_hist(c.table, max_colors);
  color_hash_free(c.table);
  return hist;
}

}  // namespace

color_hist_entry *color_hist_compute(rgba_pixel *const *rows, std::int32_t width,
                                     std::int32_t height, std::int32_t max_colors,
                                     std::int32_t *out_count) {
  precision_pass as_read{nullptr, nullptr, 0, 0, color_hash_table{nullptr, nullptr, nullptr}};
  color_hist_entry *hist = color_hist_compute_lowered(rows, width, height, max_colors, out_count, as_read);
  if (hist == nullptr) color_hash_free(as_read.previous);
  return hist;
}

namespace {

// Adds the colours of `from`, oldest first, mapped with `map`, with their
// counts. False if that passes the ceiling (which a lower precision cannot).
bool transfer(counter &c, const color_hash_table &from, const std::uint8_t *map) {
  bool fits = true;
  for_each_node(from, [&](const color_hash_node &n) {
    const rgba_pixel q{map[n.color.r], map[n.color.g], map[n.color.b], map[n.color.a]};
    if (fits && (fits = c.add(q))) c.last->value += n.value - 1;
  });
  return fits;
}

}  // namespace

color_hist_entry *color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width,
                                             std::int32_t height, std::int32_t max_colors,
                                             std::int32_t *out_count, precision_pass &pass) {
  *out_count = 0;
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pass.step == nullptr && pass.previous.buckets == nullptr && total <= SMALL_IMAGE_PIXELS &&
      total <= static_cast<std::uint64_t>(max_colors > 0 ? max_colors : 0)) {
    pass.frontier = total;
    return small_image_histogram(rows, width, height, out_count);
  }
  counter c(color_hash_alloc(), out_count, max_colors, total);
  std::uint64_t start = 0;
  if (pass.previous.buckets != nullptr) {
    if (transfer(c, pass.previous, pass.step)) {
      start = pass.counted;
      const std::uint64_t stepped = pass.frontier < start ? pass.frontier : start;
      map_span(rows, width, 0, stepped, pass.step);
      map_span(rows, width, stepped, start, pass.from_read);
    } else {  // count from the first pixel instead
      color_hash_free(c.table);
      *out_count = 0;
      c = counter(color_hash_alloc(), out_count, max_colors, total);
    }
    color_hash_free(pass.previous);
  }

  std::uint64_t stop, halved_end = 0;
  if (pass.step == nullptr) {
    stop = count_span<false>(c, rows, width, 0, total, nullptr);
  } else {
    const std::uint64_t frontier = pass.frontier < total ? pass.frontier : total;
    stop = start < frontier ? count_span<true>(c, rows, width, start, frontier, pass.step) : start;
    if (stop == (start < frontier ? frontier : start)) {
#if defined(__SSE2__)
      if (is_first_halving(pass.from_read))
        stop = count_span_halved(c, rows, width, stop, total, halved_end);
      else
#endif
        stop = count_span<true>(c, rows, width, stop, total, pass.from_read);
    }
  }
  if (stop == total) {
    pass.frontier = total;
    return finish(c, max_colors);
  }
  // Stopped at the colour past the ceiling, whose pixel has been mapped
  // already (unless counting as read). The part before the old frontier
  // must reach this precision all the same.
  if (pass.step != nullptr) {
    if (stop + 1 < pass.frontier) map_span(rows, width, stop + 1, pass.frontier, pass.step);
    pass.frontier = stop + 1 > pass.frontier ? stop + 1 : pass.frontier;
    pass.frontier = halved_end > pass.frontier ? halved_end : pass.frontier;
  }
  pass.counted = stop;
  pass.previous = c.table;
  return nullptr;
}

color_hist_entry *color_hash_to_hist(const color_hash_table &table, std::int32_t max_colors) {
  // Room for the colours found; no second pass sizes it, the count is known.
  std::int32_t count = 0;
  for_each_node(table, [&count](const color_hash_node &) { ++count; });
  if (count > max_colors) count = max_colors;
  auto *hist = static_cast<color_hist_entry *>(
      ombrette_alloc_array(static_cast<std::size_t>(count > 0 ? count : 1), sizeof(color_hist_entry)));
  if (hist == nullptr)
    report_and_exit(EXIT_NOMEM_HISTOGRAM, "  out of memory generating histogram\n");
  if (count <= SMALL_HISTOGRAM) {
    // Few colours: sort them into bucket order instead of visiting every
    // bucket. Within a bucket the newest node comes first, as in its chain.
    std::uint64_t order[SMALL_HISTOGRAM];
    const color_hash_node *by_age[SMALL_HISTOGRAM];
    std::int32_t age = 0;
    for_each_node(table, [&](const color_hash_node &n) { by_age[age++] = &n; });
    for (std::int32_t i = 0; i < count; ++i)
      order[i] = std::uint64_t(color_hash(by_age[i]->color)) << 32 | std::uint32_t(count - i);
    std::sort(order, order + count);
    for (std::int32_t k = 0; k < count; ++k) {
      const color_hash_node *n = by_age[count - static_cast<std::int32_t>(order[k] & 0xFFFFFFFF)];
      hist[k] = color_hist_entry{n->color, n->value};
    }
    return hist;
  }
  std::int32_t k = 0;
  for (int i = 0; i < COLOR_HASH_SIZE; ++i)
    for (const color_hash_node *n = table.buckets[i]; n != nullptr; n = n->next)
      hist[k++] = color_hist_entry{n->color, n->value};
  return hist;
}
