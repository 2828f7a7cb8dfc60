#include "quantize/color_hash.h"

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "quantize/kernels.h"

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

bool color_hash_alloc(color_hash_table &table) {
  auto **buckets = static_cast<color_hash_node **>(
      ombrette_alloc_array(COLOR_HASH_SIZE, sizeof(color_hash_node *)));
  table = color_hash_table{buckets, nullptr, nullptr};
  if (buckets == nullptr) return false;
  for (int i = 0; i < COLOR_HASH_SIZE; ++i) buckets[i] = nullptr;
  return true;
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
  const kernels &k;
  // Why the last add failed, when it was not one colour too many.
  stage_status failure = STAGE_OK;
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
  counter(color_hash_table t, std::int32_t *n, std::int32_t max, std::uint64_t pixels, const kernels &kern)
      : table(t), count(n), max_colors(max), k(kern) {
    int bits = 6;
    while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
    recent_shift = 32 - bits;
    restart(t);
  }

  // Starts again from an empty table.
  void restart(color_hash_table t) {
    table = t;
    *count = 0;
    last = nullptr;
    for (int i = 0; i < 1 << (32 - recent_shift); ++i) recent[i] = nullptr;
  }

  // False when p is one colour too many, or when its node cannot be
  // allocated (then `failure` says so).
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
      if (!color_hash_add(table, p, 1)) {
        failure = STAGE_NOMEM_HASH_NODE;
        return false;
      }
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
        const std::int32_t run = c.k.run_end(row, x + 1, stop, raw);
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

// The first halving, from maxval 255 to 127: s to (127 s + 127) / 255,
// rounded down.
inline std::uint8_t first_halving_of(unsigned s) { return static_cast<std::uint8_t>((s * 127 + 127) / 255); }

}  // namespace

std::int32_t run_end_portable(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key) {
  while (x < stop && color_key(row[x]) == key) ++x;
  return x;
}

void map_samples_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map) {
  for (; x < stop; ++x) row[x] = rgba_pixel{map[row[x].r], map[row[x].g], map[row[x].b], map[row[x].a]};
}

void first_halving_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop) {
  for (; x < stop; ++x) {
    rgba_pixel &p = row[x];
    p = rgba_pixel{first_halving_of(p.r), first_halving_of(p.g), first_halving_of(p.b), first_halving_of(p.a)};
  }
}

