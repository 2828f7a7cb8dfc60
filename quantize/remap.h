// Palette ordering: translucent entries first, opaque ones last, rescaled to
// 0..255.
#pragma once
#include <cstdint>

#include "quantize/color_hash.h"
#include "rwpng/rwpng.h"

// Sets bit_depth, palette, palette_alpha, palette_size and trans_count of the
// record and fills remap[0..palette_size-1]. False only when the ordering
// check fails (its message is printed).
[[nodiscard]] bool remap_colormap(const color_hist_entry *colormap, std::int32_t palette_size,
                                  unsigned maxval, bool verbose, rwpng_image *img,
                                  std::int32_t remap[256]);

// Output bits per palette index for a palette of `palette_size` entries.
int palette_bit_depth(std::int32_t palette_size);
