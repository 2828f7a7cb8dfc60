#include "quantize/mapping/map_pixels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"
#include "quantize/mapping/box_candidates.h"
#include "quantize/mapping/color_cache.h"
#include "quantize/mapping/random.h"
#include "quantize/plan/paths.h"
#include "base/thread_team.h"

namespace {

// The current and next row of diffusion errors.
struct error_rows {
  std::int32_t *cur = nullptr;
  std::int32_t *next = nullptr;

  error_rows() = default;
  error_rows(const error_rows &) = delete;
  error_rows &operator=(const error_rows &) = delete;
  ~error_rows() {
    ombrette_free(cur);
    ombrette_free(next);
  }

  bool allocate(std::size_t entries) {
    cur = static_cast<std::int32_t *>(ombrette_alloc_array(entries, 4 * sizeof(std::int32_t)));
    if (cur != nullptr) next = static_cast<std::int32_t *>(ombrette_alloc_array(entries, 4 * sizeof(std::int32_t)));
    return next != nullptr;
  }

  // The random start of the first row: for each entry, red, green, blue,
  // alpha, each less than one sample step.
  void seed(std::size_t entries, std::uint32_t seed) {
    diffusion_random random(seed);
    for (std::size_t k = 0; k < 4 * entries; ++k) cur[k] = random.next() % 2048 - 1024;
  }
};

struct cache_owner {
  color_cache cache{nullptr, 0, 0};
  ~cache_owner() { color_cache_free(cache); }
};

// The answers of the colours met [begin, end): with their boxes known,
// through each box's candidates (`boxes` built), else each searched from
// the last answer (near colours follow each other in the order met).
void answer_colors_met(const map_palette &pal, const palette_planes &planes, const kernels &k,
                       const box_candidates &boxes, std::int64_t begin, std::int64_t end, std::uint8_t *answer) {
  if (pal.box_of != nullptr) {
    boxes.answer(pal.colors_met, pal.box_of, begin, end, pal.remap, answer);
    return;
  }
  std::int32_t found = 0;
  for (std::int64_t i = begin; i < end; ++i) {
    found = k.nearest(planes, pal.colors_met[i].color, found);
    answer[i] = static_cast<std::uint8_t>(pal.remap[found]);
  }
}

// The candidates of the boxes of the colours met, when known (out of
// memory, every colour is searched over the palette).
void build_boxes(const map_palette &pal, box_candidates &boxes) {
  if (pal.box_of != nullptr) (void)boxes.build(pal.colors_met, pal.box_of, pal.colors_found, pal.box_range);
}

// Without diffusion, with each pixel's colour as a position among the
// colours met: each colour is searched once and each pixel takes its
// colour's answer. False when the answers cannot be allocated: nothing is
// done then.
bool map_by_positions(rgba_view image, const map_palette &pal, const kernels &k, const index_sink &sink, int &rc) {
  auto *answer = static_cast<std::uint8_t *>(
      ombrette_alloc(static_cast<std::size_t>(pal.colors_found > 0 ? pal.colors_found : 1)));
  if (answer == nullptr) return false;
  const palette_planes planes(pal.colormap, pal.size);
  box_candidates boxes(planes, k);
  build_boxes(pal, boxes);
  answer_colors_met(pal, planes, k, boxes, 0, pal.colors_found, answer);
  rc = sink.start != nullptr ? sink.start(sink.user) : 0;
  for (std::uint32_t y = 0; rc == 0 && y < image.height; ++y) {
    std::uint8_t *out = sink.row(sink.user, y);
    const std::uint16_t *at = pal.positions + std::size_t{y} * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x) out[x] = answer[at[x]];
    if (sink.row_done != nullptr) rc = sink.row_done(sink.user, y);
  }
  ombrette_free(answer);
  return true;
}

// Rows in groups that the team maps at once, one band of each group per
// thread, into the sink's rows or, when those do not stay, into a buffer
// of the group's, handed to the sink in order afterwards. Rows that stay
// are one group: each thread maps a band of the image.
// A group's buffer holds 16 rows a band, or fewer rows of a wide image, so
// that it stays within GROUP_BYTES (a group of a single row at least: some
// bands then have none).
class row_groups {
 public:
  static constexpr std::size_t GROUP_BYTES = std::size_t{8} << 20;
  row_groups(rgba_view image, const index_sink &sink, unsigned bands)
      : image_(image), sink_(sink), bands_(bands),
        rows_(sink.stable_rows ? image.height
                               : std::min<std::uint32_t>(
                                     std::min<std::uint32_t>(image.height, 16 * bands),
                                     static_cast<std::uint32_t>(std::max<std::size_t>(
                                         1, GROUP_BYTES / std::max<std::uint32_t>(1, image.width))))) {}
  row_groups(const row_groups &) = delete;
  row_groups &operator=(const row_groups &) = delete;
  ~row_groups() { ombrette_free(buffer_); }

