// Writes 8-bit RGB or RGBA pixels as a PNG: shared by the image tools.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Rows as `row(pass, y)` gives them (a pointer to w * channels bytes that
// stays good until the next call), once for each pass of an interlaced
// image: no image of the size need ever be held.
template <class Row>
bool write_png_rows(const std::string &path, int w, int h, int channels, int level, bool interlaced, Row &&row) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8,
               channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(row(pass, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

inline bool write_png(const std::string &path, int w, int h, int channels,
                      const std::vector<std::uint8_t> &px, int level = 6) {
  return write_png_rows(path, w, h, channels, level, false, [&](int, int y) {
    return px.data() + std::size_t(y) * std::size_t(w) * std::size_t(channels);
  });
}
