#include "quantize/color_hash.h"

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "quantize/kernels.h"

namespace {

// The colours met so far, in the order they were met, with their counts,
// and an open-addressed index of them by colour: pairs (colour key, 1 +
// position in `met`), 0 marking an empty slot, at most half of them used.
// The order of the histogram comes from `met` at the end, so the index may
// place colours anywhere.
struct counter {
  color_hist_entry *met = nullptr;
  std::int32_t met_room = 0;
  std::uint32_t *slots = nullptr;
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
  static constexpr int RECENT_BITS = 12;
  std::uint64_t recent[1 << RECENT_BITS];
  int recent_shift = 32 - RECENT_BITS;

  // Room for the colours of an image of that many pixels, up to the
  // ceiling; `failure` says when it cannot be had.
  counter(std::int32_t *n, std::int32_t max, std::uint64_t pixels, const kernels &kern)
      : count(n), max_colors(max > 0 ? max : 0), k(kern) {
    *count = 0;
    int bits = 6;
    while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
    recent_shift = 32 - bits;
    std::memset(recent, 0, sizeof(std::uint64_t) << bits);
    const std::uint64_t room = pixels < static_cast<std::uint64_t>(max_colors) ? pixels : max_colors;
    std::uint32_t size = 64;
    while (size < 2 * room) size *= 2;
    mask = size - 1;
    for (std::uint32_t s = size; s > 1; s /= 2) --shift;
    slots = static_cast<std::uint32_t *>(ombrette_alloc_array(2 * std::size_t{size}, sizeof(std::uint32_t)));
    if (slots == nullptr) {
      failure = STAGE_NOMEM_HASH_TABLE;
      return;
    }
    std::memset(slots, 0, 2 * std::size_t{size} * sizeof(std::uint32_t));
    // With a sixteenth more, which only median cut's working space touches
    // (see counted_colors).
    met_room = static_cast<std::int32_t>(room + room / 16 + 1);
    met = static_cast<color_hist_entry *>(ombrette_alloc_array(static_cast<std::size_t>(met_room),
                                                                sizeof(color_hist_entry)));
    if (met == nullptr) failure = STAGE_NOMEM_HASH_NODE;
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
    std::memset(recent, 0, sizeof(std::uint64_t) << (32 - recent_shift));
    std::memset(slots, 0, 2 * (std::size_t{mask} + 1) * sizeof(std::uint32_t));
  }

  // The colours met (not the one too many, if any), which the caller then
  // owns.
  counted_colors release() {
    counted_colors colors{met, *count < max_colors ? *count : max_colors, met_room};
    met = nullptr;
    return colors;
  }

  // The index's memory, which the caller then owns (its contents are of no
  // more use), and its size in bytes.
  void *release_slots(std::size_t &bytes) {
    bytes = 2 * (std::size_t{mask} + 1) * sizeof(std::uint32_t);
    void *s = slots;
    slots = nullptr;
    return s;
  }

  static std::uint32_t hash_of(std::uint32_t key) { return key * 2654435761u; }
  std::uint32_t slot_of(std::uint32_t key) const { return hash_of(key) >> shift; }

  // The count of the previous pixel's colour.
  std::int64_t &last_count() { return met[last_at].value; }

  // Asks for p's first slot ahead of its add: on a colour-rich image most
  // adds miss the processor's caches, and new colours, which the processor
  // cannot foresee, would otherwise wait for them one at a time.
  void prefetch(rgba_pixel p) const { __builtin_prefetch(slots + 2 * slot_of(color_key(p))); }

