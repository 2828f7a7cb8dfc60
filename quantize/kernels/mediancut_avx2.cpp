// Median cut's sample ranges with AVX2.
#include <immintrin.h>

#include <cstring>

#include "quantize/kernels/kernels.h"

#define OMBRETTE_AVX2 OMBRETTE_TARGET("avx2")

namespace {

// The ranges over `count` entries of SIZE bytes whose first four bytes are
// the samples; the other lanes are folded in too and ignored. Two vectors
// a step, then the halves of the folded vector (and for entries of 8 bytes
// its quarters) folded in turn.
template <int SIZE>
OMBRETTE_AVX2 inline void ranges_of(const unsigned char *e, std::int32_t count, std::uint8_t lo[4],
                                    std::uint8_t hi[4]) {
  static_assert(SIZE == 8 || SIZE == 16, "entries of 8 or 16 bytes");
  constexpr std::int32_t STEP = 64 / SIZE;
  __m256i lo0 = _mm256_set1_epi8(static_cast<char>(-1)), hi0 = _mm256_setzero_si256();
  __m256i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + STEP - 1 < count; i += STEP) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i * SIZE));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + i * SIZE + 32));
    lo0 = _mm256_min_epu8(lo0, v0);
    hi0 = _mm256_max_epu8(hi0, v0);
    lo1 = _mm256_min_epu8(lo1, v1);
    hi1 = _mm256_max_epu8(hi1, v1);
  }
  lo0 = _mm256_min_epu8(lo0, lo1);
  hi0 = _mm256_max_epu8(hi0, hi1);
  __m128i l = _mm_min_epu8(_mm256_castsi256_si128(lo0), _mm256_extracti128_si256(lo0, 1));
  __m128i h = _mm_max_epu8(_mm256_castsi256_si128(hi0), _mm256_extracti128_si256(hi0, 1));
  if (SIZE == 8) {
    l = _mm_min_epu8(l, _mm_srli_si128(l, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
  }
  for (; i < count; ++i) {
    const __m128i v = SIZE == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i * SIZE))
                                 : _mm_loadl_epi64(reinterpret_cast<const __m128i *>(e + i * SIZE));
    l = _mm_min_epu8(l, v);
    h = _mm_max_epu8(h, v);
  }
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(l));
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
  std::memcpy(lo, &low, 4);
  std::memcpy(hi, &high, 4);
}

}  // namespace

OMBRETTE_AVX2 void sample_ranges_avx2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                      std::uint8_t hi[4]) {
  static_assert(sizeof(color_hist_entry) == 16, "an entry is 16 bytes");
  ranges_of<16>(reinterpret_cast<const unsigned char *>(e), count, lo, hi);
}

OMBRETTE_AVX2 void packed_sample_ranges_avx2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                                             std::uint8_t hi[4]) {
  static_assert(sizeof(packed_hist_entry) == 8, "a packed entry is 8 bytes");
  ranges_of<8>(reinterpret_cast<const unsigned char *>(e), count, lo, hi);
}
