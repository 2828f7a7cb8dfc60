#include "quantize/quantize.h"

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"
#include "base/thread_team.h"
#include "quantize/mediancut/mediancut.h"

quantize_plan::~quantize_plan() {
  ombrette_free(colormap);
  ombrette_free(positions);
  ombrette_free(box_of);
  counted_colors_free(colors_met);
}

unsigned precision_step(std::uint8_t table[256], unsigned old_maxval) {
  const unsigned new_maxval = old_maxval / 2;
  for (unsigned s = 0; s < 256; ++s)
    table[s] = static_cast<std::uint8_t>((s * new_maxval + old_maxval / 2) / old_maxval);
  return new_maxval;
}

// Each lowering maps the samples the previous one left, as if the whole image
// were rewritten at every step; the rewriting is folded into the counting
// passes, which stop at the first colour over the ceiling and hand their
// colours on to the next.
stage_status make_histogram(rgba_view image, const message_sink &progress, unsigned &maxval,
                            std::int32_t &colors_found, color_hist_entry **hist, std::uint16_t *positions,
                            counted_colors *kept) {
  const auto width = static_cast<std::int32_t>(image.width);
  const auto height = static_cast<std::int32_t>(image.height);
  std::uint8_t step[256], from_read[256];
  for (unsigned s = 0; s < 256; ++s) from_read[s] = static_cast<std::uint8_t>(s);
  precision_pass pass{nullptr, from_read, 0, 0, counted_colors{nullptr, 0, 0}};
  pass.positions = positions;
  maxval = 255;
  for (;;) {
    sink_printf(progress, "  making histogram...");
    const stage_status status =
        color_hist_compute_lowered(image.rows, width, height, MAX_HIST_COLORS, &colors_found, pass, hist);
    if (status != STAGE_OK || *hist != nullptr) {
      if (kept != nullptr) *kept = pass.kept;
      else counted_colors_free(pass.kept);
      return status;
    }
    pass.positions = nullptr;  // only the attempt as read has them
    const unsigned old = maxval;
    maxval = precision_step(step, old);
    for (unsigned s = 0; s < 256; ++s) from_read[s] = step[from_read[s]];
    pass.step = step;
    sink_printf(progress, "too many colors!\n");
    sink_printf(progress, "  scaling colors from maxval=%u to maxval=%u to improve clustering...\n", old, maxval);
  }
}

int quantize_palette(rgba_view image, std::int32_t ncolors, const message_sink &progress,
                     const message_sink &errors, quantize_plan &plan, const stage_hook &stage) {
  color_hist_entry *hist = nullptr;
  const bool on_team = plan.team != nullptr && plan.team->size() > 1;
  if (plan.plain_mapping && image.pixels() <= POSITIONS_MAX_PIXELS)
    plan.positions = static_cast<std::uint16_t *>(ombrette_alloc_array(image.pixels(), sizeof(std::uint16_t)));
  const stage_status status =
      on_team ? make_histogram_on_team(image, progress, plan.maxval, plan.colors_found, &hist, plan.positions,
                                       &plan.colors_met, *plan.team, plan.head_start,
                                       plan.plain_mapping ? plan.to_maxval : nullptr)
              : make_histogram(image, progress, plan.maxval, plan.colors_found, &hist, plan.positions, &plan.colors_met);
  // The samples stay as read when the precision was lowered without them.
  plan.samples_as_read = plan.plain_mapping && on_team && plan.maxval != 255;
  if (plan.colors_met.entries == nullptr) {
    ombrette_free(plan.positions);
    plan.positions = nullptr;
  }
  if (status != STAGE_OK) return status;
  stage("histogram");
  sink_printf(progress, "%d colors found\n", plan.colors_found);
  plan.palette_size = plan.colors_found < ncolors ? plan.colors_found : ncolors;
  if (plan.colors_found > ncolors) sink_printf(progress, "  choosing %d colors...\n", plan.palette_size);
  // With positions, each colour met learns its box, whose entry is a near
  // first guess for its search.
  if (plan.positions != nullptr)
    plan.box_of = static_cast<std::uint8_t *>(
        ombrette_alloc(static_cast<std::size_t>(plan.colors_found > 0 ? plan.colors_found : 1)));
  // The colours met, which the mapping reads by position, lend their pages
  // to median cut's sort and are put back from the histogram after it, each
  // entry at its tag: an image's first touch of a page costs more. The
  // histogram goes as soon as median cut is done with it.
  counted_colors &met = plan.colors_met;
  const bool lend = plan.box_of != nullptr && met.entries != nullptr && met.count == plan.colors_found;
  const stage_status cut = mediancut(hist, plan.colors_found, static_cast<std::int64_t>(image.pixels()),
                                     static_cast<std::uint8_t>(plan.maxval), plan.palette_size, &plan.colormap,
                                     plan.box_of, lend ? met.entries : nullptr, lend ? met.room : 0);
  if (lend)
    for (std::int32_t i = 0; i < plan.colors_found; ++i) met.entries[hist[i].tag] = hist[i];
  if (plan.plain_mapping && met.entries == nullptr && on_team)
    met = counted_colors{hist, plan.colors_found, plan.colors_found};
  else
    ombrette_free(hist);
  if (cut != STAGE_OK) return cut;
  stage("mediancut");
  if (!order_palette(plan.colormap, plan.palette_size, plan.maxval, progress, errors, &plan.palette, plan.remap))
    return QUANTIZE_REMAP_FAILED;
  stage("remap");
  return 0;
}
