// The I/O floor of one conversion: the time to open and decode INPUT with the
// reader's own transforms, plus the time to create a new file and encode into
// it the very indices and palette of OUTPUT (a palette PNG that ombrette
// wrote for it) with the writer's settings. Best of REPS repetitions each;
// prints the decode, encode and total seconds.
//   io-floor INPUT OUTPUT [REPS]
// With --batch, the same for a batch of inputs, each paired with the output
// named like it with SUFFIX: the sum of the inputs' floors (best of three
// each), and the I/O alone of one pass over the batch in one process, every
// input once and in order, as a batch conversion meets them. Prints both sums.
//   io-floor --batch SUFFIX INPUT...
// With --library, each repetition also converts INPUT in memory with the
// library's omb_convert_png on THREADS threads (diffusion with seed 0, or
// none with -ordered), so that the floor and the call meet the same moments
// of a busy machine; prints the floor's total, the call's time, both the
// best of REPS, and their ratio.
//   io-floor --library THREADS [-ordered] INPUT OUTPUT [REPS]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ombrette.h>

#include "pipeline/pipeline.h"
#include "pipeline/write_indexed.h"
#include "rwpng/rwpng.h"
#include "tests/support/png_fixture.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double time_decode(const std::string &path) {
  auto t0 = std::chrono::steady_clock::now();
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  rwpng_image img{};
  int rc = rwpng_read_image(f, &img);
  std::fclose(f);
  double t = seconds_since(t0);
  rwpng_free_pixels(&img);
  rwpng_free_text(&img);
  return rc == 0 ? t : -1;
}

double time_encode(const decoded_palette_png &d, const std::string &scratch) {
  rwpng_image img{};
  img.width = std::uint32_t(d.width);
  img.height = std::uint32_t(d.height);
  img.interlace_method = d.interlace;
  img.bit_depth = d.bit_depth;
  img.palette_size = int(d.palette.size() / 3);
  img.trans_count = int(d.alpha.size());
  for (int i = 0; i < img.palette_size; ++i)
    img.palette[i] = rwpng_rgb{d.palette[3 * i], d.palette[3 * i + 1], d.palette[3 * i + 2]};
  for (int i = 0; i < img.trans_count; ++i) img.palette_alpha[i] = d.alpha[i];
  std::vector<std::uint8_t> indices = d.indices;
  std::vector<std::uint8_t *> rows;
  for (int y = 0; y < d.height; ++y) rows.push_back(indices.data() + std::size_t(y) * d.width);

  std::remove(scratch.c_str());  // a new file, as a conversion makes
  auto t0 = std::chrono::steady_clock::now();
  std::FILE *out = std::fopen(scratch.c_str(), "wb");
  if (out == nullptr) return -1;
  int rc = write_indexed_image(out, &img, rows.data());
  rc = std::fclose(out) != 0 ? 1 : rc;
  double t = seconds_since(t0);
  std::remove(scratch.c_str());
  return rc == 0 ? t : -1;
}

// The output of the conversion of `input`, named with `suffix` for ".png".
std::string output_of(const std::string &input, const std::string &suffix) {
  const bool png = input.size() >= 4 && input.compare(input.size() - 4, 4, ".png") == 0;
  return (png ? input.substr(0, input.size() - 4) : input) + suffix;
}

int batch(const std::string &suffix, int count, char **inputs) {
  std::vector<decoded_palette_png> outputs;
  for (int k = 0; k < count; ++k) {
    outputs.push_back(decode_palette_png(read_file(output_of(inputs[k], suffix))));
    if (!outputs.back().ok) {
      std::fprintf(stderr, "io-floor: no readable output for %s\n", inputs[k]);
      return 1;
    }
  }
  double once = 0, best_sum = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (int k = 0; k < count; ++k) {
      const std::string scratch = output_of(inputs[k], suffix) + ".floor-scratch";
      double best = 1e30;
      for (int rep = 0; rep < (pass == 0 ? 1 : 3); ++rep) {
        const double t = time_decode(inputs[k]), e = time_encode(outputs[std::size_t(k)], scratch);
        if (t < 0 || e < 0) {
          std::fprintf(stderr, "io-floor: cannot decode or encode %s\n", inputs[k]);
          return 1;
        }
        best = std::min(best, t + e);
      }
      (pass == 0 ? once : best_sum) += best;
    }
  std::printf("%.6f %.6f\n", best_sum, once);
  return 0;
}

// The floor beside the library's call, repetitions taking turns.
int against_library(int argc, char **argv) {
  omb_options o;
  omb_options_init(&o);
  o.threads = static_cast<unsigned>(std::atoi(argv[2]));
  o.max_pixels = 0;
  int a = 3;
  if (a < argc && std::string(argv[a]) == "-ordered") o.dither = 0, ++a;
  if (argc - a < 2) return 2;
  const std::vector<std::uint8_t> png = read_file(argv[a]);
  const decoded_palette_png d = decode_palette_png(read_file(argv[a + 1]));
  if (!d.ok || png.empty()) {
    std::fprintf(stderr, "io-floor: cannot read %s or %s\n", argv[a], argv[a + 1]);
    return 1;
  }
  const int reps = argc > a + 2 ? std::atoi(argv[a + 2]) : 3;
  const std::string scratch = std::string(argv[a + 1]) + ".floor-scratch";
  double floor = 1e30, call = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double t = time_decode(argv[a]), e = time_encode(d, scratch);
    auto t0 = std::chrono::steady_clock::now();
    void *out = nullptr;
    std::size_t out_size = 0;
    const omb_status s = omb_convert_png(png.data(), png.size(), &o, &out, &out_size);
    const double c = seconds_since(t0);
    omb_free(out);
    if (t < 0 || e < 0 || s != OMB_OK) {
      std::fprintf(stderr, "io-floor: cannot decode, encode or convert\n");
      return 1;
    }
    floor = std::min(floor, t + e);
    call = std::min(call, c);
  }
  std::printf("%.6f %.6f %.3f\n", floor, call, call / floor);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Every repetition decodes into fresh memory, as a conversion in its own
  // process does: without this, glibc keeps the first image's freed block
  // and the later repetitions would skip the page faults of the first.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc > 3 && std::string(argv[1]) == "--batch") return batch(argv[2], argc - 3, argv + 3);
  if (argc > 4 && std::string(argv[1]) == "--library") return against_library(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: io-floor INPUT OUTPUT [REPS] | io-floor --batch SUFFIX INPUT...\n"
                 "       io-floor --library THREADS [-ordered] INPUT OUTPUT [REPS]\n");
    return 2;
  }
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  const decoded_palette_png d = decode_palette_png(read_file(argv[2]));
  if (!d.ok) {
    std::fprintf(stderr, "io-floor: %s is not a readable palette PNG\n", argv[2]);
    return 1;
  }
  const std::string scratch = std::string(argv[2]) + ".floor-scratch";
  double decode = 1e30, encode = 1e30;
  for (int i = 0; i < reps; ++i) {
    double t = time_decode(argv[1]);
    double e = time_encode(d, scratch);
    if (t < 0 || e < 0) {
      std::fprintf(stderr, "io-floor: cannot decode or encode\n");
      return 1;
    }
    decode = std::min(decode, t);
    encode = std::min(encode, e);
  }
  std::printf("%.6f %.6f %.6f\n", decode, encode, decode + encode);
  return 0;
}
