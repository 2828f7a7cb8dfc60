#include "quantize/map_pixels.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quantize/exit_codes.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"

namespace {

// The palette as separate sample arrays, padded to a multiple of 8 entries
// with entries too far away to be chosen, so that the search vectorises.
struct palette_planes {
  // Farther from any colour than every real entry (4 * 745^2 > 4 * 255^2),
  // and near enough that a distance times 256 stays within 31 bits.
  static constexpr int FAR = 1000;
  std::int32_t padded = 0;
  alignas(32) std::int16_t r[256], g[256], b[256], a[256];
  // The same samples as (red, green) and (blue, alpha) pairs of 16 bits.
  alignas(32) std::uint32_t rg[256], ba[256];
  // The pairs again, sorted by the sample that varies most over the palette
  // (`axis`), with each entry's index; sorted[first_at[v]] is the first
  // entry whose sample is v or more.
  int axis = 0;
  alignas(32) std::uint32_t sorted_rg[256], sorted_ba[256];
  alignas(32) std::int32_t sorted_index[256];
  std::int16_t first_at[257];

  palette_planes(const color_hist_entry *colormap, std::int32_t size) {
    padded = (size + 7) / 8 * 8;
    for (std::int32_t i = 0; i < padded; ++i) {
      const bool real = i < size;
      r[i] = static_cast<std::int16_t>(real ? colormap[i].color.r : FAR);
      g[i] = static_cast<std::int16_t>(real ? colormap[i].color.g : FAR);
      b[i] = static_cast<std::int16_t>(real ? colormap[i].color.b : FAR);
      a[i] = static_cast<std::int16_t>(real ? colormap[i].color.a : FAR);
      rg[i] = std::uint32_t(std::uint16_t(r[i])) | std::uint32_t(std::uint16_t(g[i])) << 16;
      ba[i] = std::uint32_t(std::uint16_t(b[i])) | std::uint32_t(std::uint16_t(a[i])) << 16;
    }
    int widest = -1;
    for (int c = 0; c < 4; ++c) {
      int lo = 255, hi = 0;
      for (std::int32_t i = 0; i < size; ++i) {
        lo = std::min(lo, int(sample(i, c)));
        hi = std::max(hi, int(sample(i, c)));
      }
      if (hi - lo > widest) widest = hi - lo, axis = c;
    }
    std::int32_t count[257] = {};
    for (std::int32_t i = 0; i < size; ++i) ++count[sample(i, axis) + 1];
    for (int v = 0; v < 256; ++v) count[v + 1] += count[v];
    for (int v = 0; v <= 256; ++v) first_at[v] = static_cast<std::int16_t>(count[v]);
    for (std::int32_t i = 0; i < size; ++i) {
      const std::int32_t at = count[sample(i, axis)]++;
      sorted_rg[at] = rg[i];
      sorted_ba[at] = ba[i];
      sorted_index[at] = i;
    }
    for (std::int32_t at = size; at < padded; ++at) {
      sorted_rg[at] = rg[at];
      sorted_ba[at] = ba[at];
      sorted_index[at] = 255;
    }
  }

  std::int16_t sample(std::int32_t i, int c) const {
    return c == 0 ? r[i] : c == 1 ? g[i] : c == 2 ? b[i] : a[i];
  }

  std::int32_t distance(std::int32_t i, rgba_pixel p) const {
    const std::int32_t dr = p.r - r[i], dg = p.g - g[i], db = p.b - b[i], da = p.a - a[i];
    return dr * dr + dg * dg + db * db + da * da;
  }
};

// The nearest of `groups` groups of 8 (red, green) and (blue, alpha) pairs,
// the first on a tie; returns its position. A distance (at most 4 * 1000^2)
// times 256 plus the position orders the pairs by distance, then position:
// the smallest such key is the answer.
std::int32_t nearest_pairs_portable(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                    rgba_pixel p) {
  std::int32_t best = 0x7FFFFFFF;
  for (std::int32_t k = 0; k < 8 * groups; ++k) {
    const auto dr = static_cast<std::int32_t>(p.r) - static_cast<std::int16_t>(rg[k] & 0xFFFF);
    const auto dg = static_cast<std::int32_t>(p.g) - static_cast<std::int16_t>(rg[k] >> 16);
    const auto db = static_cast<std::int32_t>(p.b) - static_cast<std::int16_t>(ba[k] & 0xFFFF);
    const auto da = static_cast<std::int32_t>(p.a) - static_cast<std::int16_t>(ba[k] >> 16);
    const std::int32_t key = (dr * dr + dg * dg + db * db + da * da) << 8 | k;
    best = key < best ? key : best;
  }
  return best & 0xFF;
}

// Every entry is measured; the first with the smallest distance wins.
std::int32_t nearest_portable(const palette_planes &pal, rgba_pixel p) {
  return nearest_pairs_portable(pal.rg, pal.ba, pal.padded / 8, p);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight 32-bit words.
template <class T>
__attribute__((target("avx2"))) inline __m256i load8(const T *words) {
  static_assert(sizeof(T) == 4, "32-bit words");
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words));
}

