// The best-quality mode: the fast form against the plain one, the
// refinement's objective, and whole runs of the programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "quantize/best/best.h"
#include "reference/best.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

namespace {

// Pixels lie row after row with no padding, so pixel (x, y) is pixels[y * width + x]; view_of
// builds its row pointers on this.
struct test_image {
  const char *name;
  int width, height;
  std::vector<rgba_pixel> pixels;
};

// Images that stress different parts: many colours with soft alpha, a
// smooth gradient, fewer colours than asked, nothing but transparency, and
// a grainy gradient of over 4096 colours in 80 rows.
std::vector<test_image> test_images() {
  std::vector<test_image> images;
  // The fixed seed gives the same images on every call. The grainy image at the end draws from the
  // same generator as the noisy one, so a change to the number of draws made here changes that
  // image too.
  test_random rng{7};
  test_image noisy{"noisy soft alpha", 23, 17, {}};
  for (int i = 0; i < noisy.width * noisy.height; ++i) {
    const auto v = static_cast<std::uint32_t>(rng.next());
    // The low two bits pick the kind of alpha: 0 gives a fully transparent pixel, 1 takes the top
    // byte as it is, and 2 or 3 give an opaque one, so about half the pixels are opaque.
    const std::uint8_t a = (v & 3) == 0 ? 0 : (v & 3) == 1 ? std::uint8_t(v >> 24) : 255;
    noisy.pixels.push_back(rgba_pixel{std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 20), a});
  }
  images.push_back(noisy);
  // No channel wraps at this size: in the last column red is 6 * 39 = 234 and green 255 - 5 * 39 =
  // 60, and in the last row blue is 20 * 11 = 220. The first four columns have alpha 0, 60, 120
  // and 180. A larger image would need smaller factors.
  test_image ramp{"gradient", 40, 12, {}};
  for (int y = 0; y < ramp.height; ++y)
    for (int x = 0; x < ramp.width; ++x)
      ramp.pixels.push_back(rgba_pixel{std::uint8_t(6 * x), std::uint8_t(255 - 5 * x), std::uint8_t(20 * y),
                                       std::uint8_t(x < 4 ? 60 * x : 255)});
  images.push_back(ramp);
  test_image few{"few colours", 9, 5, {}};
  const rgba_pixel four[4] = {{10, 20, 30, 255}, {200, 0, 0, 128}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  // As i grows the index runs 0, 3, 2, 1 and round again, so all four colours occur, and
  // neighbours along a row always differ.
  for (int i = 0; i < few.width * few.height; ++i) few.pixels.push_back(four[(i * 7) % 4]);
  images.push_back(few);
  test_image clear{"transparent", 5, 3, {}};
  // Red runs from 0 to 14 under alpha 0, so the pixels differ in their bytes though none of them
  // can be seen.
  for (int i = 0; i < 15; ++i) clear.pixels.push_back(rgba_pixel{std::uint8_t(i), 9, 9, 0});
  images.push_back(clear);
  // Large enough for several chunks of rows and of colours on a team.
  test_image grain{"grainy gradient", 100, 80, {}};
  for (int y = 0; y < grain.height; ++y)
    for (int x = 0; x < grain.width; ++x) {
      // The noise is added without wrapping: the largest values are 2 * 99 + 15 = 213 for red, 3 *
      // 79 + 15 = 252 for green and 99 + 79 + 7 = 185 for blue.
      const auto v = static_cast<std::uint32_t>(rng.next());
      grain.pixels.push_back(rgba_pixel{std::uint8_t(2 * x + (v & 15)), std::uint8_t(3 * y + (v >> 4 & 15)),
                                        std::uint8_t(x + y + (v >> 8 & 7)), 255});
    }
  images.push_back(grain);
  return images;
}

// The view only points into rows and into the image's pixels, so both must outlive it, and filling
// the same rows again replaces what an earlier view saw. The address of rows is taken after the
// last push_back, since growth may move the array.
rgba_view view_of(test_image &img, std::vector<rgba_pixel *> &rows) {
  rows.clear();
  for (int y = 0; y < img.height; ++y) rows.push_back(&img.pixels[static_cast<std::size_t>(y) * img.width]);
  return rgba_view{rows.data(), static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height)};
}

