// Conversions on several threads at once give the bytes that the same
// conversions give one after the other: the stages share no mutable state.
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <ombrette.h>
#include "base/alloc.h"
#include "pipeline/pipeline.h"
#include "quantize/quantize.h"
#include "base/thread_team.h"
#include "tests/support/png_fixture.h"
#include "tests/support/decoded_rgba.h"
#include "tests/support/count_colors.h"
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

// 512 x 512 pixels whose colours pass the ceiling as read first at pixel
// `first` and, at the next precision, 16383 pixels later: the first 32767
// pixels hold colours that fit and halve into 16384, repeated up to
// `first`; from there every pixel is a colour of its own at both
// precisions.
bytes frontier_image(std::uint32_t first) {
  const std::uint32_t w = 512, h = 512;
  std::vector<std::uint8_t> px;
  px.reserve(std::size_t{w} * h * 4);
  auto early = [](std::uint32_t i) {
    return std::array<std::uint8_t, 4>{std::uint8_t(2 * (i % 128) + (i / 128) % 2), std::uint8_t(2 * ((i / 256) % 128)), 0, 255};
  };
  for (std::uint32_t p = 0; p < w * h; ++p) {
    std::array<std::uint8_t, 4> c;
    if (p < first) {
      c = early(p < 32767 ? p : p % 32767);
    } else {
      const std::uint32_t j = p - first;
      c = {std::uint8_t(2 * (j % 128)), std::uint8_t(2 * ((j / 128) % 128)), std::uint8_t(254 - 2 * ((j / 16384) % 64)), 255};
    }
    px.insert(px.end(), c.begin(), c.end());
  }
  return make_rgba_png(int(w), int(h), px);
}

// 512 x 512 pixels whose quarters each hold 12000 colours of their own: any
// part of the image (at most half of it) fits the ceiling as read, all of
// them together do not; at the next precision the quarters' colours meet.
bytes parts_fit_alone_image() {
  const std::uint32_t w = 512, h = 512;
  std::vector<std::uint8_t> px;
  px.reserve(std::size_t{w} * h * 4);
  for (std::uint32_t p = 0; p < w * h; ++p) {
    const std::uint32_t q = p / (w * h / 4), i = p % 12000;
    px.insert(px.end(), {std::uint8_t(i % 100 * 2 + q % 2), std::uint8_t(i / 100 * 2 + q / 2), std::uint8_t(7 * q), 255});
  }
  return make_rgba_png(int(w), int(h), px);
}

