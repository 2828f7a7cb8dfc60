// Runs each call of the library once on the PNG file given and on pixels of
// its own; prints, for each, the status, the CRC of the result and whether
// libpng warned. The file conversion writes probe-out.png in the current
// folder, and must leave nothing there when it fails. Built with the allocator that fails on request, for the
// fault-injection test.
#include <dirent.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ombrette.h>
#include "tests/support/png_fixture.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const bytes png = read_file(argv[1]);
  std::vector<std::uint8_t> px;
  const int w = 61, h = 37;
  for (int i = 0; i < w * h; ++i)
    px.insert(px.end(), {std::uint8_t(i * 7), std::uint8_t(i / w * 5), std::uint8_t(i % w * 3), std::uint8_t(i % 4 ? 255 : 90)});
  const std::uint8_t palette[12] = {0, 0, 0, 255, 255, 255, 255, 255, 200, 30, 30, 120};
  // Calls 5 and 6 on three threads: a conversion with diffusion (the colours
  // counted while the rows are read, the encoder beside the mapping) and a
  // palette choice without it (the mapping in bands).
  for (int call = 0; call < 7; ++call) {
    std::string log;
    omb_options o;
    omb_options_init(&o);
    o.colors = 12;
    o.dither = call >= 5 ? call == 5 : call % 2;
    o.threads = call >= 5 ? 3 : 1;
    o.seed = 3;
    o.log = [](void *user, const char *m) { *static_cast<std::string *>(user) += m; };
    o.log_user = &log;
    omb_status s;
    uLong crc = crc32(0, nullptr, 0);
    if (call < 2 || call == 5) {
      void *out = nullptr;
      std::size_t size = 0;
      s = omb_convert_png(png.data(), png.size(), &o, &out, &size);
      if (out != nullptr) crc = crc32(crc, static_cast<const Bytef *>(out), uInt(size));
      if (s != OMB_OK && (out != nullptr || size != 0)) return 3;
      omb_free(out);
    } else if (call == 4) {
      s = omb_convert_file(argv[1], "probe-out.png", &o, 0);
      if (s == OMB_OK) {
        const bytes out = read_file("probe-out.png");
        crc = crc32(crc, out.data(), uInt(out.size()));
        std::remove("probe-out.png");
      }
      // Nothing of a conversion stays behind: no output, no temporary file.
      DIR *folder = opendir(".");
      if (folder == nullptr) return 4;
      while (const dirent *e = readdir(folder))
        if (std::strcmp(e->d_name, "probe-out.png") == 0 || std::strncmp(e->d_name, ".ombrette-", 10) == 0) return 5;
      closedir(folder);
    } else {
      omb_image *img = nullptr;
      s = call == 2 || call == 6 ? omb_quantize_rgba(px.data(), w, h, w * 4, &o, &img)
                    : omb_remap_rgba(px.data(), w, h, w * 4, palette, 3, &o, &img);
      if (img != nullptr) {
        crc = crc32(crc, &img->palette[0][0], sizeof img->palette);
        crc = crc32(crc, img->indices, uInt(w * h));
      }
      if (s != OMB_OK && img != nullptr) return 3;
      omb_image_free(img);
    }
    std::printf("%d:%08lx:%d ", int(s), crc, log.find("libpng warning") != std::string::npos ? 1 : 0);
  }
  std::printf("\n");
  return 0;
}
