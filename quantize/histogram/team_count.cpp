// The histogram on a team of threads. Each thread counts one part of the
// image (a span of pixels in row order) at the current precision, reading
// the samples through the map from those as read without writing them; the
// parts' colours, taken part by part in the order each part met them, are
// the image's colours in the order met, with the same counts, so that the
// histogram, its order and the precision at which the colours fit are those
// of the one-thread count, however the image is cut. A part that passes
// the ceiling, alone or with the others, ends the attempt for all; at the
// next precision each part takes the colours it met to that precision and
// counts on from where it stopped. Once the colours fit, the image is
// rewritten at that precision in parallel, or left as read for a mapping
// that reads it through the map.
#include <algorithm>

#include "quantize/histogram/team_parts.h"

namespace histogram_detail {

bool run_attempt(parts_of_image &p, union_of_parts &u, attempt_state &a, const precision_ladder &level,
                 rgba_view image, std::uint16_t *positions, thread_team &team, const kernels &k) {
  a.start(level.maxval);
  u.reset(p.parts, p.count);
  team.for_each_part(p.count, [&](unsigned b) {
    part_count &part = p.parts[b];
    count_part(part, image, level.map(), level.step_down(), positions != nullptr ? positions + part.begin : nullptr,
               k, a);
    if (part.status == STAGE_OK && !part.over && part.next == part.end && !a.gone())
      u.part_done(p.parts, p.count, b, a.given_up);
  });
  return u.fits(p.count);
}

stage_status parts_status(const parts_of_image &p) {
  for (unsigned b = 0; b < p.count; ++b)
    if (p.parts[b].status != STAGE_OK) return p.parts[b].status;
  return STAGE_OK;
}

// As many parts as threads (at most 256), each of 64 Ki pixels or more.
unsigned parts_for(std::uint64_t total, const thread_team &team) {
  const std::uint64_t most = std::max<std::uint64_t>(1, total / 65536);
  return static_cast<unsigned>(std::min<std::uint64_t>(std::min(team.size(), 256u), most));
}


stage_status count_on_team(const histogram_request &request, const message_sink &progress,
                           histogram_result &result) {
  const rgba_view image = request.image;
  thread_team &team = *request.team;
  std::uint16_t *const positions = request.positions;
  const kernels &k = cpu_kernels();
  const std::uint64_t total = image.pixels();
  precision_ladder level;
  // The parts, their counters and their union, which every attempt reuses:
  // those of the head start, when it found the colours fit while the rows
  // arrived, after the attempts it gave up on the way.
  parts_of_image own_parts;
  union_of_parts own_union;
  histogram_head_start::state *const head =
      request.head != nullptr && positions == nullptr ? request.head->counted() : nullptr;
  parts_of_image &p = head != nullptr ? head->parts : own_parts;
  union_of_parts &all = head != nullptr ? head->all : own_union;
  if (head == nullptr && (!own_parts.make(parts_for(total, team), total) || !own_union.allocate(total, k)))
    return STAGE_NOMEM_COUNTER;
  const unsigned count = p.count;
  if (positions != nullptr) {
    std::size_t listed = 0;
    for (unsigned b = 0; b < count; ++b)
      listed += static_cast<std::size_t>(std::min<std::uint64_t>(p.parts[b].end - p.parts[b].begin, MAX_HIST_COLORS));
    if (!all.want_positions(listed)) return STAGE_NOMEM_COUNTER;
  }
  unsigned given_up_ahead = head != nullptr ? head->lowered : 0;
  opaque_colors seen;
  attempt_state a;
  if (head == nullptr && count > 1 && seen.allocate()) a.seen = &seen;
  for (;;) {
    precision_ladder::tell_attempt(progress);
    const bool as_read = level.as_read();
    std::uint16_t *part_positions = as_read ? positions : nullptr;
    bool fits;
    if (head != nullptr) {
      fits = given_up_ahead == 0;
      if (given_up_ahead > 0) --given_up_ahead;
    } else {
      fits = run_attempt(p, all, a, level, image, part_positions, team, k);
      if (const stage_status failed = parts_status(p)) return failed;
    }
    if (fits) {
      result.colors_found = all.colors();
      result.maxval = level.maxval;
      // The image at the precision found, or left as read with the map to
      // it, and each pixel's position among all the colours met.
      if (request.samples_may_stay) {
        std::copy(level.from_read, level.from_read + 256, result.to_maxval);
        result.samples_as_read = !as_read;
      } else if (!as_read) {
        team.for_each_part(count, [&](unsigned b) {
          map_pixel_span(image.rows, static_cast<std::int32_t>(image.width), p.parts[b].begin, p.parts[b].end,
                         level.from_read, k);
        });
      }
      if (part_positions != nullptr)
        team.for_each_part(count, [&](unsigned b) {
          std::uint16_t *at = positions + p.parts[b].begin;
          const std::uint16_t *to = all.global + all.first(b);
          for (std::uint64_t i = 0, n = p.parts[b].end - p.parts[b].begin; i < n; ++i) at[i] = to[at[i]];
        });
      return finish(all.all(), &result.hist, as_read && positions != nullptr ? &result.met : nullptr);
    }
    // Too many colours: the next precision, from the samples as read.
    level.lower(progress);
  }
}

}  // namespace histogram_detail

using namespace histogram_detail;

void rewrite_samples(rgba_view image, const std::uint8_t *to_maxval, thread_team *team) {
  const kernels &k = cpu_kernels();
  const std::uint64_t total = image.pixels();
  const unsigned parts = team != nullptr ? parts_for(total, *team) : 1;
  auto rewrite = [&](unsigned b) {
    map_pixel_span(image.rows, static_cast<std::int32_t>(image.width), total * b / parts, total * (b + 1) / parts,
                   to_maxval, k);
  };
  if (team != nullptr)
    team->for_each_part(parts, [&](unsigned b) { rewrite(b); });
  else
    rewrite(0);
}

