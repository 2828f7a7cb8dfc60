// The computing stages: histogram, median cut, palette ordering, mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/alloc.h"
#include "quantize/histogram/histogram.h"
#include "quantize/mapping/box_candidates.h"
#include "quantize/mapping/map_pixels.h"
#include "quantize/mediancut/mediancut.h"
#include "quantize/mapping/nearest.h"
#include "quantize/quantize.h"
#include "quantize/mapping/random.h"
#include "quantize/mediancut/palette_order.h"
#include "reference/reference.h"
#include "tests/support/count_colors.h"
#include "tests/support/test_random.h"

bool operator==(rgba_pixel x, rgba_pixel y) { return same_color(x, y); }
void PrintTo(rgba_pixel p, std::ostream *os) {
  *os << '(' << int(p.r) << ',' << int(p.g) << ',' << int(p.b) << ',' << int(p.a) << ')';
}

namespace {

// An array from a stage, freed when the test is done with it.
template <class T>
struct owned {
  T *p = nullptr;
  owned() = default;
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
  ~owned() { ombrette_free(p); }
  T &operator[](std::ptrdiff_t i) const { return p[i]; }
};

// Index of the colormap entry nearest to p, with the processor's best
// search; the hint, any entry, only makes the search shorter when it is
// near p.
std::int32_t nearest_color(const color_hist_entry *colormap, std::int32_t palette_size, rgba_pixel p,
                           std::int32_t hint = 0) {
  return cpu_kernels().nearest(palette_planes(colormap, palette_size), p, hint);
}
// The same with the portable search.
std::int32_t nearest_color_portable(const color_hist_entry *colormap, std::int32_t palette_size, rgba_pixel p) {
  return nearest_portable(palette_planes(colormap, palette_size), p, 0);
}

// Messages collected in a string.
message_sink string_sink(std::string &text) {
  return {[](void *user, const char *m) { *static_cast<std::string *>(user) += m; }, &text};
}

struct test_image {
  int w, h;
  std::vector<rgba_pixel> px;
  std::vector<rgba_pixel *> rows;
  test_image(int width, int height, std::vector<rgba_pixel> pixels)
      : w(width), h(height), px(std::move(pixels)) {
    for (int y = 0; y < h; ++y) rows.push_back(px.data() + std::size_t(y) * w);
  }
};

struct histogram {
  owned<color_hist_entry> entries;
  std::int32_t count = 0;
  explicit histogram(const test_image &img, std::int32_t max = MAX_HIST_COLORS) {
    // One attempt at the precision as read, which gives up past `max`.
    precision_pass pass{nullptr, nullptr, 0, 0, counted_colors{nullptr, 0}};
    EXPECT_EQ(STAGE_OK, color_hist_compute_lowered(img.rows.data(), img.w, img.h, max, &count, pass, &entries.p));
    counted_colors_free(pass.previous);
  }
};

TEST(HistogramBucket, OfAColour) {
  EXPECT_EQ(0, histogram_bucket({0, 0, 0, 0}));
  EXPECT_EQ(0, histogram_bucket({1, 139, 0, 0}));
  EXPECT_EQ(10374, histogram_bucket({255, 255, 255, 255}));
}

TEST(ColorHist, SingleColour) {
  test_image img(5, 3, std::vector<rgba_pixel>(15, rgba_pixel{9, 8, 7, 6}));
  histogram h(img);
  ASSERT_NE(nullptr, h.entries.p);
  ASSERT_EQ(1, h.count);
  EXPECT_EQ((rgba_pixel{9, 8, 7, 6}), h.entries[0].color);
  EXPECT_EQ(15, h.entries[0].count);
}

TEST(ColorHist, OrderIsByBucketThenNewestFirst) {
  // Both colours fall in bucket 0; the one met later comes first.
  test_image img(3, 1, {{0, 0, 0, 0}, {1, 139, 0, 0}, {0, 0, 0, 0}});
  histogram h(img);
  ASSERT_EQ(2, h.count);
  EXPECT_EQ((rgba_pixel{1, 139, 0, 0}), h.entries[0].color);
  EXPECT_EQ(1, h.entries[0].count);
  EXPECT_EQ((rgba_pixel{0, 0, 0, 0}), h.entries[1].color);
  EXPECT_EQ(2, h.entries[1].count);
}

TEST(ColorHist, CountsSumToThePixelTotalInBucketOrder) {
  std::vector<rgba_pixel> px;
  for (int i = 0; i < 64 * 50; ++i)
    px.push_back(rgba_pixel{std::uint8_t(i % 13 * 19), std::uint8_t(i % 7), 3, std::uint8_t(i % 2 ? 255 : 0)});
  test_image img(64, 50, px);
  histogram h(img);
  ASSERT_NE(nullptr, h.entries.p);
  EXPECT_EQ(13 * 7 * 2 / 1, h.count);  // 13, 7 and 2 are coprime
  std::int64_t sum = 0;
  for (int i = 0; i < h.count; ++i) {
    sum += h.entries[i].count;
    if (i > 0) {
      EXPECT_LE(histogram_bucket(h.entries[i - 1].color), histogram_bucket(h.entries[i].color));
    }
  }
  EXPECT_EQ(64 * 50, sum);
}

// Bucket order, newest first within a bucket, with the counts, for few
// colours and for many, in images of several rows each.
TEST(ColorHist, OrderMatchesTheRuleForAnyCount) {
  for (int distinct : {1, 100, 2048, 2049, 6000, 16384}) {
    for (int repeats : {0, distinct, 20000}) {  // none: the counter's index is just large enough
      SCOPED_TRACE(testing::Message() << distinct << " colours, " << repeats << " repeats");
      std::vector<rgba_pixel> px;
      test_random random{7};
      auto next = [&] { return random.next(); };
      for (int i = 0; i < distinct; ++i) {
        const std::uint32_t v = next();
        px.push_back({std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24), std::uint8_t(i)});
      }
      if (distinct == 16384) px.back() = px.front();  // 16383 colours in 16384 pixels
      const int colors = distinct == 16384 ? 16383 : distinct;
      for (int i = 0; i < repeats; ++i) px.push_back(px[next() % std::uint32_t(colors)]);
      while (px.size() % 64 != 0) px.push_back(px[px.size() - 1]);  // runs of repeats too
      if (distinct == 16384 && repeats == distinct) px.resize(16384);
      std::vector<color_hist_entry> want;
      ASSERT_TRUE(reference::count_colors(px, MAX_HIST_COLORS, want));
      test_image img(64, int(px.size() / 64), px);
      histogram h(img);
      ASSERT_EQ(colors, h.count);
      ASSERT_EQ(std::size_t(colors), want.size());
      for (int k = 0; k < colors; ++k) {
        ASSERT_EQ(want[std::size_t(k)].color, h.entries[k].color) << k;
        ASSERT_EQ(want[std::size_t(k)].count, h.entries[k].count) << k;
      }
    }
  }
}

TEST(ColorHist, CeilingOfDistinctColours) {
  std::vector<rgba_pixel> px;
  for (int i = 0; i < 32767; ++i) px.push_back(rgba_pixel{std::uint8_t(i), std::uint8_t(i >> 8), 0, 255});
  px.push_back(px[5]);  // a repeat is not a new colour
  test_image fits(32768, 1, px);
  histogram h(fits);
  ASSERT_NE(nullptr, h.entries.p);
  EXPECT_EQ(32767, h.count);

  px.push_back(rgba_pixel{0, 0, 1, 255});
  test_image over(32769, 1, px);
  histogram none(over);
  EXPECT_EQ(nullptr, none.entries.p);
}