// What a library call gives: the PNG of omb_convert_png, or the palette,
// its sizes and the indices of omb_quantize_rgba.
bytes library_result(const bytes &png, const std::vector<std::uint8_t> *rgba, std::uint32_t w, std::uint32_t h,
                     bool dither, unsigned threads) {
  omb_options o;
  omb_options_init(&o);
  o.dither = dither;
  o.seed = 77;
  o.threads = threads;
  bytes result;
  if (rgba == nullptr) {
    void *out = nullptr;
    std::size_t size = 0;
    if (omb_convert_png(png.data(), png.size(), &o, &out, &size) == OMB_OK)
      result.assign(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
    omb_free(out);
    return result;
  }
  omb_image *img = nullptr;
  if (omb_quantize_rgba(rgba->data(), w, h, std::size_t{w} * 4, &o, &img) == OMB_OK) {
    result.assign(&img->palette[0][0], &img->palette[0][0] + sizeof img->palette);
    result.insert(result.end(), {std::uint8_t(img->palette_size), std::uint8_t(img->trans_count),
                                 std::uint8_t(img->bit_depth)});
    result.insert(result.end(), img->indices, img->indices + std::size_t{w} * h);
  }
  omb_image_free(img);
  return result;
}

// The same bytes from every thread count, with and without diffusion: on
// PngSuite, on generated images, and on images whose precision-lowering
// frontiers fall on a part's boundary, its first and last pixel, and on
// several boundaries in one image.
TEST(Threads, EveryThreadCountGivesTheSameBytes) {
  std::vector<std::pair<std::string, bytes>> inputs = {
      {"rich", rich_image()}, {"interlaced", interlaced_image()}, {"parts fit alone", parts_fit_alone_image()}};
  for (const std::uint32_t first : {131072u, 131071u, 131073u, 87381u, 65536u, 114689u, 262000u})
    inputs.push_back({"frontier at " + std::to_string(first), frontier_image(first)});
  {
    // Few colours over many pixels, and noise over a tall narrow image.
    std::vector<std::uint8_t> flat, tall;
    test_random random{3};
    for (int i = 0; i < 700 * 400; ++i)
      flat.insert(flat.end(), {std::uint8_t(i / 700 % 5 * 50), std::uint8_t(i % 700 / 140 * 40), 90, 255});
    for (int i = 0; i < 3 * 50000; ++i) {
      const std::uint32_t v = random.next();
      tall.insert(tall.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    inputs.push_back({"flat", make_rgba_png(700, 400, flat)});
    inputs.push_back({"tall noise", make_rgba_png(3, 50000, tall)});
  }
  const std::string suite = pngsuite_dir();
  if (!suite.empty())
    if (DIR *d = opendir(suite.c_str())) {
      while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 && name[0] != 'x')
          inputs.push_back({name, read_file(suite + "/" + name)});
      }
      closedir(d);
    }
  int frontiers_checked = 0;
  for (const auto &[name, png] : inputs) {
    SCOPED_TRACE(name);
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> rgba = decode_rgba(png, w, h);
    for (const bool dither : {false, true}) {
      SCOPED_TRACE(dither ? "diffusion" : "no diffusion");
      const bytes want_png = library_result(png, nullptr, w, h, dither, 1);
      const bytes want_image = rgba.empty() ? bytes{} : library_result(png, &rgba, w, h, dither, 1);
      ASSERT_FALSE(want_png.empty());
      for (const unsigned threads : {2u, 3u, 7u, 15u}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(want_png == library_result(png, nullptr, w, h, dither, threads)) << "omb_convert_png differs";
        if (!rgba.empty()) {
          EXPECT_TRUE(want_image == library_result(png, &rgba, w, h, dither, threads)) << "omb_quantize_rgba differs";
        }
      }
    }
    if (name.rfind("frontier", 0) == 0) ++frontiers_checked;
  }
  EXPECT_EQ(7, frontiers_checked);
}

// The histogram stage itself on a team: the same entries (colours, counts,
// tags, order), precision, rewritten image, positions and colours met as
// on one thread, for every thread count.
TEST(Threads, HistogramOnATeamIsTheOneThreadHistogram) {
  std::vector<bytes> inputs = {rich_image()};
  for (const std::uint32_t first : {131072u, 131071u, 87381u, 114689u}) inputs.push_back(frontier_image(first));
  {
    std::vector<std::uint8_t> runs;  // runs across the parts' boundaries, and few colours: positions
    for (int i = 0; i < 600 * 500; ++i) runs.insert(runs.end(), {std::uint8_t(i / 1000 % 200), std::uint8_t(i / 7919 % 3), 4, 255});
    inputs.push_back(make_rgba_png(600, 500, runs));
  }
  struct result {
    std::vector<std::uint8_t> image;
    std::vector<color_hist_entry> hist, met;
    std::vector<std::uint16_t> positions;
    unsigned maxval = 0;
  };
  auto histogram_of = [](const bytes &png, unsigned threads) {
    std::uint32_t w = 0, h = 0;
    result r;
    r.image = decode_rgba(png, w, h);
    std::vector<rgba_pixel *> rows;
    for (std::uint32_t y = 0; y < h; ++y) rows.push_back(reinterpret_cast<rgba_pixel *>(r.image.data() + std::size_t{y} * w * 4));
    r.positions.assign(std::size_t{w} * h, 0);
    color_hist_entry *hist = nullptr;
    counted_colors met{nullptr, 0};
    std::int32_t count = 0;
    const rgba_view view{rows.data(), w, h};
    thread_team team(threads);
    const stage_status s = count_colors(view, r.maxval, count, &hist, r.positions.data(), &met, &team);
    EXPECT_EQ(STAGE_OK, s);
    if (hist != nullptr) r.hist.assign(hist, hist + count);
    if (met.entries != nullptr) r.met.assign(met.entries, met.entries + met.count);
    else r.positions.clear();  // meaningful only when the colours fit as read
    ombrette_free(hist);
    counted_colors_free(met);
    return r;
  };
  auto same = [](const std::vector<color_hist_entry> &a, const std::vector<color_hist_entry> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same_color(a[k].color, b[k].color) || a[k].count != b[k].count || a[k].tag != b[k].tag) return false;
    return true;
  };
  int lowered = 0, with_positions = 0;
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    SCOPED_TRACE(n);
    const result want = histogram_of(inputs[n], 1);
    lowered += want.maxval < 255;
    with_positions += !want.positions.empty();
    for (const unsigned threads : {2u, 3u, 7u, 15u}) {
      SCOPED_TRACE(threads);
      const result got = histogram_of(inputs[n], threads);
      EXPECT_EQ(want.maxval, got.maxval);
      EXPECT_TRUE(same(want.hist, got.hist)) << "the histogram differs";
      EXPECT_TRUE(same(want.met, got.met)) << "the colours met differ";
      EXPECT_TRUE(want.positions == got.positions) << "the positions differ";
      EXPECT_TRUE(want.image == got.image) << "the rewritten image differs";
    }
  }
  EXPECT_EQ(5, lowered);  // all but the runs, which keep positions
  EXPECT_EQ(1, with_positions);
}

