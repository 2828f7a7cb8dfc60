// The files the program writes stay byte for byte what it wrote before any
// speed work: CRC-32 and size of each output, recorded in data/golden.txt.
// Inputs are made with integer arithmetic only, so they are the same
// everywhere; diffusion runs under a fixed time and process id.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

namespace {

// Smooth ramps with noise: more than 32767 colours, so the precision drops.
bytes noisy_photo(int w, int h, bool interlace) {
  test_random r{12345};
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // One draw shifts all three channels. The loop order decides which pixel gets which draw, so
      // changing it changes the recorded CRCs.
      const int n = int(r.next() >> 28) - 8;
      // Without the clamp a sum just outside 0..255 would wrap: -3 at the left edge would become
      // 253.
      px.insert(px.end(), {std::uint8_t(std::clamp(x * 255 / w + n, 0, 255)),
                           std::uint8_t(std::clamp(y * 255 / h - n, 0, 255)),
                           std::uint8_t(std::clamp((x + y) * 127 / (w + h) + 64 + n / 2, 0, 255)), 255});
    }
  return make_rgba_png(w, h, px, interlace);
}

// Translucent discs with soft edges over a transparent background.
bytes soft_graphic(int w, int h) {
  std::vector<std::uint8_t> px;
  const int cx[3] = {w / 3, 2 * w / 3, w / 2}, cy[3] = {h / 3, h / 2, 2 * h / 3}, rad = w / 3;
  const std::uint8_t col[3][3] = {{230, 40, 40}, {40, 200, 60}, {50, 70, 240}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int r = 0, g = 0, b = 0, a = 0;
      for (int k = 0; k < 3; ++k) {
        const int d2 = (x - cx[k]) * (x - cx[k]) + (y - cy[k]) * (y - cy[k]);
        // With w = 200, rad is 66 and rad * rad 4356: the centre has cover 255, d2 = 2178 gives
        // 255 - 127 = 128, and ak is then 96.
        const int cover = d2 >= rad * rad ? 0 : 255 - d2 * 255 / (rad * rad);  // fades outwards
        const int ak = cover * 3 / 4;
        // Each disc goes over the ones before it, so the order of k matters. Colour starts from 0
        // and darkens as it fades: red 230 at ak 96 over nothing gives 86.
        r = (col[k][0] * ak + r * (255 - ak)) / 255;
        g = (col[k][1] * ak + g * (255 - ak)) / 255;
        b = (col[k][2] * ak + b * (255 - ak)) / 255;
        a = ak + a * (255 - ak) / 255;
      }
      px.insert(px.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), std::uint8_t(a)});
    }
  return make_rgba_png(w, h, px);
}

// A few flat colours, some translucent.
bytes flat_graphic(int w, int h) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Blocks of 7 x 5 pixels, each block row shifted by three colours: x = 15, y = 12 gives 2 +
      // 2 * 3 = 8.
      const int k = (x / 7 + y / 5 * 3) % 11;
      // Alpha is 0, 80 and 160 for k = 0, 1 and 2, and opaque from 3 on.
      px.insert(px.end(), {std::uint8_t(k * 23), std::uint8_t(255 - k * 19), std::uint8_t(k * 41 % 256),
                           std::uint8_t(k < 3 ? 80 * k : 255)});
    }
  return make_rgba_png(w, h, px);
}

std::string crc_and_size(const bytes &b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08lx %zu", crc32(0, b.data(), uInt(b.size())), b.size());
  return buf;
}

TEST(Golden, OutputsAreUnchanged) {
  temp_dir dir;
  write_file(dir / "photo.png", noisy_photo(320, 240, false));
  write_file(dir / "photo-il.png", noisy_photo(97, 61, true));
  write_file(dir / "soft.png", soft_graphic(200, 160));
  write_file(dir / "flat.png", flat_graphic(120, 90));
  // Diffusion is seeded from time ^ pid, so without the preload the -fs outputs would vary between
  // runs.
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};

  std::map<std::string, std::string> got;
  for (const std::string input : {"photo.png", "photo-il.png", "soft.png", "flat.png"})
    for (const std::string colors : {"256", "16", "2"})
      for (const std::string mode : {"-ordered", "-fs"}) {
        const std::string key = input + " " + colors + " " + mode;
        run_result r = run_program(OMBRETTE_BIN, {mode, colors}, dir.path, dir / input, clock, dir / "out.png");
        // Stops before the read below, since out.png may still hold the previous run's output.
        ASSERT_EQ(0, r.status) << key << ": " << r.err;
        got[key] = crc_and_size(read_file(dir / "out.png"));
      }

  const std::string golden_path = std::string(OMBRETTE_SOURCE_DIR) + "/tests/data/golden.txt";
  // Set to any value, even an empty one, this records the current outputs in the source tree, in
  // key order, and skips the comparison.
  if (std::getenv("OMBRETTE_WRITE_GOLDEN") != nullptr) {
    std::ofstream out(golden_path);
    for (const auto &[key, value] : got) out << key << " = " << value << "\n";
    GTEST_SKIP() << "wrote " << golden_path;
  }
  std::ifstream in(golden_path);
  ASSERT_TRUE(in) << golden_path;
  std::map<std::string, std::string> want;
  for (std::string line; std::getline(in, line);) {
    // Lines without the separator are ignored; a repeated key keeps its last value.
    const std::size_t eq = line.find(" = ");
    if (eq != std::string::npos) want[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The loop below visits only the keys produced, so this catches recorded ones that no run made.
  // It must come first: want[key] inserts an empty string for a missing key, which then fails the
  // comparison.
  EXPECT_EQ(want.size(), got.size());
  for (const auto &[key, value] : got) EXPECT_EQ(want[key], value) << key;
}

}  // namespace