// With room for positions, an image whose colours fit as read gets each
// pixel's colour as its position among the colours in the order met, runs
// of repeats included; one that must be lowered gets none.
TEST(ColorHist, PositionsNameEachPixelsColourInTheOrderMet) {
  for (const bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "lowered" : "as read");
    const int w = 300, h = lowered ? 200 : 40;
    std::vector<rgba_pixel> px;
    test_random random{11};
    for (int i = 0; i < w * h; ++i) {
      const std::uint32_t s = random.next();
      if (i > 0 && s % 3 == 0) {
        px.push_back(px.back());  // runs
      } else {
        px.push_back({std::uint8_t(s >> 8), std::uint8_t(lowered ? s >> 16 : s % 61), std::uint8_t(s >> 24), 255});
      }
    }
    test_image img(w, h, px);
    std::vector<std::uint16_t> positions(px.size(), 0xFFFF);
    unsigned maxval = 0;
    std::int32_t count = 0;
    owned<color_hist_entry> hist;
    counted_colors met{nullptr, 0};
    ASSERT_EQ(STAGE_OK, count_colors(rgba_view{img.rows.data(), std::uint32_t(w), std::uint32_t(h)}, maxval, count,
                                     &hist.p, positions.data(), &met));
    ASSERT_NE(nullptr, hist.p);
    if (lowered) {
      EXPECT_LT(maxval, 255u);
      EXPECT_EQ(nullptr, met.entries);
      continue;
    }
    ASSERT_NE(nullptr, met.entries);
    ASSERT_EQ(count, met.count);
    std::vector<rgba_pixel> order;  // the colours in the order first met
    for (const rgba_pixel &p : px)
      if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
    ASSERT_EQ(std::size_t(count), order.size());
    for (std::int32_t k = 0; k < count; ++k) ASSERT_EQ(order[std::size_t(k)], met.entries[k].color) << k;
    for (std::size_t i = 0; i < px.size(); ++i) {
      ASSERT_LT(positions[i], count) << i;
      ASSERT_EQ(px[i], met.entries[positions[i]].color) << i;
    }
    counted_colors_free(met);
  }
}

TEST(ColorHist, NoPixels) {
  test_image img(0, 0, {});
  histogram h(img);
  EXPECT_NE(nullptr, h.entries.p);
  EXPECT_EQ(0, h.count);
}

bool same_entry(const color_hist_entry &x, const color_hist_entry &y) {
  return color_key(x.color) == color_key(y.color) && x.count == y.count && x.tag == y.tag;
}

// The cut's palette; the histogram must hold every entry again afterwards,
// or, with keep_entries false, the palette must be the same without.
std::vector<rgba_pixel> cut(const std::vector<color_hist_entry> &hist, std::int32_t palette_size,
                            std::uint8_t maxval = 255) {
  std::int64_t total = 0;
  for (const color_hist_entry &e : hist) total += e.count;
  std::vector<rgba_pixel> colors[2];
  for (const bool keep : {true, false}) {
    std::vector<color_hist_entry> h = hist;
    owned<color_hist_entry> map;
    EXPECT_EQ(STAGE_OK, mediancut(h.data(), std::int32_t(h.size()), total, maxval, palette_size, &map.p, nullptr,
                                  nullptr, keep));
    for (int k = 0; k < palette_size && map.p != nullptr; ++k) colors[keep].push_back(map[k].color);
    if (!keep) continue;
    auto before = [](const color_hist_entry &x, const color_hist_entry &y) {
      return std::make_tuple(color_key(x.color), x.count, x.tag) < std::make_tuple(color_key(y.color), y.count, y.tag);
    };
    std::vector<color_hist_entry> want = hist;
    std::sort(want.begin(), want.end(), before);
    std::sort(h.begin(), h.end(), before);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), h.begin(), same_entry)) << "entries lost or changed";
  }
  EXPECT_EQ(colors[1], colors[0]) << "a different palette without keeping the entries";
  return colors[1];
}

// Numbers of 24 bits from the tests' generator.
struct lcg_for_tests {
  test_random random;
  std::uint32_t next() { return random.next() >> 8; }
};

color_hist_entry red(std::uint8_t r, std::int64_t n) { return {{r, 0, 0, 255}, n}; }

TEST(MedianCut, WorkedExample) {
  const std::vector<color_hist_entry> hist = {red(10, 6), red(20, 1), red(201, 1), red(210, 3)};
  EXPECT_EQ((std::vector<rgba_pixel>{{10, 0, 0, 255}, {170, 0, 0, 255}}), cut(hist, 2));
  EXPECT_EQ((std::vector<rgba_pixel>{{10, 0, 0, 255}, {210, 0, 0, 255}, {110, 0, 0, 255}}), cut(hist, 3));
}

