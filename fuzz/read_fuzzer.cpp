// The PNG reader: any bytes give 0, 21, 24 or 25, and leave nothing
// allocated but the image of a successful read. The histogram of a decoded
// image (of up to 65536 pixels) must be the plain reference's: the same
// colours, counts, order and precision.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "base/alloc.h"
#include "quantize/quantize.h"
#include "reference/reference.h"
#include "rwpng/rwpng.h"
#include "tests/support/count_colors.h"

namespace {

void check_histogram(const rwpng_image &img) {
  const std::size_t pixels = std::size_t{img.width} * img.height;
  std::vector<rgba_pixel> plain(pixels), fast(pixels);
  for (std::uint32_t y = 0; y < img.height; ++y) std::memcpy(&plain[std::size_t{y} * img.width], img.row_pointers[y], img.row_bytes);
  fast = plain;
  std::vector<rgba_pixel *> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = fast.data() + std::size_t{y} * img.width;
  unsigned maxval = 0;
  std::int32_t count = 0;
  color_hist_entry *hist = nullptr;
  if (count_colors(rgba_view{rows.data(), img.width, img.height}, maxval, count, &hist) != STAGE_OK)
    return;  // out of memory: nothing to compare
  std::vector<color_hist_entry> want;
  const unsigned want_maxval = reference::histogram(plain, want);
  if (want_maxval != maxval || std::size_t(count) != want.size() || plain.size() != fast.size() ||
      std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(rgba_pixel)) != 0)
    std::abort();
  for (std::size_t k = 0; k < want.size(); ++k)
    if (!same_color(want[k].color, hist[k].color) || want[k].count != hist[k].count) std::abort();
  ombrette_free(hist);
}

}  // namespace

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
    if (std::uint64_t{img.width} * img.height <= 65536) check_histogram(img);
  } else if (img.rgba_pixels != nullptr || img.row_pointers != nullptr) {
    std::abort();
  }
  rwpng_free_pixels(&img);
  rwpng_free_text(&img);
  return 0;
}
