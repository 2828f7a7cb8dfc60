/*
 * Copies the caller's pixels, from any of three layouts, into one block without gaps between rows,
 * plus a table of row pointers. The three copy methods differ only in the row filler they pass to
 * make_rows, which allocates both arrays and splits the rows among the team's threads. view()
 * reads that table, so it is of use only after a copy has returned true.
 */
#include "library/pixel_copy.h"

#include <algorithm>
#include <cstring>

#include "base/thread_team.h"

// Row y filled by fill(y, row), the rows shared out among the team's
// threads.
template <class Fill>
bool pixel_copy::make_rows(Fill fill, std::uint32_t width, std::uint32_t height, thread_team &team) {
  pixels_.reset(static_cast<rgba_pixel *>(ombrette_alloc_array(std::size_t{width} * 4, height)));
  rows_.reset(static_cast<rgba_pixel **>(ombrette_alloc_array(height, sizeof(rgba_pixel *))));
  if (!pixels_ || !rows_) return false;
  // Set only once both arrays exist, so a first copy that fails leaves the view at 0 by 0.
  width_ = width, height_ = height;
  rgba_pixel **rows = rows_.get();
  rgba_pixel *pixels = pixels_.get();
  // No more parts than rows, so that no part is empty.
  const unsigned parts = std::min<unsigned>(std::min(team.size(), 256u), height);
  team.for_each_part(parts, [&](unsigned part) {
    // One part ends where the next begins, so each row is written by one part: 10 rows in 4 parts
    // split at 2, 5 and 7. The product is taken in 64 bits because it can pass 32.
    for (std::uint32_t y = std::uint32_t(std::uint64_t{height} * part / parts);
         y < std::uint32_t(std::uint64_t{height} * (part + 1) / parts); ++y) {
      rows[y] = pixels + std::size_t{y} * width;
      fill(y, rows[y]);
    }
  });
  return true;
}

bool pixel_copy::copy_rgba(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height, std::size_t stride,
                           thread_team &team) {
  return make_rows(
      [&](std::uint32_t y, rgba_pixel *row) { std::memcpy(row, rgba + std::size_t{y} * stride, std::size_t{width} * 4); },
      width, height, team);
}

bool pixel_copy::copy_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height, std::size_t stride,
                          thread_team &team) {
  return make_rows(
      [&](std::uint32_t y, rgba_pixel *row) {
        const std::uint8_t *in = rgb + std::size_t{y} * stride;
        for (std::uint32_t x = 0; x < width; ++x, in += 3) row[x] = rgba_pixel{in[0], in[1], in[2], 255};
      },
      width, height, team);
}

bool pixel_copy::copy_rows(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height, bool opaque,
                           thread_team &team) {
  if (!opaque)
    return make_rows([&](std::uint32_t y, rgba_pixel *row) { std::memcpy(row, rows[y], std::size_t{width} * 4); },
                     width, height, team);
  return make_rows(
      [&](std::uint32_t y, rgba_pixel *row) {
        const std::uint8_t *in = rows[y];
        for (std::uint32_t x = 0; x < width; ++x, in += 4) row[x] = rgba_pixel{in[0], in[1], in[2], 255};
      },
      width, height, team);
}