// The low byte (a position or an index) of the smallest of eight keys.
__attribute__((target("avx2"))) inline std::int32_t low_byte_of_smallest(__m256i keys) {
  keys = _mm256_min_epi32(keys, _mm256_shuffle_epi32(keys, 0x4E));
  keys = _mm256_min_epi32(keys, _mm256_shuffle_epi32(keys, 0xB1));
  keys = _mm256_min_epi32(keys, _mm256_permute2x128_si256(keys, keys, 0x01));
  return _mm_cvtsi128_si32(_mm256_castsi256_si128(keys)) & 0xFF;
}

// Eight entries at a time: each 32-bit lane holds a (red, green) or (blue,
// alpha) pair of 16-bit differences, and one multiply-add squares and sums a
// pair, exactly. The keys are as in nearest_pairs_portable; `groups` groups of 8
// pairs from `rg` and `ba`, and the position of the smallest key.
__attribute__((target("avx2"))) std::int32_t nearest_pairs_avx2(const std::uint32_t *rg, const std::uint32_t *ba,
                                                                std::int32_t groups, rgba_pixel p) {
  const __m256i prg = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.r} | std::uint32_t{p.g} << 16));
  const __m256i pba = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.b} | std::uint32_t{p.a} << 16));
  __m256i position = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
  for (std::int32_t g = 0; g < groups; ++g) {
    const __m256i drg = _mm256_sub_epi16(prg, load8(rg + 8 * g));
    const __m256i dba = _mm256_sub_epi16(pba, load8(ba + 8 * g));
    const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(dba, dba));
    best = _mm256_min_epi32(best, _mm256_or_si256(_mm256_slli_epi32(d, 8), position));
    position = _mm256_add_epi32(position, eight);
  }
  return low_byte_of_smallest(best);
}

// The entries nearer than `hint` lie within the square root of its distance
// along the sorted sample: only the groups holding those are measured.
// Others there do no harm, the keys still choose the first nearest entry.
__attribute__((target("avx2"))) std::int32_t nearest_avx2(const palette_planes &pal, rgba_pixel p,
                                                          std::int32_t hint) {
  const std::int32_t d = pal.distance(hint, p);
  std::int32_t reach = static_cast<std::int32_t>(std::sqrt(static_cast<float>(d)));
  while (reach * reach > d) --reach;
  while ((reach + 1) * (reach + 1) <= d) ++reach;
  const int at = pal.axis == 0 ? p.r : pal.axis == 1 ? p.g : pal.axis == 2 ? p.b : p.a;
  const std::int32_t lo = pal.first_at[std::max(0, at - reach)];
  const std::int32_t hi = pal.first_at[std::min(255, at + reach) + 1];
  const std::int32_t first = lo / 8, end = (hi + 7) / 8;

  const __m256i prg = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.r} | std::uint32_t{p.g} << 16));
  const __m256i pba = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.b} | std::uint32_t{p.a} << 16));
  __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
  for (std::int32_t g = first; g < end; ++g) {
    const __m256i drg = _mm256_sub_epi16(prg, load8(pal.sorted_rg + 8 * g));
    const __m256i dba = _mm256_sub_epi16(pba, load8(pal.sorted_ba + 8 * g));
    const __m256i dist = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(dba, dba));
    const __m256i index = load8(pal.sorted_index + 8 * g);
    best = _mm256_min_epi32(best, _mm256_or_si256(_mm256_slli_epi32(dist, 8), index));
  }
  return low_byte_of_smallest(best);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// `hint` is any entry; one near p makes the search shorter.
std::int32_t nearest_in_planes(const palette_planes &pal, rgba_pixel p, std::int32_t hint) {
  return have_avx2() ? nearest_avx2(pal, p, hint) : nearest_portable(pal, p);
}
#else
std::int32_t nearest_in_planes(const palette_planes &pal, rgba_pixel p, std::int32_t) {
  return nearest_portable(pal, p);
}
#endif

