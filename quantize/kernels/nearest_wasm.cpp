// The nearest search with WebAssembly SIMD: eight entries as two vectors
// of four.
#include <wasm_simd128.h>

#include "quantize/kernels/kernels.h"
#include "quantize/mapping/nearest.h"

namespace {

inline v128_t load4(const void *words) { return wasm_v128_load(words); }

// The keys of four pairs: each 32-bit lane holds a (red, green) or (blue,
// alpha) pair of 16-bit differences, and one dot product squares and sums
// a pair, exactly.
inline v128_t keys_of(v128_t prg, v128_t pba, const std::uint32_t *rg, const std::uint32_t *ba, v128_t low) {
  const v128_t drg = wasm_i16x8_sub(prg, load4(rg));
  const v128_t dba = wasm_i16x8_sub(pba, load4(ba));
  const v128_t d = wasm_i32x4_add(wasm_i32x4_dot_i16x8(drg, drg), wasm_i32x4_dot_i16x8(dba, dba));
  return wasm_v128_or(wasm_i32x4_shl(d, 8), low);
}

// The low byte (a position or an index) of the smallest of four keys.
inline std::int32_t low_byte_of_smallest(v128_t keys) {
  keys = wasm_i32x4_min(keys, wasm_i32x4_shuffle(keys, keys, 2, 3, 0, 1));
  keys = wasm_i32x4_min(keys, wasm_i32x4_shuffle(keys, keys, 1, 0, 3, 2));
  return wasm_i32x4_extract_lane(keys, 0) & 0xFF;
}

inline v128_t red_green(rgba_pixel p) {
  return wasm_i32x4_splat(static_cast<int>(std::uint32_t{p.r} | std::uint32_t{p.g} << 16));
}
inline v128_t blue_alpha(rgba_pixel p) {
  return wasm_i32x4_splat(static_cast<int>(std::uint32_t{p.b} | std::uint32_t{p.a} << 16));
}

}  // namespace

std::int32_t nearest_pairs_wasm(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                rgba_pixel p) {
  const v128_t prg = red_green(p), pba = blue_alpha(p);
  v128_t position = wasm_i32x4_make(0, 1, 2, 3);
  const v128_t four = wasm_i32x4_splat(4);
  v128_t best = wasm_i32x4_splat(0x7FFFFFFF);
  for (std::int32_t k = 0; k < 8 * groups; k += 4) {
    best = wasm_i32x4_min(best, keys_of(prg, pba, rg + k, ba + k, position));
    position = wasm_i32x4_add(position, four);
  }
  return low_byte_of_smallest(best);
}

// Only the groups that may hold the nearest entry are measured, as in the
// AVX2 search.
std::int32_t nearest_wasm(const palette_planes &pal, rgba_pixel p, std::int32_t hint) {
  std::int32_t first = 0, end = 0;
  pal.groups_within_reach(p, hint, first, end);

  const v128_t prg = red_green(p), pba = blue_alpha(p);
  v128_t best = wasm_i32x4_splat(0x7FFFFFFF);
  for (std::int32_t k = 8 * first; k < 8 * end; k += 4)
    best = wasm_i32x4_min(best, keys_of(prg, pba, pal.sorted_rg + k, pal.sorted_ba + k,
                                        load4(pal.sorted_index + k)));
  return low_byte_of_smallest(best);
}
