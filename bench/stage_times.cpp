// Time of each stage of one conversion, run stage by stage as the pipeline
// runs them: read, histogram passes (with the precision lowering), median
// cut, palette ordering, mapping (without the writer) and write.
//   stage-times INPUT [NCOLORS] [-ordered]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quantize/color_cache.h"
#include "quantize/color_hash.h"
#include "quantize/map_pixels.h"
#include "quantize/mediancut.h"
#include "quantize/quantize_file.h"
#include "quantize/remap.h"
#include "rwpng/alloc.h"
#include "rwpng/rwpng.h"

namespace {
using clock_type = std::chrono::steady_clock;
double since(clock_type::time_point &t0) {
  auto now = clock_type::now();
  double s = std::chrono::duration<double>(now - t0).count();
  t0 = now;
  return s;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stage-times INPUT [NCOLORS] [-ordered]\n");
    return 2;
  }
  const int ncolors = argc > 2 ? std::atoi(argv[2]) : 256;
  const bool floyd = !(argc > 3 && std::strcmp(argv[3], "-ordered") == 0);
  std::FILE *in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 1;
  rwpng_image img{};
  auto t0 = clock_type::now();
  if (rwpng_read_image(in, &img) != 0) return 1;
  std::fclose(in);
  const double read = since(t0);

  auto rows = reinterpret_cast<rgba_pixel *const *>(img.row_pointers);
  unsigned maxval = 255;
  std::int32_t colors = 0;
  color_hist_entry *hist = make_histogram(img, false, maxval, colors);
  const double histogram = since(t0);
  const std::int32_t palette_size = colors < ncolors ? colors : ncolors;
  color_hist_entry *map = mediancut(hist, colors, std::int64_t(img.width) * img.height,
                                    std::uint8_t(maxval), palette_size);
  ombrette_free(hist);
  const double cut = since(t0);
  std::int32_t remap[256];
  if (!remap_colormap(map, palette_size, maxval, false, &img, remap)) return 1;
  const double order = since(t0);

  std::vector<std::uint8_t> indices(std::size_t(img.width) * img.height);
  std::vector<std::uint8_t *> index_rows;
  for (std::uint32_t y = 0; y < img.height; ++y) index_rows.push_back(indices.data() + std::size_t(y) * img.width);
  const int interlace = img.interlace_method;
  img.interlace_method = 1;  // keep every row, write afterwards
  color_cache cache = color_cache_alloc();
  map_image_colors(&img, index_rows.data(), map, palette_size, maxval, remap, cache, floyd, false);
  const double mapping = since(t0);

  img.interlace_method = interlace;
  std::FILE *out = std::fopen("/dev/null", "wb");
  int rc = rwpng_write_image_init(out, &img);
  if (interlace) {
    img.row_pointers = index_rows.data();
    rc = rc ? rc : rwpng_write_image_all(&img);
  } else {
    for (std::uint32_t y = 0; y < img.height && rc == 0; ++y) {
      img.index_pixels = index_rows[y];
      rc = rwpng_write_image_next_row(&img);
    }
    rc = rc ? rc : rwpng_write_image_end(&img);
  }
  std::fclose(out);
  const double write = since(t0);
  img.row_pointers = reinterpret_cast<std::uint8_t **>(const_cast<rgba_pixel **>(rows));
  rwpng_free_pixels(&img);
  ombrette_free(map);

  std::printf("ms: read %.3f  histogram %.3f (maxval %u, %d colours)  mediancut %.3f  "
              "remap %.3f  map %.3f  write %.3f\n",
              1e3 * read, 1e3 * histogram, maxval, colors, 1e3 * cut, 1e3 * order, 1e3 * mapping,
              1e3 * write);
  return rc;
}
