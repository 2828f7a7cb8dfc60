// One part's count in one attempt.
#include "quantize/histogram/team_parts.h"

#include <algorithm>

namespace histogram_detail {

namespace {

// A part's tally of the opaque colours it was the first to meet, told to
// the attempt 64 at a time and at the end.
class first_met {
 public:
  explicit first_met(attempt_state &a) : a_(a) {}
  ~first_met() { tell(); }

  // A colour new to the part; false when the attempt is to be given up.
  bool met(rgba_pixel p) {
    if (a_.seen == nullptr || p.a != a_.maxval || !a_.seen->mark(p) || ++fresh_ < 64) return true;
    return tell();
  }

  bool tell() {
    if (fresh_ == 0 || a_.seen == nullptr) return true;
    const bool fit = a_.seen->add(fresh_);
    fresh_ = 0;
    if (!fit) a_.give_up();
    return fit;
  }

 private:
  attempt_state &a_;
  std::int32_t fresh_ = 0;
};

}  // namespace

void count_part(part_count &part, rgba_view image, const std::uint8_t *map, const std::uint8_t *step,
                std::uint16_t *positions, const kernels &k, attempt_state &a) {
  if (!part.prepare(k, step)) {
    a.give_up();
    return;
  }
  counter &c = *part.c;
  first_met tally(a);
  for (std::int32_t i = 0; i < part.count; ++i)
    if (!tally.met(c.met[i].color)) return;
  rows_arriving *const arriving = a.arriving;
  const auto width = static_cast<std::int32_t>(image.width);
  std::uint64_t row_start = part.next;
  std::uint32_t known = 0;  // rows known to hold their pixels
  for_each_run_of_rows(image.rows, width, part.next, part.end, [&](rgba_pixel *row, std::int32_t first,
                                                                   std::int32_t stop) {
    const std::uint64_t run_start = row_start;
    const auto y = static_cast<std::uint32_t>(run_start / image.width);
    row_start += static_cast<std::uint64_t>(stop - first);
    if (a.gone() || (arriving != nullptr && y >= known && (known = arriving->wait_for(y, a.given_up)) <= y)) {
      part.next = run_start;
      return false;
    }
    std::uint16_t *at = positions != nullptr ? positions + (run_start - part.begin) - first : nullptr;
    const bool opaque = image.opaque;
    auto as_read = [opaque](rgba_pixel q) {
      if (opaque) q.a = 255;
      return q;
    };
    auto fresh = [&](std::int32_t x) {
      const rgba_pixel read = as_read(row[x]);
      if (map == nullptr && x + PREFETCH_AHEAD < stop) c.prefetch(row[x + PREFETCH_AHEAD]);
      const rgba_pixel p = map == nullptr ? read : rgba_pixel{map[read.r], map[read.g], map[read.b], map[read.a]};
      const std::int32_t had = part.count;
      if (!c.add_through<true>(p)) {
        part.over = true;
        part.next = run_start + static_cast<std::uint64_t>(x - first);
        a.give_up();
        return false;
      }
      if (at != nullptr) at[x] = static_cast<std::uint16_t>(c.last_at);
      if (part.count != had && !tally.met(p)) {
        part.next = run_start + static_cast<std::uint64_t>(x + 1 - first);  // this pixel counted
        return false;
      }
      return true;
    };
    // (a pixel whose fourth byte is not 255 ends a run of opaque ones there,
    // and is counted one by one: the same count)
    auto repeat = [&](std::int32_t x, std::int32_t run) {
      c.last_count() += run - x;
      if (at != nullptr) std::fill(at + x, at + run, static_cast<std::uint16_t>(c.last_at));
    };
    if (!for_each_run(k, row, first, stop, [&](rgba_pixel q) { return color_key(as_read(q)); }, fresh, repeat))
      return false;
    part.next = row_start;
    return true;
  });
}

}  // namespace histogram_detail
