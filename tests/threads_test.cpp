// Conversions on several threads at once give the bytes that the same
// conversions give one after the other: the stages share no mutable state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pipeline.h"
#include "tests/support/png_fixture.h"

namespace {

// A colour-rich image (more colours than the histogram holds, so that its
// precision is lowered) and a small interlaced one with translucent areas.
bytes rich_image() {
  const int w = 240, h = 180;
  std::vector<std::uint8_t> px;
  std::uint32_t s = 11;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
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

}  // namespace
