// The mapping rows with SSE2: four repeats at once without diffusion, the
// four channels of a pixel in one vector with it.
#include <emmintrin.h>

#include <cstring>

#include "quantize/kernels/diffuse_vector.h"
#include "quantize/kernels/kernels.h"
#include "quantize/mapping/diffuse.h"

// A pixel that repeats the one before maps alike; any other goes to the
// table of recent answers. Runs of four repeats go at once.
void plain_row_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m) {
  auto map_one = [&](std::int32_t j) {
    const std::uint32_t key = color_key(row[j]);
    const std::uint32_t slot = m.recent_slot(key);
    const std::int32_t ind = m.is_recent(slot, key) ? m.recent_index[slot] : m.index_past_recent(row[j], key);
    out[j] = static_cast<std::uint8_t>(m.remap[ind]);
  };
  if (width == 0) return;
  map_one(0);
  std::int32_t j = 1;
  for (; j + 4 <= width; j += 4) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j - 1));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(here, before)) == 0xFFFF) {
      std::memset(out + j, out[j - 1], 4);
    } else {
      for (std::int32_t k = j; k < j + 4; ++k) map_one(k);
    }
  }
  for (; j < width; ++j) map_one(j);
}

// The 7/16 part goes to the next pixel of this row, which is the only one to
// read it: it stays in a register instead of passing through memory.
//
// The clamp goes through 16-bit lanes: an adjusted sample lies far inside
// their range (an error entry never exceeds 255 steps), so saturation never
// bites.
template <bool Forward>
void diffused_row_sse2(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                       const std::int32_t *cur, std::int32_t *next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(m.maxval));
  const __m128i round = _mm_set1_epi32(FS_SCALE - 1);
  std::uint32_t last_key = 0;
  std::int32_t last_ind = -1;
  __m128i carry = zero;
  next_row_shares shares;
  for (std::int32_t step = 0; step < width; ++step) {
    const std::int32_t j = Forward ? step : width - 1 - step;
    const std::int32_t behind = Forward ? j : j + 2;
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
      if (last_ind >= 0) m.last_found = last_ind;  // the neighbour's entry: a near hint
      last_ind = m.index_of(row[j], key);
      last_key = key;
    }
    const __m128i entry = _mm_load_si128(reinterpret_cast<const __m128i *>(m.entry_samples[last_ind]));
    const __m128i d = _mm_sub_epi32(_mm_unpacklo_epi16(s16, zero), entry);
    carry = _mm_sub_epi32(_mm_slli_epi32(d, 9), _mm_slli_epi32(d, 6));
    shares.spread(d, next, behind);
    out[j] = static_cast<std::uint8_t>(m.remap[last_ind]);
  }
  shares.finish<Forward>(next, width);
}

template void diffused_row_sse2<true>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                      std::int32_t *);
template void diffused_row_sse2<false>(rgba_pixel *, std::int32_t, std::uint8_t *, mapper &, const std::int32_t *,
                                       std::int32_t *);