// Which sample a box is sorted by (ties go to alpha, then red, then
// green), and where it is split.
TEST(MedianCut, SortKeyAndSplitRules) {
  struct row {
    const char *name;
    std::vector<color_hist_entry> hist;
    std::vector<rgba_pixel> want;
  };
  const row rows[] = {
      // alpha and red spread 255: sorted by alpha, (255,0,0,0) splits off.
      {"alpha over red",
       {{{0, 0, 0, 255}, 1}, {{255, 0, 0, 0}, 1}, {{128, 0, 0, 128}, 1}},
       {{64, 0, 0, 191}, {255, 0, 0, 0}}},
      // red and green spread 255, alpha 0: sorted by red.
      {"red over green",
       {{{255, 0, 0, 255}, 1}, {{0, 255, 0, 255}, 1}, {{128, 128, 0, 255}, 1}},
       {{191, 64, 0, 255}, {0, 255, 0, 255}}},
      // green and blue spread 200, red 0: sorted by green.
      {"green over blue",
       {{{0, 0, 200, 255}, 1}, {{0, 200, 0, 255}, 1}, {{0, 100, 100, 255}, 1}},
       {{0, 150, 50, 255}, {0, 0, 200, 255}}},
      {"blue alone",
       {{{0, 0, 200, 255}, 1}, {{0, 1, 0, 255}, 1}, {{0, 0, 100, 255}, 1}},
       {{0, 0, 150, 255}, {0, 1, 0, 255}}},
      {"first entry holds half", {red(10, 5), red(20, 1), red(30, 1), red(40, 1)},
       {{10, 0, 0, 255}, {30, 0, 0, 255}}},
      {"half reached only at the last entry", {red(10, 1), red(20, 1), red(30, 1), red(200, 10)},
       {{200, 0, 0, 255}, {20, 0, 0, 255}}},
      {"two entries split one and one", {red(10, 100), red(20, 1)},
       {{10, 0, 0, 255}, {20, 0, 0, 255}}},
      // 7 pixels: half is 3, so the first entry's 3 pixels are enough.
      {"odd pixel count rounds half down", {red(10, 3), red(20, 1), red(30, 3)},
       {{27, 0, 0, 255}, {10, 0, 0, 255}}},
      {"three single pixels", {red(30, 1), red(10, 1), red(20, 1)},
       {{25, 0, 0, 255}, {10, 0, 0, 255}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, cut(r.hist, 2));
  }
}

TEST(MedianCut, MoreEntriesThanColours) {
  const std::vector<color_hist_entry> hist = {red(10, 2), red(20, 5), red(30, 1)};
  EXPECT_EQ((std::vector<rgba_pixel>{{20, 0, 0, 255}, {10, 0, 0, 255}, {30, 0, 0, 255}}), cut(hist, 3));
  EXPECT_EQ((std::vector<rgba_pixel>{{20, 0, 0, 255}, {10, 0, 0, 255}, {30, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
            cut(hist, 5));
}

TEST(MedianCut, OneBoxIsTheWeightedMeanTruncated) {
  const std::vector<color_hist_entry> hist = {{{0, 10, 100, 3}, 3}, {{7, 20, 101, 4}, 1}};
  // red 7/4 = 1.75, green 50/4 = 12.5, blue 401/4, alpha 13/4
  EXPECT_EQ((std::vector<rgba_pixel>{{1, 12, 100, 3}}), cut(hist, 1));
}

TEST(MedianCut, CountsBeyondThirtyTwoBits) {
  const std::int64_t big = 3'000'000'000;
  const std::vector<color_hist_entry> hist = {{{200, 255, 1, 255}, big}, {{100, 0, 3, 255}, big}};
  EXPECT_EQ((std::vector<rgba_pixel>{{150, 127, 2, 255}}), cut(hist, 1));
  EXPECT_EQ((std::vector<rgba_pixel>{{100, 0, 3, 255}, {200, 255, 1, 255}}),
            cut({{{200, 255, 1, 255}, big}, {{100, 0, 3, 255}, big + 1}}, 2));
}

// Counts and tags go packed together while their widths come to at most
// 32 bits, and as they are past that: either way the reference's palette,
// and every entry back whole.
TEST(MedianCut, PackedOrNotByTheWidthsOfCountsAndTags) {
  struct row {
    int count_bits, tag_bits;
  };
  for (const row r : {row{20, 12}, row{21, 12}, row{1, 31}, row{2, 31}, row{1, 32}, row{32, 0}, row{33, 0}}) {
    SCOPED_TRACE(testing::Message() << r.count_bits << " + " << r.tag_bits << " bits");
    lcg_for_tests g{std::uint32_t(r.count_bits * 64 + r.tag_bits)};
    const std::uint64_t top_count = (std::uint64_t{1} << r.count_bits) - 1;
    const std::uint64_t top_tag = (std::uint64_t{1} << r.tag_bits) - 1;
    std::vector<color_hist_entry> h;
    for (int i = 0; i < 300; ++i) {
      const std::uint64_t wide = std::uint64_t{g.next()} << 24 | g.next();
      const std::uint32_t v = g.next() | g.next() << 24;
      h.push_back(color_hist_entry{{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)},
                                   std::int64_t(i == 0 ? top_count : 1 + wide % top_count),
                                   std::uint32_t(i == 1 ? top_tag : wide % (top_tag + 1))});
    }
    EXPECT_EQ(reference::median_cut(h, 40), cut(h, 40));
  }
}

// Many equal samples and equal box counts, where only stable orders agree;
// boxes of up to 701 entries, on both sides of the size that ombrette-mp
// averages on its thread team.
TEST(MedianCut, MatchesTheStableReferenceOnTies) {
  lcg_for_tests r{99};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int n = 2 + int(r.next() % 700);
    const int levels = 1 + int(r.next() % 6);  // few distinct sample values
    std::vector<color_hist_entry> h;
    for (int i = 0; i < n; ++i)
      h.push_back({{std::uint8_t(r.next() % levels * 40), std::uint8_t(r.next() % levels * 50),
                    std::uint8_t(r.next() % (levels + 2) * 30), std::uint8_t(r.next() % 2 ? 255 : r.next() % levels * 60)},
                   1 + std::int64_t(r.next() % 3)});
    const std::int32_t size = 1 + std::int32_t(r.next() % 256);
    // Tags of 32 bits leave no room to pack the entries: the cut sorts them
    // as they are.
    if (round % 3 == 0)
      for (std::size_t i = 0; i < h.size(); ++i) h[i].tag = 0x80000000u | std::uint32_t(i);
    EXPECT_EQ(reference::median_cut(h, size), cut(h, size));
  }
}

// Each entry learns its box: the entries that name box k average to entry
// k, and every entry names one of the boxes made.
// The sample ranges of the processor's variant are the portable ones for
// every count (the vector loops take entries by twos, fours and eights),
// whatever the bytes beside the samples hold, over entries packed or not.
TEST(MedianCut, SampleRangesOfEveryVariant) {
  test_random random{13};
  std::vector<color_hist_entry> e;
  for (int i = 0; i < 80; ++i) {
    const std::uint32_t v = random.next();
    e.push_back(color_hist_entry{{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)},
                                 std::int64_t(random.next()) << 20, random.next()});
  }
  std::vector<packed_hist_entry> packed;
  for (const color_hist_entry &x : e) packed.push_back(packed_hist_entry{x.color, random.next()});
  for (std::int32_t first : {0, 3})
    for (std::int32_t count = 0; first + count <= 80; ++count) {
      std::uint8_t want_lo[4], want_hi[4];
      for (int c = 0; c < 4; ++c) {
        std::uint8_t l = 255, h = 0;
        for (std::int32_t i = first; i < first + count; ++i) {
          const rgba_pixel p = e[std::size_t(i)].color;
          const std::uint8_t s = c == 0 ? p.r : c == 1 ? p.g : c == 2 ? p.b : p.a;
          l = std::min(l, s), h = std::max(h, s);
        }
        want_lo[c] = l, want_hi[c] = h;
      }
      for (const kernels *k : {&portable_kernels(), &sse2_kernels(), &cpu_kernels()}) {
        std::uint8_t lo[4], hi[4];
        k->sample_ranges(e.data() + first, count, lo, hi);
        ASSERT_EQ(0, std::memcmp(want_lo, lo, 4)) << first << " " << count;
        ASSERT_EQ(0, std::memcmp(want_hi, hi, 4)) << first << " " << count;
        k->packed_sample_ranges(packed.data() + first, count, lo, hi);
        ASSERT_EQ(0, std::memcmp(want_lo, lo, 4)) << first << " " << count << " packed";
        ASSERT_EQ(0, std::memcmp(want_hi, hi, 4)) << first << " " << count << " packed";
      }
    }
}

TEST(MedianCut, EachEntryLearnsItsBox) {
  lcg_for_tests r{5};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int n = 1 + int(r.next() % 900);
    std::vector<color_hist_entry> h;
    for (int i = 0; i < n; ++i)
      h.push_back(color_hist_entry{{std::uint8_t(r.next()), std::uint8_t(r.next() % 9 * 20), std::uint8_t(r.next()),
                                    std::uint8_t(r.next() % 2 ? 255 : r.next())},
                                   1 + std::int64_t(r.next() % 50), std::uint32_t(n - 1 - i)});
    const std::int32_t size = 1 + std::int32_t(r.next() % 256);
    std::int64_t total = 0;
    for (const color_hist_entry &e : h) total += e.count;
    std::vector<std::uint8_t> box_of(std::size_t(n), 0xEE);
    owned<color_hist_entry> map;
    ASSERT_EQ(STAGE_OK, mediancut(h.data(), n, total, 255, size, &map.p, box_of.data()));
    const int boxes = std::min(n, int(size));
    std::vector<std::int64_t> sums(std::size_t(5 * boxes), 0);
    for (const color_hist_entry &e : h) {  // reordered, each with its tag
      const std::uint8_t k = box_of[e.tag];
      ASSERT_LT(k, boxes);
      std::int64_t *s5 = &sums[std::size_t(5 * k)];
      s5[0] += e.count, s5[1] += e.count * e.color.r, s5[2] += e.count * e.color.g;
      s5[3] += e.count * e.color.b, s5[4] += e.count * e.color.a;
    }
    for (int k = 0; k < boxes; ++k) {
      const std::int64_t *s5 = &sums[std::size_t(5 * k)];
      ASSERT_GT(s5[0], 0) << k;
      EXPECT_EQ((rgba_pixel{std::uint8_t(s5[1] / s5[0]), std::uint8_t(s5[2] / s5[0]), std::uint8_t(s5[3] / s5[0]),
                            std::uint8_t(s5[4] / s5[0])}),
                map[k].color)
          << k;
    }
  }
}

