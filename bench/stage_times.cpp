// Time of each stage of one conversion, run stage by stage as the pipeline
// runs them: read, histogram passes (with the precision lowering), median
// cut, palette ordering, mapping (without the writer) and write.
//   stage-times [-ordered] [-colors N] [-rounds R] INPUT...
// With several inputs the times are their sums. Each round converts every
// input once, in one process; the round with the least total is printed, so
// that with more than one round the figures are those of a warm process.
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

struct stages {
  double read = 0, histogram = 0, cut = 0, order = 0, mapping = 0, write = 0;
  unsigned maxval = 255;
  long long colors = 0;
  double total() const { return read + histogram + cut + order + mapping + write; }
};

bool convert(const char *path, int ncolors, bool floyd, stages &s) {
  std::FILE *in = std::fopen(path, "rb");
  if (in == nullptr) return false;
  rwpng_image img{};
  auto t0 = clock_type::now();
  if (rwpng_read_image(in, &img) != 0) {
    std::fclose(in);
    return false;
  }
  std::fclose(in);
  s.read += since(t0);

  auto rows = reinterpret_cast<rgba_pixel *const *>(img.row_pointers);
  unsigned maxval = 255;
  std::int32_t colors = 0;
  color_hist_entry *hist = make_histogram(img, false, maxval, colors);
  s.histogram += since(t0);
  const std::int32_t palette_size = colors < ncolors ? colors : ncolors;
  color_hist_entry *map = mediancut(hist, colors, std::int64_t(img.width) * img.height,
                                    std::uint8_t(maxval), palette_size);
  ombrette_free(hist);
  s.cut += since(t0);
  std::int32_t remap[256];
  if (!remap_colormap(map, palette_size, maxval, false, &img, remap)) return false;
  s.order += since(t0);

  std::vector<std::uint8_t> indices(std::size_t(img.width) * img.height);
  std::vector<std::uint8_t *> index_rows;
  for (std::uint32_t y = 0; y < img.height; ++y) index_rows.push_back(indices.data() + std::size_t(y) * img.width);
  const int interlace = img.interlace_method;
  img.interlace_method = 1;  // keep every row, write afterwards
  t0 = clock_type::now();
  color_cache cache = color_cache_alloc(
      mapping_cache_colors(floyd, colors, palette_size, std::uint64_t(img.width) * img.height));
  map_image_colors(&img, index_rows.data(), map, palette_size, maxval, remap, cache, floyd, false);
  s.mapping += since(t0);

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
  s.write += since(t0);
  img.row_pointers = reinterpret_cast<std::uint8_t **>(const_cast<rgba_pixel **>(rows));
  rwpng_free_pixels(&img);
  ombrette_free(map);
  s.maxval = maxval;
  s.colors += colors;
  return rc == 0;
}
}  // namespace

int main(int argc, char **argv) {
  int ncolors = 256, rounds = 1;
  bool floyd = true;
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (std::strcmp(argv[a], "-ordered") == 0) floyd = false;
    else if (std::strcmp(argv[a], "-colors") == 0 && a + 1 < argc) ncolors = std::atoi(argv[++a]);
    else if (std::strcmp(argv[a], "-rounds") == 0 && a + 1 < argc) rounds = std::atoi(argv[++a]);
    else break;
  }
  if (a == argc || ncolors < 1 || ncolors > 256 || rounds < 1) {
    std::fprintf(stderr, "usage: stage-times [-ordered] [-colors N] [-rounds R] INPUT...\n");
    return 2;
  }
  stages best;
  for (int r = 0; r < rounds; ++r) {
    stages s;
    for (int i = a; i < argc; ++i) {
      if (!convert(argv[i], ncolors, floyd, s)) {
        std::fprintf(stderr, "stage-times: cannot convert %s\n", argv[i]);
        return 1;
      }
    }
    if (r == 0 || s.total() < best.total()) best = s;
  }
  std::printf("ms: read %.3f  histogram %.3f (", 1e3 * best.read, 1e3 * best.histogram);
  if (argc - a == 1) std::printf("maxval %u, %lld colours", best.maxval, best.colors);
  else std::printf("%d inputs, %lld colours", argc - a, best.colors);
  std::printf(")  mediancut %.3f  remap %.3f  map %.3f  write %.3f\n", 1e3 * best.cut, 1e3 * best.order,
              1e3 * best.mapping, 1e3 * best.write);
  return 0;
}
