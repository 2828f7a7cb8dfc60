// Lays PNG images out in a grid over a checkerboard, so that transparency
// shows, and writes the sheet as an RGB PNG. Used to make the README's picture.
//   contact-sheet OUT COLUMNS IN...
#include "bench/png_out.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rwpng/rwpng.h"

namespace {

// px holds the rows from the top down, four bytes a pixel with alpha last.
struct rgba_image {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

bool load(const char *path, rgba_image &out) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  rwpng_image img{};
  const int rc = rwpng_read_image(f, &img);
  std::fclose(f);
  if (rc != 0) return false;
  out.w = int(img.width);
  out.h = int(img.height);
  // Copied so that the reader's buffer can be freed here; main finds pixels by width alone, so
  // row_bytes has to be 4 * width.
  out.px.assign(img.rgba_pixels, img.rgba_pixels + std::size_t(img.row_bytes) * img.height);
  rwpng_free_pixels(&img);
  rwpng_free_text(&img);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: contact-sheet OUT COLUMNS IN...\n");
    return 2;
  }
  const int columns = std::atoi(argv[2]);
  std::vector<rgba_image> images(std::size_t(argc - 3));
  int tile_w = 0, tile_h = 0;
  for (int i = 3; i < argc; ++i) {
    if (!load(argv[i], images[std::size_t(i - 3)])) {
      std::fprintf(stderr, "contact-sheet: cannot read %s\n", argv[i]);
      return 1;
    }
    // Every tile is as large as the widest and the tallest image need; smaller images are not
    // scaled and sit at their tile's top left.
    tile_w = std::max(tile_w, images[std::size_t(i - 3)].w);
    tile_h = std::max(tile_h, images[std::size_t(i - 3)].h);
  }
  // Rounded up, so a part-filled last row counts: 7 images in 3 columns give 9 / 3 = 3 rows.
  const int gap = 8, rows = (int(images.size()) + columns - 1) / columns;
  const int w = columns * tile_w + (columns + 1) * gap, h = rows * tile_h + (rows + 1) * gap;
  // White shows through in the gaps and wherever a tile is not covered.
  std::vector<std::uint8_t> sheet(std::size_t(w) * h * 3, 255);
  for (std::size_t k = 0; k < images.size(); ++k) {
    const rgba_image &im = images[k];
    const int x0 = gap + int(k % std::size_t(columns)) * (tile_w + gap);
    const int y0 = gap + int(k / std::size_t(columns)) * (tile_h + gap);
    for (int y = 0; y < im.h; ++y)
      for (int x = 0; x < im.w; ++x) {
        const unsigned char *p = &im.px[(std::size_t(y) * im.w + x) * 4];
        // x and y count from the image's own corner, so each image starts with a dark square.
        const int check = ((x / 8 + y / 8) % 2) ? 204 : 153;  // light and dark grey squares
        unsigned char *q = &sheet[(std::size_t(y0 + y) * w + x0 + x) * 3];
        // Blends by alpha, with 127 added to round to nearest: colour 100 at alpha 128 over 204
        // gives 38835 / 255 = 152.
        for (int c = 0; c < 3; ++c) q[c] = static_cast<unsigned char>((p[c] * p[3] + check * (255 - p[3]) + 127) / 255);
      }
  }
  return write_png(argv[1], w, h, 3, sheet, 9) ? 0 : 1;
}