struct palette_order_run {
  bool ok;
  palette_record img;
  std::int32_t remap[256];
  std::string err;
};

palette_order_run order_palette_of(const std::vector<rgba_pixel> &colors, unsigned maxval) {
  std::vector<color_hist_entry> map;
  for (rgba_pixel c : colors) map.push_back({c, 0});
  palette_order_run r{};
  r.ok = order_palette(map.data(), std::int32_t(map.size()), maxval, string_sink(r.err), string_sink(r.err),
                        &r.img, r.remap);
  return r;
}

TEST(PaletteOrder, TranslucentFirstOpaqueFromTheEnd) {
  palette_order_run r = order_palette_of({{1, 1, 1, 255}, {2, 2, 2, 100}, {3, 3, 3, 255}, {4, 4, 4, 254}}, 255);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((std::vector<int>{3, 0, 2, 1}), std::vector<int>(r.remap, r.remap + 4));
  EXPECT_EQ(2, r.img.trans_count);
  EXPECT_EQ(4, r.img.size);
  EXPECT_EQ(2, r.img.bit_depth);
  EXPECT_EQ("  writing 2-bit colormapped image\n"
            "  remapping colormap to eliminate opaque tRNS-chunk entries...2 entries left\n",
            r.err);
  const std::uint8_t alpha[] = {100, 254, 255, 255};
  const std::uint8_t red[] = {2, 4, 3, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(alpha[i], r.img.colors[i].a);
    EXPECT_EQ(red[i], r.img.colors[i].r);
  }
}

TEST(PaletteOrder, AllOpaqueOrNone) {
  palette_order_run opaque = order_palette_of({{1, 0, 0, 255}, {2, 0, 0, 255}, {3, 0, 0, 255}}, 255);
  EXPECT_EQ((std::vector<int>{2, 1, 0}), std::vector<int>(opaque.remap, opaque.remap + 3));
  EXPECT_EQ(0, opaque.img.trans_count);
  EXPECT_EQ(3, opaque.img.colors[0].r);
  EXPECT_NE(std::string::npos, opaque.err.find("...0 entries left\n"));

  palette_order_run none = order_palette_of({{1, 0, 0, 0}, {2, 0, 0, 9}, {3, 0, 0, 126}}, 127);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), std::vector<int>(none.remap, none.remap + 3));
  EXPECT_EQ(3, none.img.trans_count);

  palette_order_run one = order_palette_of({{1, 0, 0, 255}, {2, 0, 0, 3}}, 255);
  EXPECT_NE(std::string::npos, one.err.find("...1 entry left\n"));
  EXPECT_EQ(1, one.img.bit_depth);
}

TEST(PaletteOrder, BitDepth) {
  const int want[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}};
  for (const auto &w : want) EXPECT_EQ(w[1], palette_bit_depth(w[0])) << w[0];
}

TEST(PaletteOrder, RescalesToTheFullRange) {
  struct row {
    unsigned maxval;
    std::vector<std::uint8_t> in, out;
  };
  std::vector<std::uint8_t> fifteen, seventeen_times;
  for (int s = 0; s <= 15; ++s) {
    fifteen.push_back(std::uint8_t(s));
    seventeen_times.push_back(std::uint8_t(17 * s));
  }
  const row rows[] = {
      {127, {0, 1, 2, 63, 64, 126, 127}, {0, 2, 4, 126, 129, 253, 255}},
      {7, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 36, 73, 109, 146, 182, 219, 255}},
      {15, fifteen, seventeen_times},
      {255, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.maxval);
    std::vector<rgba_pixel> colors;
    for (std::uint8_t s : r.in) colors.push_back({s, s, s, s});
    palette_order_run got = order_palette_of(colors, r.maxval);
    ASSERT_TRUE(got.ok);
    for (std::size_t i = 0; i < r.in.size(); ++i) {
      const std::int32_t x = got.remap[i];
      EXPECT_EQ(r.out[i], got.img.colors[x].r);
      EXPECT_EQ(r.out[i], got.img.colors[x].b);
      EXPECT_EQ(r.out[i], got.img.colors[x].a);
    }
    const bool message = got.err.find("  rescaling colormap colors from maxval=" +
                                      std::to_string(r.maxval) + " to maxval=255\n") != std::string::npos;
    EXPECT_EQ(r.maxval != 255, message);
  }
}

// Halves the precision of every sample in place, as the halving step maps
// them. Returns the new maxval.
unsigned lower_precision(std::uint8_t *samples, std::size_t count, unsigned old_maxval) {
  std::uint8_t table[256];
  const unsigned new_maxval = precision_step(table, old_maxval);
  for (std::size_t i = 0; i < count; ++i) samples[i] = table[samples[i]];
  return new_maxval;
}

// The histogram, counting while it lowers the precision, against the plain
// one that rewrites the whole image at each step.
TEST(LowerPrecision, CountingWhileLoweringMatchesRewritingTheWholeImage) {
  struct row {
    const char *name;
    int w, h;
    unsigned spread;  // how widely the colours vary
    bool alpha;
    bool repeats = false;  // runs of equal pixels, of every length
    bool every_value = false;  // each sample value early, in every channel
  };
  const row rows[] = {{"ramp with noise", 300, 200, 24, false},
                      {"rgba noise", 256, 256, 256, true},
                      {"late variety", 400, 150, 40, true},
                      {"runs of repeats", 401, 400, 256, true, true},
                      // Over 2^20 pixels, where one thread's count keeps a
                      // table of recent colours.
                      {"runs of repeats, large", 1100, 1000, 256, true, true},
                      {"every red value, blue and alpha 254", 200, 200, 256, true, false, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::uint8_t> px;
    test_random random{1};
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const std::uint32_t s = random.next();
        const bool flat = std::string(r.name) == "late variety" && y < r.h / 2;  // few colours first
        const unsigned n = flat ? 0 : (s >> 8) % r.spread;
        if (r.every_value) {
          // Every red value in pairs that one halving merges, so that
          // maxval 127 fits; blue and alpha are 254, the one sample the
          // halving puts just above a step.
          const unsigned i = unsigned(y * r.w + x), j = i / 2;
          px.insert(px.end(), {std::uint8_t(2 * (j % 128) + i % 2), std::uint8_t(j / 128), 254, 254});
          continue;
        }
        if (r.repeats && x > 0 && (s >> 4) % 2 != 0) {
          px.insert(px.end(), px.end() - 4, px.end());
          continue;
        }
        px.insert(px.end(), {std::uint8_t((x + n) % 256), std::uint8_t((y * 3 + (s >> 16) % r.spread) % 256),
                             std::uint8_t((x ^ y) + n), std::uint8_t(r.alpha ? (s >> 24) : 255)});
      }
    // The product's loop.
    std::vector<std::uint8_t> fast = px;
    std::vector<std::uint8_t *> fast_rows;
    for (int y = 0; y < r.h; ++y) fast_rows.push_back(fast.data() + std::size_t(y) * r.w * 4);
    unsigned maxval = 0;
    std::int32_t count = 0;
    owned<color_hist_entry> got;
    ASSERT_EQ(STAGE_OK, count_colors(rgba_view{reinterpret_cast<rgba_pixel *const *>(fast_rows.data()),
                                               std::uint32_t(r.w), std::uint32_t(r.h)},
                                     maxval, count, &got.p));
    // The plain histogram: rewrite every sample, count again from the
    // first pixel.
    std::vector<rgba_pixel> slow(px.size() / 4);
    std::memcpy(slow.data(), px.data(), px.size());
    std::vector<color_hist_entry> want;
    const unsigned want_maxval = reference::histogram(slow, want);
    EXPECT_LT(want_maxval, 255u) << "the case must lower the precision";
    EXPECT_EQ(want_maxval, maxval);
    ASSERT_EQ(std::int32_t(want.size()), count);
    for (int k = 0; k < count; ++k) {
      ASSERT_EQ(want[std::size_t(k)].color, got[k].color) << k;
      ASSERT_EQ(want[std::size_t(k)].count, got[k].count) << k;
    }
    EXPECT_EQ(0, std::memcmp(slow.data(), fast.data(), fast.size()));  // the image holds the lowered samples
  }
}

