// The diffusion row with SSE4.1, with the shortest chain from one pixel to
// the next: the division toward zero as the magnitude's shift with the sign
// put back, the clamp on 32-bit lanes, and the 7/16 share (S - m) * 448
// split so that only S * 448 waits for the pixel before; m * 448 is known as
// soon as its entry.
#include <immintrin.h>

#include <cstring>

#include "quantize/kernels/diffuse_vector.h"
#include "quantize/kernels/kernels.h"
#include "quantize/mapping/diffuse.h"

template <bool Forward>
OMBRETTE_TARGET("sse4.1") void diffused_row_sse41(rgba_pixel *row, std::int32_t width, std::uint8_t *out,
                                                          mapper &m, const std::int32_t *cur, std::int32_t *next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi32(m.maxval);
  std::uint32_t last_key = 0, last_entry = 1;  // last_entry: the entry's colour as a key
  std::int32_t last_ind = -1;
  __m128i last_color = zero;  // the entry's samples
  __m128i carry_s = zero, carry_m = zero;  // the share is 448 carry_s - carry_m
  next_row_shares shares;
  const __m128i below_step = _mm_set1_epi32(FS_SCALE - 1), step_span = _mm_set1_epi32(2 * FS_SCALE - 2);
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t behind = Forward ? j : j + 2;
    if (last_key == last_entry && step + 4 <= width &&
        _mm_testz_si128(shares.pending_behind, shares.pending_behind)) {
      // The pixel before was exactly its entry, so it passed on no error
      // (and left no share of its own pending), and the one before it left
      // nothing pending for the next row either. Four more pixels of that
      // colour whose errors from the row above are each under one step keep
      // it so: each maps to the same entry and passes on nothing.
      const std::int32_t first = Forward ? j : j - 3;
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + first));
      const auto *above = reinterpret_cast<const __m128i *>(cur + 4 * (first + 1));
      __m128i in_step = _mm_set1_epi32(-1);
      for (int k = 0; k < 4; ++k) {
        // |e| < FS_SCALE: e + FS_SCALE - 1 lies in [0, 2 FS_SCALE - 2], unsigned.
        const __m128i biased = _mm_add_epi32(_mm_loadu_si128(above + k), below_step);
        in_step = _mm_and_si128(in_step, _mm_cmpeq_epi32(_mm_min_epu32(biased, step_span), biased));
      }
      const __m128i other = _mm_xor_si128(four, _mm_set1_epi32(static_cast<int>(last_key)));
      if (_mm_testc_si128(in_step, _mm_set1_epi32(-1)) && _mm_testz_si128(other, other)) {
        auto *zero_from = reinterpret_cast<__m128i *>(next + 4 * (Forward ? j : j - 1));
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(zero_from + k, zero);
        std::memset(out + first, m.remap[last_ind], 4);
        step += 3;
        continue;
      }
    }
    const __m128i base = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + 4 * (j + 1))), carry_m);
    const __m128i e = _mm_add_epi32(base, _mm_sub_epi32(_mm_slli_epi32(carry_s, 9), _mm_slli_epi32(carry_s, 6)));
    const __m128i steps = _mm_sign_epi32(_mm_srli_epi32(_mm_abs_epi32(e), 10), e);
    std::uint32_t raw;
    std::memcpy(&raw, &row[j], 4);
    const __m128i p = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(raw)));
    const __m128i s = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(p, steps), zero), top);
    const std::uint32_t key =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(s, zero), zero)));
    std::memcpy(&row[j], &key, 4);
    if (step + 1 < width) {
      // The next pixel's colour if this one keeps the entry before: its
      // recent answer is asked for while this pixel's lookup is on its way.
      const std::int32_t jn = Forward ? j + 1 : j - 1;
      const __m128i guess_m = _mm_sub_epi32(_mm_slli_epi32(last_color, 9), _mm_slli_epi32(last_color, 6));
      const __m128i en = _mm_add_epi32(
          _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + 4 * (jn + 1))), guess_m),
          _mm_sub_epi32(_mm_slli_epi32(s, 9), _mm_slli_epi32(s, 6)));
      std::uint32_t raw_n;
      std::memcpy(&raw_n, &row[jn], 4);
      const __m128i sn = _mm_min_epi32(
          _mm_max_epi32(_mm_add_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(raw_n))),
                                      _mm_sign_epi32(_mm_srli_epi32(_mm_abs_epi32(en), 10), en)),
                        zero),
          top);
      const auto key_n =
          static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(sn, zero), zero)));
      _mm_prefetch(reinterpret_cast<const char *>(&m.recent[m.recent_slot(key_n)]), _MM_HINT_T0);
    }
    if (last_ind < 0 || key != last_key) {
      // The entry's colour comes with the recent answer, one load sooner
      // than through its index.
      const std::uint32_t slot = m.recent_slot(key);
      std::uint32_t color;
      if (m.is_recent(slot, key)) {
        color = static_cast<std::uint32_t>(m.recent[slot]);
        last_ind = m.recent_index[slot];
      } else {
        if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
        last_ind = m.index_past_recent(row[j], key);
        color = m.entry_color[last_ind];
      }
      last_color = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(color)));
      last_key = key;
      last_entry = color;
    }
    carry_s = s;
    carry_m = _mm_sub_epi32(_mm_slli_epi32(last_color, 9), _mm_slli_epi32(last_color, 6));
    shares.spread(_mm_sub_epi32(s, last_color), next, behind);
    out[j] = static_cast<std::uint8_t>(m.remap[last_ind]);
  }
  shares.finish<Forward>(next, width);
}

template OMBRETTE_TARGET("sse4.1") void diffused_row_sse41<true>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                       std::int32_t *);
template OMBRETTE_TARGET("sse4.1") void diffused_row_sse41<false>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                        std::int32_t *);
