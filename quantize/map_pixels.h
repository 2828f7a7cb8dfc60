// Mapping every pixel to its nearest palette entry, with Floyd-Steinberg
// error diffusion or without any.
#pragma once
#include <cstdint>

#include "quantize/color_cache.h"
#include "quantize/color_hash.h"
#include "rwpng/rwpng.h"

constexpr std::int32_t FS_SCALE = 1024;

// When the mapping lists the candidate entries of a colour cell: once its
// cache holds this many colours, and then for a cell on its cell_visits-th
// visit. Which vector instructions the diffusion uses: none, SSE2 only, or
// the best the processor has. Only the speed depends on them.
struct map_tuning {
  std::uint32_t cells_after = 32768;
  std::int32_t cell_visits = 16;  // 1 to 255
  enum { PORTABLE, SSE2, BEST } vectors = BEST;
};

// Index of the colormap entry nearest to p over all four samples, the lowest
// index on a tie. The hint, any entry, only makes the search shorter when it
// is near p.
std::int32_t nearest_color(const color_hist_entry *colormap, std::int32_t palette_size,
                           rgba_pixel p, std::int32_t hint = 0);

// The same search without vector instructions; the tests compare the two.
std::int32_t nearest_color_portable(const color_hist_entry *colormap, std::int32_t palette_size,
                                    rgba_pixel p);

// Maps the rows top to bottom into index_rows (interlaced image) or into the
// single row index_pixels, handing each finished row to the writer. Takes
// over and frees the cache. Returns 0, or the writer's failure code, after
// which no further row is written. Exits with status 12 when the diffusion
// rows cannot be allocated.
int map_image_colors(rwpng_image *img, std::uint8_t **index_rows,
                     const color_hist_entry *colormap, std::int32_t palette_size,
                     unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                     bool floyd, bool verbose);

// The same mapping with other thresholds for the cells, with and without
// vector instructions (as it runs where they are missing); the tests compare
// them.
int map_image_colors_tuned(rwpng_image *img, std::uint8_t **index_rows,
                           const color_hist_entry *colormap, std::int32_t palette_size,
                           unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                           bool floyd, bool verbose, const map_tuning &tuning);
int map_image_colors_portable(rwpng_image *img, std::uint8_t **index_rows,
                              const color_hist_entry *colormap, std::int32_t palette_size,
                              unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                              bool floyd, bool verbose, const map_tuning &tuning = map_tuning{});