TEST(LowerPrecision, RoundsToTheNearestStep) {
  std::vector<std::uint8_t> s = {0, 1, 2, 128, 254, 255};
  EXPECT_EQ(127u, lower_precision(s.data(), s.size(), 255));
  EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 1, 64, 127, 127}), s);
  std::vector<std::uint8_t> top = {127};
  unsigned m = 127;
  while (m > 7) m = lower_precision(top.data(), 1, m);
  EXPECT_EQ(7u, m);
  EXPECT_EQ(7, top[0]);  // opaque stays opaque
}

TEST(NearestColor, LowestIndexWinsATie) {
  const std::vector<color_hist_entry> map = {{{10, 0, 0, 255}, 0}, {{20, 0, 0, 255}, 0},
                                             {{15, 0, 0, 255}, 0}, {{15, 0, 0, 255}, 0}};
  EXPECT_EQ(0, nearest_color(map.data(), 2, {15, 0, 0, 255}));
  EXPECT_EQ(2, nearest_color(map.data(), 4, {15, 0, 0, 255}));
  EXPECT_EQ(1, nearest_color(map.data(), 2, {16, 0, 0, 255}));
  // All four channels count alike.
  const std::vector<color_hist_entry> alpha = {{{0, 0, 0, 0}, 0}, {{0, 0, 0, 255}, 0}};
  EXPECT_EQ(1, nearest_color(alpha.data(), 2, {0, 0, 0, 200}));
}

TEST(NearestColor, BothSearchesMatchABruteForceScan) {
  test_random random{3};
  auto next = [&] { return random.next() >> 8; };
  // Palettes of every shape, so that the search orders its entries by each
  // of its keys: scattered, grey (a sum of samples spreads it most), grey
  // and transparent alike, and spread along one sample.
  std::set<int> keys_used;
  for (int round = 0; round < 240; ++round) {
    const std::int32_t size = 1 + std::int32_t(next() % 256);
    const unsigned levels = 1 + next() % 8;  // coarse samples make many ties
    std::vector<color_hist_entry> map;
    for (std::int32_t i = 0; i < size; ++i) {
      auto v = [&] { return std::uint8_t(next() % levels * 36); };
      const std::uint8_t grey = std::uint8_t(next() % (levels * 16) * 255 / (levels * 16)), n = std::uint8_t(next() % 3);
      const int c = round / 6 % 4;
      switch (round % 6) {
        case 2: map.push_back({{grey, std::uint8_t(grey + n / 2), grey, 255}, 0}); break;
        case 3: map.push_back({{grey, grey, std::uint8_t(grey ^ n), grey}, 0}); break;
        case 4: map.push_back({{std::uint8_t(c == 0 ? grey : n), std::uint8_t(c == 1 ? grey : n),
                                std::uint8_t(c == 2 ? grey : n), std::uint8_t(c == 3 ? grey : 255 - n)}, 0}); break;
        default: map.push_back({{v(), v(), v(), v()}, 0});
      }
    }
    keys_used.insert(palette_planes(map.data(), size).order_by);
    for (int k = 0; k < 20; ++k) {
      rgba_pixel p{std::uint8_t(next()), std::uint8_t(next()), std::uint8_t(next()), std::uint8_t(next())};
      if (k % 2 == 1) {  // near an entry, where ties and short reaches are
        const rgba_pixel m = map[next() % std::uint32_t(size)].color;
        p = {std::uint8_t(m.r + next() % 5), std::uint8_t(m.g - next() % 5), m.b, std::uint8_t(m.a ^ (next() % 4))};
      }
      std::vector<rgba_pixel> colors;
      for (const color_hist_entry &e : map) colors.push_back(e.color);
      const std::int32_t want = reference::nearest(colors.data(), size, p);
      ASSERT_EQ(want, nearest_color(map.data(), size, p)) << round;
      ASSERT_EQ(want, nearest_color_portable(map.data(), size, p)) << round;
      // A hint far or near, the answer itself included, changes nothing.
      for (const std::int32_t hint : {size - 1, std::int32_t(next() % size), want})
        ASSERT_EQ(want, nearest_color(map.data(), size, p, hint)) << round << " hint " << hint;
    }
  }
  EXPECT_EQ(6u, keys_used.size());
}

// Runs the mapping stage over the image; returns the indices and leaves the
// adjusted pixels in `img`.
std::vector<std::uint8_t> map_stage(test_image &img, const std::vector<rgba_pixel> &palette,
                                    const std::int32_t *remap, unsigned maxval, bool floyd,
                                    std::uint32_t seed = 0, const map_tuning &tuning = map_tuning{}) {
  std::vector<color_hist_entry> map;
  for (rgba_pixel c : palette) map.push_back({c, 0});
  std::vector<std::uint8_t> indices(std::size_t(img.w) * img.h, 0xEE);
  std::vector<std::uint8_t *> index_rows;
  for (int y = 0; y < img.h; ++y) index_rows.push_back(indices.data() + std::size_t(y) * img.w);
  const map_palette pal{map.data(), std::int32_t(map.size()), maxval, remap, img.w * img.h};
  map_settings settings;
  settings.floyd = floyd;
  settings.seed = seed;
  settings.tuning = tuning;
  EXPECT_EQ(0, map_image_colors(rgba_view{img.rows.data(), std::uint32_t(img.w), std::uint32_t(img.h)}, pal,
                                settings, whole_image_sink(index_rows.data())));
  return indices;
}

const std::int32_t IDENTITY[256] = {0, 1, 2, 3, 4, 5, 6, 7};

