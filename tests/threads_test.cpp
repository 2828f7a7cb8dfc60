// Conversions on several threads at once give the bytes that the same
// conversions give one after the other: the stages share no mutable state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <ombrette.h>
#include "pipeline/pipeline.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

namespace {

// A colour-rich image (more colours than the histogram holds, so that its
// precision is lowered) and a small interlaced one with translucent areas.
bytes rich_image() {
  const int w = 240, h = 180;
  std::vector<std::uint8_t> px;
  test_random random{11};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t s = random.next();
      px.insert(px.end(), {std::uint8_t(x + (s >> 28)), std::uint8_t(y + (s >> 24 & 15)), std::uint8_t(s >> 8),
                           std::uint8_t(x < w / 2 ? 255 : s >> 16)});
    }
  return make_rgba_png(w, h, px);
}

bytes interlaced_image() {
  const int w = 97, h = 61;
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px.insert(px.end(), {std::uint8_t(x * 2), std::uint8_t(y * 4), std::uint8_t((x ^ y) * 3),
                           std::uint8_t((x / 8 + y / 8) % 3 * 120)});
  return make_rgba_png(w, h, px, true);
}

struct job {
  const bytes *png;
  bool floyd;
  std::uint32_t seed;
};

// The palette PNG of one conversion, or empty on a failure.
bytes convert(const job &j, std::string &errors) {
  std::FILE *in = open_bytes(*j.png);
  std::FILE *out = std::tmpfile();
  if (in == nullptr || out == nullptr) {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    return {};
  }
  convert_settings settings;
  settings.floyd = j.floyd;
  settings.seed = j.seed;
  settings.errors = {[](void *user, const char *m) { *static_cast<std::string *>(user) += m; }, &errors};
  bytes result;
  if (convert_stream(in, out, settings) == 0) {
    result.resize(std::size_t(std::ftell(out)));
    std::rewind(out);
    if (std::fread(result.data(), 1, result.size(), out) != result.size()) result.clear();
  }
  std::fclose(in);
  std::fclose(out);
  return result;
}

TEST(Threads, ConcurrentConversionsGiveTheSequentialBytes) {
  const bytes rich = rich_image(), interlaced = interlaced_image();
  const std::vector<job> jobs = {
      {&rich, true, 7}, {&interlaced, false, 0}, {&interlaced, true, 12345}, {&rich, false, 0}};
  std::vector<bytes> want;
  for (const job &j : jobs) {
    std::string errors;
    want.push_back(convert(j, errors));
    ASSERT_FALSE(want.back().empty()) << errors;
  }
  EXPECT_NE(want[0], want[3]);  // the two modes differ, so both are checked

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<bytes> got(jobs.size());
    std::vector<std::string> errors(jobs.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i)
      threads.emplace_back([&, i] {
        // Start together, so that the conversions overlap.
        ready.fetch_add(1);
        while (ready.load() < int(jobs.size())) std::this_thread::yield();
        got[i] = convert(jobs[i], errors[i]);
      });
    for (std::thread &t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ("", errors[i]) << i;
      EXPECT_TRUE(want[i] == got[i]) << "job " << i << " differs";
    }
  }
}

// Eight threads and more through the library at once, each on its own
// image and call, against the same calls one at a time.
TEST(Threads, LibraryCallsAtOnceGiveTheSequentialResults) {
  const int threads = 10;
  std::vector<bytes> pngs;
  std::vector<std::vector<std::uint8_t>> pixels;
  for (int t = 0; t < threads; ++t) {
    const int w = 40 + 9 * t, h = 30 + 5 * t;
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i)
      px.insert(px.end(), {std::uint8_t(i * (t + 3)), std::uint8_t(i / w * 7), std::uint8_t(i % w * 5 + t),
                           std::uint8_t(i % 5 ? 255 : 60 * t)});
    pngs.push_back(make_rgba_png(w, h, px, t % 3 == 0));
    pixels.push_back(px);
  }
  const std::uint8_t palette[12] = {0, 0, 0, 255, 250, 240, 230, 255, 90, 20, 200, 128};
  // Call t: a conversion, a palette choice or a remap, with or without
  // diffusion; the bytes of its result.
  auto run = [&](int t) {
    omb_options o;
    omb_options_init(&o);
    o.dither = t % 2;
    o.seed = std::uint32_t(t * 1000);
    o.colors = 2 + 25 * t;
    const int w = 40 + 9 * t, h = 30 + 5 * t;
    bytes result;
    if (t % 3 == 0) {
      void *out = nullptr;
      std::size_t size = 0;
      if (omb_convert_png(pngs[std::size_t(t)].data(), pngs[std::size_t(t)].size(), &o, &out, &size) == OMB_OK)
        result.assign(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
      omb_free(out);
      return result;
    }
    omb_image *img = nullptr;
    const std::uint8_t *px = pixels[std::size_t(t)].data();
    const omb_status s = t % 3 == 1 ? omb_quantize_rgba(px, std::uint32_t(w), std::uint32_t(h), std::size_t(w) * 4, &o, &img)
                                    : omb_remap_rgba(px, std::uint32_t(w), std::uint32_t(h), std::size_t(w) * 4, palette, 3, &o, &img);
    if (s == OMB_OK) {
      const auto *palette_bytes = &img->palette[0][0];
      result.assign(palette_bytes, palette_bytes + sizeof img->palette);
      result.insert(result.end(), img->indices, img->indices + std::size_t(w) * h);
    }
    omb_image_free(img);
    return result;
  };
  std::vector<bytes> want;
  for (int t = 0; t < threads; ++t) {
    want.push_back(run(t));
    ASSERT_FALSE(want.back().empty()) << t;
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<bytes> got(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        got[std::size_t(t)] = run(t);
      });
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_TRUE(want[std::size_t(t)] == got[std::size_t(t)]) << "call " << t << ", round " << round;
  }
}

}  // namespace
