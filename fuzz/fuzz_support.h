// Shared by the fuzz targets.
#pragma once
#include <cstddef>
#include <cstdint>

// True when the bytes hold a PNG header for more than `max_pixels` pixels:
// such inputs are skipped, so that out-of-memory exits cannot mask faults.
inline bool too_large(const std::uint8_t *data, std::size_t size, std::uint64_t max_pixels) {
  if (size < 24) return false;
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
           (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
  };
  return be32(16) * be32(20) > max_pixels;
}