TEST(MapImage, WithoutDiffusionEachColourMapsToItsOwnEntry) {
  const std::vector<rgba_pixel> palette = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 128}, {9, 9, 9, 0}};
  std::vector<rgba_pixel> px;
  for (int i = 0; i < 35; ++i) px.push_back(palette[std::size_t(i * 3 % 4)]);
  test_image img(7, 5, px);
  const std::int32_t remap[4] = {3, 1, 0, 2};
  std::vector<std::uint8_t> first = map_stage(img, palette, remap, 255, false);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(remap[i * 3 % 4], first[std::size_t(i)]);
  EXPECT_EQ(px, img.px);  // nothing written back without diffusion
  EXPECT_EQ(first, map_stage(img, palette, remap, 255, false));

  // A colour that two entries share goes to the first of them.
  const std::vector<rgba_pixel> repeated = {{9, 9, 9, 0}, {0, 0, 0, 255}, {9, 9, 9, 0}, {0, 0, 0, 255}};
  std::vector<rgba_pixel> two;
  for (int i = 0; i < 12; ++i) two.push_back(repeated[std::size_t(i % 4)]);
  test_image twice(4, 3, two);
  const std::vector<std::uint8_t> got = map_stage(twice, repeated, IDENTITY, 255, false);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(i % 2, got[std::size_t(i)]) << i;
}

// Without diffusion, each colour searched once from the histogram's
// positions gives every pixel what the per-pixel mapping gives, ties on
// repeated entries and a remapped order included.
TEST(MapImage, PositionsGiveThePerPixelAnswer) {
  test_random random{5};
  auto next = [&random] { return random.next() >> 16; };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<rgba_pixel> palette;
    const int size = round % 2 == 0 ? 256 : int(2 + next() % 100);
    for (int i = 0; i < size; ++i) {
      if (i > 0 && next() % 6 == 0) {
        palette.push_back(palette[next() % palette.size()]);
        continue;
      }
      palette.push_back({std::uint8_t(next()), std::uint8_t(next()), std::uint8_t(next()), std::uint8_t(next() % 3 ? 255 : next())});
    }
    const int w = 83, h = 41;
    std::vector<rgba_pixel> px;
    while (px.size() < std::size_t(w) * h) {
      const rgba_pixel p{std::uint8_t(next()), std::uint8_t(next() % 64), std::uint8_t(next()), std::uint8_t(next() % 2 ? 255 : next())};
      for (std::size_t k = 0, run = 1 + next() % 4; k < run && px.size() < std::size_t(w) * h; ++k) px.push_back(p);
    }
    std::int32_t remap[256];
    for (int i = 0; i < size; ++i) remap[i] = size - 1 - i;
    test_image plain(w, h, px), counted(w, h, px);
    const std::vector<std::uint8_t> want = map_stage(plain, palette, remap, 255, false);

    std::vector<std::uint16_t> positions(px.size());
    unsigned maxval = 0;
    std::int32_t count = 0;
    owned<color_hist_entry> hist;
    counted_colors met{nullptr, 0};
    const rgba_view view{counted.rows.data(), std::uint32_t(w), std::uint32_t(h)};
    ASSERT_EQ(STAGE_OK, count_colors(view, maxval, count, &hist.p, positions.data(), &met));
    ASSERT_NE(nullptr, met.entries);
    std::vector<color_hist_entry> map;
    for (rgba_pixel c : palette) map.push_back({c, 0});
    std::vector<std::uint8_t> got(px.size(), 0xEE);
    std::vector<std::uint8_t *> rows;
    for (int y = 0; y < h; ++y) rows.push_back(got.data() + std::size_t(y) * w);
    // The first guesses, from no boxes and from arbitrary ones, change nothing.
    std::vector<std::uint8_t> guesses(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) guesses[std::size_t(i)] = std::uint8_t(i * 7 % size);
    for (const std::uint8_t *box_of : {static_cast<const std::uint8_t *>(nullptr), static_cast<const std::uint8_t *>(guesses.data())}) {
      const map_palette pal{map.data(), size, 255, remap, count, positions.data(), met.entries, box_of};
      map_settings settings;
      settings.floyd = false;
      std::fill(got.begin(), got.end(), 0xEE);
      EXPECT_EQ(0, map_image_colors(view, pal, settings, whole_image_sink(rows.data())));
      EXPECT_EQ(want, got);
    }
    counted_colors_free(met);
  }
}

// The paths: positions only without diffusion and on images small enough,
// the head start only on a team without positions, the mapping on the
// team only without diffusion and with rows to share; once the histogram
// is known, the mapping through its colours when it left them.
TEST(Paths, ChosenFromTheImageAndTheHistogram) {
  using H = histogram_path;
  using M = mapping_path;
  struct row {
    std::uint64_t pixels;
    std::uint32_t height;
    bool floyd;
    unsigned threads;
    H histogram;
    bool positions;
    M mapping;
  };
  const std::uint64_t big = POSITIONS_MAX_PIXELS + 1;
  for (const row &r : std::vector<row>{{1000, 10, true, 4, H::TEAM_HEAD_START, false, M::DIFFUSED},
                                       {1000, 10, false, 4, H::TEAM, true, M::TEAM_ROWS},
                                       {big, 1000, false, 4, H::TEAM_HEAD_START, false, M::TEAM_ROWS},
                                       {1000, 10, false, 1, H::ONE_THREAD, true, M::ROWS},
                                       {big, 1000, true, 1, H::ONE_THREAD, false, M::DIFFUSED},
                                       {1000, 1, false, 4, H::TEAM, true, M::ROWS}}) {
    SCOPED_TRACE(testing::Message() << r.pixels << " px, " << r.height << " rows, floyd " << r.floyd << ", "
                                    << r.threads << " threads");
    const image_paths p = choose_paths(r.pixels, r.height, r.floyd, r.threads);
    EXPECT_EQ(r.histogram, p.histogram);
    EXPECT_EQ(r.positions, p.positions);
    EXPECT_EQ(r.mapping, p.mapping);
  }
  struct known_row {
    bool floyd;
    unsigned threads;
    histogram_facts facts;
    M mapping;
  };
  for (const known_row &r : std::vector<known_row>{{true, 4, {true, true, true}, M::DIFFUSED},
                                                   {false, 1, {true, true, false}, M::BY_POSITIONS},
                                                   {false, 1, {false, true, false}, M::ROWS},
                                                   {false, 4, {true, true, false}, M::TEAM_BY_POSITIONS},
                                                   {false, 4, {false, true, true}, M::TEAM_BY_SAMPLES},
                                                   {false, 4, {false, true, false}, M::TEAM_BY_KEY},
                                                   {false, 4, {false, false, false}, M::TEAM_ROWS}}) {
    EXPECT_EQ(r.mapping, mapping_path_for(r.floyd, r.threads, 100, r.facts))
        << r.floyd << " " << r.threads << " " << r.facts.positions << r.facts.colors_met << r.facts.small_opaque;
  }
}

