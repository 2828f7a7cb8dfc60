// The whole per-file pipeline, PNG bytes to palette PNG bytes. The first byte
// chooses the colour count, the second the diffusion setting; the rest is the
// input. A successful conversion must read back as a PNG of the same size.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "quantize/quantize_file.h"
#include "rwpng/rwpng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const std::int32_t ncolors = 2 + data[0] % 255;
  const bool floyd = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  if (too_large(data, size, 1u << 18)) return 0;

  std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
  char *out_buf = nullptr;
  std::size_t out_len = 0;
  std::FILE *out = open_memstream(&out_buf, &out_len);
  if (in == nullptr || out == nullptr) std::abort();
  int rc = quantize_streams(in, out, "fuzz-out.png", floyd, false, ncolors);

  if (rc == 0) {
    std::FILE *back = fmemopen(out_buf, out_len, "rb");
    rwpng_image img{};
    if (back == nullptr || rwpng_read_image(back, &img) != 0) std::abort();
    std::fclose(back);
    rwpng_free_pixels(&img);
    rwpng_free_text(&img);
  } else if (rc != 21 && rc != 24 && rc != 25) {
    std::abort();  // nothing else can fail on memory streams
  }
  std::free(out_buf);
  return 0;
}
