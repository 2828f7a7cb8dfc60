// The library's omb_convert_png on any bytes. The first byte chooses the
// colour count, the second the diffusion setting, its seed, the pixel limit
// and the best mode; the rest is the input. Any status but success leaves
// no output; a success is a palette PNG whose indices are all below the
// palette's size, whose tRNS is no longer than the palette and whose bit
// depth holds it.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include <ombrette.h>
#include "tests/support/png_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  omb_options o;
  omb_options_init(&o);
  o.colors = 2 + data[0] % 255;
  o.dither = data[1] & 1;
  o.seed = data[1];
  const unsigned limit = data[1] >> 1 & 31;
  o.max_pixels = limit == 0 ? 1u << 18 : std::uint64_t{1} << (limit % 19);  // small: no out-of-memory exits
  o.best = data[1] >> 6 & 1;
  std::string log;
  o.log = [](void *user, const char *m) { *static_cast<std::string *>(user) += m; };
  o.log_user = &log;
  data += 2;
  size -= 2;

  void *out = nullptr;
  std::size_t out_size = 0;
  const omb_status s = omb_convert_png(data, size, &o, &out, &out_size);
  if (s != OMB_OK) {
    if (out != nullptr || out_size != 0 || s == OMB_ERROR_ARGUMENT || std::string(omb_status_string(s)).empty())
      std::abort();
    return 0;
  }
  const auto *png = static_cast<const std::uint8_t *>(out);
  const decoded_palette_png d = decode_palette_png(bytes(png, png + out_size));
  omb_free(out);
  const std::size_t entries = d.palette.size() / 3;
  if (!d.ok || d.color_type != 3 || std::uint64_t(d.width) * std::uint64_t(d.height) > o.max_pixels) std::abort();
  if (entries < 1 || entries > std::size_t(o.colors) || d.alpha.size() > entries ||
      (std::size_t{1} << d.bit_depth) < entries)
    std::abort();
  for (std::uint8_t index : d.indices)
    if (index >= entries) std::abort();
  return 0;
}