  // Once; later calls find it done.
  bool allocate() {
    if (sink_.stable_rows || buffer_ != nullptr) return true;
    buffer_ = static_cast<std::uint8_t *>(ombrette_alloc_array(rows_, image_.width));
    return buffer_ != nullptr;
  }

  // map_row(band, row, y, out) for every row, on the team; returns 0 or the
  // sink's result.
  template <class F>
  int run(thread_team &team, F map_row) {
    for (std::uint32_t y0 = 0; y0 < image_.height; y0 += rows_) {
      const std::uint32_t n = std::min(rows_, image_.height - y0);
      team.for_each_part(bands_, [&](unsigned band) {
        for (std::uint32_t i = n * band / bands_; i < n * (band + 1) / bands_; ++i)
          map_row(band, image_.rows[y0 + i], y0 + i, out(y0, i));
      });
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t y = y0 + i;
        if (!sink_.stable_rows) std::memcpy(sink_.row(sink_.user, y), out(y0, i), image_.width);
        if (sink_.row_done != nullptr)
          if (const int rc = sink_.row_done(sink_.user, y)) return rc;
      }
    }
    return 0;
  }

 private:
  std::uint8_t *out(std::uint32_t y0, std::uint32_t i) const {
    return sink_.stable_rows ? sink_.row(sink_.user, y0 + i) : buffer_ + std::size_t{i} * image_.width;
  }

  rgba_view image_;
  const index_sink &sink_;
  unsigned bands_;
  std::uint32_t rows_;
  std::uint8_t *buffer_ = nullptr;
};

// The palette's own colours, which need no search, into a cache.
void cache_palette(color_cache &cache, const map_palette &pal) {
  for (std::int32_t i = 0; i < pal.size; ++i) {
    const std::uint32_t key = color_key(pal.colormap[i].color);
    if (color_cache_lookup(cache, key) < 0) color_cache_add(cache, key, i);
  }
}

// Bytes of the allocator's, freed with their owner.
struct owned_bytes {
  std::uint8_t *bytes;
  owned_bytes(const owned_bytes &) = delete;
  owned_bytes &operator=(const owned_bytes &) = delete;
  ~owned_bytes() { ombrette_free(bytes); }
};

// A row's indices, answer(pixel) for each pixel, a run of pixels equal (as
// read) to the one before taking its answer at once.
template <class Answer>
void map_row_in_runs(const kernels &k, const rgba_pixel *row, std::int32_t width, std::uint8_t *out, Answer answer) {
  std::uint8_t last = 0;
  for_each_run(
      k, row, 0, width, [](rgba_pixel q) { return color_key(q); },
      [&](std::int32_t x) {
        last = answer(row[x]);
        out[x] = last;
        return true;
      },
      [&](std::int32_t x, std::int32_t run) { std::memset(out + x, last, static_cast<std::size_t>(run - x)); });
}

// A sink that only notes that something was said, for the threads that may
// not speak to the caller's log.
message_sink flag_sink(std::atomic<bool> &said) {
  return message_sink{[](void *user, const char *) { static_cast<std::atomic<bool> *>(user)->store(true); }, &said};
}

// What the mapping on the team shares among its paths: a band of each group
// of rows for each thread (at most 256, one row each at least).
struct team_mapping {
  rgba_view image;
  const map_palette &pal;
  const map_settings &settings;
  const index_sink &sink;
  thread_team &team;
  const kernels &k;
  unsigned bands;
  palette_planes planes;
  row_groups groups;

  team_mapping(rgba_view im, const map_palette &p, const map_settings &s, const index_sink &out, thread_team &t)
      : image(im), pal(p), settings(s), sink(out), team(t), k(s.tuning.table()),
        bands(std::min<unsigned>(std::min(t.job_threads(), 256u), std::max<std::uint32_t>(1, im.height))),
        planes(p.colormap, p.size), groups(im, out, bands) {}

