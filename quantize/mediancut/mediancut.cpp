#include "quantize/mediancut/mediancut.h"

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "quantize/kernels/kernels.h"

namespace {

// How the cut reads its entries: the histogram's own, or packed ones.
struct wide_entries {
  using entry = color_hist_entry;
  std::int64_t count(const entry &e) const { return e.count; }
  std::uint32_t tag(const entry &e) const { return e.tag; }
  void ranges(const kernels &k, const entry *e, std::int32_t n, std::uint8_t lo[4], std::uint8_t hi[4]) const {
    k.sample_ranges(e, n, lo, hi);
  }
  box_sums sums(const entry *e, std::int32_t n) const { return box_mean_sums(e, n); }
  void put_back(const entry *e, std::int32_t n, color_hist_entry *to) const {
    if (e != to) std::copy(e, e + n, to);
  }
};

struct packed_entries {
  using entry = packed_hist_entry;
  int tag_bits;
  std::int64_t count(const entry &e) const { return e.count_tag >> tag_bits; }
  std::uint32_t tag(const entry &e) const { return e.count_tag & ((std::uint32_t{1} << tag_bits) - 1); }
  void ranges(const kernels &k, const entry *e, std::int32_t n, std::uint8_t lo[4], std::uint8_t hi[4]) const {
    k.packed_sample_ranges(e, n, lo, hi);
  }
  box_sums sums(const entry *e, std::int32_t n) const { return box_mean_sums(e, n, tag_bits); }
  void put_back(const entry *e, std::int32_t n, color_hist_entry *to) const {
    // Each entry made whole and then copied: the compiler would otherwise
    // move the samples one by one.
    for (std::int32_t i = 0; i < n; ++i) {
      const color_hist_entry whole{e[i].color, count(e[i]), tag(e[i])};
      std::memcpy(static_cast<void *>(to + i), &whole, sizeof whole);
    }
  }
};

// The number of bits up to the highest one set.
int bit_width(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// The sample with the largest spread over the box's entries (unweighted);
// ties go to alpha, then red, green, blue. Also gives that sample's range.
struct sort_key {
  int channel;
  int lo, hi;
};

template <typename Entries>
sort_key widest_sample(const Entries &ent, const typename Entries::entry *e, std::int32_t count, const kernels &k) {
  std::uint8_t lo[4], hi[4];
  ent.ranges(k, e, count, lo, hi);
  int r = hi[0] - lo[0], g = hi[1] - lo[1], b = hi[2] - lo[2], a = hi[3] - lo[3];
  if (a >= r && a >= g && a >= b) return {3, lo[3], hi[3]};
  if (r >= g && r >= b) return {0, lo[0], hi[0]};
  if (g >= b) return {1, lo[1], hi[1]};
  return {2, lo[2], hi[2]};
}

std::uint8_t mean_sample(std::int64_t sum, std::int64_t pixels, std::uint8_t maxval) {
  std::int64_t m = sum / pixels;
  return static_cast<std::uint8_t>(m > maxval ? maxval : m);
}

template <int C, typename Entry>
std::uint8_t sample(const Entry &e) {
  return C == 0 ? e.color.r : C == 1 ? e.color.g : C == 2 ? e.color.b : e.color.a;
}

// A stable sort of the entries by sample C, ordering them exactly as
// std::stable_sort with the sample's comparison would: insertion for a few
// entries, in place, else a counting sort over the sample's range from `e`
// into `other`, the same place in the other buffer. Without another buffer
// it is that stable sort. True when the entries are now in `other`.
template <int C, typename Entry>
bool sort_entries_by(Entry *e, std::int32_t count, const sort_key &key, Entry *other) {
  if (count <= 32) {
    for (std::int32_t i = 1; i < count; ++i) {
      const Entry x = e[i];
      std::int32_t j = i;
      for (; j > 0 && sample<C>(e[j - 1]) > sample<C>(x); --j) e[j] = e[j - 1];
      e[j] = x;
    }
    return false;
  }
  if (other == nullptr) {
    std::stable_sort(e, e + count, [](const Entry &x, const Entry &y) { return sample<C>(x) < sample<C>(y); });
    return false;
  }
  // The entries in eight parts, each counted and placed with a table of
  // its own, a step of each in turn: a run of equal samples then waits on
  // each table's last update an eighth as often. A part's entries of a
  // sample go before the next part's, as one pass would place them.
  constexpr std::int32_t PARTS = 8;
  std::int32_t next[PARTS][256];
  const int span = key.hi - key.lo + 1;
  const std::int32_t step = count / PARTS;  // the rest goes with the last part
  for (auto &table : next) std::fill(table, table + span, 0);
  for (std::int32_t i = 0; i < step; ++i)
    for (std::int32_t p = 0; p < PARTS; ++p) ++next[p][sample<C>(e[p * step + i]) - key.lo];
  for (std::int32_t i = PARTS * step; i < count; ++i) ++next[PARTS - 1][sample<C>(e[i]) - key.lo];
  std::int32_t at = 0;
  for (int v = 0; v < span; ++v)
    for (std::int32_t p = 0; p < PARTS; ++p) {
      const std::int32_t n = next[p][v];
      next[p][v] = at;
      at += n;
    }
  for (std::int32_t i = 0; i < step; ++i)
    for (std::int32_t p = 0; p < PARTS; ++p) {
      const Entry &x = e[p * step + i];
      other[next[p][sample<C>(x) - key.lo]++] = x;
    }
  for (std::int32_t i = PARTS * step; i < count; ++i) other[next[PARTS - 1][sample<C>(e[i]) - key.lo]++] = e[i];
  return true;
}

template <typename Entry>
bool sort_entries(Entry *e, std::int32_t count, const sort_key &key, Entry *other) {
  switch (key.channel) {
    case 0: return sort_entries_by<0>(e, count, key, other);
    case 1: return sort_entries_by<1>(e, count, key, other);
    case 2: return sort_entries_by<2>(e, count, key, other);
    default: return sort_entries_by<3>(e, count, key, other);
  }
}

// The first box in [first, last) for which `before` is false, `before`
// being true up to some box and false after it; a binary search without
// branches on the comparisons, which a box order gives at random.
template <typename Pred>
color_box *first_not(color_box *first, color_box *last, Pred before) {
  std::ptrdiff_t len = last - first;
  if (len == 0) return first;
  while (len > 1) {
    const std::ptrdiff_t half = len / 2;
    first = before(first[half]) ? first + half : first;
    len -= half;
  }
  return first + (before(*first) ? 1 : 0);
}

// Puts the two boxes of a split where a stable sort by pixel count, largest
// first, would put them: `split` (smaller than before) at index `at` of an
// otherwise sorted vector, `added` after the last box. Equal counts keep
// their order, so `split` goes before the boxes of its count and `added`
// after them.
void reorder_after_split(color_box *boxes, std::int32_t count, std::int32_t at) {
  // The boxes before `at` all hold more pixels than `split` does now, so it
  // only moves back, past the boxes that still hold more.
  const color_box split = boxes[at], added = boxes[count - 1];
  color_box *end = boxes + count - 1;
  color_box *pos = first_not(boxes + at + 1, end, [&](const color_box &b) { return b.pixel_count > split.pixel_count; });
  std::copy(boxes + at + 1, pos, boxes + at);
  pos[-1] = split;
  pos = first_not(boxes, end, [&](const color_box &b) { return b.pixel_count >= added.pixel_count; });
  std::copy_backward(pos, end, end + 1);
  *pos = added;
}

// At a box's first entry in the sort's state: the sample by which the box
// is sorted (or NOT_SORTED), and whether it lives in the other buffer
// (IN_OTHER).
constexpr std::uint8_t NOT_SORTED = 4, SORTED_BY = 7, IN_OTHER = 8;

// Cuts the entries, which live in `home` or, box by box as `state` says,
// in `other` (with neither, in `home`), into at most palette_size boxes;
// averages each box into colormap, tells box_of_tag and box_range, and
// puts the entries in `back`, box by box, when it is not null. Gives the
// number of boxes made.
template <typename Entries>
std::int32_t cut(const Entries &ent, typename Entries::entry *home, typename Entries::entry *other,
                 std::uint8_t *state, color_box *boxes, std::int32_t colors_found, std::int64_t total_pixels,
                 std::uint8_t maxval, std::int32_t palette_size, color_hist_entry *colormap, std::uint8_t *box_of_tag,
                 sample_range *box_range, color_hist_entry *back) {
  using entry = typename Entries::entry;
  const kernels &kern = cpu_kernels();
  if (state != nullptr) state[0] = NOT_SORTED;
  // The entries of the box starting at `first`, where they live now.
  auto entries_of = [&](std::int32_t first) {
    return (state != nullptr && (state[first] & IN_OTHER) != 0 ? other : home) + first;
  };

  boxes[0] = color_box{0, colors_found, total_pixels};
  std::int32_t box_count = 1;
  while (box_count < palette_size) {
    std::int32_t bi = 0;
    while (bi < box_count && boxes[bi].entry_count < 2) ++bi;
    if (bi == box_count) break;
    color_box &box = boxes[bi];
    entry *e = entries_of(box.first_entry);
    const sort_key key = widest_sample(ent, e, box.entry_count, kern);
    std::uint8_t in_other = state != nullptr ? state[box.first_entry] & IN_OTHER : 0;
    // A stable sort leaves a box already in the key's order as it is.
    if (state == nullptr || (state[box.first_entry] & SORTED_BY) != key.channel) {
      entry *to = other == nullptr ? nullptr : (in_other ? home : other) + box.first_entry;
      if (sort_entries(e, box.entry_count, key, to)) {
        e = to;
        in_other ^= IN_OTHER;
      }
    }

    std::int64_t half = box.pixel_count / 2;
    std::int64_t lower = ent.count(e[0]);
    std::int32_t n = 1;
    // Four entries at a time while all four stay below half, then one by one.
    while (n + 4 < box.entry_count - 1) {
      const std::int64_t four = ent.count(e[n]) + ent.count(e[n + 1]) + ent.count(e[n + 2]) + ent.count(e[n + 3]);
      if (lower + four >= half) break;
      lower += four;
      n += 4;
    }
    while (n < box.entry_count - 1 && lower < half) lower += ent.count(e[n++]);
    if (state != nullptr) {
      state[box.first_entry] = static_cast<std::uint8_t>(key.channel | in_other);
      state[box.first_entry + n] = static_cast<std::uint8_t>(key.channel | in_other);
    }

    boxes[box_count++] =
        color_box{box.first_entry + n, box.entry_count - n, box.pixel_count - lower};
    box.entry_count = n;
    box.pixel_count = lower;
    reorder_after_split(boxes, box_count, bi);
  }

  for (std::int32_t k = 0; k < box_count; ++k) {
    const entry *e = entries_of(boxes[k].first_entry);
    const std::int32_t n = boxes[k].entry_count;
    box_sums s = ent.sums(e, n);
    colormap[k].color = rgba_pixel{mean_sample(s.r, s.pixels, maxval),
                                   mean_sample(s.g, s.pixels, maxval),
                                   mean_sample(s.b, s.pixels, maxval),
                                   mean_sample(s.a, s.pixels, maxval)};
    if (box_of_tag != nullptr) {
      for (std::int32_t i = 0; i < n; ++i) box_of_tag[ent.tag(e[i])] = static_cast<std::uint8_t>(k);
      if (box_range != nullptr) ent.ranges(kern, e, n, box_range[k].lo, box_range[k].hi);
    }
    if (back != nullptr) ent.put_back(e, n, back + boxes[k].first_entry);
  }
  return box_count;
}

}  // namespace

namespace {

template <typename Entry>
void ranges_of(const Entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]) {
  for (int c = 0; c < 4; ++c) lo[c] = 255, hi[c] = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t s[4] = {e[i].color.r, e[i].color.g, e[i].color.b, e[i].color.a};
    for (int c = 0; c < 4; ++c) {
      lo[c] = std::min(lo[c], s[c]);
      hi[c] = std::max(hi[c], s[c]);
    }
  }
}

}  // namespace

