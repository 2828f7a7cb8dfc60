// A colour, a histogram entry, and an image of colours in memory.
#pragma once
#include <cstdint>
#include <cstring>

struct rgba_pixel {
  std::uint8_t r, g, b, a;
};
static_assert(sizeof(rgba_pixel) == 4, "a pixel is four consecutive bytes");

inline bool same_color(rgba_pixel x, rgba_pixel y) {
  return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

// The four samples as one 32-bit word, a key for tables: two pixels have the
// same key exactly when they are the same colour.
inline std::uint32_t color_key(rgba_pixel p) {
  std::uint32_t k;
  std::memcpy(&k, &p, sizeof k);
  return k;
}

// A colour and its pixel count. Counts are 64-bit: an image may hold more
// than 2^31 pixels of one colour.
struct color_hist_entry {
  rgba_pixel color;
  std::int64_t value;
};

// The pixels of one image: `height` rows of `width` pixels each. The stages
// rewrite them in place (the precision lowering, the diffusion).
struct rgba_view {
  rgba_pixel *const *rows;
  std::uint32_t width;
  std::uint32_t height;

  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};