  int start() const { return sink.start != nullptr ? sink.start(sink.user) : 0; }
};

// The answer of each of the histogram's colours, each searched once, the
// colours shared out among the threads (from its box's entry if known, else
// from the last answer: near colours follow each other). Null when out of
// memory.
std::uint8_t *answers_of_colors_met(team_mapping &t) {
  const map_palette &pal = t.pal;
  auto *answer = static_cast<std::uint8_t *>(
      ombrette_alloc(static_cast<std::size_t>(pal.colors_found > 0 ? pal.colors_found : 1)));
  if (answer == nullptr || !t.groups.allocate()) {
    ombrette_free(answer);
    return nullptr;
  }
  const auto n = static_cast<std::int64_t>(pal.colors_found);
  const unsigned parts = static_cast<unsigned>(std::min<std::int64_t>(t.bands, std::max<std::int64_t>(1, n / 256)));
  box_candidates boxes(t.planes, t.k);
  build_boxes(pal, boxes);
  t.team.for_each_part(parts, [&](unsigned part) {
    answer_colors_met(pal, t.planes, t.k, boxes, n * part / parts, n * (part + 1) / parts, answer);
  });
  return answer;
}

// A pixel's samples at maxval, from the image's as they are (as read, or
// already at maxval).
struct to_maxval_of {
  const std::uint8_t *m;
  bool opaque;
  rgba_pixel operator()(rgba_pixel q) const {
    if (opaque) q.a = 255;
    return m == nullptr ? q : rgba_pixel{m[q.r], m[q.g], m[q.b], m[q.a]};
  }
};

// Every pixel takes the answer of its colour's position.
int map_team_by_positions(team_mapping &t, const std::uint8_t *answer) {
  if (const int rc = t.start()) return rc;
  const std::uint32_t width = t.image.width;
  return t.groups.run(t.team, [&](unsigned, rgba_pixel *, std::uint32_t y, std::uint8_t *out) {
    const std::uint16_t *at = t.pal.positions + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) out[x] = answer[at[x]];
  });
}

// Every pixel, all opaque, takes its answer from a table of (maxval + 1)^3
// bytes by its samples. False when the table cannot be allocated.
bool map_team_by_samples(team_mapping &t, const std::uint8_t *answer, int &rc) {
  const map_palette &pal = t.pal;
  const std::uint32_t side = pal.maxval + 1;
  const owned_bytes by_rgb{static_cast<std::uint8_t *>(ombrette_alloc(side * side * side))};
  if (by_rgb.bytes == nullptr) return false;
  std::memset(by_rgb.bytes, 0, side * side * side);
  for (std::int32_t i = 0; i < pal.colors_found; ++i) {
    const rgba_pixel c = pal.colors_met[i].color;
    by_rgb.bytes[(c.r * side + c.g) * side + c.b] = answer[i];
  }
  if ((rc = t.start()) != 0) return true;
  const to_maxval_of at_maxval{pal.to_maxval, t.image.opaque};
  const auto width = static_cast<std::int32_t>(t.image.width);
  const std::uint8_t *const answers = by_rgb.bytes;
  rc = t.groups.run(t.team, [&](unsigned, rgba_pixel *row, std::uint32_t, std::uint8_t *out) {
    map_row_in_runs(t.k, row, width, out, [&](rgba_pixel q) {
      const rgba_pixel p = at_maxval(q);
      return answers[(p.r * side + p.g) * side + p.b];
    });
  });
  return true;
}

// Every pixel takes its answer through a table by its colour, sized for
// all the histogram's colours (nothing grows, nothing fails). False when
// the table cannot be allocated.
bool map_team_by_key(team_mapping &t, const std::uint8_t *answer, int &rc) {
  const map_palette &pal = t.pal;
  cache_owner by_key;
  if (!color_cache_alloc(by_key.cache, static_cast<std::uint32_t>(pal.colors_found))) return false;
  for (std::int32_t i = 0; i < pal.colors_found; ++i)
    color_cache_add(by_key.cache, color_key(pal.colors_met[i].color), answer[i]);
  if ((rc = t.start()) != 0) return true;
  const to_maxval_of at_maxval{pal.to_maxval, t.image.opaque};
  const auto width = static_cast<std::int32_t>(t.image.width);
  rc = t.groups.run(t.team, [&](unsigned, rgba_pixel *row, std::uint32_t, std::uint8_t *out) {
    std::uint32_t last_key = color_key(at_maxval(row[0])) + 1;
    std::uint8_t last = 0;
    map_row_in_runs(t.k, row, width, out, [&](rgba_pixel q) {
      const rgba_pixel p = at_maxval(q);
      const std::uint32_t key = color_key(p);
      if (key != last_key) {
        last_key = key;
        const std::int32_t found = color_cache_lookup(by_key.cache, key);
        // (a colour not among the histogram's is searched)
        last = static_cast<std::uint8_t>(found >= 0 ? found : pal.remap[t.k.nearest(t.planes, p, 0)]);
      }
      return last;
    });
  });
  return true;
}

