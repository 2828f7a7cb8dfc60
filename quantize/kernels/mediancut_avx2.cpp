// Median cut's sample ranges with AVX2.
#include <immintrin.h>

#include <cstring>

#include "quantize/kernels/kernels.h"

#define OMBRETTE_AVX2 OMBRETTE_TARGET("avx2")

// An entry's four samples are its first four bytes; the other lanes are
// folded in too and ignored. Two entries a vector, two vectors a step.
OMBRETTE_AVX2 void sample_ranges_avx2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                      std::uint8_t hi[4]) {
  static_assert(sizeof(color_hist_entry) == 16, "two entries are one vector");
  __m256i lo0 = _mm256_set1_epi8(static_cast<char>(-1)), hi0 = _mm256_setzero_si256();
  __m256i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + 3 < count; i += 4) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i + 2));
    lo0 = _mm256_min_epu8(lo0, v0);
    hi0 = _mm256_max_epu8(hi0, v0);
    lo1 = _mm256_min_epu8(lo1, v1);
    hi1 = _mm256_max_epu8(hi1, v1);
  }
  lo0 = _mm256_min_epu8(lo0, lo1);
  hi0 = _mm256_max_epu8(hi0, hi1);
  __m128i l = _mm_min_epu8(_mm256_castsi256_si128(lo0), _mm256_extracti128_si256(lo0, 1));
  __m128i h = _mm_max_epu8(_mm256_castsi256_si128(hi0), _mm256_extracti128_si256(hi0, 1));
  for (; i < count; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i));
    l = _mm_min_epu8(l, v);
    h = _mm_max_epu8(h, v);
  }
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(l));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
  std::memcpy(lo, &low, 4);
  std::memcpy(hi, &high, 4);
}

// Packed entries: four a vector, two vectors a step; the halves and then
// the quarters of the folded vector are folded in turn.
OMBRETTE_AVX2 void packed_sample_ranges_avx2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                             std::uint8_t hi[4]) {
  static_assert(sizeof(packed_hist_entry) == 8, "four packed entries are one vector");
  __m256i lo0 = _mm256_set1_epi8(static_cast<char>(-1)), hi0 = _mm256_setzero_si256();
  __m256i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + 7 < count; i += 8) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i + 4));
    lo0 = _mm256_min_epu8(lo0, v0);
    hi0 = _mm256_max_epu8(hi0, v0);
    lo1 = _mm256_min_epu8(lo1, v1);
    hi1 = _mm256_max_epu8(hi1, v1);
  }
  lo0 = _mm256_min_epu8(lo0, lo1);
  hi0 = _mm256_max_epu8(hi0, hi1);
  __m128i l = _mm_min_epu8(_mm256_castsi256_si128(lo0), _mm256_extracti128_si256(lo0, 1));
  __m128i h = _mm_max_epu8(_mm256_castsi256_si128(hi0), _mm256_extracti128_si256(hi0, 1));
  l = _mm_min_epu8(l, _mm_srli_si128(l, 8));
  h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
  for (; i < count; ++i) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(e + i));
    l = _mm_min_epu8(l, v);
    h = _mm_max_epu8(h, v);
  }
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(l));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
  std::memcpy(lo, &low, 4);
  std::memcpy(hi, &high, 4);
}
