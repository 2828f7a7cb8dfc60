// Palette ordering: translucent entries first, opaque ones last, rescaled to
// 0..255.
#pragma once
#include <cstdint>

#include "base/messages.h"
#include "quantize/color.h"

// The palette as it goes into the file.
struct palette_record {
  std::int32_t size = 0;         // 1..256 entries
  std::int32_t trans_count = 0;  // entries 0..trans_count-1 are not fully opaque
  std::int32_t bit_depth = 0;    // bits per index in the file: 1, 2, 4 or 8
  rgba_pixel colors[256] = {};   // samples at 0..255
};

// Fills the palette record and remap[0..palette_size-1], the slot of each
// colormap entry. Progress messages go to `progress`. False only when the
// ordering check fails; its message goes to `errors`.
[[nodiscard]] bool order_palette(const color_hist_entry *colormap, std::int32_t palette_size, unsigned maxval,
                                  const message_sink &progress, const message_sink &errors, palette_record *palette,
                                  std::int32_t remap[256]);

// Output bits per palette index for a palette of `palette_size` entries.
int palette_bit_depth(std::int32_t palette_size);
