/*
 * Turns a pixel's colour into a palette index when the recent answers miss. Until the cell tables
 * exist, the colour goes through the cache and then the full search, which feeds the cache and
 * leaves its result as the next hint. Once they exist, a cell's candidate list answers instead,
 * and unlisted cells fall back to the same cache and search. Failed allocations only switch off
 * further growth.
 */
#include "quantize/mapping/lookup.h"

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "quantize/mapping/box_candidates.h"

candidate_cells::~candidate_cells() {
  ombrette_free(start_);
  ombrette_free(visits_);
  ombrette_free(pool_);
}

bool candidate_cells::allocate() {
  start_ = static_cast<std::int32_t *>(ombrette_alloc_array(CELLS, sizeof(std::int32_t)));
  visits_ = static_cast<std::uint8_t *>(ombrette_alloc(CELLS));
  if (start_ == nullptr || visits_ == nullptr) {
    ombrette_free(start_);
    ombrette_free(visits_);
    // Both null again, so that ready() stays false and the destructor does not free a block twice.
    start_ = nullptr;
    visits_ = nullptr;
    return false;
  }
  for (std::int32_t c = 0; c < CELLS; ++c) start_[c] = NOT_BUILT;
  std::memset(visits_, 0, CELLS);
  return true;
}

bool candidate_cells::build(std::int32_t cell) {
  std::uint8_t lo[4], hi[4];
  for (int k = 0; k < 4; ++k) {
    // Each sample owns 4 bits of the cell number: with a shift of 4, cell 0x21 spans red 16 to 31,
    // green 32 to 47, blue and alpha 0 to 15.
    const std::int32_t l = (cell >> (4 * k) & 15) << shift_;
    lo[k] = static_cast<std::uint8_t>(l);
    hi[k] = static_cast<std::uint8_t>(std::min(maxval_, l + (1 << shift_) - 1));
  }
  const rgba_pixel centre{static_cast<std::uint8_t>((lo[0] + hi[0]) / 2), static_cast<std::uint8_t>((lo[1] + hi[1]) / 2),
                          static_cast<std::uint8_t>((lo[2] + hi[2]) / 2), static_cast<std::uint8_t>((lo[3] + hi[3]) / 2)};
  // Against the entry nearest the cell's centre.
  std::uint64_t kept[4];
  const std::int32_t count = kernels_.entries_near_box(pal_, lo, hi, kernels_.nearest(pal_, centre, 0), kept);
  if (count > MAX_LIST) {
    start_[cell] = TOO_MANY;
    return true;
  }
  const std::int32_t groups = (count + 7) / 8;
  const std::size_t blocks = block_count(groups);
  if (used_ + blocks > capacity_) {
    // Capacity doubles from 2048 and so lands exactly on MAX_BLOCKS: testing the bound only when
    // the pool is full is enough.
    if (used_ + blocks > MAX_BLOCKS) {
      start_[cell] = TOO_MANY;
      return true;
    }
    if (!grow(blocks)) return false;
  }
  write_candidates(pal_, kept, groups, pool_ + 8 * used_);
  // The first block goes above the low 8 bits, the group count in them: 20 candidates make 3
  // groups and 7 blocks, and at block 10 the value is 2563. With at most 16 groups it never goes
  // negative like the two marks. A block number, unlike a pointer, survives the pool's move in
  // grow().
  start_[cell] = static_cast<std::int32_t>(used_ << 8 | static_cast<std::size_t>(groups));
  used_ += blocks;
  return true;
}

bool candidate_cells::grow(std::size_t need) {
  std::size_t capacity = capacity_ == 0 ? 2048 : 2 * capacity_;
  while (capacity < used_ + need) capacity *= 2;
  auto *grown = static_cast<std::uint32_t *>(ombrette_alloc_array(capacity, 32));
  if (grown == nullptr) return false;
  if (used_ > 0) std::memcpy(grown, pool_, 32 * used_);
  ombrette_free(pool_);
  pool_ = grown;
  capacity_ = capacity;
  return true;
}

