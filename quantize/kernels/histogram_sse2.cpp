// The histogram's inner loops with SSE2.
#include <emmintrin.h>

#include "quantize/kernels/kernels.h"

// Four pixels at a time.
std::int32_t run_end_sse2(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key) {
  const __m128i k = _mm_set1_epi32(static_cast<int>(key));
  for (; x + 4 <= stop; x += 4) {
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), k));
    if (same != 0xFFFF) return x + __builtin_ctz(static_cast<unsigned>(~same)) / 4;
  }
  return run_end_portable(row, x, stop, key);
}

// Every pixel through the table, with no branch on repeats, which the
// processor cannot foresee; but runs of four repeats at once.
void map_samples_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map) {
  std::uint32_t last_read = 0, last_mapped = 0;
  auto map_one = [&](rgba_pixel &p) {
    last_read = color_key(p);
    p = rgba_pixel{map[p.r], map[p.g], map[p.b], map[p.a]};
    last_mapped = color_key(p);
  };
  if (x == stop) return;
  map_one(row[x++]);
  for (; x + 4 <= stop; x += 4) {
    // Against the pixels as read; the one before is rewritten already.
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
    const __m128i before = _mm_or_si128(_mm_slli_si128(here, 4), _mm_cvtsi32_si128(static_cast<int>(last_read)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(here, before)) == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), _mm_set1_epi32(static_cast<int>(last_mapped)));
    } else {
      for (std::int32_t k = x; k < x + 4; ++k) map_one(row[k]);
    }
  }
  for (; x < stop; ++x) map_one(row[x]);
}

// Sixteen samples at a time, computed rather than looked up: t = 127 s + 127
// stays below 255 * 255, where t / 255 is exactly (t + 1 + (t >> 8)) >> 8.
void first_halving_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop) {
  const __m128i zero = _mm_setzero_si128(), k127 = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  auto halve = [&](__m128i s16) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(s16, k127), k127);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
  };
  for (; x + 4 <= stop; x += 4) {
    auto *at = reinterpret_cast<__m128i *>(row + x);
    const __m128i v = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_packus_epi16(halve(_mm_unpacklo_epi8(v, zero)), halve(_mm_unpackhi_epi8(v, zero))));
  }
  first_halving_portable(row, x, stop);
}
