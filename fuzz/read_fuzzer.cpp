// The PNG reader alone: any bytes give 0, 21, 24 or 25, and leave nothing
// allocated but the image of a successful read.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "rwpng/rwpng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0 || too_large(data, size, 1u << 22)) return 0;
  std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
  if (in == nullptr) return 0;
  rwpng_image img{};
  int rc = rwpng_read_image(in, &img);
  std::fclose(in);
  if (rc != 0 && rc != 21 && rc != 24 && rc != 25) std::abort();
  if (img.png_handle != nullptr || img.info_handle != nullptr) std::abort();
  if (rc == 0) {
    // Touch every delivered byte.
    unsigned sum = 0;
    for (std::uint32_t y = 0; y < img.height; ++y)
      for (std::uint32_t x = 0; x < img.row_bytes; ++x) sum += img.row_pointers[y][x];
    if (img.row_bytes != 4 * img.width) std::abort();
    (void)sum;
  } else if (img.rgba_pixels != nullptr || img.row_pointers != nullptr) {
    std::abort();
  }
  rwpng_free_pixels(&img);
  rwpng_free_text(&img);
  return 0;
}
