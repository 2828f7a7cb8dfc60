// Mapping every pixel to its nearest palette entry, with Floyd-Steinberg
// error diffusion or without any.
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "base/messages.h"
#include "quantize/color.h"
#include "quantize/mapping/diffuse.h"
#include "quantize/mapping/lookup.h"

// Where the indices go: the mapping asks for each row's buffer, fills it and
// hands it back. `start` runs once, when the mapping's own memory is ready
// and before the first row. A nonzero result of `start` or `row_done` stops
// the mapping, which returns it.
struct index_sink {
  int (*start)(void *user) = nullptr;  // may be null
  std::uint8_t *(*row)(void *user, std::uint32_t y) = nullptr;
  int (*row_done)(void *user, std::uint32_t y) = nullptr;  // may be null
  void *user = nullptr;
  // Set when `row` gives each row a buffer of its own that stays valid and
  // may be asked for from any thread (a whole image in memory): a mapping
  // on several threads then writes there directly.
  bool stable_rows = false;
};

class thread_team;

struct map_settings {
  bool floyd = true;       // diffusion, or nearest colour alone
  std::uint32_t seed = 0;  // the diffusion's random start (see random.h)
  message_sink progress;
  map_tuning tuning;
  // Without diffusion, the rows are mapped on this team's threads when it
  // has more than one (the same indices, the rows handed to the sink in
  // order); diffusion is one chain from pixel to pixel and stays on the
  // calling thread.
  thread_team *team = nullptr;
};

// The palette as the mapping sees it: median cut's colormap at the image's
// precision, and the file's slot of each entry.
struct map_palette {
  const color_hist_entry *colormap;
  std::int32_t size;
  unsigned maxval;
  const std::int32_t *remap;  // the `remap` table: the file's slot of each colormap entry
  std::int32_t colors_found;  // the histogram's colours: the cache's size without diffusion
  // Each pixel's colour as a position among colors_found colours (see
  // quantize_plan), or null; used without diffusion.
  const std::uint16_t *positions = nullptr;
  const color_hist_entry *colors_met = nullptr;
  // Each colour met's median cut box (or any grouping of near colours),
  // whose candidates are searched for its colours; may be null.
  const std::uint8_t *box_of = nullptr;
  // When not null, the image's samples are as read and this maps them to
  // maxval (see quantize_plan::samples_as_read).
  const std::uint8_t *to_maxval = nullptr;
  // With box_of, the bounding box of each box's colours met, or null.
  const sample_range *box_range = nullptr;
};

// Maps the rows top to bottom into the sink; with diffusion the adjusted
// pixels are written back into the image. Returns 0, a sink's result, or a
// stage status when the cache or the error rows cannot be allocated
// (before `start`).
int map_image_colors(rgba_view image, const map_palette &palette, const map_settings &settings,
                     const index_sink &sink);

// map_image_colors to a palette given at full precision: `size` (1..256)
// entries of red, green, blue and alpha, 4 bytes each, each its own index
// in the order given. Every pixel takes the nearest entry (the lowest
// index on a tie), or the diffusion's choice.
int map_to_palette(rgba_view image, const std::uint8_t *entries, std::int32_t size, const map_settings &settings,
                   const index_sink &sink);

// A sink for a whole indexed image in memory: row y at rows[y].
index_sink whole_image_sink(std::uint8_t *const *rows);
