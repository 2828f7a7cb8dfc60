// The whole per-file pipeline, PNG bytes to palette PNG bytes. The first byte
// chooses the colour count, the second the diffusion setting, its seed and
// the best mode; the rest is the input. A successful conversion must be a
// palette PNG of the same size whose indices are all below the palette's
// size, whose tRNS is no longer than the palette, and whose bit depth holds
// the palette.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "pipeline/pipeline.h"
#include "rwpng/rwpng.h"
#include "tests/support/png_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  convert_settings settings;
  settings.ncolors = 2 + data[0] % 255;
  settings.floyd = (data[1] & 1) != 0;
  settings.seed = data[1];
  settings.best = (data[1] >> 6 & 1) != 0;
  data += 2;
  size -= 2;
  if (too_large(data, size, 1u << 18)) return 0;

  std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
  char *out_buf = nullptr;
  std::size_t out_len = 0;
  std::FILE *out = open_memstream(&out_buf, &out_len);
  if (in == nullptr || out == nullptr) std::abort();
  const int rc = convert_stream(in, out, settings);
  std::fclose(in);
  std::fclose(out);

  if (rc == 0) {
    std::FILE *back = fmemopen(out_buf, out_len, "rb");
    rwpng_image img{};
    if (back == nullptr || rwpng_read_image(back, &img) != 0) std::abort();
    std::fclose(back);
    const decoded_palette_png d = decode_palette_png(bytes(out_buf, out_buf + out_len));
    const std::size_t entries = d.palette.size() / 3;
    if (!d.ok || d.color_type != 3 || d.width != int(img.width) || d.height != int(img.height)) std::abort();
    if (entries < 1 || entries > 256 || d.alpha.size() > entries || (std::size_t{1} << d.bit_depth) < entries)
      std::abort();
    for (std::uint8_t index : d.indices)
      if (index >= entries) std::abort();
    rwpng_free_pixels(&img);
    rwpng_free_text(&img);
  } else if (rc != 21 && rc != 24 && rc != 25) {
    std::abort();  // nothing else can fail on memory streams
  }
  std::free(out_buf);
  return 0;
}