// Where one colour's nearest entry can be: the colours are split into cells
// of a 16 x 16 x 16 x 16 grid, and a cell's candidates are the entries that
// are nearest to some colour of the cell. An entry whose smallest distance
// to the cell exceeds the largest distance of another entry never wins, nor
// ties, anywhere in the cell; the candidates keep index order, so the lowest
// index still wins a tie. A cell gets its list once colours in it keep
// coming back: a few searches cost less than a list.
//
// A list holds its candidates' (red, green) and (blue, alpha) pairs like the
// palette planes, padded to a multiple of 8 with far entries, then their
// indices; lists are whole 32-byte blocks of one pool.
class candidate_cells {
 public:
  static constexpr std::int32_t CELLS = 1 << 16;
  static constexpr std::int32_t NOT_BUILT = -1;
  static constexpr std::int32_t TOO_MANY = -2;  // most entries qualify: search them all

  candidate_cells(const palette_planes &pal, std::int32_t size, unsigned maxval, const map_tuning &t)
      : pal_(pal), size_(size), maxval_(static_cast<std::int32_t>(maxval)), tuning_(t) {
    while ((maxval_ >> shift_) > 15) ++shift_;
  }
  candidate_cells(const candidate_cells &) = delete;
  candidate_cells &operator=(const candidate_cells &) = delete;
  ~candidate_cells() {
    ombrette_free(start_);
    ombrette_free(visits_);
    ombrette_free(pool_);
  }

  bool ready() const { return start_ != nullptr; }

  // False when the tables cannot be allocated.
  bool allocate() {
    start_ = static_cast<std::int32_t *>(ombrette_alloc_array(CELLS, sizeof(std::int32_t)));
    visits_ = static_cast<std::uint8_t *>(ombrette_alloc(CELLS));
    if (start_ == nullptr || visits_ == nullptr) {
      ombrette_free(start_);
      ombrette_free(visits_);
      start_ = nullptr;
      visits_ = nullptr;
      return false;
    }
    for (std::int32_t c = 0; c < CELLS; ++c) start_[c] = NOT_BUILT;
    std::memset(visits_, 0, CELLS);
    return true;
  }

  std::int32_t cell_of(rgba_pixel p) const {
    return p.r >> shift_ | (p.g >> shift_) << 4 | (p.b >> shift_) << 8 | (p.a >> shift_) << 12;
  }

  // The list (its first block and its length in groups of 8), NOT_BUILT or
  // TOO_MANY.
  std::int32_t list_of(std::int32_t cell) const { return start_[cell]; }

  // Counts a visit to an unlisted cell; true when it is time to list it.
  bool visit(std::int32_t cell) { return ++visits_[cell] == tuning_.cell_visits; }

  // Lists the cell's candidates; false when the memory for the list cannot be
  // allocated, and the cell stays unlisted. Past the pool's bound, cells
  // simply stay unlisted.
  bool build(std::int32_t cell) {
    std::int32_t lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
      lo[k] = (cell >> (4 * k) & 15) << shift_;
      hi[k] = std::min(maxval_, lo[k] + (1 << shift_) - 1);
    }
    std::int32_t near[256];
    std::int32_t best_far = 2000000000;
    for (std::int32_t i = 0; i < size_; ++i) {
      const std::int32_t v[4] = {pal_.r[i], pal_.g[i], pal_.b[i], pal_.a[i]};
      std::int32_t dn = 0, df = 0;
      for (int k = 0; k < 4; ++k) {
        const std::int32_t below = lo[k] - v[k], above = v[k] - hi[k];
        const std::int32_t out = below > 0 ? below : (above > 0 ? above : 0);
        const std::int32_t reach = std::max(v[k] - lo[k], hi[k] - v[k]);
        dn += out * out;
        df += reach * reach;
      }
      near[i] = dn;
      best_far = df < best_far ? df : best_far;
    }
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < size_; ++i) count += near[i] <= best_far;
    if (count > MAX_LIST) {
      start_[cell] = TOO_MANY;
      return true;
    }
    const std::int32_t groups = (count + 7) / 8;
    const std::size_t blocks = block_count(groups);
    if (used_ + blocks > capacity_) {
      if (used_ + blocks > MAX_BLOCKS) {
        start_[cell] = TOO_MANY;
        return true;
      }
      if (!grow(blocks)) return false;
    }
    std::uint32_t *rg = pool_ + 8 * used_, *ba = rg + 8 * groups;
    auto *index = reinterpret_cast<std::uint8_t *>(ba + 8 * groups);
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < size_; ++i)
      if (near[i] <= best_far) {
        rg[k] = pal_.rg[i];
        ba[k] = pal_.ba[i];
        index[k++] = static_cast<std::uint8_t>(i);
      }
    for (; k < 8 * groups; ++k) {
      rg[k] = FAR_PAIR;
      ba[k] = FAR_PAIR;
      index[k] = 0;
    }
    start_[cell] = static_cast<std::int32_t>(used_ << 8 | static_cast<std::size_t>(groups));
    used_ += blocks;
    return true;
  }

  // The nearest entry among the list's candidates, the first on a tie.
  std::int32_t nearest(std::int32_t list, rgba_pixel p) const {
    const std::int32_t groups = list & 0xFF;
    const std::uint32_t *rg = pool_ + 8 * (static_cast<std::uint32_t>(list) >> 8), *ba = rg + 8 * groups;
    const auto *index = reinterpret_cast<const std::uint8_t *>(ba + 8 * groups);
#if defined(__x86_64__) && defined(__GNUC__)
    if (have_avx2()) return index[nearest_pairs_avx2(rg, ba, groups, p)];
#endif
    return index[nearest_pairs_portable(rg, ba, groups, p)];
  }

 private:
  static constexpr std::int32_t MAX_LIST = 128;
  static constexpr std::size_t MAX_BLOCKS = std::size_t{1} << 19;  // 16 MiB of lists
  static constexpr std::uint32_t FAR_PAIR = static_cast<std::uint32_t>(palette_planes::FAR) * 0x10001u;

  // The pairs, then the indices, in whole blocks of 8 words.
  static std::size_t block_count(std::int32_t groups) {
    return static_cast<std::size_t>(2 * groups) + (static_cast<std::size_t>(groups) + 3) / 4;
  }

  bool grow(std::size_t need) {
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

  const palette_planes &pal_;
  std::int32_t size_;
  std::int32_t maxval_;
  map_tuning tuning_;
  std::int32_t shift_ = 0;
  std::int32_t *start_ = nullptr;
  std::uint8_t *visits_ = nullptr;
  std::uint32_t *pool_ = nullptr;  // blocks of 8 words
  std::size_t used_ = 0, capacity_ = 0;  // in blocks
};

