// The mapping stage's cache of the palette entry chosen for each colour.
// It only saves searches: a colour it does not hold is searched again.
#pragma once
#include <algorithm>
#include <cstdint>

#include "quantize/color.h"

// Open addressing over the 32-bit colour, growing by doubling up to a bound
// (COLOR_CACHE_MAX_SLOTS slots, 8 bytes each); past the bound no colour is
// added, and the searches simply repeat.
struct color_cache {
  std::uint64_t *slots;  // colour << 32 | value; EMPTY when unused
  std::uint32_t mask;    // slot count - 1
  std::uint32_t used;
};

constexpr std::uint32_t COLOR_CACHE_FIRST_SLOTS = 1u << 10;
constexpr std::uint32_t COLOR_CACHE_MAX_SLOTS = 1u << 21;

// The first table holds `expected` colours without growing (within the
// bound). False when it cannot be allocated.
[[nodiscard]] bool color_cache_alloc(color_cache &cache, std::uint32_t expected = 0);

void color_cache_free(color_cache &cache);

// The colours a mapping's cache is expected to meet. Without diffusion the
// pixels hold only the histogram's colours, and the palette's own go in
// first: a table for them all never grows. With diffusion there is at most
// one adjusted colour a pixel: an icon's table holds them all, a larger
// image's starts at that size and grows. A mapping that does not cache the
// colours it meets holds the palette's alone.
constexpr std::uint64_t COLOR_CACHE_DIFFUSED_START = 4096;
inline std::uint32_t mapping_cache_colors(bool caching, bool floyd, std::int32_t colors_found,
                                          std::int32_t palette_size, std::uint64_t pixels) {
  const std::uint64_t met = !caching ? 0
                            : floyd  ? std::min(pixels, COLOR_CACHE_DIFFUSED_START)
                                     : static_cast<std::uint64_t>(colors_found);
  return static_cast<std::uint32_t>(met) + static_cast<std::uint32_t>(palette_size);
}

constexpr std::uint64_t COLOR_CACHE_EMPTY = ~std::uint64_t{0};

inline std::uint32_t color_cache_slot(std::uint32_t key, std::uint32_t mask) {
  return (key * 2654435761u) >> 11 & mask;
}

// The value stored for the colour, or -1.
inline std::int32_t color_cache_lookup(const color_cache &cache, std::uint32_t key) {
  for (std::uint32_t i = color_cache_slot(key, cache.mask);; i = (i + 1) & cache.mask) {
    const std::uint64_t s = cache.slots[i];
    if (s == COLOR_CACHE_EMPTY) return -1;
    if (static_cast<std::uint32_t>(s >> 32) == key) return static_cast<std::int32_t>(s & 0xFFFFFFFF);
  }
}

// Adds a colour that lookup did not find. False only when the table had to
// grow and its memory could not be allocated; it then stays as it was.
bool color_cache_add(color_cache &cache, std::uint32_t key, std::int32_t value);
