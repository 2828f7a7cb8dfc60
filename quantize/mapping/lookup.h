// How the mapping finds a colour's entry: recent answers first, then the
// cache of colours met, then the candidate cells once the cache has grown
// past the processor's nearer caches, and last the full search. Each only
// saves searches; none changes an answer.
#pragma once
#include <cstdint>

#include "base/messages.h"
#include "quantize/color.h"
#include "quantize/mapping/color_cache.h"
#include "quantize/kernels/kernels.h"
#include "quantize/mapping/nearest.h"

// When the mapping lists the candidate entries of a colour cell: once its
// cache holds this many colours, and then for a cell on its cell_visits-th
// visit. Which kernels the mapping uses (see kernels.h); only the speed
// depends on them.
struct map_tuning {
  std::uint32_t cells_after = 32768;
  std::int32_t cell_visits = 16;  // 1 to 255
  kernel_choice vectors = kernel_choice::BEST;
  // The cache of colours met pays for itself only when colours come back:
  // an image with at least this many distinct colours per 1000 pixels (the
  // histogram's; the first figure without diffusion, the second with it,
  // which makes more) searches each colour that is not among the recent
  // ones, and its cache holds only the palette's.
  std::uint32_t cache_below_ordered = 350;
  std::uint32_t cache_below_diffused = 100;
  // Such a mapping lists candidate cells from its first pixel on when it
  // has at least this many pixels (its cache would never grow to call them
  // in); a smaller one would spend more setting them up than they save.
  std::uint64_t cells_uncached_from = 32768;

  bool caches(bool floyd, std::int32_t colors_found, std::uint64_t pixels) const {
    const std::uint64_t below = floyd ? cache_below_diffused : cache_below_ordered;
    return static_cast<std::uint64_t>(colors_found > 0 ? colors_found : 0) * 1000 < below * pixels;
  }

  const kernels &table() const { return chosen_kernels(vectors); }
};

// Where one colour's nearest entry can be: the colours are split into cells
// of a 16 x 16 x 16 x 16 grid, and a cell's candidates are the entries as
// near as the entry nearest its centre to some colour of the cell
// (entries_near_box): every entry that wins, or ties, anywhere in the cell
// is one; the candidates keep index order, so the lowest index still wins
// a tie. A cell gets its list once colours in it keep coming back: a few
// searches cost less than a list.
//
// A list holds its candidates' (red, green) and (blue, alpha) pairs like the
// palette planes, padded to a multiple of 8 with far entries, then their
// indices; lists are whole 32-byte blocks of one pool.
class candidate_cells {
 public:
  static constexpr std::int32_t CELLS = 1 << 16;
  static constexpr std::int32_t NOT_BUILT = -1;
  static constexpr std::int32_t TOO_MANY = -2;  // most entries qualify: search them all

  candidate_cells(const palette_planes &pal, unsigned maxval, const map_tuning &t, const kernels &k)
      : pal_(pal), kernels_(k), maxval_(static_cast<std::int32_t>(maxval)), cell_visits_(t.cell_visits) {
    while ((maxval_ >> shift_) > 15) ++shift_;
  }
  candidate_cells(const candidate_cells &) = delete;
  candidate_cells &operator=(const candidate_cells &) = delete;
  ~candidate_cells();

  bool ready() const { return start_ != nullptr; }

  // False when the tables cannot be allocated.
  bool allocate();

  std::int32_t cell_of(rgba_pixel p) const {
    return p.r >> shift_ | (p.g >> shift_) << 4 | (p.b >> shift_) << 8 | (p.a >> shift_) << 12;
  }

  // The list (its first block and its length in groups of 8), NOT_BUILT or
  // TOO_MANY.
  std::int32_t list_of(std::int32_t cell) const { return start_[cell]; }

  // Counts a visit to an unlisted cell; true when it is time to list it.
  bool visit(std::int32_t cell) { return ++visits_[cell] == cell_visits_; }

  // Lists the cell's candidates; false when the memory for the list cannot be
  // allocated, and the cell stays unlisted. Past the pool's bound, cells
  // simply stay unlisted.
  bool build(std::int32_t cell);

