// The inner loops that have vector variants, as one table of functions, and
// every variant of them. The portable functions are the reference, and read
// as the plain algorithm (each beside its stage: histogram/, mediancut/,
// mapping/); each vector variant lives in a file of its own in kernels/
// (named after its stage and instruction set) and gives exactly the same
// results, only sooner. The table is chosen once, from what the processor
// offers, and never changes. The stages call the loops through the table
// alone, so that only this header names an instruction set.
#pragma once
#include <cstdint>

#include "quantize/color.h"

struct palette_planes;
struct mapper;
struct kernels;

// Lists of candidate entries, one for each group of colours (see
// box_candidates): at start[group], the list's first block of 8 words in
// `pool` above its length in groups of 8 (the low byte), or a negative
// value for a group without a list.
struct candidate_lists {
  const std::int32_t *start;
  const std::uint32_t *pool;

  // The list of `group`, as the search over pairs reads it: `groups` groups
  // of (red, green) pairs at rg, as many (blue, alpha) pairs at ba, then
  // the entries' indices. False for a group without a list.
  bool list_of(std::uint8_t group, const std::uint32_t *&rg, const std::uint32_t *&ba, const std::uint8_t *&index,
               std::int32_t &groups) const {
    const std::int32_t list = start[group];
    if (list < 0) return false;
    groups = list & 0xFF;
    rg = pool + 8 * (static_cast<std::uint32_t>(list) >> 8);
    ba = rg + 8 * groups;
    index = reinterpret_cast<const std::uint8_t *>(ba + 8 * groups);
    return true;
  }
};

// The loop of the nearest by group (see kernels::nearest_by_group), with
// the search over a list's pairs and the search over the palette given:
// each variant passes its own.
template <class Pairs, class Palette>
inline void nearest_by_group_with(const candidate_lists &lists, const palette_planes &pal, std::int32_t size,
                                  const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin,
                                  std::int64_t end, const std::int32_t *remap, std::uint8_t *answer, Pairs pairs,
                                  Palette palette) {
  for (std::int64_t i = begin; i < end; ++i) {
    const rgba_pixel p = colors[i].color;
    const std::uint8_t group = group_of[i];
    const std::uint32_t *rg, *ba;
    const std::uint8_t *index;
    std::int32_t groups;
    const std::int32_t e = lists.list_of(group, rg, ba, index, groups) ? index[pairs(rg, ba, groups, p)]
                                                                       : palette(pal, p, group < size ? group : 0);
    answer[i] = static_cast<std::uint8_t>(remap[e]);
  }
}

// Marks a variant that uses an instruction set beyond the baseline, on its
// declaration and its definition alike.
// (WebAssembly has one instruction set: the x86 variants built there
// through emscripten's SSE headers need no mark.)
#if defined(__EMSCRIPTEN__)
#define OMBRETTE_TARGET(isa)
#else
#define OMBRETTE_TARGET(isa) __attribute__((target(isa)))
#endif

