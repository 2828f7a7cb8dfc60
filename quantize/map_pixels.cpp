#include "quantize/map_pixels.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
  static constexpr int FAR = 16000;  // differences fit 16 bits, 4 squares 32 bits
  std::int32_t padded = 0;
  alignas(32) std::int16_t r[256], g[256], b[256], a[256];
  // The same samples as (red, green) and (blue, alpha) pairs of 16 bits.
  alignas(32) std::uint32_t rg[256], ba[256];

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
  }
};

// Every entry is measured; the first with the smallest distance wins.
std::int32_t nearest_portable(const palette_planes &pal, rgba_pixel p) {
  alignas(32) std::int32_t dist[256];
  const std::int16_t pr = p.r, pg = p.g, pb = p.b, pa = p.a;
  const std::int32_t padded = pal.padded;
  std::int32_t best = 2000000000;
  for (std::int32_t i = 0; i < padded; ++i) {
    const std::int16_t dr = static_cast<std::int16_t>(pr - pal.r[i]), dg = static_cast<std::int16_t>(pg - pal.g[i]),
                       db = static_cast<std::int16_t>(pb - pal.b[i]), da = static_cast<std::int16_t>(pa - pal.a[i]);
    dist[i] = dr * dr + dg * dg + db * db + da * da;
    best = dist[i] < best ? dist[i] : best;
  }
  // The lowest index at that distance, as a min-reduction rather than a scan.
  std::int32_t first = 256;
  for (std::int32_t i = 0; i < padded; ++i) {
    const std::int32_t candidate = dist[i] == best ? i : 256;
    first = candidate < first ? candidate : first;
  }
  return first;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight entries at a time: each 32-bit lane holds a (red, green) or (blue,
// alpha) pair of 16-bit differences, and one multiply-add squares and sums a
// pair, exactly.
__attribute__((target("avx2"))) std::int32_t nearest_avx2(const palette_planes &pal, rgba_pixel p) {
  const __m256i prg = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.r} | std::uint32_t{p.g} << 16));
  const __m256i pba = _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.b} | std::uint32_t{p.a} << 16));
  alignas(32) std::int32_t dist[256];
  __m256i best = _mm256_set1_epi32(2000000000);
  for (std::int32_t i = 0; i < pal.padded; i += 8) {
    const __m256i drg = _mm256_sub_epi16(prg, _mm256_load_si256(reinterpret_cast<const __m256i *>(pal.rg + i)));
    const __m256i dba = _mm256_sub_epi16(pba, _mm256_load_si256(reinterpret_cast<const __m256i *>(pal.ba + i)));
    const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(dba, dba));
    _mm256_store_si256(reinterpret_cast<__m256i *>(dist + i), d);
    best = _mm256_min_epi32(best, d);
  }
  best = _mm256_min_epi32(best, _mm256_shuffle_epi32(best, 0x4E));
  best = _mm256_min_epi32(best, _mm256_shuffle_epi32(best, 0xB1));
  best = _mm256_min_epi32(best, _mm256_permute2x128_si256(best, best, 0x01));
  for (std::int32_t i = 0; i < pal.padded; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(best, _mm256_load_si256(reinterpret_cast<const __m256i *>(dist + i)))));
    if (hits != 0) return i + __builtin_ctz(static_cast<unsigned>(hits));
  }
  return 0;  // not reached: some entry has the smallest distance
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

std::int32_t nearest_in_planes(const palette_planes &pal, rgba_pixel p) {
  return have_avx2() ? nearest_avx2(pal, p) : nearest_portable(pal, p);
}
#else
std::int32_t nearest_in_planes(const palette_planes &pal, rgba_pixel p) { return nearest_portable(pal, p); }
#endif

// The cache in front of the search; a node that cannot be allocated stops
// further additions for this file, and the output stays the same.
struct mapper {
  const palette_planes &palette;
  color_cache &cache;
  bool verbose;
  bool use_cache = true;

  // Recent answers, direct-mapped and small enough for the first-level data
  // cache, in front of the cache table.
  static constexpr std::uint32_t RECENT = 2048;
  std::uint64_t recent[RECENT];

  mapper(const palette_planes &pal, color_cache &c, bool v) : palette(pal), cache(c), verbose(v) {
    for (std::uint64_t &r : recent) r = COLOR_CACHE_EMPTY;
  }

