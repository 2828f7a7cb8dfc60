// The nearest entries of colours that come in groups, such as median cut's
// boxes: a group's candidates are the entries that may be nearest to some
// colour of the group's bounding box, found once for all its colours. An
// entry farther than one other entry from every colour of the box never
// wins, nor ties, for a colour inside it; the candidates keep index order,
// so the lowest index still wins a tie, and every answer is the full
// search's.
#pragma once
#include <cstdint>

#include "quantize/color.h"
#include "quantize/kernels/kernels.h"
#include "quantize/mapping/nearest.h"

// A list of candidates as the search over pairs reads it, at `rg`: the
// (red, green) pairs of the entries of `kept` in index order, padded to
// `groups` groups of 8 with entries too far to be chosen, then as many
// (blue, alpha) pairs, then their indices, one byte each.
void write_candidates(const palette_planes &pal, const std::uint64_t kept[4], std::int32_t groups, std::uint32_t *rg);

class box_candidates {
 public:
  // A group of fewer colours than this is searched colour by colour: its
  // list would cost more than the searches it saves.
  static constexpr std::int32_t MIN_COLORS = 16;

  box_candidates(const palette_planes &pal, const kernels &k) : pal_(pal), kernels_(k) {}
  box_candidates(const box_candidates &) = delete;
  box_candidates &operator=(const box_candidates &) = delete;
  ~box_candidates();

  // Lists the candidates of each group of the `count` colours, colour i in
  // group `group_of[i]`; `range`, when not null, holds each group's
  // bounding box (else it is measured here). False when out of memory:
  // every colour is then searched over the palette, with the same answers.
  bool build(const color_hist_entry *colors, const std::uint8_t *group_of, std::int32_t count,
             const sample_range *range = nullptr);

  // The nearest entry of p, a colour of `group`, the first on a tie.
  std::int32_t nearest(rgba_pixel p, std::uint8_t group) const {
    const std::uint32_t *rg, *ba;
    const std::uint8_t *index;
    std::int32_t groups;
    if (!lists().list_of(group, rg, ba, index, groups)) return kernels_.nearest(pal_, p, group < pal_.size ? group : 0);
    return index[kernels_.nearest_pairs(rg, ba, groups, p)];
  }

  // For the colours [begin, end), colour i of group group_of[i]:
  // answer[i] = remap[its nearest entry].
  void answer(const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin, std::int64_t end,
              const std::int32_t *remap, std::uint8_t *answer) const {
    kernels_.nearest_by_group(lists(), pal_, kernels_, colors, group_of, begin, end, remap, answer);
  }

 private:
  static constexpr std::int32_t NO_LIST = -1;
  candidate_lists lists() const { return candidate_lists{start_, pool_}; }

  const palette_planes &pal_;
  const kernels &kernels_;
  // Each group's list (its first block of 8 words and its length in groups
  // of 8 candidates: the pairs, then the indices), or NO_LIST.
  std::int32_t start_[256];
  std::uint32_t *pool_ = nullptr;
};