// Joins the two parallel arrays into one list in the same order, so that the plain form can start
// from exactly the histogram that the fast form uses.
std::vector<reference::best_colour> as_reference(const best::histogram &h) {
  std::vector<reference::best_colour> out;
  for (std::size_t i = 0; i < h.colors.size(); ++i) out.push_back({h.colors[i], h.counts[i]});
  return out;
}

// Order counts: two palettes with the same entries in different places are not the same, as the
// indices would then mean other colours. The sizes are compared first so that one index is valid
// in both.
bool same(const std::vector<rgba_pixel> &x, const std::vector<rgba_pixel> &y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same_color(x[i], y[i])) return false;
  return true;
}

TEST(BestMode, FastFormEqualsTheReference) {
  for (test_image &img : test_images()) {
    for (int ncolors : {2, 5, 16, 256}) {
      for (bool floyd : {false, true}) {
        SCOPED_TRACE(std::string(img.name) + " ncolors " + std::to_string(ncolors) + (floyd ? " diffused" : ""));
        std::vector<rgba_pixel> want_palette;
        std::vector<std::uint8_t> want;
        reference::best_quantize(img.pixels, img.width, img.height, ncolors, floyd, want_palette, want);

        std::vector<rgba_pixel *> rows;
        const rgba_view view = view_of(img, rows);
        const best::chosen got = best::choose_palette(view, ncolors, message_sink{});
        // A different palette ends the test here, since indices into different palettes could not
        // be compared, and the loop below reads these entries.
        ASSERT_TRUE(same(want_palette, got.colors));
        EXPECT_LE(got.record.size, ncolors);
        EXPECT_EQ(palette_bit_depth(got.record.size), got.record.bit_depth);
        // Entries that are not opaque must come first: with trans_count 2 and size 5, entries 0
        // and 1 have alpha below 255 and entries 2 to 4 have exactly 255. A PNG can then store
        // alpha for the leading entries alone.
        for (int i = 0; i < got.record.size; ++i)
          EXPECT_EQ(i < got.record.trans_count, got.colors[i].a != 255) << "entry " << i;

        std::vector<std::uint8_t> indices(img.pixels.size());
        std::vector<std::uint8_t *> index_rows;
        // The row pointers lead into indices, which has its full size already; growing it after
        // this would leave them dangling.
        for (int y = 0; y < img.height; ++y) index_rows.push_back(&indices[static_cast<std::size_t>(y) * img.width]);
        ASSERT_EQ(0, best::map_image(view, got, floyd, whole_image_sink(index_rows.data())));
        EXPECT_EQ(want, indices);
      }
    }
  }
}

TEST(BestMode, HistogramAndMedianCutMatchTheReference) {
  for (test_image &img : test_images()) {
    SCOPED_TRACE(img.name);
    std::vector<rgba_pixel *> rows;
    const best::histogram h = best::count_colors(view_of(img, rows));
    const std::vector<reference::best_colour> want = reference::best_histogram(img.pixels);
    ASSERT_EQ(want.size(), h.colors.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(same_color(want[i].color, h.colors[i])) << i;
      EXPECT_EQ(want[i].count, h.counts[i]) << i;
    }
    // Transparent pixels count as well: the 5 by 3 transparent image must give 15.
    EXPECT_EQ(img.pixels.size(), h.pixels());
    // Some teams have more threads than the image has rows, as with 8 threads on the transparent
    // image's 3 rows.
    for (unsigned threads : {2u, 3u, 8u}) {
      thread_team team(threads);
      const best::histogram on_team = best::count_colors(view_of(img, rows), &team);
      // The counts are compared in order, so a team must hand back its colours in the order that
      // one thread gives, not just the same set.
      EXPECT_EQ(h.counts, on_team.counts) << threads << " threads";
      EXPECT_EQ(h.colors.size(), on_team.colors.size()) << threads << " threads";
      for (std::size_t i = 0; i < h.colors.size() && i < on_team.colors.size(); ++i)
        ASSERT_TRUE(same_color(h.colors[i], on_team.colors[i])) << threads << " threads, colour " << i;
    }
    for (int size : {1, 3, 8, 64})
      EXPECT_TRUE(same(reference::best_median_cut(want, size), best::median_cut(h, size))) << "size " << size;
  }
}

