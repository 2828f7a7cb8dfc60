#include "quantize/mapping/box_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/alloc.h"

namespace {

// Longer lists than this: the search over the palette's sorted keys is as
// quick.
constexpr std::int32_t MAX_LIST = 128;

// The blocks of 8 words of a list of `groups` groups: the pairs, then the
// indices.
std::size_t block_count(std::int32_t groups) {
  return static_cast<std::size_t>(2 * groups) + (static_cast<std::size_t>(groups) + 3) / 4;
}

}  // namespace

std::int32_t entries_near_box_portable(const palette_planes &pal, const std::uint8_t lo[4], const std::uint8_t hi[4],
                              std::int32_t f_index, std::uint64_t kept[4]) {
  kept[0] = kept[1] = kept[2] = kept[3] = 0;
  const std::int32_t f[4] = {pal.r[f_index], pal.g[f_index], pal.b[f_index], pal.a[f_index]};
  const std::int32_t l[4] = {lo[0], lo[1], lo[2], lo[3]};
  const std::int32_t h[4] = {hi[0], hi[1], hi[2], hi[3]};
  // The farthest of the box from f.
  std::int32_t far = 0;
  for (int c = 0; c < 4; ++c) {
    const std::int32_t reach = std::max(f[c] - l[c], h[c] - f[c]);
    far += reach * reach;
  }
  // An entry that is as near as f to some colour of the box is within
  // sqrt(far) of the box: its key within sqrt(scale * far) of the box's.
  const std::int32_t bound = pal.key_scale * far;
  std::int32_t reach = static_cast<std::int32_t>(std::sqrt(static_cast<float>(bound)));
  while (reach * reach > bound) --reach;
  while ((reach + 1) * (reach + 1) <= bound) ++reach;
  const std::int32_t key_lo = palette_planes::key(pal.order_by, l[0], l[1], l[2], l[3]);
  const std::int32_t key_hi = palette_planes::key(pal.order_by, h[0], h[1], h[2], h[3]);
  const std::int32_t first = pal.first_at[std::max(0, key_lo - reach)];
  const std::int32_t end = pal.first_at[std::min(pal.key_max, key_hi + reach) + 1];
  // The entries e as near as f to some colour p of the box: the least of
  // d(e, p) - d(f, p) over the box is at most 0. With s = e - f, each
  // sample adds s^2 - 2 max((hi - f) s, (lo - f) s), that is t (t - 2 r)
  // for t = |s| and r the box's reach from f on that side.
  std::int32_t up[4], down[4];
  for (int c = 0; c < 4; ++c) {
    up[c] = std::max(h[c] - f[c], l[c] - f[c]);
    down[c] = std::max(f[c] - l[c], f[c] - h[c]);
  }
  std::int32_t n = 0;
  for (std::int32_t at = first; at < end; ++at) {
    const std::int32_t i = pal.sorted_index[at];
    const std::int32_t e[4] = {pal.r[i], pal.g[i], pal.b[i], pal.a[i]};
    std::int32_t least = 0;
    for (int c = 0; c < 4; ++c) {
      const std::int32_t s = e[c] - f[c];
      const std::int32_t t = s > 0 ? s : -s;
      least += t * (t - 2 * (s > 0 ? up[c] : down[c]));
    }
    if (least <= 0) {
      kept[i / 64] |= std::uint64_t{1} << (i % 64);
      ++n;
    }
  }
  return n;
}

void write_candidates(const palette_planes &pal, const std::uint64_t kept[4], std::int32_t groups, std::uint32_t *rg) {
  std::uint32_t *ba = rg + 8 * groups;
  auto *index = reinterpret_cast<std::uint8_t *>(ba + 8 * groups);
  std::int32_t k = 0;
  for (int w = 0; w < 4; ++w)
    for (std::uint64_t bits = kept[w]; bits != 0; bits &= bits - 1) {
      const std::int32_t i = 64 * w + __builtin_ctzll(bits);
      rg[k] = pal.rg[i];
      ba[k] = pal.ba[i];
      index[k++] = static_cast<std::uint8_t>(i);
    }
  constexpr std::uint32_t FAR_PAIR = static_cast<std::uint32_t>(palette_planes::FAR_SAMPLE) * 0x10001u;
  for (; k < 8 * groups; ++k) {
    rg[k] = FAR_PAIR;
    ba[k] = FAR_PAIR;
    index[k] = 0;
  }
}

void nearest_by_group_portable(const candidate_lists &lists, const palette_planes &pal, const kernels &k,
                               const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin,
                               std::int64_t end, const std::int32_t *remap, std::uint8_t *answer) {
  nearest_by_group_with(lists, pal, pal.size, colors, group_of, begin, end, remap, answer, k.nearest_pairs, k.nearest);
}

box_candidates::~box_candidates() { ombrette_free(pool_); }

bool box_candidates::build(const color_hist_entry *colors, const std::uint8_t *group_of, std::int32_t count,
                           const sample_range *range) {
  std::fill(start_, start_ + 256, NO_LIST);
  std::int32_t members[256] = {};
  sample_range measured[256];
  if (range == nullptr) {
    for (sample_range &m : measured) m = sample_range{{255, 255, 255, 255}, {0, 0, 0, 0}};
    for (std::int32_t i = 0; i < count; ++i) {
      const rgba_pixel c = colors[i].color;
      const std::uint8_t s[4] = {c.r, c.g, c.b, c.a};
      sample_range &m = measured[group_of[i]];
      for (int k = 0; k < 4; ++k) {
        m.lo[k] = std::min(m.lo[k], s[k]);
        m.hi[k] = std::max(m.hi[k], s[k]);
      }
    }
    range = measured;
  }
  for (std::int32_t i = 0; i < count; ++i) ++members[group_of[i]];

  const std::int32_t size = pal_.size;
  std::size_t used = 0, capacity = 0;  // in blocks
  for (std::int32_t g = 0; g < 256; ++g) {
    if (members[g] < MIN_COLORS || g >= size) continue;
    std::uint64_t kept[4];
    const std::int32_t n = kernels_.entries_near_box(pal_, range[g].lo, range[g].hi, g, kept);
    if (n == 0 || n > MAX_LIST) continue;
    const std::int32_t groups = (n + 7) / 8;
    const std::size_t blocks = block_count(groups);
    if (used + blocks > capacity) {
      // At first, room for lists of 32 candidates for every group: only the
      // part used is touched.
      std::size_t grown = capacity == 0 ? 256 * block_count(4) : 2 * capacity;
      while (grown < used + blocks) grown *= 2;
      auto *pool = static_cast<std::uint32_t *>(ombrette_alloc_array(grown, 32));
      if (pool == nullptr) {
        std::fill(start_, start_ + 256, NO_LIST);
        return false;
      }
      if (used > 0) std::memcpy(pool, pool_, 32 * used);
      ombrette_free(pool_);
      pool_ = pool;
      capacity = grown;
    }
    write_candidates(pal_, kept, groups, pool_ + 8 * used);
    start_[g] = static_cast<std::int32_t>(used << 8 | static_cast<std::size_t>(groups));
    used += blocks;
  }
  return true;
}