// The cache in front of the search, and the candidate cells once the cache
// has grown past the processor's nearer caches. Memory that cannot be
// allocated stops further additions for this file; the output stays the same.
struct mapper {
  const palette_planes &palette;
  color_cache &cache;
  candidate_cells cells;
  const map_tuning tuning;
  bool verbose;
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
  int recent_shift;

  mapper(const palette_planes &pal, const color_hist_entry *colormap, std::int32_t size, unsigned maxval,
         std::uint64_t pixels, color_cache &c, bool v, const map_tuning &t)
      : palette(pal), cache(c), cells(pal, size, maxval, t), tuning(t), verbose(v) {
    int bits = 8;
    while (bits < RECENT_BITS && (std::uint64_t{1} << bits) < pixels) ++bits;
    recent_shift = 32 - bits;
    for (int i = 0; i < 1 << bits; ++i) recent[i] = COLOR_CACHE_EMPTY;
    for (std::int32_t i = 0; i < size; ++i) entry_color[i] = color_key(colormap[i].color);
  }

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
  __attribute__((noinline)) std::int32_t index_past_recent(rgba_pixel p, std::uint32_t key) {
    const std::int32_t ind = cells.ready() ? index_by_cell(p, key) : index_by_cache(p, key);
    const std::uint32_t slot = recent_slot(key);
    recent[slot] = std::uint64_t{key} << 32 | entry_color[ind];
    recent_index[slot] = static_cast<std::uint8_t>(ind);
    return ind;
  }

  std::int32_t index_by_cache(rgba_pixel p, std::uint32_t key) {
    const std::int32_t ind = cached_or_searched(p, key);
    if (use_cells && !cells.ready() && cache.used >= tuning.cells_after && !cells.allocate()) out_of_memory();
    return ind;
  }

  std::int32_t index_by_cell(rgba_pixel p, std::uint32_t key) {
    const std::int32_t cell = cells.cell_of(p);
    std::int32_t start = cells.list_of(cell);
    if (start == candidate_cells::NOT_BUILT && use_cells && cells.visit(cell)) {
      if (!cells.build(cell)) out_of_memory();
      start = cells.list_of(cell);
    }
    return start >= 0 ? cells.nearest(start, p) : cached_or_searched(p, key);
  }

  std::int32_t cached_or_searched(rgba_pixel p, std::uint32_t key) {
    const std::int32_t ind = color_cache_lookup(cache, key);
    return ind >= 0 ? ind : search(p, key);
  }