// An image of more colours than the bound is counted in cells: the fast
// counter, on one thread or on a team whose parts hand their colours on
// several times, gives the plain form's cells, counts and precision.
TEST(BestMode, ManyColoursAreCountedInCells) {
  test_image many{"many colours", 512, 256, {}};
  test_random rng{11};
  for (int i = 0; i < many.width * many.height; ++i) {
    const auto v = static_cast<std::uint32_t>(rng.next());
    // Alpha is 0 to 63 for a quarter of the pixels, any byte for another quarter, and 255 for the
    // rest.
    const std::uint8_t a = (v & 3) == 0 ? std::uint8_t(v >> 26) : (v & 3) == 1 ? std::uint8_t(v >> 24) : 255;
    many.pixels.push_back(rgba_pixel{std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 20), a});
  }
  std::vector<rgba_pixel *> rows;
  const rgba_view view = view_of(many, rows);
  struct row {
    std::size_t max_colours;
    int bits;
  };
  // The expected bits belong to this image and seed: the tighter the bound, the coarser the cells,
  // down to 1 bit for 16 colours. Changing the image means working them out again.
  const row cases[] = {{best::MAX_COLOURS, 8}, {40000, 4}, {1000, 2}, {16, 1}};
  for (const row &r : cases) {
    SCOPED_TRACE(testing::Message() << "at most " << r.max_colours);
    // Zero is none of the expected precisions, so a value left unset by the call would fail the
    // check below.
    int bits = 0;
    const std::vector<reference::best_colour> want = reference::best_histogram(many.pixels, r.max_colours, &bits);
    EXPECT_EQ(r.bits, bits);
    EXPECT_LE(want.size(), r.max_colours);
    const best::histogram h = best::count_colors(view, nullptr, r.max_colours);
    EXPECT_EQ(bits, h.bits);
    ASSERT_EQ(want.size(), h.colors.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(same_color(want[i].color, h.colors[i])) << i;
      ASSERT_EQ(want[i].count, h.counts[i]) << i;
    }
    for (unsigned threads : {2u, 8u}) {
      thread_team team(threads);
      const best::histogram on_team = best::count_colors(view, &team, r.max_colours);
      EXPECT_EQ(h.bits, on_team.bits) << threads << " threads";
      EXPECT_EQ(h.counts, on_team.counts) << threads << " threads";
      ASSERT_EQ(h.colors.size(), on_team.colors.size()) << threads << " threads";
      for (std::size_t i = 0; i < h.colors.size(); ++i)
        ASSERT_TRUE(same_color(h.colors[i], on_team.colors[i])) << threads << " threads, colour " << i;
    }
  }
}

// Lloyd rounds never end above where they started, from median cut's
// palette or from a poor one (which they must improve), and the fast
// objective is the plain one.
TEST(BestMode, RefinementNeverRaisesTheObjective) {
  for (test_image &img : test_images()) {
    std::vector<rgba_pixel *> rows;
    const best::histogram h = best::count_colors(view_of(img, rows));
    const std::vector<reference::best_colour> colours = as_reference(h);
    for (int size : {2, 6, 32}) {
      // Refinement is tried only where colours must share entries; the image of four colours is
      // tested with size 2 alone.
      if (static_cast<std::size_t>(size) >= h.colors.size()) continue;
      SCOPED_TRACE(std::string(img.name) + " size " + std::to_string(size));
      const std::vector<rgba_pixel> start = best::median_cut(h, size);
      // All entries are the same grey, so each is equally near to any colour, and the palette does
      // no better than a single entry would.
      const std::vector<rgba_pixel> poor(static_cast<std::size_t>(size), rgba_pixel{128, 128, 128, 255});
      for (const std::vector<rgba_pixel> &from : {start, poor}) {
        const double before = best::objective(h, from);
        // The doubles must be equal to the last bit, not merely close, so the order in which the
        // fast form adds its terms matters.
        EXPECT_EQ(reference::best_objective(colours, from), before);
        for (int rounds : {1, 3, best::REFINE_ROUNDS}) {
          const std::vector<rgba_pixel> refined = best::refine(h, from, rounds, 1e-3);
          EXPECT_LE(best::objective(h, refined), before) << rounds << " rounds";
          // Refinement may drop entries but must not add any, so callers cannot count on getting
          // back the size they passed.
          EXPECT_LE(refined.size(), from.size());
          EXPECT_TRUE(same(reference::best_refine(colours, from, rounds, 1e-3), refined));
        }
      }
      // The check must be strict here: a refinement that returned its input unchanged would pass
      // every "not above" check in the loop.
      EXPECT_LT(best::objective(h, best::refine(h, poor, 1, 1e-3)), best::objective(h, poor));
    }
  }
}