// The diffusion's generator gives what the C library's rand() gives after
// srand() with the same seed, so that a seed keeps its meaning.
TEST(DiffusionRandom, MatchesTheCLibrary) {
#if defined(__GLIBC__)
  for (const std::uint32_t seed : {0u, 1u, 2u, 12345u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    std::srand(seed);
    diffusion_random random(seed);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(std::rand(), random.next()) << i;
  }
#else
  GTEST_SKIP() << "the generator is the GNU C library's";
#endif
}

TEST(MapImage, DiffusionMatchesAnIndependentComputation) {
  struct row {
    const char *name;
    int w, h;
    unsigned maxval;
    std::vector<rgba_pixel> palette;
    int flat = -1;  // a variant of runs of the palette's own colours, some pixels off it
    std::vector<rgba_pixel> fixed = {};  // else these pixels
  };
  std::vector<row> rows = {
      {"grey ramp, two entries", 9, 6, 255, {{0, 0, 0, 255}, {255, 255, 255, 255}}},
      // A palette far inside the range drives adjusted samples past 0 and maxval.
      {"clamping", 8, 8, 255, {{100, 120, 140, 200}, {150, 130, 110, 90}, {128, 128, 128, 128}}},
      {"single column", 1, 12, 255, {{0, 0, 0, 0}, {200, 50, 50, 255}, {50, 200, 50, 255}}},
      {"reduced precision", 10, 7, 127, {{0, 0, 0, 127}, {127, 64, 0, 127}, {30, 90, 120, 60}, {127, 127, 127, 0}}},
  };
  // Errors from the off pixels and from the first row die out over the runs,
  // or reach the rows below at just under one step or just over it.
  for (int v = 0; v < 16; ++v)
    rows.push_back(v % 2 ? row{"flat runs, reduced precision", 17 + 5 * v, 6 + v, 127,
                               {{0, 0, 0, 0}, {127, 20, 20, 127}, {20, 120, 20, 127}}, v}
                         : row{"flat runs", 17 + 5 * v, 6 + v, 255,
                               {{60, 60, 60, 200}, {200, 40, 40, 255}, {40, 200, 40, 255}, {0, 0, 0, 0}}, v});
  {
    // The second row runs right to left. Its last two pixels pass on errors
    // of -5 and +1 steps in red, whose shares for the row below cancel; the
    // four after them repeat the adjusted colour, one step off its entry.
    const rgba_pixel e0{60, 60, 60, 200}, one_off{61, 60, 60, 200};
    std::vector<rgba_pixel> px(12, e0);
    px.push_back(e0), px.push_back(e0), px.push_back(e0), px.push_back(e0);
    for (int k = 0; k < 6; ++k) px.push_back(one_off);
    px.push_back({63, 60, 60, 200}), px.push_back({55, 60, 60, 200});
    for (int k = 0; k < 12; ++k) px.push_back(one_off);
    rows.push_back(row{"a repeated adjusted colour off its entry", 12, 3, 255, {e0, {200, 40, 40, 255}}, -1, px});
  }
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " " << r.flat);
    std::vector<rgba_pixel> px = r.fixed;
    for (int i = 0; px.size() < std::size_t(r.w * r.h); ++i) {
      const int x = i % r.w, y = i / r.w;
      if (r.flat >= 0) {
        // Runs of entries 0, 1 and 2. Some rows have pixels a step or three
        // off entry 0, whose small errors reach the row below at about one
        // step, and a few pixels far off.
        const std::uint32_t h = std::uint32_t((x + 131 * r.flat) * 2654435761u ^ y * 40503u) >> 7;
        const bool noisy = y % (2 + r.flat % 3) == 1;
        const std::uint8_t off = std::uint8_t(r.maxval / 2 + y % 3);
        rgba_pixel q = x >= 9 && x < 20 && y > 2 ? r.palette[1 + y % 2] : r.palette[0];
        if (noisy && h % 23 == 0) q = {off, 2, std::uint8_t(r.maxval - off), off};
        else if (noisy && h % (2 + r.flat % 4) == 0 && q == r.palette[0])
          for (std::uint8_t *c : {&q.r, &q.g, &q.b, &q.a}) *c = std::uint8_t(std::clamp(*c + int(h >> (4 + (c - &q.r) * 3) & 7) - 3, 0, int(r.maxval)));
        px.push_back(q);
        continue;
      }
      auto v = [&](int k) { return std::uint8_t((i * (37 + 11 * k) + 17 * k) % int(r.maxval + 1)); };
      px.push_back({v(0), v(1), v(2), i % 5 == 0 ? std::uint8_t(r.maxval) : v(3)});
    }
    // The best vector path, SSE2 alone, and the portable one.
    // The best vector path, SSE2 alone, and the portable one, each with
    // seeds of every kind (0 and 1 start alike).
    const map_tuning paths[3] = {map_tuning{}, map_tuning{65536, 16, kernel_choice::SSE2},
                                 map_tuning{65536, 16, kernel_choice::PORTABLE}};
    for (int path = 0; path < 3; ++path)
      for (const std::uint32_t seed : {0u, 1u, 0x5F3759DFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "path " << path << ", seed " << seed);
        test_image img(r.w, r.h, px);
        const std::vector<std::uint8_t> got = map_stage(img, r.palette, IDENTITY, r.maxval, true, seed, paths[path]);
        std::vector<rgba_pixel> want_px = px;
        const std::vector<std::uint8_t> want = reference::diffuse(want_px, r.w, r.h, r.palette, int(r.maxval), seed);
        EXPECT_EQ(want, got);
        EXPECT_EQ(want_px, img.px);  // the adjusted pixels are written back
        for (rgba_pixel p : img.px) {
          EXPECT_LE(p.r, r.maxval);
          EXPECT_LE(p.a, r.maxval);
        }
      }
  }
}

