/*
 * Settles the order of the output palette and stores it in the image record at 8 bits a sample.
 * Entries that are not opaque fill the front and opaque ones the back, since a PNG tRNS chunk may
 * stop after the last entry that needs an alpha. The remap table takes a colormap index to its
 * place in that order.
 */
#include "quantize/remap.h"

#include "rwpng/report.h"

int palette_bit_depth(std::int32_t palette_size) {
  if (palette_size <= 2) return 1;
  if (palette_size <= 4) return 2;
  if (palette_size <= 16) return 4;
  return 8;
}

bool remap_colormap(const color_hist_entry *colormap, std::int32_t palette_size,
                    unsigned maxval, bool verbose, rwpng_image *img, std::int32_t remap[256]) {
  int bit_depth = palette_bit_depth(palette_size);
  img->bit_depth = bit_depth;
  if (verbose) {
    report("  writing %d-bit colormapped image\n", bit_depth);
    report("  remapping colormap to eliminate opaque tRNS-chunk entries...");
  }
  std::int32_t top_idx = palette_size - 1, bot_idx = 0;
  // Alphas 255, 0, 255, 128 at maxval 255 give remap 3, 0, 2, 1 and leave two entries with
  // transparency.
  for (std::int32_t i = 0; i < palette_size; ++i)
    remap[i] = colormap[i].color.a == maxval ? top_idx-- : bot_idx++;
  if (verbose) report("%d entr%s left\n", bot_idx, bot_idx == 1 ? "y" : "ies");
  if (bot_idx != top_idx + 1) {
    report("  internal logic error: remapped bot_idx = %d, top_idx = %d\n", bot_idx, top_idx);
    return false;
  }
  img->palette_size = palette_size;
  img->trans_count = bot_idx;

  if (maxval < 255 && verbose)
    report("  rescaling colormap colors from maxval=%u to maxval=255\n", maxval);
  auto scale = [maxval](std::uint8_t c) -> std::uint8_t {
    if (maxval == 255) return c;
    // Rounds to the nearest: at maxval 127, sample 64 gives (16320 + 63) / 127 = 129.
    return static_cast<std::uint8_t>((c * 255u + maxval / 2) / maxval);
  };
  for (std::int32_t i = 0; i < palette_size; ++i) {
    const rgba_pixel c = colormap[i].color;
    const std::int32_t x = remap[i];
    img->palette[x] = rwpng_rgb{scale(c.r), scale(c.g), scale(c.b)};
    img->palette_alpha[x] = scale(c.a);
  }
  return true;
}
