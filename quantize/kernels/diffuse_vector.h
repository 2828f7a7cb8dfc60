// What the vector diffusion rows share. Included by the vector files only.
#pragma once
#include <emmintrin.h>

#include <cstdint>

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