// The candidates of groups of colours give each colour its full search's
// answer: for median cut's boxes with the ranges it measured, and for
// arbitrary groups (whose entry may lie outside them) measured by the
// candidates themselves; clustered colours, coarse samples and repeated
// entries make ties, which the lowest index must win.
TEST(NearestColor, BoxCandidatesMatchABruteForceScan) {
  test_random random{11};
  auto next = [&random] { return random.next() >> 16; };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const unsigned levels = round % 4 == 0 ? 6 : 256;
    const bool opaque = round % 3 == 0;
    std::vector<color_hist_entry> hist;
    std::set<std::uint32_t> seen;
    const int n = 200 + int(next() % 3000);
    while (int(hist.size()) < n) {
      auto v = [&] { return std::uint8_t(next() % levels * (255 / (levels - 1))); };
      const rgba_pixel c{v(), v(), v(), opaque ? std::uint8_t(255) : v()};
      if (seen.insert(color_key(c)).second)
        hist.push_back(color_hist_entry{c, 1 + std::int64_t(next() % 40), std::uint32_t(hist.size())});
      if (seen.size() >= std::size_t(levels) * levels * levels * (opaque ? 1 : levels)) break;
    }
    const auto count = std::int32_t(hist.size());
    const std::vector<color_hist_entry> met = hist;  // in tag order
    std::int64_t total = 0;
    for (const color_hist_entry &e : hist) total += e.count;
    const std::int32_t size = round % 2 == 0 ? 256 : 2 + std::int32_t(next() % 60);
    std::vector<std::uint8_t> box_of(std::size_t(count), 0);
    std::vector<sample_range> range(256);
    owned<color_hist_entry> map;
    ASSERT_EQ(STAGE_OK, mediancut(hist.data(), count, total, 255, size, &map.p, box_of.data(), range.data(), false));
    const std::int32_t entries = std::min(count, size);
    std::vector<color_hist_entry> palette(map.p, map.p + entries);
    if (round % 4 == 1)  // repeated entries
      for (std::int32_t i = 1; i < entries; i += 3) palette[std::size_t(i)] = palette[std::size_t(i - 1)];
    // The ranges are each box's bounding box.
    std::vector<sample_range> want_range(std::size_t(entries), sample_range{{255, 255, 255, 255}, {0, 0, 0, 0}});
    for (std::int32_t i = 0; i < count; ++i) {
      const rgba_pixel c = met[std::size_t(i)].color;
      const std::uint8_t s[4] = {c.r, c.g, c.b, c.a};
      sample_range &r = want_range[box_of[std::size_t(i)]];
      for (int k = 0; k < 4; ++k) r.lo[k] = std::min(r.lo[k], s[k]), r.hi[k] = std::max(r.hi[k], s[k]);
    }
    for (std::int32_t b = 0; b < entries; ++b)
      EXPECT_EQ(0, std::memcmp(&want_range[std::size_t(b)], &range[std::size_t(b)], sizeof(sample_range))) << b;

    std::vector<rgba_pixel> colors;
    for (const color_hist_entry &e : palette) colors.push_back(e.color);
    std::vector<std::uint8_t> arbitrary(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) arbitrary[std::size_t(i)] = std::uint8_t(next() % 4 * 7 % entries);
    const palette_planes planes(palette.data(), entries);
    // Every variant finds the same entries near each box, from its own
    // entry and from another.
    for (std::int32_t b = 0; b < entries; ++b)
      for (const std::int32_t f : {b, (7 * b + 3) % entries}) {
        std::uint64_t want[4], got[4];
        const std::int32_t near = portable_kernels().entries_near_box(planes, range[b].lo, range[b].hi, f, want);
        EXPECT_EQ(near, cpu_kernels().entries_near_box(planes, range[b].lo, range[b].hi, f, got)) << b << " " << f;
        EXPECT_EQ(0, std::memcmp(want, got, sizeof want)) << b << " " << f;
      }
    for (const kernels *k : {&cpu_kernels(), &portable_kernels()})
      for (const bool boxes : {true, false}) {
        SCOPED_TRACE(boxes ? "boxes" : "arbitrary groups");
        const std::uint8_t *group = boxes ? box_of.data() : arbitrary.data();
        box_candidates candidates(planes, *k);
        ASSERT_TRUE(candidates.build(met.data(), group, count, boxes ? range.data() : nullptr));
        // One colour at a time, and all of them at once through a remap.
        std::vector<std::int32_t> remap(256);
        for (std::int32_t e = 0; e < 256; ++e) remap[std::size_t(e)] = 255 - e;
        std::vector<std::uint8_t> answer(std::size_t(count) + 1, 0xAA);
        candidates.answer(met.data(), group, 1, count, remap.data(), answer.data());
        EXPECT_EQ(0xAA, answer[0]) << "outside the colours asked for";
        for (std::int32_t i = 0; i < count; ++i) {
          const rgba_pixel c = met[std::size_t(i)].color;
          const std::int32_t want = reference::nearest(colors.data(), entries, c);
          ASSERT_EQ(want, candidates.nearest(c, group[std::size_t(i)])) << i;
          if (i > 0) {
            ASSERT_EQ(255 - want, answer[std::size_t(i)]) << i;
          }
        }
      }
  }
}

// The candidate cells must give what the full search gives, for every pixel,
// with and without diffusion (which feeds each answer into the next pixels).
// Palettes with repeated entries and clustered colours make ties and long
// lists; a cell listed on its first or second visit, or never, must not
// matter, nor must the precision.
TEST(MapImage, CandidateCellsGiveTheFullSearchAnswer) {
  test_random random{7};
  auto next = [&random] { return random.next() >> 16; };
  const map_tuning never{~0u, 16};
  const map_tuning at_once{1, 1};
  const map_tuning second_visit{1, 2};
  const map_tuning sse2_at_once{1, 1, kernel_choice::SSE2};
  const map_tuning portable_at_once{1, 1, kernel_choice::PORTABLE};
  // With the cache of colours met, which these images (nearly every pixel a
  // colour of its own) would go without.
  const map_tuning cached{~0u, 16, kernel_choice::BEST, 1001, 1001};
  const map_tuning cached_cells_soon{64, 2, kernel_choice::BEST, 1001, 1001};
  // Without it, the cells from the first pixel on, listed at once or late.
  const map_tuning uncached_cells{~0u, 1, kernel_choice::BEST, 350, 100, 1};
  const map_tuning uncached_cells_late{~0u, 16, kernel_choice::BEST, 350, 100, 1};
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const unsigned maxval = round % 3 == 0 ? 255u : round % 3 == 1 ? 127u : 7u;
    const int size = round % 4 == 0 ? 256 : int(2 + next() % 200);
    const unsigned spread = round % 2 == 0 ? maxval + 1 : (maxval + 1) / 4 + 1;  // clustered half the time
    std::vector<rgba_pixel> palette;
    for (int i = 0; i < size; ++i) {
      if (i > 0 && next() % 8 == 0) {
        palette.push_back(palette[next() % palette.size()]);  // an exact repeat
        continue;
      }
      auto v = [&] { return std::uint8_t(next() % spread); };
      palette.push_back({v(), v(), v(), round % 5 == 0 ? std::uint8_t(maxval) : v()});
    }
    const int w = 61, h = 23;
    std::vector<rgba_pixel> px;
    while (px.size() < std::size_t(w) * h) {
      auto v = [&] { return std::uint8_t(next() % (maxval + 1)); };
      const rgba_pixel p{v(), v(), v(), round % 5 == 0 ? std::uint8_t(maxval) : v()};
      // Runs of repeats half the time, of every length around the four that
      // the mapping takes at once.
      const std::size_t run = round % 2 == 0 ? 1 : 1 + next() % 9;
      for (std::size_t k = 0; k < run && px.size() < std::size_t(w) * h; ++k) px.push_back(p);
    }
    std::int32_t identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = i;
    for (const bool floyd : {false, true}) {
      SCOPED_TRACE(floyd ? "diffusion" : "none");
      const std::uint32_t seed = std::uint32_t(round) * 2654435761u;
      test_image a(w, h, px), b(w, h, px), c(w, h, px), d(w, h, px), f(w, h, px), g(w, h, px), k(w, h, px),
          u(w, h, px), l(w, h, px);
      const std::vector<std::uint8_t> want = map_stage(a, palette, identity, maxval, floyd, seed, never);
      EXPECT_EQ(want, map_stage(g, palette, identity, maxval, floyd, seed, cached));
      EXPECT_EQ(want, map_stage(k, palette, identity, maxval, floyd, seed, cached_cells_soon));
      EXPECT_EQ(want, map_stage(u, palette, identity, maxval, floyd, seed, uncached_cells));
      EXPECT_EQ(want, map_stage(l, palette, identity, maxval, floyd, seed, uncached_cells_late));
      EXPECT_EQ(a.px, u.px);
      EXPECT_EQ(a.px, g.px);
      EXPECT_EQ(want, map_stage(b, palette, identity, maxval, floyd, seed, at_once));
      EXPECT_EQ(want, map_stage(c, palette, identity, maxval, floyd, seed, second_visit));
      EXPECT_EQ(want, map_stage(d, palette, identity, maxval, floyd, seed, portable_at_once));
      EXPECT_EQ(want, map_stage(f, palette, identity, maxval, floyd, seed, sse2_at_once));
      EXPECT_EQ(a.px, b.px);
      EXPECT_EQ(a.px, d.px);
    }
    if (round < 6) {  // and against a scan of every entry, pixel by pixel
      test_image e(w, h, px);
      const std::vector<std::uint8_t> got = map_stage(e, palette, identity, maxval, false, 0, at_once);
      for (std::size_t i = 0; i < px.size(); ++i)
        ASSERT_EQ(reference::nearest(palette.data(), size, px[i]), got[i]) << i;
    }
  }
}

}  // namespace