// Each thread maps its bands with a mapper and a cache of its own. It reads
// the samples at maxval, rewritten if need be: not the caller's own pixels.
int map_team_rows(team_mapping &t) {
  const map_palette &pal = t.pal;
  const rgba_view image = t.image;
  if (image.read_only) return STAGE_NOMEM_TABLE;
  if (pal.to_maxval != nullptr) rewrite_samples(image, pal.to_maxval, &t.team);

  const bool caching = t.settings.tuning.caches(false, pal.colors_found, image.pixels());
  const std::uint32_t cache_colors = mapping_cache_colors(caching, false, pal.colors_found, pal.size, image.pixels());
  std::atomic<bool> ran_out{false};
  const message_sink quiet = flag_sink(ran_out);
  const unsigned bands = t.bands;
  auto *caches = static_cast<cache_owner *>(ombrette_alloc_array(bands, sizeof(cache_owner)));
  auto *mappers = static_cast<mapper *>(ombrette_alloc_array(bands, sizeof(mapper)));
  unsigned made = 0;
  int rc = 0;
  if (caches == nullptr || mappers == nullptr || !t.groups.allocate()) rc = STAGE_NOMEM_TABLE;
  for (; rc == 0 && made < bands; ++made) {
    new (caches + made) cache_owner;
    if (!color_cache_alloc(caches[made].cache, cache_colors)) {
      caches[made].~cache_owner();
      rc = STAGE_NOMEM_TABLE;
      break;
    }
    new (mappers + made) mapper(t.k, t.planes, pal.colormap, pal.remap, pal.maxval, image.pixels(),
                                caches[made].cache, quiet, t.settings.tuning);
    mappers[made].use_cache = caching;
    cache_palette(caches[made].cache, pal);
  }
  if (rc == 0) rc = t.start();
  if (rc == 0) {
    const auto width = static_cast<std::int32_t>(image.width);
    rc = t.groups.run(t.team, [&](unsigned band, rgba_pixel *row, std::uint32_t, std::uint8_t *out) {
      t.k.plain_row(row, width, out, mappers[band]);
    });
  }
  for (unsigned b = 0; b < made; ++b) {
    mappers[b].~mapper();
    caches[b].~cache_owner();
  }
  ombrette_free(mappers);
  ombrette_free(caches);
  if (ran_out.load()) sink_printf(t.settings.progress, "  out of memory adding to hash table, proceeding without it\n");
  return rc;
}

// The paths on the team. Those through the histogram's colours take the
// rows' path when their memory cannot be had: the answers are the nearest
// entries, whoever finds them.
int map_on_team(mapping_path path, rgba_view image, const map_palette &pal, const map_settings &settings,
                const index_sink &sink, thread_team &team) {
  team_mapping t(image, pal, settings, sink, team);
  if (path != mapping_path::TEAM_ROWS) {
    const owned_bytes answer{answers_of_colors_met(t)};
    int rc = 0;
    if (answer.bytes != nullptr) {
      if (path == mapping_path::TEAM_BY_POSITIONS) return map_team_by_positions(t, answer.bytes);
      if (path == mapping_path::TEAM_BY_SAMPLES && map_team_by_samples(t, answer.bytes, rc)) return rc;
      if (map_team_by_key(t, answer.bytes, rc)) return rc;
    }
  }
  return map_team_rows(t);
}

