// The caller's pixels copied into rows of the library's own, which the
// stages may rewrite in place (the histogram lowers the precision, the
// diffusion adjusts the pixels). The rows are shared out among the team's
// threads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/alloc.h"
#include "quantize/color.h"

class thread_team;

class pixel_copy {
 public:
  // Each returns false when memory runs out.
  // 4 bytes a pixel (red, green, blue, alpha), rows `stride` bytes apart.
  bool copy_rgba(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height, std::size_t stride,
                 thread_team &team);
  // 3 bytes a pixel (red, green, blue), made opaque.
  bool copy_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height, std::size_t stride,
                thread_team &team);
  // Rows of 4 bytes a pixel where the pointers say; with `opaque` the
  // fourth byte is not read and every pixel is made opaque.
  bool copy_rows(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height, bool opaque,
                 thread_team &team);

  rgba_view view() const { return {rows_.get(), width_, height_}; }

 private:
  template <class Fill>
  bool make_rows(Fill fill, std::uint32_t width, std::uint32_t height, thread_team &team);

  heap_ptr<rgba_pixel> pixels_;
  heap_ptr<rgba_pixel *> rows_;
  std::uint32_t width_ = 0, height_ = 0;
};
