// A colour, a histogram entry, a box of colours, and an image of colours in
// memory.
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
// than 2^31 pixels of one colour. The tag, in what would be padding, goes
// with the entry wherever it moves: the histogram puts there the colour's
// position in the order met.
struct color_hist_entry {
  rgba_pixel color;
  std::uint32_t tag;
  std::int64_t count;

  color_hist_entry() = default;
  constexpr color_hist_entry(rgba_pixel c, std::int64_t n, std::uint32_t t = 0) : color(c), tag(t), count(n) {}
};
static_assert(sizeof(color_hist_entry) == 16, "an entry is 16 bytes");

// An entry in half the room, which median cut sorts when every count and
// tag of a histogram fit in 32 bits together: the count above the tag.
struct packed_hist_entry {
  rgba_pixel color;
  std::uint32_t count_tag;
};
static_assert(sizeof(packed_hist_entry) == 8, "a packed entry is 8 bytes");

// The smallest and largest value of each sample (red, green, blue, alpha)
// over some colours: their bounding box.
struct sample_range {
  std::uint8_t lo[4];
  std::uint8_t hi[4];
};

// The pixels of one image: `height` rows of `width` pixels each. The stages
// rewrite them in place (the precision lowering, the diffusion).
struct rgba_view {
  rgba_pixel *const *rows;
  std::uint32_t width;
  std::uint32_t height;
  // Set for a caller's own pixels, read in place: nothing writes them.
  // Only the histogram on a team and the mapping without diffusion on a
  // team take such a view (see quantize_plan::floyd).
  bool read_only = false;
  // With read_only: the fourth byte of each pixel is not read, and every
  // pixel is opaque.
  bool opaque = false;

  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};