  std::int32_t search(rgba_pixel p, std::uint32_t key) {
    const std::int32_t ind = nearest_in_planes(palette, p, last_found);
    last_found = ind;
    // Once the cells take over, the cache stops growing: a table past the
    // processor's caches costs more to look up than a search.
    if (use_cache && !cells.ready() && !color_cache_add(cache, key, ind)) out_of_memory();
    return ind;
  }

  // Said once: the cache and the cells are the one table of the messages.
  void out_of_memory() {
    if (verbose && (use_cache || use_cells)) report("  out of memory adding to hash table, proceeding without it\n");
    use_cache = false;
    use_cells = false;
  }
};

// Per channel, the current and next row of diffusion errors: width + 2
// entries, entry k belonging to column k - 1. Errors are in 1/FS_SCALE of a
// sample step; the four channels of an entry lie side by side.
struct error_rows {
  std::int32_t *cur;
  std::int32_t *next;
};

void alloc_error_rows(error_rows &rows, std::size_t entries) {
  rows.cur = static_cast<std::int32_t *>(ombrette_alloc_array(entries, 4 * sizeof(std::int32_t)));
  rows.next = rows.cur == nullptr ? nullptr
                                  : static_cast<std::int32_t *>(
                                        ombrette_alloc_array(entries, 4 * sizeof(std::int32_t)));
  if (rows.next == nullptr) report_and_exit(EXIT_NOMEM_ERROR_ROWS, "  out of memory allocating a row\n");
}

// The random start of the first row, drawn from a generator seeded for this
// file with the time and the process id: for each entry, red, green, blue,
// alpha.
void seed_error_rows(error_rows &rows, std::size_t entries) {
  std::srand(static_cast<std::uint32_t>(std::time(nullptr)) ^
             static_cast<std::uint32_t>(getpid()));
  for (std::size_t k = 0; k < 4 * entries; ++k) rows.cur[k] = std::rand() % 2048 - 1024;
}

// E / FS_SCALE, truncated toward zero.
inline std::int32_t error_steps(std::int32_t e) { return (e + ((e >> 31) & (FS_SCALE - 1))) >> 10; }

inline std::int32_t clamp_sample(std::int32_t s, std::int32_t maxval) {
  return s < 0 ? 0 : (s > maxval ? maxval : s);
}

// A pixel that repeats the one before maps alike; any other goes to the
// table of recent answers, which also holds the colour before it. Runs of
// four repeats go at once.
void map_row_plain(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                   const std::int32_t remap[256]) {
  auto map_one = [&](std::int32_t j) {
    const std::uint32_t key = color_key(row[j]);
    const std::uint32_t slot = m.recent_slot(key);
    const std::int32_t ind = m.is_recent(slot, key) ? m.recent_index[slot] : m.index_past_recent(row[j], key);
    out[j] = static_cast<std::uint8_t>(remap[ind]);
  };
  if (width == 0) return;
  map_one(0);
  std::int32_t j = 1;
#if defined(__SSE2__)
  for (; j + 4 <= width; j += 4) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j - 1));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(here, before)) == 0xFFFF) {
      std::memset(out + j, out[j - 1], 4);
    } else {
      for (std::int32_t k = j; k < j + 4; ++k) map_one(k);
    }
  }
#endif
  for (; j < width; ++j) map_one(j);
}

// One row of Floyd-Steinberg diffusion. The error err = (S - m) * FS_SCALE is
// spread as 7/16 ahead, 3/16 below behind, 5/16 below and 1/16 below ahead;
// since err is a multiple of 1024, these parts are exactly (S - m) times 448,
// 192, 320 and 64.
template <bool Forward>
void map_row_diffused(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                      const std::int32_t remap[256], const color_hist_entry *colormap,
                      std::int32_t maxval, std::int32_t *cur, std::int32_t *next) {
  std::uint32_t last_key = 0;
  std::int32_t last_ind = -1;
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t ahead = Forward ? j + 2 : j, behind = Forward ? j : j + 2;
    std::int32_t *e = cur + 4 * (j + 1);
    const rgba_pixel p = row[j];
    const std::int32_t sr = clamp_sample(p.r + error_steps(e[0]), maxval);
    const std::int32_t sg = clamp_sample(p.g + error_steps(e[1]), maxval);
    const std::int32_t sb = clamp_sample(p.b + error_steps(e[2]), maxval);
    const std::int32_t sa = clamp_sample(p.a + error_steps(e[3]), maxval);
    const rgba_pixel s{static_cast<std::uint8_t>(sr), static_cast<std::uint8_t>(sg),
                       static_cast<std::uint8_t>(sb), static_cast<std::uint8_t>(sa)};
    row[j] = s;
    const std::uint32_t key = color_key(s);
    if (last_ind < 0 || key != last_key) {
      if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
      last_ind = m.index_of(s, key);
      last_key = key;
    }
    const std::int32_t ind = last_ind;
    const rgba_pixel c = colormap[ind].color;
    const std::int32_t d[4] = {sr - c.r, sg - c.g, sb - c.b, sa - c.a};
    std::int32_t *ca = cur + 4 * ahead, *nb = next + 4 * behind, *nj = next + 4 * (j + 1),
                 *na = next + 4 * ahead;
    for (int k = 0; k < 4; ++k) {
      ca[k] += d[k] * 448;
      nb[k] += d[k] * 192;
      nj[k] += d[k] * 320;
      na[k] += d[k] * 64;
    }
    out[j] = static_cast<std::uint8_t>(remap[ind]);
  }
}