struct kernels {
  // Histogram. The end of the run of pixels of colour `key` that starts at
  // x (or x itself), within [x, stop).
  std::int32_t (*run_end)(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
  // Every sample of [x, stop) through `map`.
  void (*map_samples)(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
  // Every sample of [x, stop) through the first halving, 255 to 127.
  void (*first_halving)(rgba_pixel *row, std::int32_t x, std::int32_t stop);

  // Median cut: the smallest and largest value of each sample over the
  // entries.
  void (*sample_ranges)(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);
  // The same over packed entries.
  void (*packed_sample_ranges)(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                               std::uint8_t hi[4]);

  // Nearest search. Over `groups` groups of 8 (red, green) and (blue, alpha)
  // pairs, the position of the nearest, the first on a tie.
  std::int32_t (*nearest_pairs)(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                rgba_pixel p);
  // Over the whole palette; `hint` is any entry, one near p shortens it.
  std::int32_t (*nearest)(const palette_planes &pal, rgba_pixel p, std::int32_t hint);
  // The entries that are as near as entry f to some colour of the box
  // [lo, hi] (each sample's range): a set that holds every entry nearest,
  // or tied, for a colour of the box, whatever f is (one near the box keeps
  // it small). Sets their bits in `kept` (entry i: bit i % 64 of
  // kept[i / 64]) and returns how many.
  std::int32_t (*entries_near_box)(const palette_planes &pal, const std::uint8_t lo[4], const std::uint8_t hi[4],
                                   std::int32_t f, std::uint64_t kept[4]);
  // For the colours [begin, end), colour i of group group_of[i], the nearest
  // entry (the first on a tie) through its group's list, or over the whole
  // palette for a group without one (from entry `group`, or 0 past the
  // palette); answer[i] is remap[that entry]. `k` is the table the
  // portable loop searches with.
  void (*nearest_by_group)(const candidate_lists &lists, const palette_planes &pal, const kernels &k,
                           const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin,
                           std::int64_t end, const std::int32_t *remap, std::uint8_t *answer);

  // Mapping rows: without diffusion, and with it in either direction
  // ([1] left to right). `next` receives the next row's errors whatever it
  // held before.
  void (*plain_row)(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m);
  void (*diffused_row[2])(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                          const std::int32_t *cur, std::int32_t *next);
};

// The portable functions alone.
const kernels &portable_kernels();
// The best the processor has; chosen on first use, thread-safely.
const kernels &cpu_kernels();
// The best, but with diffusion rows of SSE2 alone (as on a processor that
// lacks SSE4.1); the portable ones where SSE2 is not built in.
const kernels &sse2_kernels();
// The pixels [first, stop) of a row in runs: fresh(x) for the first pixel
// and each whose key differs from the one before, repeat(x, end) at once for
// the pixels [x, end) that repeat the key before them. key_of(pixel) is a
// colour key (color_key, or one of a pixel changed on the way, such as made
// opaque); a run ends at the first pixel whose colour key as it lies is not
// that key, so a changed pixel may end a run early, which only makes a run
// shorter. False when fresh returns false, which stops the walk there.
template <class Key, class Fresh, class Repeat>
inline bool for_each_run(const kernels &k, const rgba_pixel *row, std::int32_t first, std::int32_t stop, Key key_of,
                         Fresh fresh, Repeat repeat) {
  std::uint32_t previous = 0;  // not read before it is set: x > first
  for (std::int32_t x = first; x < stop;) {
    const std::uint32_t key = key_of(row[x]);
    if (key == previous && x > first) {
      const std::int32_t end = k.run_end(row, x + 1, stop, key);
      repeat(x, end);
      x = end;
      continue;
    }
    previous = key;
    if (!fresh(x)) return false;
    ++x;
  }
  return true;
}

// One of the three by name, for a caller that lets its tests choose (only
// the speed depends on it).
enum class kernel_choice { PORTABLE, SSE2, BEST };
inline const kernels &chosen_kernels(kernel_choice c) {
  return c == kernel_choice::PORTABLE ? portable_kernels() : c == kernel_choice::SSE2 ? sse2_kernels() : cpu_kernels();
}

// The variants. The histogram's (portable ones in color_counter.cpp and
// precision_lowering.cpp, SSE2 in histogram_sse2.cpp).
std::int32_t run_end_portable(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop);
std::int32_t run_end_sse2(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop);

// Median cut's (mediancut.cpp, mediancut_sse2.cpp, mediancut_avx2.cpp).
void sample_ranges_portable(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);
void sample_ranges_sse2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);
OMBRETTE_TARGET("avx2")
void sample_ranges_avx2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);
void packed_sample_ranges_portable(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                   std::uint8_t hi[4]);
void packed_sample_ranges_sse2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);
OMBRETTE_TARGET("avx2")
void packed_sample_ranges_avx2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                               std::uint8_t hi[4]);

// The nearest search's (nearest.cpp, nearest_avx2.cpp, and for WebAssembly
// nearest_wasm.cpp). The portable search measures every entry and needs no
// hint.
std::int32_t nearest_pairs_portable(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                    rgba_pixel p);
std::int32_t nearest_portable(const palette_planes &pal, rgba_pixel p, std::int32_t hint);
OMBRETTE_TARGET("avx2")
std::int32_t nearest_pairs_avx2(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups, rgba_pixel p);
OMBRETTE_TARGET("avx2") std::int32_t nearest_avx2(const palette_planes &pal, rgba_pixel p, std::int32_t hint);
// The nearest by group (box_candidates.cpp, nearest_avx2.cpp): the portable
// loop calls the table's searches, the AVX2 one its own.
void nearest_by_group_portable(const candidate_lists &lists, const palette_planes &pal, const kernels &k,
                               const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin,
                               std::int64_t end, const std::int32_t *remap, std::uint8_t *answer);
OMBRETTE_TARGET("avx2")
void nearest_by_group_avx2(const candidate_lists &lists, const palette_planes &pal, const kernels &k,
                           const color_hist_entry *colors, const std::uint8_t *group_of, std::int64_t begin,
                           std::int64_t end, const std::int32_t *remap, std::uint8_t *answer);
// The entries near a box (box_candidates.cpp, box_candidates_avx2.cpp): the
// portable one measures the entries whose keys are within reach of the
// box's, the AVX2 one all of them, eight at a time; no entry out of reach
// is as near as f to a colour of the box, so both give the same set.
std::int32_t entries_near_box_portable(const palette_planes &pal, const std::uint8_t lo[4], const std::uint8_t hi[4],
                                       std::int32_t f, std::uint64_t kept[4]);
OMBRETTE_TARGET("avx2")
std::int32_t entries_near_box_avx2(const palette_planes &pal, const std::uint8_t lo[4], const std::uint8_t hi[4],
                                   std::int32_t f, std::uint64_t kept[4]);
std::int32_t nearest_pairs_wasm(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups, rgba_pixel p);
std::int32_t nearest_wasm(const palette_planes &pal, rgba_pixel p, std::int32_t hint);

// The mapping rows (diffuse.cpp, diffuse_sse2.cpp, diffuse_sse41.cpp).
void plain_row_portable(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m);
template <bool Forward>
void diffused_row_portable(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                           const std::int32_t *cur, std::int32_t *next);
void plain_row_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m);
template <bool Forward>
void diffused_row_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m, const std::int32_t *cur,
                       std::int32_t *next);
template <bool Forward>
OMBRETTE_TARGET("sse4.1")
void diffused_row_sse41(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m, const std::int32_t *cur,
                        std::int32_t *next);
