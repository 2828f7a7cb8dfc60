// Median cut's sample ranges with SSE2.
#include <emmintrin.h>

#include <cstring>

#include "quantize/kernels/kernels.h"

// An entry's four samples are its first four bytes; the other lanes are
// folded in too and ignored. Two accumulators, two entries a step.
void sample_ranges_sse2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]) {
  static_assert(sizeof(color_hist_entry) == 16, "an entry is one vector");
  __m128i lo0 = _mm_set1_epi8(static_cast<char>(-1)), hi0 = _mm_setzero_si128();
  __m128i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + 1 < count; i += 2) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i + 1));
    lo0 = _mm_min_epu8(lo0, v0);
    hi0 = _mm_max_epu8(hi0, v0);
    lo1 = _mm_min_epu8(lo1, v1);
    hi1 = _mm_max_epu8(hi1, v1);
  }
  if (i < count) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i));
    lo0 = _mm_min_epu8(lo0, v);
    hi0 = _mm_max_epu8(hi0, v);
  }
  const std::uint32_t l = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_min_epu8(lo0, lo1)));
  const std::uint32_t h = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_max_epu8(hi0, hi1)));
  std::memcpy(lo, &l, 4);
  std::memcpy(hi, &h, 4);
}

// Packed entries: two a vector, two vectors a step, then the halves folded.
void packed_sample_ranges_sse2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                               std::uint8_t hi[4]) {
  static_assert(sizeof(packed_hist_entry) == 8, "two packed entries are one vector");
  __m128i lo0 = _mm_set1_epi8(static_cast<char>(-1)), hi0 = _mm_setzero_si128();
  __m128i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + 3 < count; i += 4) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i + 2));
    lo0 = _mm_min_epu8(lo0, v0);
    hi0 = _mm_max_epu8(hi0, v0);
    lo1 = _mm_min_epu8(lo1, v1);
    hi1 = _mm_max_epu8(hi1, v1);
  }
  lo0 = _mm_min_epu8(lo0, lo1);
  hi0 = _mm_max_epu8(hi0, hi1);
  lo0 = _mm_min_epu8(lo0, _mm_srli_si128(lo0, 8));
  hi0 = _mm_max_epu8(hi0, _mm_srli_si128(hi0, 8));
  for (; i < count; ++i) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(e + i));
    lo0 = _mm_min_epu8(lo0, v);
    hi0 = _mm_max_epu8(hi0, v);
  }
  const std::uint32_t l = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lo0));
  const std::uint32_t h = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi0));
  std::memcpy(lo, &l, 4);
  std::memcpy(hi, &h, 4);
}