  // False when p is one colour too many.
  bool add(rgba_pixel p) {
    const std::uint32_t key = color_key(p);
    const std::uint32_t hash = hash_of(key);
    std::uint64_t &front = recent[hash >> recent_shift];
    if (static_cast<std::uint32_t>(front >> 32) == key && static_cast<std::uint32_t>(front) != 0) {
      last_at = static_cast<std::uint32_t>(front) - 1;
      ++last_count();
      return true;
    }
    std::uint32_t h = hash >> shift;
    while (slots[2 * h + 1] != 0 && slots[2 * h] != key) h = (h + 1) & mask;
    if (slots[2 * h + 1] == 0) {
      if (*count == max_colors) {
        ++*count;
        return false;
      }
      slots[2 * h] = key;
      slots[2 * h + 1] = static_cast<std::uint32_t>(++*count);
      met[*count - 1] = color_hist_entry{p, 0, static_cast<std::uint32_t>(*count - 1)};
    }
    front = std::uint64_t{key} << 32 | slots[2 * h + 1];
    last_at = slots[2 * h + 1] - 1;
    ++last_count();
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

constexpr std::int32_t PREFETCH_AHEAD = 8;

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
      if (raw == previous && x > first) {
        // A run of pixels equal to the one before (as read) counts at once:
        // the one before was counted last.
        const std::int32_t run = c.k.run_end(row, x + 1, stop, raw);
        c.last_count() += run - x;
        if (Mapped)
          for (std::int32_t k = x; k < run; ++k) row[k] = mapped;
        if (!Mapped && c.positions != nullptr)
          std::fill(c.positions + (pos - first + x), c.positions + (pos - first + run),
                    static_cast<std::uint16_t>(c.last_at));
        x = run;
        continue;
      }
      previous = raw;
      if (!Mapped && x + PREFETCH_AHEAD < stop) {
        const rgba_pixel q = row[x + PREFETCH_AHEAD];
        c.prefetch(q);
      }
      rgba_pixel p = row[x];
      if (Mapped) {
        p = rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]};
        row[x] = p;
        mapped = p;
      }
      if (!c.add(p)) return pos + static_cast<std::uint64_t>(x - first);
      if (!Mapped && c.positions != nullptr) c.positions[pos - first + x] = static_cast<std::uint16_t>(c.last_at);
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

// Rewrites a row's pixels [x, stop) through `map`, computing rather than
// looking up the first halving (`halving`: map is that halving).
void map_row_part(const kernels &k, bool halving, rgba_pixel *row, std::int32_t x, std::int32_t stop,
                  const std::uint8_t *map) {
  if (halving)
    k.first_halving(row, x, stop);
  else
    k.map_samples(row, x, stop, map);
}

// Rewrites the pixels [begin, end) through `map`.
void map_span(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin, std::uint64_t end,
              const std::uint8_t *map, const kernels &k) {
  const bool halving = is_first_halving(map);
  for_each_run_of_rows(rows, width, begin, end, [&](rgba_pixel *row, std::int32_t x, std::int32_t stop) {
    map_row_part(k, halving, row, x, stop, map);
    return true;
  });
}

// count_span with `map`, the pixels of each row's part mapped all at once
// before they are counted: the mapping runs on vectors (the first halving
// computed, other maps looked up), and the counting then meets runs of
// equal mapped colours, longer than those as read. `mapped_end` tells how
// far the pixels hold the mapped samples, which may pass the colour over
// the ceiling by the rest of its row.
std::uint64_t count_span_premapped(counter &c, rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin,
                                   std::uint64_t end, const std::uint8_t *map, std::uint64_t &mapped_end) {
  const bool halving = is_first_halving(map);
  std::uint64_t stop = end;
  mapped_end = begin;
  for_each_run_of_rows(rows, width, begin, end, [&](rgba_pixel *row, std::int32_t x, std::int32_t last) {
    map_row_part(c.k, halving, row, x, last, map);
    const std::uint64_t from = mapped_end;
    mapped_end += static_cast<std::uint64_t>(last - x);
    stop = count_span<false>(c, rows, width, from, mapped_end, nullptr);
    return stop == mapped_end;
  });
  return stop == mapped_end ? end : stop;
}

// The histogram of the colours met, in the order chains of buckets would
// give: bucket order, newest first within a bucket, by a stable counting
// sort on the bucket number taking the colours newest first. Many colours
// are sorted in one pass over all 20023 buckets; few in two passes of eight
// bits, whose tables cost far less to clear and to sum. It takes `space`
// (the counter's index, `space_bytes` long), and writes the histogram there,
// and the bucket numbers after it, where they fit: an image's first touch of
// a page costs more than sorting a few entries into it.
color_hist_entry *in_bucket_order(const counted_colors &colors, void *space, std::size_t space_bytes) {
  const std::int32_t count = colors.count;
  const bool one_pass = count >= COLOR_HASH_SIZE / 4;
  const std::size_t room = static_cast<std::size_t>(count > 0 ? count : 1);
  static_assert(COLOR_HASH_SIZE <= 65536, "a bucket number fits 16 bits");
  // Bucket numbers, then for two passes the order after the first.
  const std::size_t numbers_bytes = (room * sizeof(std::uint16_t) + 3) & ~std::size_t{3};
  const std::size_t bucket_bytes = numbers_bytes + (one_pass ? 0 : room * sizeof(std::int32_t));
  const std::size_t hist_bytes = room * sizeof(color_hist_entry);
  color_hist_entry *hist;
  void *bucket_space = nullptr;
  if (space != nullptr && space_bytes >= hist_bytes) {
    hist = static_cast<color_hist_entry *>(space);
    if (space_bytes - hist_bytes >= bucket_bytes) bucket_space = static_cast<char *>(space) + hist_bytes;
  } else {
    ombrette_free(space);
    hist = static_cast<color_hist_entry *>(ombrette_alloc_array(room, sizeof(color_hist_entry)));
  }
  void *bucket_own = bucket_space == nullptr ? ombrette_alloc(bucket_bytes) : nullptr;
  auto *start = one_pass ? static_cast<std::int32_t *>(ombrette_alloc_array(COLOR_HASH_SIZE + 1, sizeof(std::int32_t)))
                         : nullptr;
  auto *bucket = static_cast<std::uint16_t *>(bucket_space != nullptr ? bucket_space : bucket_own);
  if (hist == nullptr || bucket == nullptr || (one_pass && start == nullptr)) {
    ombrette_free(hist);
    ombrette_free(bucket_own);
    ombrette_free(start);
    return nullptr;
  }
  if (one_pass) {
    std::fill(start, start + COLOR_HASH_SIZE + 1, 0);
    for (std::int32_t i = 0; i < count; ++i) {
      bucket[i] = static_cast<std::uint16_t>(color_hash(colors.entries[i].color));
      ++start[bucket[i] + 1];
    }
    for (int b = 0; b < COLOR_HASH_SIZE; ++b) start[b + 1] += start[b];
    for (std::int32_t i = count; i-- > 0;) hist[start[bucket[i]]++] = colors.entries[i];
  } else {
    auto *order = reinterpret_cast<std::int32_t *>(reinterpret_cast<char *>(bucket) + numbers_bytes);
    std::int32_t low[257] = {}, high[257] = {};
    for (std::int32_t i = 0; i < count; ++i) {
      bucket[i] = static_cast<std::uint16_t>(color_hash(colors.entries[i].color));
      ++low[(bucket[i] & 0xFF) + 1];
      ++high[(bucket[i] >> 8) + 1];
    }
    for (int v = 0; v < 256; ++v) {
      low[v + 1] += low[v];
      high[v + 1] += high[v];
    }
    for (std::int32_t i = count; i-- > 0;) order[low[bucket[i] & 0xFF]++] = i;
    for (std::int32_t k = 0; k < count; ++k) {
      const std::int32_t i = order[k];
      hist[high[bucket[i] >> 8]++] = colors.entries[i];
    }
  }
  ombrette_free(start);
  ombrette_free(bucket_own);
  return hist;
}

// The histogram; the colours in the order met go to *keep when it is not
// null.
stage_status finish(counter &c, color_hist_entry **hist, counted_colors *keep) {
  counted_colors colors = c.release();
  std::size_t space_bytes = 0;
  void *space = c.release_slots(space_bytes);
  *hist = in_bucket_order(colors, space, space_bytes);
  if (keep != nullptr && *hist != nullptr)
    *keep = colors;
  else
    counted_colors_free(colors);
  return *hist != nullptr ? STAGE_OK : STAGE_NOMEM_HISTOGRAM;
}

}  // namespace

