// The nearest search, eight entries at a time with AVX2.
#include <immintrin.h>

#include "quantize/kernels/kernels.h"
#include "quantize/mapping/nearest.h"

#define OMBRETTE_AVX2 OMBRETTE_TARGET("avx2")

namespace {

// Eight 32-bit words.
template <class T>
OMBRETTE_AVX2 inline __m256i load8(const T *words) {
  static_assert(sizeof(T) == 4, "32-bit words");
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(words));
}

// The low byte (a position or an index) of the smallest of eight keys.
OMBRETTE_AVX2 inline std::int32_t low_byte_of_smallest(__m256i keys) {
  keys = _mm256_min_epi32(keys, _mm256_shuffle_epi32(keys, 0x4E));
  keys = _mm256_min_epi32(keys, _mm256_shuffle_epi32(keys, 0xB1));
  keys = _mm256_min_epi32(keys, _mm256_permute2x128_si256(keys, keys, 0x01));
  return _mm_cvtsi128_si32(_mm256_castsi256_si128(keys)) & 0xFF;
}

// The key of each of the eight pairs at rg and ba: each 32-bit lane holds a
// (red, green) or (blue, alpha) pair of 16-bit differences, and one
// multiply-add squares and sums a pair, exactly.
OMBRETTE_AVX2 inline __m256i keys_of(__m256i prg, __m256i pba, const std::uint32_t *rg, const std::uint32_t *ba,
                                     __m256i low) {
  const __m256i drg = _mm256_sub_epi16(prg, load8(rg));
  const __m256i dba = _mm256_sub_epi16(pba, load8(ba));
  const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(dba, dba));
  return _mm256_or_si256(_mm256_slli_epi32(d, 8), low);
}

OMBRETTE_AVX2 inline __m256i red_green(rgba_pixel p) {
  return _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.r} | std::uint32_t{p.g} << 16));
}
OMBRETTE_AVX2 inline __m256i blue_alpha(rgba_pixel p) {
  return _mm256_set1_epi32(static_cast<int>(std::uint32_t{p.b} | std::uint32_t{p.a} << 16));
}

OMBRETTE_AVX2 inline std::int32_t nearest_of_pairs(const std::uint32_t *rg, const std::uint32_t *ba,
                                                   std::int32_t groups, rgba_pixel p) {
  const __m256i prg = red_green(p), pba = blue_alpha(p);
  __m256i position = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
  for (std::int32_t g = 0; g < groups; ++g) {
    best = _mm256_min_epi32(best, keys_of(prg, pba, rg + 8 * g, ba + 8 * g, position));
    position = _mm256_add_epi32(position, eight);
  }
  return low_byte_of_smallest(best);
}

}  // namespace

OMBRETTE_AVX2 std::int32_t nearest_pairs_avx2(const std::uint32_t *rg, const std::uint32_t *ba,
                                              std::int32_t groups, rgba_pixel p) {
  return nearest_of_pairs(rg, ba, groups, p);
}

// Only the groups that may hold the nearest entry are measured.
OMBRETTE_AVX2 std::int32_t nearest_avx2(const palette_planes &pal, rgba_pixel p, std::int32_t hint) {
  std::int32_t first = 0, end = 0;
  pal.groups_within_reach(p, hint, first, end);

  const __m256i prg = red_green(p), pba = blue_alpha(p);
  __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
  for (std::int32_t g = first; g < end; ++g)
    best = _mm256_min_epi32(best, keys_of(prg, pba, pal.sorted_rg + 8 * g, pal.sorted_ba + 8 * g,
                                          load8(pal.sorted_index + 8 * g)));
  return low_byte_of_smallest(best);
}

// The loop with the search over pairs inline: the next colour's loads
// overlap the last one's search.
OMBRETTE_AVX2 void nearest_by_group_avx2(const candidate_lists &lists, const palette_planes &pal, const kernels &,
                                         const color_hist_entry *colors, const std::uint8_t *group_of,
                                         std::int64_t begin, std::int64_t end, const std::int32_t *remap,
                                         std::uint8_t *answer) {
  nearest_by_group_with(lists, pal, pal.size, colors, group_of, begin, end, remap, answer, nearest_of_pairs,
                        nearest_avx2);
}
