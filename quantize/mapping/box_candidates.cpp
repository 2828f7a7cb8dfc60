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
    // The group's own entry f, and the farthest of the box from it.
    const std::int32_t f[4] = {pal_.r[g], pal_.g[g], pal_.b[g], pal_.a[g]};
    const sample_range &box = range[g];
    const std::int32_t l[4] = {box.lo[0], box.lo[1], box.lo[2], box.lo[3]};
    const std::int32_t h[4] = {box.hi[0], box.hi[1], box.hi[2], box.hi[3]};
    std::int32_t far = 0;
    for (int c = 0; c < 4; ++c) {
      const std::int32_t reach = std::max(f[c] - l[c], h[c] - f[c]);
      far += reach * reach;
    }
    // An entry that is as near as f to some colour of the box is within
    // sqrt(far) of the box: its key within sqrt(scale * far) of the box's.
    std::int32_t reach = static_cast<std::int32_t>(std::sqrt(static_cast<float>(pal_.key_scale * far)));
    while (reach * reach > pal_.key_scale * far) --reach;
    while ((reach + 1) * (reach + 1) <= pal_.key_scale * far) ++reach;
    const std::int32_t key_lo = palette_planes::key(pal_.order_by, l[0], l[1], l[2], l[3]);
    const std::int32_t key_hi = palette_planes::key(pal_.order_by, h[0], h[1], h[2], h[3]);
    const std::int32_t first = pal_.first_at[std::max(0, key_lo - reach)];
    const std::int32_t end = pal_.first_at[std::min(pal_.key_max, key_hi + reach) + 1];
    // The entries e as near as f to some colour p of the box: the least of
    // d(e, p) - d(f, p) over the box is at most 0. With s = e - f, each
    // sample adds s^2 - 2 max((hi - f) s, (lo - f) s), that is t (t - 2 r)
    // for t = |s| and r the box's reach from f on that side.
    std::int32_t up[4], down[4];
    for (int c = 0; c < 4; ++c) {
      up[c] = std::max(h[c] - f[c], l[c] - f[c]);
      down[c] = std::max(f[c] - l[c], f[c] - h[c]);
    }
    std::uint64_t kept[4] = {};
    std::int32_t n = 0;
    for (std::int32_t at = first; at < end; ++at) {
      const std::int32_t i = pal_.sorted_index[at];
      const std::int32_t e[4] = {pal_.r[i], pal_.g[i], pal_.b[i], pal_.a[i]};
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
    if (n == 0 || n > MAX_LIST) continue;
    const std::int32_t groups = (n + 7) / 8;
    const std::size_t blocks = block_count(groups);
    if (used + blocks > capacity) {
      std::size_t grown = capacity == 0 ? 8 * block_count(2) : 2 * capacity;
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
    std::uint32_t *rg = pool_ + 8 * used, *ba = rg + 8 * groups;
    auto *index = reinterpret_cast<std::uint8_t *>(ba + 8 * groups);
    // In index order, so that the first on a tie is the lowest index.
    std::int32_t k = 0;
    for (int w = 0; w < 4; ++w)
      for (std::uint64_t bits = kept[w]; bits != 0; bits &= bits - 1) {
        const std::int32_t i = 64 * w + __builtin_ctzll(bits);
        rg[k] = pal_.rg[i];
        ba[k] = pal_.ba[i];
        index[k++] = static_cast<std::uint8_t>(i);
      }
    for (; k < 8 * groups; ++k) {
      rg[k] = FAR_PAIR;
      ba[k] = FAR_PAIR;
      index[k] = 0;
    }
    start_[g] = static_cast<std::int32_t>(used << 8 | static_cast<std::size_t>(groups));
    used += blocks;
  }
  return true;
}
