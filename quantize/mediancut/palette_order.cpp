/*
 * Turns a colormap into the palette as stored, with the entries that are not opaque in front, and
 * records in remap where each entry went. The slots are settled first, then the colours are scaled
 * and written through remap.
 */
#include "quantize/mediancut/palette_order.h"

int palette_bit_depth(std::int32_t palette_size) {
  if (palette_size <= 2) return 1;
  if (palette_size <= 4) return 2;
  if (palette_size <= 16) return 4;
  return 8;
}

bool order_palette(const color_hist_entry *colormap, std::int32_t palette_size, unsigned maxval,
                    const message_sink &progress, const message_sink &errors, palette_record *palette,
                    std::int32_t remap[256]) {
  const int bit_depth = palette_bit_depth(palette_size);
  palette->bit_depth = bit_depth;
  sink_printf(progress, "  writing %d-bit colormapped image\n", bit_depth);
  sink_printf(progress, "  remapping colormap to eliminate opaque tRNS-chunk entries...");
  std::int32_t top_idx = palette_size - 1, bot_idx = 0;
  // Opaque entries fill slots from the top down, the others from the bottom up: alphas 255, 0,
  // 255, 128 with maxval 255 give 3, 0, 2, 1. The two indices end up adjacent, here bot_idx 2 and
  // top_idx 1, which the check below relies on.
  for (std::int32_t i = 0; i < palette_size; ++i)
    remap[i] = colormap[i].color.a == maxval ? top_idx-- : bot_idx++;
  sink_printf(progress, "%d entr%s left\n", bot_idx, bot_idx == 1 ? "y" : "ies");
  if (bot_idx != top_idx + 1) {
    sink_printf(errors, "  internal logic error: remapped bot_idx = %d, top_idx = %d\n", bot_idx, top_idx);
    return false;
  }
  palette->size = palette_size;
  palette->trans_count = bot_idx;

  if (maxval < 255) sink_printf(progress, "  rescaling colormap colors from maxval=%u to maxval=255\n", maxval);
  auto scale = [maxval](std::uint8_t c) -> std::uint8_t {
    if (maxval == 255) return c;
    // Adding half of maxval rounds to nearest: 64 of 127 gives 16383 / 127 = 129.
    return static_cast<std::uint8_t>((c * 255u + maxval / 2) / maxval);
  };
  for (std::int32_t i = 0; i < palette_size; ++i) {
    const rgba_pixel c = colormap[i].color;
    palette->colors[remap[i]] = rgba_pixel{scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
  }
  return true;
}
