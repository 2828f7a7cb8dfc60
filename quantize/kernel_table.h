// The inner loops that have vector variants, as one table of functions.
// The portable functions are the reference, and read as the plain
// algorithm; each variant lives in a file of its own (named after its
// instruction set) and gives exactly the same results, only sooner. The
// table is chosen once, from what the processor offers, and never changes.
#pragma once
#include <cstdint>

#include "quantize/color.h"

struct palette_planes;
struct mapper;

// Marks a variant that uses an instruction set beyond the baseline, on its
// declaration and its definition alike.
// (WebAssembly has one instruction set: the x86 variants built there
// through emscripten's SSE headers need no mark.)
#if defined(__EMSCRIPTEN__)
#define OMBRETTE_TARGET(isa)
#else
#define OMBRETTE_TARGET(isa) __attribute__((target(isa)))
#endif

struct kernels {
  // Histogram. The end of the run of pixels of colour `key` that starts at
  // x (or x itself), within [x, stop).
  std::int32_t (*run_end)(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
  // Every sample of [x, stop) through `map`.
  void (*map_samples)(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
  // Every sample of [x, stop) through the first halving, 255 to 127.
  void (*first_halving)(rgba_pixel *row, std::int32_t x, std::int32_t stop);

  // Median cut: the smallest and largest value of each sample over the
  // entries.
  void (*sample_ranges)(const color_hist_entry *e, std::int32_t count, std::uint8_t lo[4], std::uint8_t hi[4]);

  // Nearest search. Over `groups` groups of 8 (red, green) and (blue, alpha)
  // pairs, the position of the nearest, the first on a tie.
  std::int32_t (*nearest_pairs)(const std::uint32_t *rg, const std::uint32_t *ba, std::int32_t groups,
                                rgba_pixel p);
  // Over the whole palette; `hint` is any entry, one near p shortens it.
  std::int32_t (*nearest)(const palette_planes &pal, rgba_pixel p, std::int32_t hint);

  // Mapping rows: without diffusion, and with it in either direction
  // ([1] left to right). `next` receives the next row's errors whatever it
  // held before.
  void (*plain_row)(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m);
  void (*diffused_row[2])(rgba_pixel *row, std::int32_t width, std::uint8_t *out, mapper &m,
                          const std::int32_t *cur, std::int32_t *next);
};

// The portable functions alone.
const kernels &portable_kernels();
// The best the processor has; chosen on first use, thread-safely.
const kernels &cpu_kernels();
// The best, but with diffusion rows of SSE2 alone (as on a processor that
// lacks SSE4.1); the portable ones where SSE2 is not built in.
const kernels &sse2_kernels();
