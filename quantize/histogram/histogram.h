// The histogram of an image's distinct colours: their counts, in the order
// of the buckets of a table of HISTOGRAM_BUCKETS (the plain version is
// reference::histogram), and the precision lowering that makes them fit.
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "quantize/color.h"

constexpr int HISTOGRAM_BUCKETS = 20023;
constexpr int MAX_HIST_COLORS = 32767;

// Colours in the order they were first met, with their pixel counts; the
// entries are freed with counted_colors_free. The array has room for
// `room` entries, at least count + count / 16 + 1 when it comes from a
// count: enough for median cut's working space.
struct counted_colors {
  color_hist_entry *entries;
  std::int32_t count;
  std::int32_t room;
};
void counted_colors_free(counted_colors &colors);

// The bucket of a colour: the histogram lists colours in bucket order,
// newest first within a bucket, as chains of a table of HISTOGRAM_BUCKETS
// buckets would hold them.
inline int histogram_bucket(rgba_pixel p) {
  std::int32_t sum = p.r * 33023 + p.g * 30013 + p.b * 27011 + p.a * 24007;
  return (sum & 0x7FFFFFFF) % HISTOGRAM_BUCKETS;
}

// The histogram of the image's colours in bucket order, newest first within a
// bucket, in *hist; null when there are more than max_colors of them. The
// caller frees the array with ombrette_free. Out of memory is the status
// (7, 8 or 9), with nothing left allocated.
[[nodiscard]] stage_status color_hist_compute(rgba_pixel *const *rows, std::int32_t width, std::int32_t height,
                                              std::int32_t max_colors, std::int32_t *out_count,
                                              color_hist_entry **hist);

// The state of an image whose colours are counted while its precision is
// lowered. The first `frontier` pixels (in row order) hold samples of the
// previous precision, the rest the samples as read. `previous` holds
// the colours of the last attempt, which counted pixels [0, counted) at
// the previous precision before it passed the ceiling (none before the first
// attempt).
struct precision_pass {
  const std::uint8_t *step;       // previous precision -> this one; null: count as read
  const std::uint8_t *from_read;  // samples as read -> this one
  std::uint64_t frontier;
  std::uint64_t counted;
  counted_colors previous;
  // When not null, the attempt that counts as read writes each pixel's
  // colour as its position among the colours met (width * height entries,
  // row order); when that attempt is the last, `kept` then receives those
  // colours, in the order met, for the caller to free.
  std::uint16_t *positions = nullptr;
  counted_colors kept{nullptr, 0, 0};
};
static_assert(MAX_HIST_COLORS <= 65536, "a position fits 16 bits");

// One attempt of color_hist_compute at the precision that `pass` maps to,
// storing the mapped samples. It starts from the previous attempt's colours:
// taken in order of first appearance and mapped, they give the same colours,
// counts and order as counting those pixels again would. Null when there
// are more than max_colors colours; the pass then holds this attempt's
// colours for the next. On success, and when out of memory, all of them are
// released.
[[nodiscard]] stage_status color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width,
                                                      std::int32_t height, std::int32_t max_colors,
                                                      std::int32_t *out_count, precision_pass &pass,
                                                      color_hist_entry **hist);

// The histogram's inner loops (see kernels.h), portable and with SSE2
// (histogram_sse2.cpp).
std::int32_t run_end_portable(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_portable(rgba_pixel *row, std::int32_t x, std::int32_t stop);
std::int32_t run_end_sse2(const rgba_pixel *row, std::int32_t x, std::int32_t stop, std::uint32_t key);
void map_samples_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop, const std::uint8_t *map);
void first_halving_sse2(rgba_pixel *row, std::int32_t x, std::int32_t stop);
