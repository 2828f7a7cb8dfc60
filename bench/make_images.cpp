// Makes the project's own sample and benchmark images.
//
//   make-images sample FILE            256x256 RGBA: gradients, soft translucent shapes
//   make-images photo W H FILE         photo-like RGB: smooth gradients with noise
//   make-images graphic W H FILE       RGBA graphic with soft translucent edges
//   make-images flat W H FILE          flat-colour graphic, fewer than 32767 colours
//   make-images spread W H FILE        RGBA with 32000 colours spread over the whole
//                                      space: the most distinct colours under diffusion
//   make-images icons N DIR            N small RGBA icons in DIR
//   make-images large W H FILE         the photo's field, made and written a row at a
//   make-images large-interlaced W H FILE  time (zlib level 1): images of gigabytes
#include "bench/png_out.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct rng {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
  int noise(int amplitude) { return static_cast<int>(next() % (2 * amplitude + 1)) - amplitude; }
};

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// Smooth colour field with a few soft blobs.
void field(double u, double v, double out[3]) {
  out[0] = 128 + 110 * std::sin(3.1 * u + 1.3 * v);
  out[1] = 128 + 100 * std::sin(2.3 * v - 0.7 * u + 1.0);
  out[2] = 128 + 90 * std::cos(1.7 * (u + v) + 0.4);
}

std::vector<std::uint8_t> photo(int w, int h, std::uint64_t seed) {
  rng r{seed};
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double c[3];
      field(4.0 * x / w, 4.0 * y / h, c);
      std::uint8_t *p = &px[(std::size_t(y) * w + x) * 3];
      for (int k = 0; k < 3; ++k) p[k] = clamp8(c[k] + r.noise(6));
    }
  return px;
}

// Translucent discs over a transparent background, soft-edged.
std::vector<std::uint8_t> graphic(int w, int h, std::uint64_t seed, bool flat) {
  rng r{seed};
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 0);
  struct disc { double cx, cy, rad; std::uint8_t c[3]; double alpha; };
  std::vector<disc> discs;
  for (int i = 0; i < 7; ++i)
    discs.push_back({(r.next() % 1000) / 1000.0 * w, (r.next() % 1000) / 1000.0 * h,
                     (0.1 + (r.next() % 1000) / 4000.0) * (w < h ? w : h),
                     {std::uint8_t(r.next()), std::uint8_t(r.next()), std::uint8_t(r.next())},
                     0.5 + (r.next() % 500) / 1000.0});
  const double edge = flat ? 0.0 : 0.08;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const disc &d : discs) {
        double dist = std::hypot(x - d.cx, y - d.cy) / d.rad;
        double cover = flat ? (dist < 1 ? 1 : 0) : (dist < 1 - edge ? 1 : dist > 1 ? 0 : (1 - dist) / edge);
        double a = cover * d.alpha;
        if (a <= 0) continue;
        for (int k = 0; k < 3; ++k) {
          double shade = flat ? d.c[k] : d.c[k] * (0.75 + 0.25 * (1 - dist));
          acc[k] = shade * a + acc[k] * (1 - a);
        }
        acc[3] = a + acc[3] * (1 - a);
      }
      std::uint8_t *p = &px[(std::size_t(y) * w + x) * 4];
      double a = acc[3];
      for (int k = 0; k < 3; ++k) p[k] = a > 0 ? clamp8(acc[k] / a) : 0;
      p[3] = clamp8(255 * a);
    }
  return px;
}

std::vector<std::uint8_t> sample() {
  const int w = 256, h = 256;
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double c[3];
      field(3.0 * x / w, 3.0 * y / h, c);
      double dx = x - 128.0, dy = y - 128.0, dist = std::sqrt(dx * dx + dy * dy);
      double alpha = dist < 90 ? 1.0 : dist > 126 ? 0.0 : (126 - dist) / 36;
      if (x > 150 && y > 150 && x < 230 && y < 230) alpha *= 0.5;  // a translucent pane
      std::uint8_t *p = &px[(std::size_t(y) * w + x) * 4];
      for (int k = 0; k < 3; ++k) p[k] = clamp8(c[k]);
      p[3] = clamp8(255 * alpha);
    }
  return px;
}

// The photo's field row by row, each row made when libpng asks for it (every
// pass of an interlaced image takes whole rows), so that no image of the
// size is ever held.
bool write_large(const std::string &path, int w, int h, bool interlaced) {
  std::vector<std::uint8_t> row(std::size_t(w) * 3);
  rng r{7};
  return write_png_rows(path, w, h, 3, 1, interlaced, [&](int, int y) {
    if (y == 0) r = rng{7};  // each pass the same rows
    for (int x = 0; x < w; ++x) {
      double c[3];
      field(4.0 * x / w, 4.0 * y / h, c);
      for (int k = 0; k < 3; ++k) row[std::size_t(x) * 3 + k] = clamp8(c[k] + r.noise(6));
    }
    return row.data();
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: make-images sample FILE | photo W H FILE | graphic W H FILE |"
               " flat W H FILE | spread W H FILE | icons N DIR | large W H FILE |"
               " large-interlaced W H FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  if (kind == "sample") return write_png(argv[2], 256, 256, 4, sample()) ? 0 : 1;
  if (kind == "icons" && argc == 4) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/icon%03d.png", i);
      int size = 16 << (i % 3);  // 16, 32 and 64 pixels
      if (!write_png(argv[3] + std::string(name), size, size, 4, graphic(size, size, 1000 + i, false)))
        return 1;
    }
    return 0;
  }
  if (argc != 5) return usage();
  int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  if (w <= 0 || h <= 0) return usage();
  if (kind == "photo") return write_png(argv[4], w, h, 3, photo(w, h, 7)) ? 0 : 1;
  if (kind == "graphic") return write_png(argv[4], w, h, 4, graphic(w, h, 11, false)) ? 0 : 1;
  if (kind == "spread") {
    rng r{17};
    std::vector<std::uint8_t> palette(32000 * 4);
    for (std::uint8_t &v : palette) v = static_cast<std::uint8_t>(r.next());
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &palette[4 * (r.next() % 32000)], 4);
    return write_png(argv[4], w, h, 4, px) ? 0 : 1;
  }
  if (kind == "large" || kind == "large-interlaced") return write_large(argv[4], w, h, kind != "large") ? 0 : 1;
  if (kind == "flat") return write_png(argv[4], w, h, 4, graphic(w, h, 13, true)) ? 0 : 1;
  return usage();
}