namespace {

// True when `map` is the first halving.
bool is_first_halving(const std::uint8_t *map) {
  for (unsigned v = 0; v < 256; ++v)
    if (map[v] != first_halving_of(v)) return false;
  return true;
}

// Rewrites the pixels [begin, end) through `map`, the first halving being
// computed rather than looked up.
void map_span(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin, std::uint64_t end,
              const std::uint8_t *map, const kernels &k) {
  const bool halving = is_first_halving(map);
  for_each_run_of_rows(rows, width, begin, end, [&](rgba_pixel *row, std::int32_t x, std::int32_t stop) {
    if (halving)
      k.first_halving(row, x, stop);
    else
      k.map_samples(row, x, stop, map);
    return true;
  });
}

// count_span with the first halving as its map: each row's part is halved
// before it is counted. `halved_end` tells how far
// the pixels hold the halved samples, which may pass the colour over the
// ceiling by the rest of its row.
std::uint64_t count_span_halved(counter &c, rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                                std::uint64_t end, std::uint64_t &halved_end) {
  std::uint64_t stop = end;
  halved_end = begin;
  for_each_run_of_rows(rows, width, begin, end, [&](rgba_pixel *row, std::int32_t x, std::int32_t last) {
    c.k.first_halving(row, x, last);
    const std::uint64_t from = halved_end;
    halved_end += static_cast<std::uint64_t>(last - x);
    stop = count_span<false>(c, rows, width, from, halved_end, nullptr);
    return stop == halved_end;
  });
  return stop == halved_end ? end : stop;
}

// An image of at most this many pixels, which cannot pass the ceiling, is
// counted without the bucket array: for an icon, clearing and walking 20023
// buckets would cost more than counting its pixels.
constexpr std::uint64_t SMALL_IMAGE_PIXELS = 16384;

// The histogram of a small image, in the order the buckets give: the colours
// are counted in an open-addressed table in the order met, then put in
// bucket order, newest first within a bucket, by two stable passes of a
// radix sort on the bucket number.
stage_status small_image_histogram(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                   std::int32_t *out_count, color_hist_entry **out) {
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  std::uint32_t size = 64;
  while (size < 2 * total) size *= 2;
  // Pairs (colour key, 1 + index of the colour); index 0 marks an empty slot.
  auto *slots = static_cast<std::uint32_t *>(ombrette_alloc_array(2 * std::size_t{size}, sizeof(std::uint32_t)));
  if (slots == nullptr) return STAGE_NOMEM_HASH_TABLE;
  auto *met = static_cast<color_hist_entry *>(
      ombrette_alloc_array(total > 0 ? static_cast<std::size_t>(total) : 1, sizeof(color_hist_entry)));
  if (met == nullptr) {
    ombrette_free(slots);
    return STAGE_NOMEM_HASH_NODE;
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
    return STAGE_NOMEM_HISTOGRAM;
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
  *out = hist;
  return STAGE_OK;
}

stage_status finish(counter &c, std::int32_t max_colors, color_hist_entry **hist) {
  *hist = color_hash_to_hist(c.table, max_colors);
  color_hash_free(c.table);
  return *hist != nullptr ? STAGE_OK : STAGE_NOMEM_HISTOGRAM;
}

}  // namespace

stage_status color_hist_compute(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                std::int32_t max_colors, std::int32_t *out_count, color_hist_entry **hist) {
  precision_pass as_read{nullptr, nullptr, 0, 0, color_hash_table{nullptr, nullptr, nullptr}};
  const stage_status status = color_hist_compute_lowered(rows, width, height, max_colors, out_count, as_read, hist);
  color_hash_free(as_read.previous);
  return status;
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

stage_status color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                        std::int32_t max_colors, std::int32_t *out_count, precision_pass &pass,
                                        color_hist_entry **hist) {
  *out_count = 0;
  *hist = nullptr;
  const kernels &k = cpu_kernels();
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pass.step == nullptr && pass.previous.buckets == nullptr && total <= SMALL_IMAGE_PIXELS &&
      total <= static_cast<std::uint64_t>(max_colors > 0 ? max_colors : 0)) {
    pass.frontier = total;
    return small_image_histogram(rows, width, height, out_count, hist);
  }
  color_hash_table table;
  if (!color_hash_alloc(table)) {
    color_hash_free(pass.previous);
    return STAGE_NOMEM_HASH_TABLE;
  }
  counter c(table, out_count, max_colors, total, k);
  // Out of memory: nothing of this attempt or the last one stays.
  auto give_up = [&c, &pass](stage_status why) {
    color_hash_free(c.table);
    color_hash_free(pass.previous);
    return why;
  };
  std::uint64_t start = 0;
  if (pass.previous.buckets != nullptr) {
    if (transfer(c, pass.previous, pass.step)) {
      start = pass.counted;
      const std::uint64_t stepped = pass.frontier < start ? pass.frontier : start;
      map_span(rows, width, 0, stepped, pass.step, k);
      map_span(rows, width, stepped, start, pass.from_read, k);
    } else if (c.failure != STAGE_OK) {
      return give_up(c.failure);
    } else {  // count from the first pixel instead
      color_hash_free(c.table);
      if (!color_hash_alloc(table)) return give_up(STAGE_NOMEM_HASH_TABLE);
      c.restart(table);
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
      if (is_first_halving(pass.from_read))
        stop = count_span_halved(c, rows, width, stop, total, halved_end);
      else
        stop = count_span<true>(c, rows, width, stop, total, pass.from_read);
    }
  }
  if (c.failure != STAGE_OK) return give_up(c.failure);
  if (stop == total) {
    pass.frontier = total;
    return finish(c, max_colors, hist);
  }
  // Stopped at the colour past the ceiling, whose pixel has been mapped
  // already (unless counting as read). The part before the old frontier
  // must reach this precision all the same.
  if (pass.step != nullptr) {
    if (stop + 1 < pass.frontier) map_span(rows, width, stop + 1, pass.frontier, pass.step, k);
    pass.frontier = stop + 1 > pass.frontier ? stop + 1 : pass.frontier;
    pass.frontier = halved_end > pass.frontier ? halved_end : pass.frontier;
  }
  pass.counted = stop;
  pass.previous = c.table;
  return STAGE_OK;
}

color_hist_entry *color_hash_to_hist(const color_hash_table &table, std::int32_t max_colors) {
  // Room for the colours found; no second pass sizes it, the count is known.
  std::int32_t count = 0;
  for_each_node(table, [&count](const color_hash_node &) { ++count; });
  if (count > max_colors) count = max_colors;
  auto *hist = static_cast<color_hist_entry *>(
      ombrette_alloc_array(static_cast<std::size_t>(count > 0 ? count : 1), sizeof(color_hist_entry)));
  if (hist == nullptr) return nullptr;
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