#if defined(__SSE2__)
// The next row's shares of the vector rows: each entry of the next row is
// written once, when its last share is known. The entry behind a pixel has
// the shares of the two pixels before it, which wait in registers, and takes
// its own 3/16 last; so the next row needs no clearing.
struct next_row_shares {
  __m128i pending_behind = _mm_setzero_si128(), pending_own = _mm_setzero_si128();

  // The 3/16, 5/16 and 1/16 parts of a pixel's error d (in sample steps).
  void spread(__m128i d, std::int32_t *next, std::int32_t behind) {
    const __m128i d64 = _mm_slli_epi32(d, 6);
    const __m128i d192 = _mm_add_epi32(_mm_slli_epi32(d, 7), d64);
    const __m128i d320 = _mm_add_epi32(_mm_slli_epi32(d, 8), d64);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(next + 4 * behind), _mm_add_epi32(pending_behind, d192));
    pending_behind = _mm_add_epi32(pending_own, d320);
    pending_own = d64;
  }

  // The last pixel's own entry and the one ahead of it.
  template <bool Forward>
  void finish(std::int32_t *next, std::int32_t width) const {
    const std::int32_t last_own = Forward ? width : 1, last_ahead = Forward ? width + 1 : 0;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(next + 4 * last_own), pending_behind);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(next + 4 * last_ahead), pending_own);
  }
};
#endif

#if defined(__SSE2__)
// The same row with the four channels of a pixel in one vector. The 7/16
// part goes to the next pixel of this row, which is the only one to read it:
// it stays in a register instead of passing through memory.
//
// The clamp goes through 16-bit lanes: an adjusted sample lies far inside
// their range (an error entry never exceeds 255 steps), so saturation never
// bites.
template <bool Forward>
void map_row_diffused_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                           const std::int32_t remap[256], const __m128i *colors,
                           std::int32_t maxval, const std::int32_t *cur, std::int32_t *next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(maxval));
  const __m128i round = _mm_set1_epi32(FS_SCALE - 1);
  std::uint32_t last_key = 0;
  std::int32_t last_ind = -1;
  __m128i carry = zero;
  next_row_shares shares;
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t behind = Forward ? j : j + 2;
    const __m128i e = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + 4 * (j + 1))), carry);
    const __m128i steps = _mm_srai_epi32(_mm_add_epi32(e, _mm_and_si128(_mm_srai_epi32(e, 31), round)), 10);
    std::uint32_t raw;
    std::memcpy(&raw, &row[j], 4);
    const __m128i p = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(raw)), zero), zero);
    __m128i s16 = _mm_packs_epi32(_mm_add_epi32(p, steps), zero);
    s16 = _mm_min_epi16(_mm_max_epi16(s16, zero), top);
    const std::uint32_t key = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(s16, zero)));
    std::memcpy(&row[j], &key, 4);
    if (last_ind < 0 || key != last_key) {
      if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
      last_ind = m.index_of(row[j], key);
      last_key = key;
    }
    const __m128i d = _mm_sub_epi32(_mm_unpacklo_epi16(s16, zero), colors[last_ind]);
    carry = _mm_sub_epi32(_mm_slli_epi32(d, 9), _mm_slli_epi32(d, 6));
    shares.spread(d, next, behind);
    out[j] = static_cast<std::uint8_t>(remap[last_ind]);
  }
  shares.finish<Forward>(next, width);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The same row with the shortest chain from one pixel to the next: the