void sample_ranges_portable(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]) {
  ranges_of(e, count, lo, hi);
}

void packed_sample_ranges_portable(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                   std::uint8_t hi[4]) {
  ranges_of(e, count, lo, hi);
}

stage_status mediancut(color_hist_entry *histogram, std::int32_t colors_found, std::int64_t total_pixels,
                       std::uint8_t maxval, std::int32_t palette_size, color_hist_entry **result,
                       std::uint8_t *box_of_tag, sample_range *box_range, bool keep_entries) {
  *result = nullptr;
  auto *boxes = static_cast<color_box *>(
      ombrette_alloc_array(static_cast<std::size_t>(palette_size), sizeof(color_box)));
  auto *colormap = static_cast<color_hist_entry *>(
      boxes == nullptr ? nullptr
                       : ombrette_alloc_array(static_cast<std::size_t>(palette_size),
                                              sizeof(color_hist_entry)));
  if (colormap == nullptr) {
    ombrette_free(boxes);
    return STAGE_NOMEM_BOX_VECTOR;
  }
  for (std::int32_t k = 0; k < palette_size; ++k) colormap[k] = color_hist_entry{{0, 0, 0, 0}, 0};
  const auto entries = static_cast<std::size_t>(colors_found > 0 ? colors_found : 0);
  // A byte of state for each entry, and a second buffer for the counting
  // sort, which writes a box's entries to the same place there, where the
  // box lives until its next sort takes it back. Without them the sort is
  // slower, not different.
  auto *state = static_cast<std::uint8_t *>(palette_size > 1 ? ombrette_alloc(entries + 1) : nullptr);
  // When every count and tag fit in 32 bits together, the entries are
  // packed in the histogram's own memory, both buffers in its room: half
  // the bytes to move and to hold near at hand.
  std::uint64_t count_bits = 0, tag_bits = 0;
  if (state != nullptr)
    for (std::size_t i = 0; i < entries; ++i) {
      count_bits |= static_cast<std::uint64_t>(histogram[i].count);
      tag_bits |= histogram[i].tag;
    }
  const int count_width = bit_width(count_bits), tag_width = bit_width(tag_bits);
  bool packed = state != nullptr && count_width + tag_width <= 32 && tag_width < 32;
  // Where packed entries are unpacked before they go back to the histogram.
  color_hist_entry *back = nullptr;
  if (packed && keep_entries) {
    back = static_cast<color_hist_entry *>(ombrette_alloc_array(entries, sizeof(color_hist_entry)));
    packed = back != nullptr;
  }
  if (packed) {
    // In place: an entry's packed form lies at or before its own bytes.
    auto *home = reinterpret_cast<packed_hist_entry *>(histogram);
    for (std::size_t i = 0; i < entries; ++i) {
      const color_hist_entry e = histogram[i];
      const packed_hist_entry p{e.color, static_cast<std::uint32_t>(e.count) << tag_width | e.tag};
      std::memcpy(reinterpret_cast<char *>(histogram) + i * sizeof p, &p, sizeof p);
    }
    cut(packed_entries{tag_width}, home, home + entries, state, boxes, colors_found, total_pixels, maxval,
        palette_size, colormap, box_of_tag, box_range, back);
    if (back != nullptr) std::copy(back, back + entries, histogram);
  } else {
    auto *other = static_cast<color_hist_entry *>(
        state != nullptr ? ombrette_alloc_array(entries, sizeof(color_hist_entry)) : nullptr);
    cut(wide_entries{}, histogram, other, state, boxes, colors_found, total_pixels, maxval, palette_size, colormap,
        box_of_tag, box_range, keep_entries ? histogram : nullptr);
    ombrette_free(other);
  }
  ombrette_free(back);
  ombrette_free(state);
  ombrette_free(boxes);
  *result = colormap;
  return STAGE_OK;
}