// Damaged and truncated inputs, whose reading fails while their rows are
// being counted: the same status on every thread count, and the rows are
// not read once freed (the sanitizers' builds run this too).
TEST(Threads, FailedReadsEndTheCountFirst) {
  std::vector<std::pair<std::string, bytes>> inputs;
  const bytes whole = frontier_image(131072);
  for (const std::size_t cut : {std::size_t{200}, whole.size() / 3, whole.size() / 2, whole.size() - 40})
    inputs.push_back({"cut at " + std::to_string(cut), bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut))});
  const std::string suite = pngsuite_dir();
  if (!suite.empty())
    if (DIR *d = opendir(suite.c_str())) {
      while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 && name[0] == 'x')
          inputs.push_back({name, read_file(suite + "/" + name)});
      }
      closedir(d);
    }
  auto status_of = [](const bytes &png, unsigned threads) {
    omb_options o;
    omb_options_init(&o);
    o.threads = threads;
    void *out = nullptr;
    std::size_t size = 0;
    const omb_status s = omb_convert_png(png.data(), png.size(), &o, &out, &size);
    omb_free(out);
    return s;
  };
  for (const auto &[name, png] : inputs) {
    SCOPED_TRACE(name);
    const omb_status want = status_of(png, 1);
    EXPECT_NE(OMB_OK, want);
    for (const unsigned threads : {2u, 7u}) EXPECT_EQ(want, status_of(png, threads)) << threads;
  }
}

// Many calls with different thread counts from several threads at once
// give what each gives alone (ThreadSanitizer runs this too).
TEST(Threads, CallsOfEveryThreadCountAtOnce) {
  const bytes png = frontier_image(131072), rich = rich_image();
  const unsigned counts[] = {1, 2, 3, 7, 0};
  std::vector<bytes> want;
  for (int t = 0; t < 5; ++t) want.push_back(library_result(t % 2 ? rich : png, nullptr, 0, 0, t % 3 == 0, 1));
  std::vector<bytes> got(5);
  std::vector<std::thread> callers;
  for (int t = 0; t < 5; ++t)
    callers.emplace_back([&, t] { got[std::size_t(t)] = library_result(t % 2 ? rich : png, nullptr, 0, 0, t % 3 == 0, counts[t]); });
  for (std::thread &c : callers) c.join();
  for (int t = 0; t < 5; ++t) EXPECT_TRUE(want[std::size_t(t)] == got[std::size_t(t)]) << t;
}

}  // namespace