void counted_colors_free(counted_colors &colors) {
  ombrette_free(colors.entries);
  colors = counted_colors{nullptr, 0, 0};
}

stage_status color_hist_compute(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                std::int32_t max_colors, std::int32_t *out_count, color_hist_entry **hist) {
  precision_pass pass{nullptr, nullptr, 0, 0, counted_colors{nullptr, 0, 0}};
  const stage_status status = color_hist_compute_lowered(rows, width, height, max_colors, out_count, pass, hist);
  counted_colors_free(pass.previous);
  return status;
}

namespace {

// Adds the colours of `from`, oldest first, mapped with `map`, with their
// counts. False if that passes the ceiling (which a lower precision cannot).
bool transfer(counter &c, const counted_colors &from, const std::uint8_t *map) {
  for (std::int32_t i = 0; i < from.count; ++i) {
    const rgba_pixel p = from.entries[i].color;
    if (!c.add(rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]})) return false;
    c.last_count() += from.entries[i].value - 1;
  }
  return true;
}

}  // namespace

stage_status color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                        std::int32_t max_colors, std::int32_t *out_count, precision_pass &pass,
                                        color_hist_entry **hist) {
  *out_count = 0;
  *hist = nullptr;
  const kernels &k = cpu_kernels();
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  counter c(out_count, max_colors, total, k);
  // Out of memory: nothing of this attempt or the last one stays (the
  // counter frees its own).
  if (c.failure != STAGE_OK) {
    counted_colors_free(pass.previous);
    return c.failure;
  }
  const bool as_read = pass.step == nullptr && pass.previous.entries == nullptr;
  if (as_read) c.positions = pass.positions;
  std::uint64_t start = 0;
  if (pass.previous.entries != nullptr) {
    if (transfer(c, pass.previous, pass.step)) {
      start = pass.counted;
      const std::uint64_t stepped = pass.frontier < start ? pass.frontier : start;
      map_span(rows, width, 0, stepped, pass.step, k);
      map_span(rows, width, stepped, start, pass.from_read, k);
    } else {  // count from the first pixel instead
      c.restart();
    }
    counted_colors_free(pass.previous);
  }

  std::uint64_t stop, mapped_end = 0;
  if (pass.step == nullptr) {
    stop = count_span<false>(c, rows, width, 0, total, nullptr);
  } else {
    const std::uint64_t frontier = pass.frontier < total ? pass.frontier : total;
    stop = start < frontier ? count_span<true>(c, rows, width, start, frontier, pass.step) : start;
    if (stop == (start < frontier ? frontier : start))
      stop = count_span_premapped(c, rows, width, stop, total, pass.from_read, mapped_end);
  }
  if (stop == total) {
    pass.frontier = total;
    return finish(c, hist, as_read && pass.positions != nullptr ? &pass.kept : nullptr);
  }
  // Stopped at the colour past the ceiling, whose pixel has been mapped
  // already (unless counting as read). The part before the old frontier
  // must reach this precision all the same.
  if (pass.step != nullptr) {
    if (stop + 1 < pass.frontier) map_span(rows, width, stop + 1, pass.frontier, pass.step, k);
    pass.frontier = stop + 1 > pass.frontier ? stop + 1 : pass.frontier;
    pass.frontier = mapped_end > pass.frontier ? mapped_end : pass.frontier;
  }
  pass.counted = stop;
  pass.previous = c.release();
  return STAGE_OK;
}
