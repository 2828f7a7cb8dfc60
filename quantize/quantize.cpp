/*
 * Builds the palette of one image in memory and leaves it in the plan, with what the mapping can
 * reuse. The choice of paths decides what the histogram is asked for; its colours then go through
 * median cut, and the resulting entries are put in their final order. The plan owns the arrays
 * stored in it, so its destructor releases them whichever return is taken, while the histogram
 * belongs to the function until it is freed or handed over.
 */
#include "quantize/quantize.h"

#include <algorithm>

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"
#include "base/thread_team.h"
#include "quantize/mediancut/mediancut.h"
#include "quantize/plan/paths.h"

quantize_plan::~quantize_plan() {
  ombrette_free(colormap);
  ombrette_free(positions);
  ombrette_free(box_of);
  counted_colors_free(colors_met);
}

int quantize_palette(rgba_view image, std::int32_t ncolors, const message_sink &progress,
                     const message_sink &errors, quantize_plan &plan, const stage_hook &stage) {
  // A plan without a team counts as one thread, which rules out both the team and the head start
  // below.
  const image_paths paths = choose_paths(image.pixels(), image.height, plan.floyd,
                                         plan.team != nullptr ? plan.team->size() : 1);
  const bool on_team = paths.histogram != histogram_path::ONE_THREAD;
  if (paths.positions)
    plan.positions = static_cast<std::uint16_t *>(ombrette_alloc_array(image.pixels(), sizeof(std::uint16_t)));
  histogram_request request;
  request.image = image;
  request.positions = plan.positions;
  request.team = on_team ? plan.team : nullptr;
  request.head = paths.histogram == histogram_path::TEAM_HEAD_START ? plan.head_start : nullptr;
  // The samples may stay as read when the precision is lowered without them.
  request.samples_may_stay = !plan.floyd;
  histogram_result counted;
  const stage_status status = color_hist_compute(request, progress, counted);
  color_hist_entry *hist = counted.hist;
  plan.colors_found = counted.colors_found;
  plan.maxval = counted.maxval;
  plan.samples_as_read = counted.samples_as_read;
  std::copy(counted.to_maxval, counted.to_maxval + 256, plan.to_maxval);
  plan.colors_met = counted.met;
  // Positions are places in the list of colours met and mean nothing without it; the null also
  // keeps box_of from being allocated below.
  if (plan.colors_met.entries == nullptr) {
    ombrette_free(plan.positions);
    plan.positions = nullptr;
  }
  if (status != STAGE_OK) return status;
  stage("histogram");
  sink_printf(progress, "%d colors found\n", plan.colors_found);
  // With ncolors 256, 300 colours found give 256 entries and 40 found give 40.
  plan.palette_size = plan.colors_found < ncolors ? plan.colors_found : ncolors;
  if (plan.colors_found > ncolors) sink_printf(progress, "  choosing %d colors...\n", plan.palette_size);
  // With positions, each colour met learns its box, whose entry is a near
  // first guess for its search.
  if (plan.positions != nullptr)
    plan.box_of = static_cast<std::uint8_t *>(
        ombrette_alloc(static_cast<std::size_t>(plan.colors_found > 0 ? plan.colors_found : 1)));
  // The histogram goes as soon as median cut is done with it, unless a
  // team's mapping takes it as the colours met.
  counted_colors &met = plan.colors_met;
  const bool keep = !plan.floyd && met.entries == nullptr && on_team;
  const stage_status cut = mediancut(hist, plan.colors_found, static_cast<std::int64_t>(image.pixels()),
                                     static_cast<std::uint8_t>(plan.maxval), plan.palette_size, &plan.colormap,
                                     plan.box_of, plan.box_range, keep);
  // Kept entries pass to the plan, whose destructor frees them. Otherwise they go now, before the
  // cut's status is looked at, so a failed cut does not leak them.
  if (keep)
    met = counted_colors{hist, plan.colors_found};
  else
    ombrette_free(hist);
  if (cut != STAGE_OK) return cut;
  stage("mediancut");
  if (!order_palette(plan.colormap, plan.palette_size, plan.maxval, progress, errors, &plan.palette, plan.remap))
    return QUANTIZE_REMAP_FAILED;
  stage("remap");
  return 0;
}