// division toward zero as the magnitude's shift with the sign put back, the
// clamp on 32-bit lanes, and the 7/16 share (S - m) * 448 split so that only
// S * 448 waits for the pixel before; m * 448 is known as soon as its entry.
template <bool Forward>
__attribute__((target("sse4.1"))) void map_row_diffused_sse41(
    rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m, const std::int32_t remap[256],
    std::int32_t maxval, const std::int32_t *cur, std::int32_t *next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi32(maxval);
  std::uint32_t last_key = 0, last_entry = 1;  // last_entry: the entry's colour as a key
  std::int32_t last_ind = -1;
  __m128i last_color = zero;  // the entry's samples
  __m128i carry_s = zero, carry_m = zero;  // the share is 448 carry_s - carry_m
  next_row_shares shares;
  const __m128i below_step = _mm_set1_epi32(FS_SCALE - 1), step_span = _mm_set1_epi32(2 * FS_SCALE - 2);
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t behind = Forward ? j : j + 2;
    if (last_key == last_entry && step + 4 <= width &&
        _mm_testz_si128(shares.pending_behind, shares.pending_behind)) {
      // The pixel before was exactly its entry, so it passed on no error
      // (and left no share of its own pending), and the one before it left
      // nothing pending for the next row either. Four more pixels of that
      // colour whose errors from the row above are each under one step keep
      // it so: each maps to the same entry and passes on nothing.
      const std::int32_t first = Forward ? j : j - 3;
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + first));
      const auto *above = reinterpret_cast<const __m128i *>(cur + 4 * (first + 1));
      __m128i in_step = _mm_set1_epi32(-1);
      for (int k = 0; k < 4; ++k) {
        // |e| < FS_SCALE: e + FS_SCALE - 1 lies in [0, 2 FS_SCALE - 2], unsigned.
        const __m128i biased = _mm_add_epi32(_mm_loadu_si128(above + k), below_step);
        in_step = _mm_and_si128(in_step, _mm_cmpeq_epi32(_mm_min_epu32(biased, step_span), biased));
      }
      const __m128i other = _mm_xor_si128(four, _mm_set1_epi32(static_cast<int>(last_key)));
      if (_mm_testc_si128(in_step, _mm_set1_epi32(-1)) && _mm_testz_si128(other, other)) {
        auto *zero_from = reinterpret_cast<__m128i *>(next + 4 * (Forward ? j : j - 1));
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(zero_from + k, zero);
        std::memset(out + first, remap[last_ind], 4);
        step += 3;
        continue;
      }
    }
    const __m128i base = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + 4 * (j + 1))), carry_m);
    const __m128i e = _mm_add_epi32(base, _mm_sub_epi32(_mm_slli_epi32(carry_s, 9), _mm_slli_epi32(carry_s, 6)));
    const __m128i steps = _mm_sign_epi32(_mm_srli_epi32(_mm_abs_epi32(e), 10), e);
    std::uint32_t raw;
    std::memcpy(&raw, &row[j], 4);
    const __m128i p = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(raw)));
    const __m128i s = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(p, steps), zero), top);
    const std::uint32_t key =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(s, zero), zero)));
    std::memcpy(&row[j], &key, 4);
    if (last_ind < 0 || key != last_key) {
      // The entry's colour comes with the recent answer, one load sooner
      // than through its index.
      const std::uint32_t slot = m.recent_slot(key);
      std::uint32_t color;
      if (m.is_recent(slot, key)) {
        color = static_cast<std::uint32_t>(m.recent[slot]);
        last_ind = m.recent_index[slot];
      } else {
        if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
        last_ind = m.index_past_recent(row[j], key);
        color = m.entry_color[last_ind];
      }
      last_color = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(color)));
      last_key = key;
      last_entry = color;
    }
    carry_s = s;
    carry_m = _mm_sub_epi32(_mm_slli_epi32(last_color, 9), _mm_slli_epi32(last_color, 6));
    shares.spread(_mm_sub_epi32(s, last_color), next, behind);
    out[j] = static_cast<std::uint8_t>(remap[last_ind]);
  }
  shares.finish<Forward>(next, width);
}

