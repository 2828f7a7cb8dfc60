// The histogram's entry: the count on one thread or on the team, and the
// precision ladder both climb down.
#include "quantize/histogram/histogram.h"

#include "base/thread_team.h"
#include "quantize/histogram/color_counter.h"

using namespace histogram_detail;

stage_status color_hist_compute(const histogram_request &request, const message_sink &progress,
                                histogram_result &result) {
  // Overwrites the pointers without freeing them, so the caller must have released an earlier
  // result first.
  result = histogram_result{};
  // The one-thread count ignores `head` and `samples_may_stay`: it rewrites the rows in place.
  if (request.team != nullptr && request.team->size() > 1) return count_on_team(request, progress, result);
  return count_on_one_thread(request, progress, result);
}

unsigned precision_step(std::uint8_t table[256], unsigned old_maxval) {
  const unsigned new_maxval = old_maxval / 2;
  // Rounds to nearest: from 255 to 127, sample 128 gives (16256 + 127) / 255 = 64. old_maxval must
  // not be 0.
  for (unsigned s = 0; s < 256; ++s)
    table[s] = static_cast<std::uint8_t>((s * new_maxval + old_maxval / 2) / old_maxval);
  return new_maxval;
}

namespace histogram_detail {

void precision_ladder::tell_attempt(const message_sink &progress) { sink_printf(progress, "  making histogram..."); }

// The head start lowers silently through the overload without a sink; count_on_team then calls
// this one for each attempt given up there, so the messages still come out in order.
void precision_ladder::lower(const message_sink &progress) {
  const unsigned old = maxval;
  lower();
  sink_printf(progress, "too many colors!\n");
  sink_printf(progress, "  scaling colors from maxval=%u to maxval=%u to improve clustering...\n", old, maxval);
}

}  // namespace histogram_detail
