// Median cut's sample ranges with SSE2.
#include <emmintrin.h>

#include <cstring>

#include "quantize/kernels/kernels.h"

namespace {

// The ranges over `count` entries of SIZE bytes whose first four bytes are
// the samples; the other lanes are folded in too and ignored. Two vectors
// a step, then for entries of 8 bytes the halves of the folded vector.
template <int SIZE>
inline void ranges_of(const unsigned char *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]) {
  static_assert(SIZE == 8 || SIZE == 16, "entries of 8 or 16 bytes");
  constexpr std::int32_t STEP = 32 / SIZE;
  __m128i lo0 = _mm_set1_epi8(static_cast<char>(-1)), hi0 = _mm_setzero_si128();
  __m128i lo1 = lo0, hi1 = hi0;
  std::int32_t i = 0;
  for (; i + STEP - 1 < count; i += STEP) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i * SIZE));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i * SIZE + 16));
    lo0 = _mm_min_epu8(lo0, v0);
    hi0 = _mm_max_epu8(hi0, v0);
    lo1 = _mm_min_epu8(lo1, v1);
    hi1 = _mm_max_epu8(hi1, v1);
  }
  lo0 = _mm_min_epu8(lo0, lo1);
  hi0 = _mm_max_epu8(hi0, hi1);
  if (SIZE == 8) {
    lo0 = _mm_min_epu8(lo0, _mm_srli_si128(lo0, 8));
    hi0 = _mm_max_epu8(hi0, _mm_srli_si128(hi0, 8));
  }
  for (; i < count; ++i) {
    const __m128i v = SIZE == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + i * SIZE))
                                 : _mm_loadl_epi64(reinterpret_cast<const __m128i *>(e + i * SIZE));
    lo0 = _mm_min_epu8(lo0, v);
    hi0 = _mm_max_epu8(hi0, v);
  }
  const auto l = static_cast<std::uint32_t>(_mm_cvtsi128_si32(lo0));
  const auto h = static_cast<std::uint32_t>(_mm_cvtsi128_si32(hi0));
  std::memcpy(lo, &l, 4);
  std::memcpy(hi, &h, 4);
}

}  // namespace

void sample_ranges_sse2(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]) {
  static_assert(sizeof(color_hist_entry) == 16, "an entry is 16 bytes");
  ranges_of<16>(reinterpret_cast<const unsigned char *>(e), count, lo, hi);
}

void packed_sample_ranges_sse2(const packed_hist_entry *e, std::int32_t count, std::uint8_t lo[4],
                               std::uint8_t hi[4]) {
  static_assert(sizeof(packed_hist_entry) == 8, "a packed entry is 8 bytes");
  ranges_of<8>(reinterpret_cast<const unsigned char *>(e), count, lo, hi);
}