  // The nearest entry among the list's candidates, the first on a tie.
  std::int32_t nearest(std::int32_t list, rgba_pixel p) const {
    const std::int32_t groups = list & 0xFF;
    const std::uint32_t *rg = pool_ + 8 * (static_cast<std::uint32_t>(list) >> 8), *ba = rg + 8 * groups;
    const auto *index = reinterpret_cast<const std::uint8_t *>(ba + 8 * groups);
    return index[kernels_.nearest_pairs(rg, ba, groups, p)];
  }

 private:
  static constexpr std::int32_t MAX_LIST = 128;
  static constexpr std::size_t MAX_BLOCKS = std::size_t{1} << 19;  // 16 MiB of lists

  // The pairs, then the indices, in whole blocks of 8 words.
  static std::size_t block_count(std::int32_t groups) {
    return static_cast<std::size_t>(2 * groups) + (static_cast<std::size_t>(groups) + 3) / 4;
  }

  bool grow(std::size_t need);

  const palette_planes &pal_;
  const kernels &kernels_;
  std::int32_t maxval_;
  std::int32_t cell_visits_;
  std::int32_t shift_ = 0;
  std::int32_t *start_ = nullptr;
  std::uint8_t *visits_ = nullptr;
  std::uint32_t *pool_ = nullptr;  // blocks of 8 words
  std::size_t used_ = 0, capacity_ = 0;  // in blocks
};

// Everything one mapping needs per pixel: the palette in its forms, the
// output slots, and the tables in front of the search. Memory that cannot be
// allocated stops further additions for this image; the output stays the
// same.
struct mapper {
  const kernels &k;
  const palette_planes &palette;
  const color_hist_entry *colormap;
  const std::int32_t *remap;  // the output slot of each colormap entry
  std::int32_t maxval;
  color_cache &cache;
  candidate_cells cells;
  const map_tuning tuning;
  message_sink progress;
  bool use_cache = true;
  bool use_cells = true;
  std::int32_t last_found = 0;  // a hint for the next search: an entry near recent colours

  // Recent answers, direct-mapped and small enough for the nearer processor
  // caches, in front of the cache table: each colour with its entry's colour
  // (which the diffusion needs first) and, beside, the entry's index.
  // A small image uses only part of the table, so that its set-up stays
  // small too.
  static constexpr int RECENT_BITS = 13;
  std::uint64_t recent[1 << RECENT_BITS];  // colour << 32 | the entry's colour
  std::uint8_t recent_index[1 << RECENT_BITS];
  std::uint32_t entry_color[256];
  alignas(16) std::int32_t entry_samples[256][4];
  int recent_shift;

  mapper(const kernels &kern, const palette_planes &pal, const color_hist_entry *colormap, const std::int32_t *remap,
         unsigned maxval, std::uint64_t pixels, color_cache &c, const message_sink &progress, const map_tuning &t);

  std::uint32_t recent_slot(std::uint32_t key) const { return (key * 2654435761u) >> recent_shift; }

  // True when the colour is among the recent answers. (A colour and entry
  // colour of all ones look like a free slot: that colour is simply looked
  // up each time.)
  bool is_recent(std::uint32_t slot, std::uint32_t key) const {
    return static_cast<std::uint32_t>(recent[slot] >> 32) == key && recent[slot] != COLOR_CACHE_EMPTY;
  }

  std::int32_t index_of(rgba_pixel p, std::uint32_t key) {
    const std::uint32_t slot = recent_slot(key);
    return is_recent(slot, key) ? recent_index[slot] : index_past_recent(p, key);
  }

  // Kept out of line, so that the loops keep their registers on a hit.
  std::int32_t index_past_recent(rgba_pixel p, std::uint32_t key);

  // The candidate cells from the first pixel on.
  void start_cells();

 private:
  std::int32_t index_by_cache(rgba_pixel p, std::uint32_t key);
  std::int32_t index_by_cell(rgba_pixel p, std::uint32_t key);
  std::int32_t cached_or_searched(rgba_pixel p, std::uint32_t key);
  std::int32_t search(rgba_pixel p, std::uint32_t key);
  void out_of_memory();
};
