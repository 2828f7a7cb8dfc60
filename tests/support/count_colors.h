// The histogram's entry as the tests call it: the result's parts in the
// test's own variables.
#pragma once
#include <cstdint>

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"

inline stage_status count_colors(rgba_view view, unsigned &maxval, std::int32_t &count, color_hist_entry **hist,
                                 std::uint16_t *positions = nullptr, counted_colors *met = nullptr,
                                 thread_team *team = nullptr) {
  histogram_request request;
  request.image = view;
  request.positions = positions;
  request.team = team;
  histogram_result r;
  const stage_status status = color_hist_compute(request, message_sink{}, r);
  maxval = r.maxval;
  count = r.colors_found;
  *hist = r.hist;
  if (met != nullptr)
    *met = r.met;
  else
    counted_colors_free(r.met);
  return status;
}