mapper::mapper(const kernels &kern, const palette_planes &pal, const color_hist_entry *cmap,
               const std::int32_t *slots, unsigned max, std::uint64_t pixels, color_cache &c,
               const message_sink &messages, const map_tuning &t)
    : k(kern),
      palette(pal),
      colormap(cmap),
      remap(slots),
      maxval(static_cast<std::int32_t>(max)),
      cache(c),
      cells(pal, max, t, kern),
      tuning(t),
      progress(messages) {
  // 1000 pixels give 10 bits: 1024 slots and a shift of 22. Slots beyond those are never indexed
  // and stay unset.
  int bits = 8;
  while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
  recent_shift = 32 - bits;
  for (int i = 0; i < 1 << bits; ++i) recent[i] = COLOR_CACHE_EMPTY;
  for (std::int32_t i = 0; i < pal.size; ++i) {
    const rgba_pixel e = colormap[i].color;
    entry_color[i] = color_key(e);
    entry_samples[i][0] = e.r;
    entry_samples[i][1] = e.g;
    entry_samples[i][2] = e.b;
    entry_samples[i][3] = e.a;
  }
}

std::int32_t mapper::index_past_recent(rgba_pixel p, std::uint32_t key) {
  const std::int32_t ind = cells.ready() ? index_by_cell(p, key) : index_by_cache(p, key);
  const std::uint32_t slot = recent_slot(key);
  recent[slot] = std::uint64_t{key} << 32 | entry_color[ind];
  recent_index[slot] = static_cast<std::uint8_t>(ind);
  return ind;
}

std::int32_t mapper::index_by_cache(rgba_pixel p, std::uint32_t key) {
  const std::int32_t ind = cached_or_searched(p, key);
  // Tested after the answer is found, so the switch to cells takes effect from the next colour
  // that misses the recent answers.
  if (use_cells && !cells.ready() && cache.used >= tuning.cells_after && !cells.allocate()) out_of_memory();
  return ind;
}

std::int32_t mapper::index_by_cell(rgba_pixel p, std::uint32_t key) {
  const std::int32_t cell = cells.cell_of(p);
  std::int32_t start = cells.list_of(cell);
  // visit() counts, so it comes last, reached only for unlisted cells. With cell_visits at 16, 15
  // visits are searched and the 16th builds the list. After a failed build the start is still
  // negative and the search answers.
  if (start == candidate_cells::NOT_BUILT && use_cells && cells.visit(cell)) {
    if (!cells.build(cell)) out_of_memory();
    start = cells.list_of(cell);
  }
  return start >= 0 ? cells.nearest(start, p) : cached_or_searched(p, key);
}

// A mapping that does not cache the colours it meets holds only the
// palette's in its cache, whose rare hits would save less than the lookups
// cost: it searches at once (the same answer, the first entry of that
// colour at distance 0).
std::int32_t mapper::cached_or_searched(rgba_pixel p, std::uint32_t key) {
  const std::int32_t ind = use_cache ? color_cache_lookup(cache, key) : -1;
  return ind >= 0 ? ind : search(p, key);
}

std::int32_t mapper::search(rgba_pixel p, std::uint32_t key) {
  const std::int32_t ind = k.nearest(palette, p, last_found);
  last_found = ind;
  // Once the cells take over, the cache stops growing: a table past the
  // processor's caches costs more to look up than a search.
  if (use_cache && !cells.ready() && !color_cache_add(cache, key, ind)) out_of_memory();
  return ind;
}

void mapper::start_cells() {
  if (use_cells && !cells.ready() && !cells.allocate()) out_of_memory();
}

// Said once: the cache and the cells are the one table of the messages.
void mapper::out_of_memory() {
  // Lists already built keep answering, since index_past_recent asks ready() and not use_cells.
  if (use_cache || use_cells) sink_printf(progress, "  out of memory adding to hash table, proceeding without it\n");
  use_cache = false;
  use_cells = false;
}