  std::int32_t index_of(rgba_pixel p, std::uint32_t key) {
    std::uint64_t &slot = recent[(key * 2654435761u) >> 21];
    if (static_cast<std::uint32_t>(slot >> 32) == key && slot != COLOR_CACHE_EMPTY)
      return static_cast<std::int32_t>(slot & 0xFF);
    std::int32_t ind = color_cache_lookup(cache, key);
    if (ind < 0) ind = search(p, key);
    slot = std::uint64_t{key} << 32 | static_cast<std::uint32_t>(ind);
    return ind;
  }

  std::int32_t search(rgba_pixel p, std::uint32_t key) {
    const std::int32_t ind = nearest_in_planes(palette, p);
    if (use_cache && !color_cache_add(cache, key, ind)) {
      use_cache = false;
      if (verbose) report("  out of memory adding to hash table, proceeding without it\n");
    }
    return ind;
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

void map_row_plain(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                   const std::int32_t remap[256]) {
  std::uint32_t last_key = 0;
  std::uint8_t last_out = 0;
  bool have_last = false;  // equal neighbours map alike
  for (std::int32_t j = 0; j < width; ++j) {
    const std::uint32_t key = color_key(row[j]);
    if (!have_last || key != last_key) {
      last_out = static_cast<std::uint8_t>(remap[m.index_of(row[j], key)]);
      last_key = key;
      have_last = true;
    }
    out[j] = last_out;
  }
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
// The same row with the four channels of a pixel in one vector. The clamp
// goes through 16-bit lanes: an adjusted sample lies far inside their range
// (an error entry never exceeds 255 steps), so saturation never bites.
template <bool Forward>
void map_row_diffused_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                           const std::int32_t remap[256], const __m128i *colors,
                           std::int32_t maxval, std::int32_t *cur, std::int32_t *next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(maxval));
  const __m128i round = _mm_set1_epi32(FS_SCALE - 1);
  std::uint32_t last_key = 0;
  std::int32_t last_ind = -1;
  // The 7/16 part goes to the next pixel of this row, which is the only one
  // to read it: it stays in a register instead of passing through memory.
  __m128i carry = zero;
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t ahead = Forward ? j + 2 : j, behind = Forward ? j : j + 2;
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
      last_ind = m.index_of(row[j], key);
      last_key = key;
    }
    const __m128i d = _mm_sub_epi32(_mm_unpacklo_epi16(s16, zero), colors[last_ind]);
    const __m128i d64 = _mm_slli_epi32(d, 6);
    const __m128i d448 = _mm_sub_epi32(_mm_slli_epi32(d, 9), d64);
    const __m128i d192 = _mm_add_epi32(_mm_slli_epi32(d, 7), d64);
    const __m128i d320 = _mm_add_epi32(_mm_slli_epi32(d, 8), d64);
    auto add_to = [](std::int32_t *at, __m128i v) {
      auto *q = reinterpret_cast<__m128i *>(at);
      _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), v));
    };
    carry = d448;
    add_to(next + 4 * behind, d192);
    add_to(next + 4 * (j + 1), d320);
    add_to(next + 4 * ahead, d64);
    out[j] = static_cast<std::uint8_t>(remap[last_ind]);
  }
}
#endif

int map_all_rows(rwpng_image *img, std::uint8_t **index_rows, const color_hist_entry *colormap,
                 std::int32_t palette_size, unsigned maxval, const std::int32_t remap[256],
                 color_cache &cache, bool floyd, bool verbose, bool vectorised) {
  const std::int32_t width = static_cast<std::int32_t>(img->width);
  const std::int32_t height = static_cast<std::int32_t>(img->height);
  const std::size_t entries = static_cast<std::size_t>(width) + 2;
  const palette_planes palette(colormap, palette_size);
  mapper m(palette, cache, verbose);
#if defined(__SSE2__)
  __m128i colors[256];
  for (std::int32_t i = 0; i < palette_size; ++i)
    colors[i] = _mm_setr_epi32(colormap[i].color.r, colormap[i].color.g, colormap[i].color.b,
                               colormap[i].color.a);
#else
  vectorised = false;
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
      std::memset(err.next, 0, 4 * entries * sizeof(std::int32_t));
#if defined(__SSE2__)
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
                           rgba_pixel p) {
  return nearest_in_planes(palette_planes(colormap, palette_size), p);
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
                      true);
}

int map_image_colors_portable(rwpng_image *img, std::uint8_t **index_rows,
                              const color_hist_entry *colormap, std::int32_t palette_size,
                              unsigned maxval, const std::int32_t remap[256], color_cache &cache,
                              bool floyd, bool verbose) {
  return map_all_rows(img, index_rows, colormap, palette_size, maxval, remap, cache, floyd, verbose,
                      false);
}
