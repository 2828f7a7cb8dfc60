// Colours, the colour hash table and the histogram of distinct colours.
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "quantize/color.h"

constexpr int COLOR_HASH_SIZE = 20023;
constexpr int MAX_HIST_COLORS = 32767;

struct color_hash_node {
  rgba_pixel color;
  std::int64_t value;
  color_hash_node *next;
};

// Nodes come from blocks owned by the table, not one allocation each.
struct color_node_block;

struct color_hash_table {
  color_hash_node **buckets;
  color_node_block *first_block;  // blocks oldest first, so nodes in order of addition
  color_node_block *last_block;
};

inline int color_hash(rgba_pixel p) {
  std::int32_t sum = p.r * 33023 + p.g * 30013 + p.b * 27011 + p.a * 24007;
  return (sum & 0x7FFFFFFF) % COLOR_HASH_SIZE;
}

// False when the bucket array cannot be allocated.
[[nodiscard]] bool color_hash_alloc(color_hash_table &table);
// The value stored for p, or -1.
std::int64_t color_hash_lookup(const color_hash_table &table, rgba_pixel p);
// Links a new node at the head of p's chain; false when out of memory.
bool color_hash_add(color_hash_table &table, rgba_pixel p, std::int64_t value);
void color_hash_free(color_hash_table &table);

// The histogram of the image's colours in bucket order, newest first within a
// bucket, in *hist; null when there are more than max_colors of them. The
// caller frees the array with ombrette_free. Out of memory is the status
// (7, 8 or 9), with nothing left allocated.
[[nodiscard]] stage_status color_hist_compute(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                              std::int32_t max_colors, std::int32_t *out_count,
                                              color_hist_entry **hist);
// Null when out of memory.
color_hist_entry *color_hash_to_hist(const color_hash_table &table, std::int32_t max_colors);

// The state of an image whose colours are counted while its precision is
// lowered. The first `frontier` pixels (in row order) hold samples of the
// previous precision, the rest the samples as read. `previous` is the table
// of the last attempt, which counted pixels [0, counted) at the previous
// precision before it passed the ceiling (no table before the first attempt).
struct precision_pass {
  const std::uint8_t *step;       // previous precision -> this one; null: count as read
  const std::uint8_t *from_read;  // samples as read -> this one
  std::uint64_t frontier;
  std::uint64_t counted;
  color_hash_table previous;
};

// One attempt of color_hist_compute at the precision that `pass` maps to,
// storing the mapped samples. It starts from the previous attempt's table:
// its colours, taken in order of first appearance and mapped, give the same
// nodes, counts and chain order as counting those pixels again would. Null
// when there are more than max_colors colours; the pass then holds this
// attempt's table for the next. On success, and when out of memory, every
// table is released.
[[nodiscard]] stage_status color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width,
                                                      std::int32_t height, std::int32_t max_colors,
                                                      std::int32_t *out_count, precision_pass &pass,
                                                      color_hist_entry **hist);

// The histogram's inner loops (see kernels.h), portable and with SSE2
// (color_hash_sse2.cpp).
std::int32_t run_end_portable(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop);
std::int32_t run_end_sse2(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop);
