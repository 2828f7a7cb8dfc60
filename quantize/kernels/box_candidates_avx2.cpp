// The entries near a box, eight entries at a time with AVX2.
#include <algorithm>
#include <cstdint>
#include <immintrin.h>

#include "quantize/kernels/kernels.h"
#include "quantize/mapping/nearest.h"

#define OMBRETTE_AVX2 OMBRETTE_TARGET("avx2")

namespace {

OMBRETTE_AVX2 inline __m256i load_plane(const std::int16_t *plane) {
  return _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(plane)));
}

// t (t - 2 r) for t = |e - f|, r = up where e > f and down elsewhere.
OMBRETTE_AVX2 inline __m256i side_term(__m256i e, __m256i f, __m256i up2, __m256i down2) {
  const __m256i s = _mm256_sub_epi32(e, f);
  const __m256i t = _mm256_abs_epi32(s);
  const __m256i r2 = _mm256_blendv_epi8(down2, up2, _mm256_cmpgt_epi32(s, _mm256_setzero_si256()));
  return _mm256_mullo_epi32(t, _mm256_sub_epi32(t, r2));
}

}  // namespace

OMBRETTE_AVX2 std::int32_t entries_near_box_avx2(const palette_planes &pal, const std::uint8_t lo[4],
                                                const std::uint8_t hi[4], std::int32_t f_index,
                                                std::uint64_t kept[4]) {
  kept[0] = kept[1] = kept[2] = kept[3] = 0;
  const std::int32_t f[4] = {pal.r[f_index], pal.g[f_index], pal.b[f_index], pal.a[f_index]};
  __m256i fv[4], up2[4], down2[4];
  for (int c = 0; c < 4; ++c) {
    fv[c] = _mm256_set1_epi32(f[c]);
    up2[c] = _mm256_set1_epi32(2 * std::max(hi[c] - f[c], lo[c] - f[c]));
    down2[c] = _mm256_set1_epi32(2 * std::max(f[c] - lo[c], f[c] - hi[c]));
  }
  const std::int16_t *planes[4] = {pal.r, pal.g, pal.b, pal.a};
  // Every entry, in groups of eight: the padding after the last is farther
  // than f from every colour, and never kept.
  std::int32_t n = 0;
  for (std::int32_t at = 0; at < pal.size; at += 8) {
    __m256i least = side_term(load_plane(planes[0] + at), fv[0], up2[0], down2[0]);
    for (int c = 1; c < 4; ++c)
      least = _mm256_add_epi32(least, side_term(load_plane(planes[c] + at), fv[c], up2[c], down2[c]));
    auto bits = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(1), least))));
    kept[at / 64] |= std::uint64_t{bits} << (at % 64);
    n += __builtin_popcount(bits);
  }
  return n;
}
