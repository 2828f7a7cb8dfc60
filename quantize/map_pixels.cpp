#include "quantize/map_pixels.h"

#include "base/alloc.h"
#include "quantize/random.h"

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

// Without diffusion, with each pixel's colour as a position among the
// colours met: each colour is searched once, from its box's entry if known
// (else from the last answer: near colours follow each other in the order
// met), and each pixel takes its colour's answer. False when the answers
// cannot be allocated: nothing is done then.
bool map_by_positions(rgba_view image, const map_palette &pal, const kernels &k, const index_sink &sink, int &rc) {
  auto *answer = static_cast<std::uint8_t *>(
      ombrette_alloc(static_cast<std::size_t>(pal.colors_found > 0 ? pal.colors_found : 1)));
  if (answer == nullptr) return false;
  const palette_planes planes(pal.colormap, pal.size);
  std::int32_t found = 0;
  for (std::int32_t i = 0; i < pal.colors_found; ++i) {
    found = k.nearest(planes, pal.colors_met[i].color, pal.box_of != nullptr ? pal.box_of[i] : found);
    answer[i] = static_cast<std::uint8_t>(pal.remap[found]);
  }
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

}  // namespace

int map_image_colors(rgba_view image, const map_palette &pal, const map_settings &settings,
                     const index_sink &sink) {
  const kernels &k = settings.tuning.table();
  int by_positions = 0;
  if (!settings.floyd && pal.positions != nullptr && pal.colors_met != nullptr &&
      map_by_positions(image, pal, k, sink, by_positions))
    return by_positions;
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
  // A colour of the palette itself needs no search: it is nearest to the
  // first entry of that colour, at distance 0. The cache starts with them
  // (far fewer than its first size, so that nothing grows here).
  static_assert(2 * 256 < COLOR_CACHE_FIRST_SLOTS, "the palette fits the first cache table");
  for (std::int32_t i = 0; i < pal.size; ++i) {
    const std::uint32_t key = color_key(pal.colormap[i].color);
    if (color_cache_lookup(owner.cache, key) < 0) color_cache_add(owner.cache, key, i);
  }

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

index_sink whole_image_sink(std::uint8_t *const *rows) {
  index_sink sink;
  sink.row = [](void *user, std::uint32_t y) { return static_cast<std::uint8_t *const *>(user)[y]; };
  sink.user = const_cast<std::uint8_t **>(rows);
  return sink;
}
