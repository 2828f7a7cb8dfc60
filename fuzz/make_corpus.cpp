// Writes the seed corpus: every colour type and bit depth, interlaced or not,
// with gAMA, bKGD, tRNS and text chunks.
//   make-corpus DIR [PIPELINE_DIR [PNG ...]]
// PIPELINE_DIR receives the seeds and the extra PNG files with the two bytes
// in front that the pipeline target reads as its colour count and mode.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/png_fixture.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-corpus DIR [PIPELINE_DIR [PNG ...]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string pipeline_dir = argc > 2 ? argv[2] : "";
  int prefixed = 0;
  auto write_prefixed = [&](const bytes &png) {
    if (pipeline_dir.empty()) return;
    static const unsigned char counts[] = {0, 6, 14, 254};  // 2, 8, 16 and 256 colours
    bytes b(png.size() + 2);
    b[0] = counts[prefixed % 4];
    // Diffusion on or off, and every third seed in the best mode.
    b[1] = static_cast<unsigned char>(prefixed / 4 % 2 | (prefixed % 3 == 0 ? 64 : 0));
    std::copy(png.begin(), png.end(), b.begin() + 2);
    char name[64];
    std::snprintf(name, sizeof name, "/seed-%03d.bin", prefixed++);
    write_file(pipeline_dir + name, b);
  };
  for (int i = 3; i < argc; ++i) write_prefixed(read_file(argv[i]));
  const int kinds[][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  int n = 0;
  for (const auto &k : kinds)
    for (int variant = 0; variant < 4; ++variant) {
      png_recipe s;
      s.width = 5 + variant;
      s.height = 4 + variant % 2;
      s.color_type = k[0];
      s.bit_depth = k[1];
      s.interlace = variant & 1;
      const int channels = k[0] == 0 || k[0] == 3 ? 1 : k[0] == 2 ? 3 : k[0] == 4 ? 2 : 4;
      const unsigned max = k[0] == 3 ? (1u << k[1]) - 1 : (1u << k[1]) - 1;
      for (int i = 0; i < s.width * s.height * channels; ++i) s.samples.push_back(unsigned(i * 2654435761u >> 7) % (max + 1));
      if (k[0] == 3) {
        for (unsigned e = 0; e <= max; ++e) s.palette.insert(s.palette.end(), {std::uint8_t(e * 5), std::uint8_t(e * 3), std::uint8_t(255 - e)});
        if (variant & 2) s.trns_alpha = {0, 128};
      }
      if (variant & 2) {
        s.gamma = 0.45455;
        s.has_bkgd = true;
        s.bkgd[0] = 1;
        s.text_before = {{"Title", "corpus"}, {"author", "ombrette", true}};
        s.text_after = {{"Comment", "after the image data"}};
        if (k[0] == 0 || k[0] == 2) s.trns_color = k[0] == 0 ? std::vector<unsigned>{0} : std::vector<unsigned>{0, 0, 0};
      }
      char name[64];
      std::snprintf(name, sizeof name, "/seed-%02d-type%d-depth%d.png", n++, k[0], k[1]);
      const bytes png = make_png(s);
      write_file(dir + name, png);
      write_prefixed(png);
    }
  return 0;
}