// On the calling thread, row after row, with diffusion or without.
int map_rows(rgba_view image, const map_palette &pal, const map_settings &settings, const index_sink &sink) {
  const kernels &k = settings.tuning.table();
  const auto width = static_cast<std::int32_t>(image.width);
  const std::size_t entries = static_cast<std::size_t>(width) + 2;

  const bool caching = settings.tuning.caches(settings.floyd, pal.colors_found, image.pixels());
  cache_owner owner;
  if (!color_cache_alloc(owner.cache, mapping_cache_colors(caching, settings.floyd, pal.colors_found, pal.size,
                                                           image.pixels())))
    return STAGE_NOMEM_TABLE;
  error_rows err;
  if (settings.floyd) {
    if (!err.allocate(entries)) return STAGE_NOMEM_ERROR_ROWS;
    err.seed(entries, settings.seed);
  }

  const palette_planes planes(pal.colormap, pal.size);
  mapper m(k, planes, pal.colormap, pal.remap, pal.maxval, image.pixels(), owner.cache, settings.progress,
           settings.tuning);
  m.use_cache = caching;
  if (!caching && image.pixels() >= settings.tuning.cells_uncached_from) m.start_cells();
  // A colour of the palette itself needs no search: it is nearest to the
  // first entry of that colour, at distance 0. The cache starts with them
  // (far fewer than its first size, so that nothing grows here).
  static_assert(2 * 256 < COLOR_CACHE_FIRST_SLOTS, "the palette fits the first cache table");
  cache_palette(owner.cache, pal);

  if (sink.start != nullptr)
    if (const int rc = sink.start(sink.user)) return rc;
  bool left_to_right = true;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rgba_pixel *row = image.rows[y];
    std::uint8_t *out = sink.row(sink.user, y);
    if (settings.floyd) {
      k.diffused_row[left_to_right](row, width, out, m, err.cur, err.next);
      std::int32_t *t = err.cur;
      err.cur = err.next;
      err.next = t;
      left_to_right = !left_to_right;
    } else {
      k.plain_row(row, width, out, m);
    }
    if (sink.row_done != nullptr)
      if (const int rc = sink.row_done(sink.user, y)) return rc;
  }
  return 0;
}

// Every colour met opaque at a precision of 63 or less.
bool small_and_opaque(const map_palette &pal) {
  if (pal.maxval > 63 || pal.colors_met == nullptr) return false;
  for (std::int32_t i = 0; i < pal.colors_found; ++i)
    if (pal.colors_met[i].color.a != pal.maxval) return false;
  return true;
}

}  // namespace

int map_image_colors(rgba_view image, const map_palette &given, const map_settings &settings,
                     const index_sink &sink) {
  const unsigned threads = settings.team != nullptr ? settings.team->job_threads() : 1;
  const histogram_facts known{given.positions != nullptr, given.colors_met != nullptr,
                              given.positions == nullptr && small_and_opaque(given)};
  const mapping_path path = mapping_path_for(settings.floyd, threads, image.height, known);
  if (path >= mapping_path::TEAM_BY_POSITIONS) return map_on_team(path, image, given, settings, sink, *settings.team);
  // The paths below read the samples at maxval.
  if (given.to_maxval != nullptr) rewrite_samples(image, given.to_maxval, settings.team);
  map_palette pal = given;
  pal.to_maxval = nullptr;
  int rc = 0;
  if (path == mapping_path::BY_POSITIONS && map_by_positions(image, pal, settings.tuning.table(), sink, rc)) return rc;
  return map_rows(image, pal, settings, sink);
}

index_sink whole_image_sink(std::uint8_t *const *rows) {
  index_sink sink;
  sink.row = [](void *user, std::uint32_t y) { return static_cast<std::uint8_t *const *>(user)[y]; };
  sink.user = const_cast<std::uint8_t **>(rows);
  sink.stable_rows = true;
  return sink;
}

int map_to_palette(rgba_view image, const std::uint8_t *entries, std::int32_t size, const map_settings &settings,
                   const index_sink &sink) {
  color_hist_entry colormap[256];
  std::int32_t own_index[256];
  for (std::int32_t i = 0; i < size; ++i) {
    const std::uint8_t *e = entries + 4 * i;
    colormap[i] = color_hist_entry{rgba_pixel{e[0], e[1], e[2], e[3]}, 0};
    own_index[i] = i;
  }
  // Without a histogram, the colours met are not known: the cache starts
  // at the diffusion's first size, or the image's pixels if fewer, and
  // grows.
  const std::uint64_t expected =
      std::min<std::uint64_t>(std::uint64_t{image.width} * image.height, COLOR_CACHE_DIFFUSED_START);
  const map_palette palette{colormap, size, 255, own_index, static_cast<std::int32_t>(expected)};
  return map_image_colors(image, palette, settings, sink);
}
