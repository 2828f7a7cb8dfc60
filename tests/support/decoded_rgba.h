// The pixels of a PNG as the programs decode them (8-bit RGBA rows, no
// padding), or empty when the reader refuses it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rwpng/rwpng.h"
#include "tests/support/png_fixture.h"

inline std::vector<std::uint8_t> decode_rgba(const bytes &png, std::uint32_t &w, std::uint32_t &h) {
  rwpng_image img{};
  std::FILE *f = open_bytes(png);
  const int rc = f != nullptr ? rwpng_read_image(f, &img) : -1;
  if (f != nullptr) std::fclose(f);
  std::vector<std::uint8_t> px;
  if (rc == 0) px.assign(img.rgba_pixels, img.rgba_pixels + std::size_t(img.row_bytes) * img.height);
  w = img.width;
  h = img.height;
  rwpng_free_pixels(&img);
  rwpng_free_text(&img);
  return px;
}
