/*
 * Builds the tables of inner loops that callers reach by reference. pick starts from SSE2 loops
 * with portable searches and replaces single entries as the build or processor allows, so an
 * absent instruction set leaves the earlier entry in place. Each accessor returns a table that
 * outlives every call, the portable one where no vector code is built in.
 */
#include "quantize/kernels/kernels.h"

namespace {

// Filled by position, so the order must follow the fields of kernels; false comes first because
// index 1 runs left to right.
constexpr kernels PORTABLE = {
    run_end_portable,       map_samples_portable,
    first_halving_portable, sample_ranges_portable, packed_sample_ranges_portable,
    nearest_pairs_portable, nearest_portable,
    entries_near_box_portable, nearest_by_group_portable,
    plain_row_portable,     {diffused_row_portable<false>, diffused_row_portable<true>},
};

#if defined(OMBRETTE_X86_SIMD) || defined(OMBRETTE_WASM_SIMD)
// SSE2 is part of every x86-64 processor; AVX2 and SSE4.1 are asked for.
// WebAssembly has one instruction set: the SSE variants come through
// emscripten's SSE headers, with a nearest search of its own.
kernels pick(bool diffusion_sse41) {
  kernels k = {
      run_end_sse2,           map_samples_sse2,
      first_halving_sse2,     sample_ranges_sse2,     packed_sample_ranges_sse2,
      nearest_pairs_portable, nearest_portable,
      entries_near_box_portable, nearest_by_group_portable,
      plain_row_sse2,         {diffused_row_sse2<false>, diffused_row_sse2<true>},
  };
#if defined(OMBRETTE_WASM_SIMD)
  k.nearest_pairs = nearest_pairs_wasm;
  k.nearest = nearest_wasm;
  const bool sse41 = true;
#else
  if (__builtin_cpu_supports("avx2")) {
    k.sample_ranges = sample_ranges_avx2;
    k.packed_sample_ranges = packed_sample_ranges_avx2;
    k.nearest_pairs = nearest_pairs_avx2;
    k.nearest = nearest_avx2;
    k.entries_near_box = entries_near_box_avx2;
    k.nearest_by_group = nearest_by_group_avx2;
  }
  const bool sse41 = __builtin_cpu_supports("sse4.1");
#endif
  // Both directions change together; with false the SSE2 rows stay even where SSE4.1 exists.
  if (diffusion_sse41 && sse41) {
    k.diffused_row[0] = diffused_row_sse41<false>;
    k.diffused_row[1] = diffused_row_sse41<true>;
  }
  return k;
}
#endif

}  // namespace

const kernels &portable_kernels() { return PORTABLE; }

const kernels &cpu_kernels() {
#if defined(OMBRETTE_X86_SIMD) || defined(OMBRETTE_WASM_SIMD)
  static const kernels best = pick(true);  // initialised once, thread-safely
  return best;
#else
  return PORTABLE;
#endif
}

const kernels &sse2_kernels() {
#if defined(OMBRETTE_X86_SIMD) || defined(OMBRETTE_WASM_SIMD)
  // Separate from the table in cpu_kernels, yet it still takes the AVX2 searches where supported.
  static const kernels sse2 = pick(false);
  return sse2;
#else
  return PORTABLE;
#endif
}
