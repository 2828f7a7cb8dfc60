// The palette of one image: the histogram with its precision lowering,
// median cut and the palette's order, in memory only.
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "base/messages.h"
#include "base/stage_hook.h"
#include "quantize/color.h"
#include "quantize/histogram/histogram.h"
#include "quantize/mapping/map_pixels.h"
#include "quantize/mediancut/palette_order.h"
#include "quantize/plan/paths.h"

// What the mapping needs of a chosen palette, and the palette of the file.
struct quantize_plan {
  color_hist_entry *colormap = nullptr;  // palette_size entries at maxval, largest box first
  std::int32_t palette_size = 0;
  std::int32_t colors_found = 0;
  unsigned maxval = 255;  // the image's samples are now at this precision
  std::int32_t remap[256] = {};
  palette_record palette;
  // Cleared by the caller when the mapping will be without diffusion, so
  // that it searches each colour once: when the paths keep positions (see
  // plan/paths.h) and the colours fit as read, `positions` then holds
  // each pixel's colour as its position among `colors_met`, the histogram's
  // colours in the order met; otherwise, on a team, `colors_met` holds the
  // histogram's colours (in no particular order). On a team the image's
  // samples may then also stay as read: `samples_as_read` says so, and
  // `to_maxval` maps them to maxval. Without any of these the mapping is
  // only slower.
  bool floyd = true;
  bool samples_as_read = false;
  std::uint8_t to_maxval[256] = {};
  // When it has more than one thread, the histogram is counted on this team
  // (the same result), starting from `head_start` when it counted the
  // colours as read.
  class thread_team *team = nullptr;
  class histogram_head_start *head_start = nullptr;
  std::uint16_t *positions = nullptr;
  counted_colors colors_met{nullptr, 0};
  std::uint8_t *box_of = nullptr;  // with positions: the colormap entry of each colour met's box, or null
  sample_range box_range[256] = {};  // with box_of: each box's bounding box

  // The palette as the mapping sees it.
  map_palette for_mapping() const {
    return map_palette{colormap,           palette_size, maxval, remap, colors_found, positions,
                       colors_met.entries, box_of,       samples_as_read ? to_maxval : nullptr,
                       box_of != nullptr ? box_range : nullptr};
  }

  quantize_plan() = default;
  quantize_plan(const quantize_plan &) = delete;
  quantize_plan &operator=(const quantize_plan &) = delete;
  ~quantize_plan();
};

// Counts the colours (lowering the image's precision in place until they
// fit), chooses at most ncolors entries by median cut and orders them: the
// stages "histogram", "mediancut" and "remap" (the palette's order, which
// fills the `remap` table). Returns 0, a stage status
// when out of memory, or QUANTIZE_REMAP_FAILED. Progress messages go to
// `progress`, the ordering check's to `errors`.
[[nodiscard]] int quantize_palette(rgba_view image, std::int32_t ncolors, const message_sink &progress,
                                   const message_sink &errors, quantize_plan &plan,
                                   const stage_hook &stage = stage_hook{});
