// Counting the colours while the precision is lowered: each attempt maps
// the samples the previous one left and counts from where it stopped,
// starting from its colours, so that the image is rewritten once per step
// as the plain loop (count; too many: rewrite every sample; count again)
// would leave it, with the same histogram.
#include "quantize/histogram/color_counter.h"

using namespace histogram_detail;

namespace {

// The first halving, from maxval 255 to 127: s to (127 s + 127) / 255,
// rounded down.
inline std::uint8_t first_halving_of(unsigned s) { return static_cast<std::uint8_t>((s * 127 + 127) / 255); }

}  // namespace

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

// Adds the colours of `from`, oldest first, mapped with `map`, with their
// counts. False if that passes the ceiling (which a lower precision cannot).
bool transfer(counter &c, const counted_colors &from, const std::uint8_t *map) {
  for (std::int32_t i = 0; i < from.count; ++i) {
    const rgba_pixel p = from.entries[i].color;
    if (!c.add(rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]})) return false;
    c.last_count() += from.entries[i].count - 1;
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
  counter c(out_count, max_colors, total, k, total > RECENT_MIN_PIXELS);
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

namespace histogram_detail {

// Each lowering maps the samples the previous one left, as if the whole image
// were rewritten at every step; the rewriting is folded into the counting
// passes, which stop at the first colour over the ceiling and hand their
// colours on to the next.
stage_status count_on_one_thread(const histogram_request &request, const message_sink &progress,
                                 histogram_result &result) {
  const rgba_view image = request.image;
  const auto width = static_cast<std::int32_t>(image.width);
  const auto height = static_cast<std::int32_t>(image.height);
  precision_ladder level;
  precision_pass pass{nullptr, level.from_read, 0, 0, counted_colors{nullptr, 0}};
  pass.positions = request.positions;
  for (;;) {
    precision_ladder::tell_attempt(progress);
    const stage_status status = color_hist_compute_lowered(image.rows, width, height, MAX_HIST_COLORS,
                                                           &result.colors_found, pass, &result.hist);
    result.maxval = level.maxval;
    if (status != STAGE_OK || result.hist != nullptr) {
      result.met = pass.kept;
      return status;
    }
    pass.positions = nullptr;  // only the attempt as read has them
    level.lower(progress);
    pass.step = level.step;
  }
}

void map_pixel_span(rgba_pixel *const *rows, std::int32_t width, std::uint64_t begin, std::uint64_t end,
                    const std::uint8_t *map, const kernels &k) {
  map_span(rows, width, begin, end, map, k);
}

}  // namespace histogram_detail