bool have_sse41() {
  static const bool yes = __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

int map_all_rows(rwpng_image *img, std::uint8_t **index_rows, const color_hist_entry *colormap,
                 std::int32_t palette_size, unsigned maxval, const std::int32_t remap[256],
                 color_cache &cache, bool floyd, bool verbose, const map_tuning &tuning) {
  const std::int32_t width = static_cast<std::int32_t>(img->width);
  const std::int32_t height = static_cast<std::int32_t>(img->height);
  const std::size_t entries = static_cast<std::size_t>(width) + 2;
  const palette_planes palette(colormap, palette_size);
  mapper m(palette, colormap, palette_size, maxval, std::uint64_t(width) * std::uint64_t(height), cache, verbose,
           tuning);
  // A colour of the palette itself needs no search: it is nearest to the
  // first entry of that colour, at distance 0. The cache starts with them
  // (far fewer than its first size, so that nothing grows here).
  static_assert(2 * 256 < COLOR_CACHE_FIRST_SLOTS, "the palette fits the first cache table");
  for (std::int32_t i = 0; i < palette_size; ++i) {
    const std::uint32_t key = color_key(colormap[i].color);
    if (color_cache_lookup(cache, key) < 0) color_cache_add(cache, key, i);
  }
#if defined(__SSE2__)
  bool vectorised = tuning.vectors != map_tuning::PORTABLE;
#if defined(__x86_64__) && defined(__GNUC__)
  const bool sse41 = tuning.vectors == map_tuning::BEST && have_sse41();
#else
  const bool sse41 = false;
#endif
  __m128i colors[256];
  for (std::int32_t i = 0; i < palette_size; ++i)
    colors[i] = _mm_setr_epi32(colormap[i].color.r, colormap[i].color.g, colormap[i].color.b,
                               colormap[i].color.a);
#else
  const bool vectorised = false;
#endif

  error_rows err{nullptr, nullptr};
  if (floyd) {
    alloc_error_rows(err, entries);
    seed_error_rows(err, entries);
  }
  bool fs_direction = true;
  int status = 0;
  const std::int32_t max = static_cast<std::int32_t>(maxval);
  for (std::int32_t y = 0; y < height && status == 0; ++y) {
    auto *row = reinterpret_cast<rgba_pixel *>(img->row_pointers[y]);
    std::uint8_t *out = img->interlace_method != 0 ? index_rows[y] : img->index_pixels;
    if (floyd) {
      if (!vectorised) std::memset(err.next, 0, 4 * entries * sizeof(std::int32_t));
#if defined(__SSE2__)
#if defined(__x86_64__) && defined(__GNUC__)
      if (sse41 && fs_direction)
        map_row_diffused_sse41<true>(row, width, out, m, remap, max, err.cur, err.next);
      else if (sse41)
        map_row_diffused_sse41<false>(row, width, out, m, remap, max, err.cur, err.next);
      else
#endif
      if (vectorised && fs_direction)
        map_row_diffused_sse2<true>(row, width, out, m, remap, colors, max, err.cur, err.next);
      else if (vectorised)
        map_row_diffused_sse2<false>(row, width, out, m, remap, colors, max, err.cur, err.next);
      else
#endif
      if (fs_direction)
        map_row_diffused<true>(row, width, out, m, remap, colormap, max, err.cur, err.next);
      else
        map_row_diffused<false>(row, width, out, m, remap, colormap, max, err.cur, err.next);
      std::int32_t *t = err.cur;
      err.cur = err.next;
      err.next = t;
      fs_direction = !fs_direction;
    } else {
      map_row_plain(row, width, out, m, remap);
    }
    if (img->interlace_method == 0) status = rwpng_write_image_next_row(img);
  }

  color_cache_free(cache);
  if (floyd) {
    ombrette_free(err.cur);
    ombrette_free(err.next);
  }
  return status;
}

}  // namespace

std::int32_t nearest_color(const color_hist_entry *colormap, std::int32_t palette_size,
                           rgba_pixel p, std::int32_t hint) {
  return nearest_in_planes(palette_planes(colormap, palette_size), p, hint);
}

std::int32_t nearest_color_portable(const color_hist_entry *colormap, std::int32_t palette_size,
                                    rgba_pixel p) {
  return nearest_portable(palette_planes(colormap, palette_size), p);
}

int map_image_colors(rwpng_image *img, std::uint8_t **index_rows,
                     const color_hist_entry *colormap, std::int32_t palette_size,
                     unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                     bool floyd, bool verbose) {
  return map_all_rows(img, index_rows, colormap, palette_size, maxval, remap, cache, floyd, verbose,
                      map_tuning{});
}

int map_image_colors_portable(rwpng_image *img, std::uint8_t **index_rows,
                              const color_hist_entry *colormap, std::int32_t palette_size,
                              unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                              bool floyd, bool verbose, const map_tuning &tuning) {
  map_tuning portable = tuning;
  portable.vectors = map_tuning::PORTABLE;
  return map_all_rows(img, index_rows, colormap, palette_size, maxval, remap, cache, floyd, verbose, portable);
}

int map_image_colors_tuned(rwpng_image *img, std::uint8_t **index_rows,
                           const color_hist_entry *colormap, std::int32_t palette_size,
                           unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                           bool floyd, bool verbose, const map_tuning &tuning) {
  return map_all_rows(img, index_rows, colormap, palette_size, maxval, remap, cache, floyd, verbose, tuning);
}