// The nearest search along the palette's axis finds what a scan of every
// entry finds, for colours anywhere and any hint.
TEST(BestMode, NearestSearchIsExhaustive) {
  test_random rng{11};
  for (int size : {1, 2, 7, 256}) {
    std::vector<rgba_pixel> palette;
    for (int i = 0; i < size; ++i) {
      const auto v = static_cast<std::uint32_t>(rng.next());
      palette.push_back(rgba_pixel{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                   std::uint8_t(i % 3 == 0 ? v >> 24 : 255)});
    }
    if (size == 7) palette[5] = palette[2];  // a tie: the lower index wins
    const best::nearest_search search(palette);
    for (int i = 0; i < 2000; ++i) {
      const auto v = static_cast<std::uint32_t>(rng.next());
      const rgba_pixel p{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
      const int want = reference::best_nearest(palette, p);
      // The hint i % size takes every valid index in turn, and the answer must not depend on it.
      // The fast search is given the pixel in canonical form, while the plain scan takes it as
      // drawn.
      ASSERT_EQ(want, search.find(best::look_of(best::canonical(p)), i % size)) << "size " << size << " pixel " << i;
    }
  }
}

bytes convert(const bytes &png, int ncolors, bool floyd, unsigned threads, std::uint32_t seed) {
  FILE *in = open_bytes(png);
  FILE *out = std::tmpfile();
  convert_settings settings;
  settings.ncolors = ncolors;
  settings.floyd = floyd;
  settings.best = true;
  settings.threads = threads;
  settings.seed = seed;
  // An ASSERT cannot be used in a function that returns a value; with EXPECT a failed conversion
  // is recorded and both streams are still closed.
  EXPECT_EQ(0, convert_stream(in, out, settings));
  std::fclose(in);
  // The position after writing gives the length of the output, so it must be read before the
  // rewind.
  bytes result(static_cast<std::size_t>(std::ftell(out)));
  std::rewind(out);
  EXPECT_EQ(result.size(), std::fread(result.data(), 1, result.size(), out));
  std::fclose(out);
  return result;
}

// Whole conversions: valid palette PNGs within the colour count whose
// pixels are the reference's, the same bytes for any thread count and seed.
TEST(BestMode, ConversionsAreValidAndRepeatable) {
  for (test_image &img : test_images()) {
    std::vector<std::uint8_t> samples;
    for (rgba_pixel p : img.pixels) samples.insert(samples.end(), {p.r, p.g, p.b, p.a});
    const bytes png = make_rgba_png(img.width, img.height, samples);
    std::vector<rgba_pixel *> rows;
    if (img.height > 64) {  // the colours of more than one chunk
      // Makes sure the grainy image still fills more than one chunk; if the chunk grew past its
      // colour count, the thread counts below would no longer test split work.
      ASSERT_GT(best::count_colors(view_of(img, rows)).colors.size(), best::ASSIGN_CHUNK);
    }
    for (int ncolors : {2, 16, 256})
      for (bool floyd : {false, true}) {
        SCOPED_TRACE(std::string(img.name) + " ncolors " + std::to_string(ncolors) + (floyd ? " diffused" : ""));
        const bytes one = convert(png, ncolors, floyd, 1, 1);
        const decoded_palette_png d = decode_palette_png(one);
        ASSERT_TRUE(d.ok);
        // The decoded palette holds three bytes an entry, so 16 colours take 48 bytes.
        EXPECT_LE(d.palette.size() / 3, static_cast<std::size_t>(ncolors));
        std::vector<rgba_pixel> want_palette;
        std::vector<std::uint8_t> want;
        reference::best_quantize(img.pixels, img.width, img.height, ncolors, floyd, want_palette, want);
        EXPECT_EQ(want, d.indices);
        EXPECT_EQ(want_palette.size() * 3, d.palette.size());
        // The seed changes along with the thread count, 199 for 2 threads and 793 for 8; for 0 it
        // is 1, as in the first run, so only the thread setting differs there.
        for (unsigned threads : {2u, 3u, 4u, 8u, 0u})
          EXPECT_EQ(one, convert(png, ncolors, floyd, threads, 99 * threads + 1)) << threads << " threads";
      }
  }
}

}  // namespace
