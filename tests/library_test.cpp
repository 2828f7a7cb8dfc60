// The C interface: the program's bytes and palettes in memory, the
// caller's palette, and every bad call.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <functional>
#include <string>
#include <vector>

#include <ombrette.h>
#include "rwpng/rwpng.h"
#include "reference/best.h"
#include "reference/reference.h"
#include "tests/support/decoded_rgba.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

namespace {

// The seed of a program run under the fixed clock: time ^ pid.
constexpr std::uint32_t FIXED_SEED = 1700000000u ^ 4242u;

// Holds a buffer the library handed out and returns it through omb_free. Its fields are passed by
// address as the result pointers, so one object takes one successful call: a second would
// overwrite data before it was freed. It must not be copied, since both copies would free the same
// buffer.
struct png_bytes {
  void *data = nullptr;
  std::size_t size = 0;
  ~png_bytes() { omb_free(data); }
  // Copies the buffer, so the result may outlive this object. With data null and size 0, as after
  // a refused call, it gives an empty container.
  bytes get() const { return bytes(static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + size); }
};

// The same ownership for an image: a call fills p by address and the destructor hands it to
// omb_image_free. It starts null, so a test that leaves early on a failed ASSERT frees either
// nothing or a finished image.
struct image_ptr {
  omb_image *p = nullptr;
  ~image_ptr() { omb_image_free(p); }
  omb_image *operator->() const { return p; }
};

// Starts from the library's defaults and sets three fields over them, so a test that needs
// threads, best or another level sets it on the result. The seed defaults to the one the program
// has under the fixed clock, which lets the two outputs be compared byte for byte.
omb_options options(int colors, bool dither, std::uint32_t seed = FIXED_SEED) {
  omb_options o;
  omb_options_init(&o);
  o.colors = colors;
  o.dither = dither;
  o.seed = seed;
  return o;
}

// 16 colours without diffusion, each message the log receives kept in
// `lines`.
omb_options logging_to(std::vector<std::string> &lines) {
  // The same settings as the program's "-ordered 16", which the verbose test compares with.
  omb_options o = options(16, false);
  // A lambda without captures converts to the plain function pointer of a C interface, so the
  // vector has to travel through log_user. Each message is copied into a string during the call.
  // The vector must outlive each call made with these options.
  o.log = [](void *user, const char *m) { static_cast<std::vector<std::string> *>(user)->push_back(m); };
  o.log_user = &lines;
  return o;
}

// The CRC of the IHDR chunk of a PNG, after its fields were changed.
std::uint32_t crc_of_ihdr(const bytes &png) { return std::uint32_t(crc32(0, png.data() + 12, 17)); }


// The order of the first entries matters: one test takes the first image, another cuts the list to
// the first two because they are RGBA without extra chunks or interlacing. New inputs belong after
// those.
std::vector<std::pair<std::string, bytes>> inputs() {
  std::vector<std::pair<std::string, bytes>> in;
  // Kind 0 is a gradient whose alpha is x + y, kind 1 scattered opaque colours, and any other kind
  // flat 8 x 8 blocks, opaque in the left half and fully transparent in the right.
  auto rgba = [](int w, int h, int kind) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
      const int x = i % w, y = i / w;
      // The casts wrap: in the 83 x 61 image y * 5 reaches 300, stored as 44. Alpha goes no higher
      // than 82 + 60 = 142, so that image has no opaque pixel.
      if (kind == 0) px.insert(px.end(), {std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(x ^ y), std::uint8_t(x + y)});
      else if (kind == 1) px.insert(px.end(), {std::uint8_t(i * 2654435761u >> 24), std::uint8_t(i * 40503u >> 8), std::uint8_t(i), 255});
      else px.insert(px.end(), {std::uint8_t(x / 8 * 40), 90, std::uint8_t(y / 8 * 60), std::uint8_t(x < w / 2 ? 255 : 0)});
    }
    return px;
  };
  in.push_back({"soft rgba", make_rgba_png(83, 61, rgba(83, 61, 0))});
  in.push_back({"noise, precision lowered", make_rgba_png(300, 200, rgba(300, 200, 1))});
  // 8 columns by 5 rows of blocks make 40 distinct RGBA values. They fit in 256 colours but have
  // to be reduced for 16, so the two counts take different ways through the quantizer.
  in.push_back({"few colours, interlaced", make_rgba_png(64, 40, rgba(64, 40, 2), true)});
  png_recipe s;
  s.width = 9;
  s.height = 4;
  s.color_type = 0;
  s.bit_depth = 4;
  // 9 x 4 = 36 samples run through the 16 values of a 4-bit grey twice and then start a third
  // time.
  for (int i = 0; i < 36; ++i) s.samples.push_back(unsigned(i % 16));
  s.gamma = 0.45455;
  s.has_bkgd = true;
  s.text_before = {{"author", "somebody"}};
  in.push_back({"grey with gamma, background and author", make_png(s)});
  // Every valid file of the PNG test suite, when it is at hand.
  const std::string dir = pngsuite_dir();
  std::vector<std::string> names;
  // With no suite directory, or one that cannot be opened, the list is just the four images made
  // above and the tests still run.
  if (!dir.empty())
    if (DIR *d = opendir(dir.c_str())) {
      while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        // The length test comes first because size() - 4 would wrap on a shorter name. Names
        // starting with x are the suite's deliberately broken files, which a conversion is
        // expected to refuse.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0 && n[0] != 'x') names.push_back(n);
      }
      closedir(d);
    }
  // readdir returns names in no defined order; sorting makes the runs and their failure messages
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) in.push_back({n, read_file(dir + "/" + n)});
  return in;
}

// omb_convert_png gives the program's bytes, and omb_quantize_rgba on the
// decoded pixels its palette and indices, with and without diffusion, in
// the classic mode and in the best one (-best).
TEST(Library, SameBytesAndPalettesAsTheProgram) {
  temp_dir dir;
  // Loaded into the child process alone, this fixes its time and pid, so its seed is the
  // FIXED_SEED that options() gives the library. With a seed from the real clock the two sides
  // would not start alike.
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};
  for (const auto &[name, png] : inputs()) {
    write_file(dir / "in.png", png);
    for (const int colors : {256, 16})
      for (const bool dither : {false, true})
        for (const bool best : {false, true}) {
          SCOPED_TRACE(testing::Message() << name << ", " << colors << (dither ? ", diffusion" : ", -ordered")
                                          << (best ? ", -best" : ""));
          std::vector<std::string> args = {dither ? "-fs" : "-ordered", std::to_string(colors)};
          // The flag goes in front, so the count stays right behind its option: -best -fs 16.
          if (best) args.insert(args.begin(), "-best");
          run_result r = run_program(OMBRETTE_BIN, args, dir.path, dir / "in.png", clock, dir / "out.png");
          ASSERT_EQ(0, r.status) << r.err;
          const bytes want = read_file(dir / "out.png");
          omb_options o = options(colors, dither);
          o.best = best;
          png_bytes got;
          // The whole file is compared, so chunks carried over, filtering and compression have to
          // agree as well as the pixels.
          ASSERT_EQ(OMB_OK, omb_convert_png(png.data(), png.size(), &o, &got.data, &got.size));
          EXPECT_TRUE(want == got.get()) << "the bytes differ";

          std::uint32_t w = 0, h = 0;
          const std::vector<std::uint8_t> px = decode_rgba(png, w, h);
          image_ptr img;
          // The same options as the conversion, but from bare pixels: the palette and indices are
          // then checked against those read back out of the program's PNG.
          ASSERT_EQ(OMB_OK, omb_quantize_rgba(px.data(), w, h, std::size_t(w) * 4, &o, &img.p));
          const decoded_palette_png d = decode_palette_png(want);
          ASSERT_TRUE(d.ok);
          EXPECT_EQ(d.bit_depth, img->bit_depth);
          // A PNG palette holds three bytes an entry, and its alphas come separately, so the count
          // of entries is a third of the bytes.
          ASSERT_EQ(int(d.palette.size() / 3), img->palette_size);
          EXPECT_EQ(int(d.alpha.size()), img->trans_count);
          for (int i = 0; i < img->palette_size; ++i) {
            // A PNG may list fewer alphas than palette entries, and the entries beyond the list
            // are opaque. With 16 entries and 3 alphas, entries 3 to 15 must have alpha 255 in the
            // image.
            const std::uint8_t a = i < int(d.alpha.size()) ? d.alpha[std::size_t(i)] : 255;
            EXPECT_EQ(0, std::memcmp(&d.palette[std::size_t(3 * i)], img->palette[i], 3)) << i;
            EXPECT_EQ(a, img->palette[i][3]) << i;
          }
          // Entries past the palette's end must be zeroed, not left with old values. The OR is 0
          // just when both red and alpha are 0.
          for (int i = img->palette_size; i < 256; ++i) EXPECT_EQ(0, img->palette[i][0] | img->palette[i][3]) << i;
          // The image keeps one byte per pixel whatever its bit depth, so w * h bytes are compared
          // even where the file packs several indices into a byte.
          EXPECT_TRUE(d.indices == std::vector<std::uint8_t>(img->indices, img->indices + std::size_t(w) * h));
        }
  }
}

// omb_encode_png writes omb_quantize_rgba's image as omb_convert_png writes
// the PNG of those pixels (one with no chunk to carry over, not
// interlaced), at any level; a remapped image too.
TEST(Library, EncodeWritesTheBytesOfTheConversion) {
  std::vector<std::pair<std::string, bytes>> plain = inputs();
  plain.resize(2);  // the RGBA images without chunks or interlacing
  for (const auto &[name, png] : plain)
    for (const int level : {9, 1})
      for (const bool dither : {false, true}) {
        SCOPED_TRACE(testing::Message() << name << ", level " << level << (dither ? ", diffusion" : ""));
        omb_options o = options(64, dither);
        // Set before the conversion and used again for the encoding: both must compress at the
        // same level for the bytes to match.
        o.compression_level = level;
        png_bytes want;
        ASSERT_EQ(OMB_OK, omb_convert_png(png.data(), png.size(), &o, &want.data, &want.size));
        std::uint32_t w = 0, h = 0;
        const std::vector<std::uint8_t> px = decode_rgba(png, w, h);
        image_ptr img;
        ASSERT_EQ(OMB_OK, omb_quantize_rgba(px.data(), w, h, std::size_t(w) * 4, &o, &img.p));
        png_bytes got;
        ASSERT_EQ(OMB_OK, omb_encode_png(img.p, &o, &got.data, &got.size));
        EXPECT_TRUE(want.get() == got.get()) << "the bytes differ";
        // Bit depth 0 is the one ombrette writes for the palette's size.
        omb_image chosen = *img.p;
        // A shallow copy: its indices still belong to img, so it stays a plain struct that frees
        // nothing, and img has to outlive it.
        chosen.bit_depth = 0;
        png_bytes same;
        ASSERT_EQ(OMB_OK, omb_encode_png(&chosen, &o, &same.data, &same.size));
        EXPECT_TRUE(want.get() == same.get());
        // A remap to that palette, written and read back, is that image.
        image_ptr again;
        // The palette goes in as flat RGBA bytes, four an entry, which is how the image stores it,
        // so no conversion is needed.
        ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, std::size_t(w) * 4, &img->palette[0][0], img->palette_size,
                                         &o, &again.p));
        png_bytes remapped;
        // Null options stand for the defaults. The level may differ from the one above, so this
        // file is decoded and compared by content, not by bytes.
        ASSERT_EQ(OMB_OK, omb_encode_png(again.p, nullptr, &remapped.data, &remapped.size));
        const decoded_palette_png d = decode_palette_png(remapped.get());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(int(d.alpha.size()), again->trans_count);
        EXPECT_TRUE(d.indices == std::vector<std::uint8_t>(again->indices, again->indices + std::size_t(w) * h));
      }
}

// Takes a valid image and spoils one field at a time, so a refusal can be put down to that field.
TEST(Library, EncodeRefusesAnImageItCannotWrite) {
  // 4 x 6 pixels of 4 bytes, all of the value 200: 24 pixels of a single translucent colour.
  const std::vector<std::uint8_t> px(4 * 6 * 4, 200);
  image_ptr good;
  const omb_options o = options(4, false);
  ASSERT_EQ(OMB_OK, omb_quantize_rgba(px.data(), 4, 6, 16, &o, &good.p));
  // The limits are tested just past the edge: 257 entries where 256 fit, 3 entries where one bit
  // tells 2 apart, and an index equal to palette_size where the highest valid one is palette_size
  // - 1.
  const struct {
    const char *what;
    std::function<void(omb_image &)> change;
  } cases[] = {
      {"width 0", [](omb_image &i) { i.width = 0; }},
      {"no indices", [](omb_image &i) { i.indices = nullptr; }},
      {"palette_size 0", [](omb_image &i) { i.palette_size = 0; }},
      {"palette_size 257", [](omb_image &i) { i.palette_size = 257; }},
      {"bit depth 3", [](omb_image &i) { i.bit_depth = 3; }},
      {"more entries than the depth holds", [](omb_image &i) { i.palette_size = 3, i.bit_depth = 1; }},
      {"trans_count above palette_size", [](omb_image &i) { i.trans_count = i.palette_size + 1; }},
      {"an index not below palette_size", [](omb_image &i) { i.indices[5] = std::uint8_t(i.palette_size); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    omb_image copy = *good.p;
    // The copied struct would share its indices with the good image, and one case writes into
    // them. A copy of the 24 indices keeps that change from reaching the later cases and the final
    // call.
    std::vector<std::uint8_t> indices(good->indices, good->indices + 24);
    copy.indices = indices.data();
    c.change(copy);
    png_bytes out;
    // Set to something other than 0, so that the 0 expected below shows the failing call cleared
    // it.
    out.size = 7;
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_encode_png(&copy, nullptr, &out.data, &out.size));
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(0u, out.size);
  }
  // One object serves the calls below because just the last of them succeeds and hands over a
  // buffer to free.
  png_bytes out;
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_encode_png(nullptr, nullptr, &out.data, &out.size));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_encode_png(good.p, nullptr, nullptr, &out.size));
  // zlib's levels end at 9, so 10 is the first value above them.
  omb_options level = o;
  level.compression_level = 10;
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_encode_png(good.p, &level, &out.data, &out.size));
  // The untouched image is still written at the end, which shows that the refusals above came from
  // the changes and not from the image itself.
  EXPECT_EQ(OMB_OK, omb_encode_png(good.p, nullptr, &out.data, &out.size));
}

// The example client writes what the library gives.
TEST(Library, ExampleClientWritesTheLibrarysBytes) {
  temp_dir dir;
  const auto in = inputs();
  write_file(dir / "in.png", in[0].second);
  run_result r = run_program(EXAMPLE_CONVERT_BIN, {"in.png", "out.png", "64"}, dir.path);
  ASSERT_EQ(0, r.status) << r.err;
  // Uses the plain defaults and not options(): the client is told just the count of colours, so
  // its bytes match if it leaves the seed and the other settings as omb_options_init sets them.
  omb_options o;
  omb_options_init(&o);
  o.colors = 64;
  png_bytes want;
  ASSERT_EQ(OMB_OK, omb_convert_png(in[0].second.data(), in[0].second.size(), &o, &want.data, &want.size));
  EXPECT_TRUE(want.get() == read_file(dir / "out.png"));
  // Three bytes are shorter than the 8-byte PNG signature, so the input fails before any header is
  // read.
  write_file(dir / "bad.png", bytes{1, 2, 3});
  r = run_program(EXAMPLE_CONVERT_BIN, {"bad.png", "bad-out.png"}, dir.path);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("bad.png: The input is not a PNG.\n", r.err);
  // A failed conversion must not leave an output file behind, not even an empty one.
  EXPECT_FALSE(file_exists(dir / "bad-out.png"));
}

// A stride wider than the row reads the same pixels.
// Rows given one by one, anywhere in memory (here bottom row first, with
// padding between), give what the same rows evenly spaced give; a missing
// row is refused.
TEST(Library, RowsGivenOneByOneGiveTheSameImage) {
  const int w = 21, h = 9;
  std::vector<std::uint8_t> tight, scattered(std::size_t(h) * (w * 4 + 7));
  // The braces are needed: with round ones this line would declare a function named rows that
  // takes a parameter h, not a vector of 9 pointers.
  std::vector<const std::uint8_t *> rows(std::size_t{h});
  for (int y = 0; y < h; ++y) {
    // Rows are 21 * 4 + 7 = 91 bytes apart and stored upside down: row 0 starts at byte 728 and
    // row 8 at byte 0. Code that stepped from the first row by a fixed stride would read the wrong
    // pixels.
    std::uint8_t *row = scattered.data() + std::size_t(h - 1 - y) * (w * 4 + 7);
    rows[std::size_t(y)] = row;
    for (int x = 0; x < w; ++x) {
      const std::uint8_t p[4] = {std::uint8_t(x * 11), std::uint8_t(y * 27), std::uint8_t(x ^ y), std::uint8_t(x % 3 ? 255 : 90)};
      tight.insert(tight.end(), p, p + 4);
      std::memcpy(row + 4 * x, p, 4);
    }
  }
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    // Diffusion is on with one thread and off with three, so two rounds cover both ways of mapping
    // and both thread counts.
    omb_options o = options(6, threads == 1, 5);
    o.threads = threads;
    image_ptr a, b;
    ASSERT_EQ(OMB_OK, omb_quantize_rgba(tight.data(), w, h, w * 4, &o, &a.p));
    ASSERT_EQ(OMB_OK, omb_quantize_rgba_rows(rows.data(), w, h, &o, &b.p));
    EXPECT_EQ(0, std::memcmp(a->palette, b->palette, sizeof a->palette));
    EXPECT_EQ(a->trans_count, b->trans_count);
    EXPECT_EQ(0, std::memcmp(a->indices, b->indices, std::size_t(w) * h));
  }
  image_ptr none;
  // The missing row is in the middle, so looking at the first pointer is not enough to refuse the
  // call.
  rows[4] = nullptr;
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgba_rows(rows.data(), w, h, nullptr, &none.p));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgba_rows(nullptr, w, h, nullptr, &none.p));
  // No refused call may leave an image behind; p is still null, so there is nothing to free.
  EXPECT_EQ(nullptr, none.p);
}

// Three bytes a pixel are the same pixels with alpha 255, the padding
// between rows skipped.
TEST(Library, RgbIsOpaqueRgba) {
  const int w = 23, h = 11, stride = w * 3 + 5;
  // The 5 padding bytes of each 74-byte row keep the value 0xCD. If they were read as pixels, the
  // colours and positions would no longer match those of the tight RGBA copy.
  std::vector<std::uint8_t> rgb(std::size_t(h) * stride, 0xCD), rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t p[3] = {std::uint8_t(x * 11 + y), std::uint8_t(y * 23), std::uint8_t(x ^ (y * 3))};
      std::memcpy(&rgb[std::size_t(y) * stride + 3 * std::size_t(x)], p, 3);
      rgba.insert(rgba.end(), {p[0], p[1], p[2], 255});
    }
  for (const unsigned threads : {1u, 3u})
    for (const bool dither : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, diffusion " << dither);
      omb_options o = options(7, dither, 9);
      o.threads = threads;
      image_ptr a, b;
      ASSERT_EQ(OMB_OK, omb_quantize_rgba(rgba.data(), w, h, w * 4, &o, &a.p));
      ASSERT_EQ(OMB_OK, omb_quantize_rgb(rgb.data(), w, h, stride, &o, &b.p));
      EXPECT_EQ(0, std::memcmp(a->palette, b->palette, sizeof a->palette));
      // With alpha 255 throughout, no palette entry needs an alpha of its own.
      EXPECT_EQ(0, b->trans_count);
      EXPECT_EQ(0, std::memcmp(a->indices, b->indices, std::size_t(w) * h));
    }
  image_ptr none;
  // 68 bytes, one less than the 69 that a row of 23 pixels takes.
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgb(rgb.data(), w, h, w * 3 - 1, nullptr, &none.p));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgb(nullptr, w, h, stride, nullptr, &none.p));
  EXPECT_EQ(nullptr, none.p);
}

// Rows of 4 bytes whose fourth is a pad byte are opaque RGB, whatever the
// pad holds. The caller's pixels are left as they were by every call: without
// diffusion on more than one thread they are read in place, here on an image
// of more colours than the histogram takes, whose precision is lowered. The
// best mode gives the same whatever the count of threads and the layout.
TEST(Library, PixelsReadInPlaceStayAsTheyWere) {
  const int w = 300, h = 160;
  // The standard fixes this generator's output for a given seed, so the same image is tested on
  // each platform.
  std::mt19937 random(5);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3), rgbx(std::size_t(w) * h * 4), rgba(rgbx.size());
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    // One random byte goes to the same channel of the three buffers, which therefore differ just
    // in their fourth byte.
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgbx[4 * i + c] = rgba[4 * i + c] = std::uint8_t(random());
    // Every seventh pad byte is random and the rest are 255. If the pad were taken for alpha,
    // those pixels would become translucent and the result would differ from the RGB one.
    rgbx[4 * i + 3] = std::uint8_t(i % 7 == 0 ? random() : 255);
    rgba[4 * i + 3] = std::uint8_t(i % 5 == 0 ? random() : 255);
  }
  // These point into the pixel buffers, which must not be resized from here on.
  std::vector<const std::uint8_t *> rgbx_rows, rgba_rows;
  for (int y = 0; y < h; ++y) {
    rgbx_rows.push_back(rgbx.data() + std::size_t(y) * w * 4);
    rgba_rows.push_back(rgba.data() + std::size_t(y) * w * 4);
  }
  // Copies to compare with after the calls, since a call working in place could otherwise change
  // its input unnoticed.
  const std::vector<std::uint8_t> rgbx_before = rgbx, rgba_before = rgba;
  for (const bool best : {false, true})
    for (const bool dither : {false, true}) {
      omb_options one = options(256, dither, 3);
      one.best = best;
      image_ptr want_rgb, want_rgba;
      ASSERT_EQ(OMB_OK, omb_quantize_rgb(rgb.data(), w, h, std::size_t(w) * 3, &one, &want_rgb.p));
      ASSERT_EQ(OMB_OK, omb_quantize_rgba(rgba.data(), w, h, std::size_t(w) * 4, &one, &want_rgba.p));
      // Guards the comparisons below: if the best flag were ignored, the layouts and thread counts
      // would still agree with each other and the test would pass without having tried the mode.
      if (best) {
        omb_options classic = one;
        classic.best = 0;
        image_ptr c;
        ASSERT_EQ(OMB_OK, omb_quantize_rgb(rgb.data(), w, h, std::size_t(w) * 3, &classic, &c.p));
        EXPECT_NE(0, std::memcmp(c->palette, want_rgb->palette, sizeof c->palette)) << "best not read";
      }
      // Neither 3 nor 7 divides the 160 rows evenly, so an even split of the rows among the
      // threads is not possible.
      for (const unsigned threads : {1u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, diffusion " << dither << ", best " << best);
        omb_options o = one;
        o.threads = threads;
        image_ptr x, a, r;
        ASSERT_EQ(OMB_OK, omb_quantize_rgbx_rows(rgbx_rows.data(), w, h, &o, &x.p));
        ASSERT_EQ(OMB_OK, omb_quantize_rgba(rgba.data(), w, h, std::size_t(w) * 4, &o, &a.p));
        ASSERT_EQ(OMB_OK, omb_quantize_rgba_rows(rgba_rows.data(), w, h, &o, &r.p));
        EXPECT_TRUE(rgbx == rgbx_before && rgba == rgba_before);
        for (const omb_image *got : {x.p, a.p, r.p}) {
          // The padded rows must match the RGB result; the two RGBA layouts must match the RGBA
          // one, with its translucent pixels.
          const omb_image *want = got == x.p ? want_rgb.p : want_rgba.p;
          EXPECT_EQ(0, std::memcmp(want->palette, got->palette, sizeof want->palette));
          EXPECT_EQ(want->trans_count, got->trans_count);
          EXPECT_EQ(0, std::memcmp(want->indices, got->indices, std::size_t(w) * h));
        }
      }
    }
  image_ptr none;
  rgbx_rows[7] = nullptr;
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgbx_rows(rgbx_rows.data(), w, h, nullptr, &none.p));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgbx_rows(nullptr, w, h, nullptr, &none.p));
  EXPECT_EQ(nullptr, none.p);
}

// The same pixels go in as tight rows of 52 bytes and as rows of 64, with diffusion on, so one
// wrongly read pixel could also change those after it.
TEST(Library, StrideSkipsTheRowsPadding) {
  const int w = 13, h = 7;
  std::vector<std::uint8_t> tight, padded;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t p[4] = {std::uint8_t(x * 19), std::uint8_t(y * 30), std::uint8_t(x * y), std::uint8_t(200 + x)};
      tight.insert(tight.end(), p, p + 4);
      padded.insert(padded.end(), p, p + 4);
    }
    // 12 bytes are three whole pixels, so a reader that ignored the stride would still find
    // well-formed pixels and give no error; the comparison of the results is what shows it.
    padded.insert(padded.end(), 12, 0xAB);
  }
  const omb_options o = options(8, true, 5);
  image_ptr a, b;
  ASSERT_EQ(OMB_OK, omb_quantize_rgba(tight.data(), w, h, w * 4, &o, &a.p));
  ASSERT_EQ(OMB_OK, omb_quantize_rgba(padded.data(), w, h, w * 4 + 12, &o, &b.p));
  EXPECT_EQ(0, std::memcmp(a->palette, b->palette, sizeof a->palette));
  EXPECT_EQ(0, std::memcmp(a->indices, b->indices, std::size_t(w) * h));
}

// Checks each index against the reference search and the palette byte for byte: it must not be
// sorted, merged or cut, even where entries repeat.
TEST(Library, RemapKeepsTheCallersPalette) {
  // Ties (a repeated entry, equal distances), translucent entries after
  // opaque ones, and a one-entry palette.
  const std::vector<std::vector<std::array<std::uint8_t, 4>>> palettes = {
      {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 0, 0, 100}, {0, 0, 0, 255}, {10, 200, 30, 0}, {64, 64, 64, 255}},
      {{40, 40, 40, 255}, {40, 40, 40, 255}, {200, 10, 10, 254}, {90, 90, 200, 255}},
      {{77, 66, 55, 44}},
  };
  const int w = 37, h = 11;
  std::vector<std::uint8_t> px;
  test_random random{9};
  for (int i = 0; i < w * h; ++i) {
    const std::uint32_t s = random.next();
    // Two pixels in three are opaque; the third takes its alpha from the low byte of the random
    // number.
    px.insert(px.end(), {std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8), std::uint8_t(i % 3 ? 255 : s)});
  }
  // The count reaches up to the last entry that is not opaque. In the first palette that is entry
  // 4, with alpha 0, so the count is 5, opaque entries before it included; in the second it is
  // entry 2, giving 3.
  const int want_trans[] = {5, 3, 1};
  for (std::size_t k = 0; k < palettes.size(); ++k) {
    SCOPED_TRACE(k);
    const auto &pal = palettes[k];
    const int size = int(pal.size());
    std::vector<std::uint8_t> flat;
    for (const auto &e : pal) flat.insert(flat.end(), e.begin(), e.end());
    const std::uint8_t *entries = flat.data();
    const omb_options o = options(256, false);
    image_ptr img;
    ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, w * 4, entries, size, &o, &img.p));
    EXPECT_EQ(size, img->palette_size);
    EXPECT_EQ(want_trans[k], img->trans_count);
    // The smallest PNG depth that holds the palette: 1 entry takes 1 bit, 4 entries 2 bits, 6
    // entries 4 bits.
    EXPECT_EQ(size <= 2 ? 1 : size <= 4 ? 2 : 4, img->bit_depth);
    EXPECT_EQ(0, std::memcmp(flat.data(), img->palette, flat.size()));
    std::vector<rgba_pixel> entries_as_colors;
    for (const auto &e : pal) entries_as_colors.push_back({e[0], e[1], e[2], e[3]});
    for (int i = 0; i < w * h; ++i) {
      const rgba_pixel p{px[std::size_t(4 * i)], px[std::size_t(4 * i + 1)], px[std::size_t(4 * i + 2)], px[std::size_t(4 * i + 3)]};
      ASSERT_EQ(reference::nearest(entries_as_colors.data(), size, p), img->indices[i]) << i;
    }
    // With diffusion, an image of the palette's own colours carries no
    // error, and comes back exactly (the first entry of a repeated colour).
    std::vector<std::uint8_t> own;
    // 7 shares no factor with the sizes 6, 4 and 1, so the walk reaches each entry. With 4 entries
    // it goes 0, 3, 2, 1 and starts again.
    for (int i = 0; i < w * h; ++i) own.insert(own.end(), pal[std::size_t(i * 7 % size)].begin(), pal[std::size_t(i * 7 % size)].end());
    const omb_options fs = options(256, true, 77);
    image_ptr back;
    ASSERT_EQ(OMB_OK, omb_remap_rgba(own.data(), w, h, w * 4, entries, size, &fs, &back.p));
    for (int i = 0; i < w * h; ++i) {
      const int e = i * 7 % size;
      // A repeated colour must come back as its first entry: in the first palette entry 3 equals
      // entry 0, so pixels made from entry 3 are expected to have index 0.
      const int first = int(std::find(pal.begin(), pal.end(), pal[std::size_t(e)]) - pal.begin());
      ASSERT_EQ(first, back->indices[i]) << i;
    }
  }
}

// With best the caller's palette is kept and the pixels are mapped as the
// mode maps them: each to the nearest entry by the mode's distance, the
// seed unread; with its diffusion, an image of the palette's own colours
// carries no error.
TEST(Library, RemapInTheBestModeUsesItsDistance) {
  const std::vector<rgba_pixel> pal = {{0, 0, 0, 255},   {250, 250, 250, 255}, {200, 30, 30, 120}, {0, 0, 0, 255},
                                       {20, 90, 200, 255}, {128, 128, 128, 40},  {90, 160, 60, 255}};
  std::vector<std::uint8_t> flat;
  for (const rgba_pixel &e : pal) flat.insert(flat.end(), {e.r, e.g, e.b, e.a});
  const int w = 41, h = 13, size = int(pal.size());
  std::vector<std::uint8_t> px, own;
  test_random random{21};
  for (int i = 0; i < w * h; ++i) {
    const std::uint32_t s = random.next();
    px.insert(px.end(), {std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8), std::uint8_t(i % 3 ? 255 : s)});
    // 5 and 7 share no factor, so the pixels go through the entries in the order 0, 5, 3, 1, 6, 4,
    // 2.
    const rgba_pixel e = pal[std::size_t(i * 5 % size)];
    own.insert(own.end(), {e.r, e.g, e.b, e.a});
  }
  omb_options o = options(256, false);
  o.best = 1;
  image_ptr img, classic;
  ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, w * 4, flat.data(), size, &o, &img.p));
  EXPECT_EQ(size, img->palette_size);
  // The last translucent entry is number 5, with alpha 40, so six alphas are counted although
  // three of the first five entries are opaque.
  EXPECT_EQ(6, img->trans_count);
  EXPECT_EQ(0, std::memcmp(flat.data(), img->palette, flat.size()));
  for (int i = 0; i < w * h; ++i) {
    const rgba_pixel p{px[std::size_t(4 * i)], px[std::size_t(4 * i + 1)], px[std::size_t(4 * i + 2)], px[std::size_t(4 * i + 3)]};
    ASSERT_EQ(reference::best_nearest(pal, p), img->indices[i]) << i;
  }
  o.best = 0;
  ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, w * 4, flat.data(), size, &o, &classic.p));
  // Shows that this image can tell the two modes apart; if both chose the same entries, the check
  // against the reference would not prove which distance was used.
  EXPECT_NE(0, std::memcmp(img->indices, classic->indices, std::size_t(w) * h)) << "the distances should differ";

  o = options(256, true, 1);
  // The assignment above replaced the whole struct, so best has to be set again.
  o.best = 1;
  image_ptr back, noisy1, noisy2;
  ASSERT_EQ(OMB_OK, omb_remap_rgba(own.data(), w, h, w * 4, flat.data(), size, &o, &back.p));
  // The expected index is looked up and not taken as i * 5 % size, because entries 0 and 3 are the
  // same colour and the reference settles which of them is chosen.
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(reference::best_nearest(pal, pal[std::size_t(i * 5 % size)]), back->indices[i]) << i;
  ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, w * 4, flat.data(), size, &o, &noisy1.p));
  // A seed other than the 1 used before: equal indices show that this mode's diffusion does not
  // depend on it.
  o.seed = 99;
  ASSERT_EQ(OMB_OK, omb_remap_rgba(px.data(), w, h, w * 4, flat.data(), size, &o, &noisy2.p));
  EXPECT_EQ(0, std::memcmp(noisy1->indices, noisy2->indices, std::size_t(w) * h));
  EXPECT_NE(0, std::memcmp(noisy1->indices, img->indices, std::size_t(w) * h)) << "diffusion should move some pixels";
}

// Runs a table of faulty calls, each with its expected status, then checks that the results a call
// was given are cleared and the others left alone.
TEST(Library, BadCallsGetTheirStatus) {
  const std::uint8_t px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint8_t pal[8] = {0, 0, 0, 255, 255, 255, 255, 255};
  const bytes good = make_rgba_png(2, 2, std::vector<std::uint8_t>(px, px + 16));
  // The last 20 bytes are the 12-byte end chunk and 8 bytes of the chunk before it. The signature
  // and header remain, so the input counts as a damaged PNG and not as something else.
  const bytes cut(good.begin(), good.end() - 20);
  const bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};
  // A header that declares 20000 x 20000 pixels, and a little image data.
  png_recipe big;
  big.width = 20000;
  big.height = 1;
  // Samples for a single row are enough: the declared height is changed afterwards, and the call
  // must fail on the declared size.
  big.samples.assign(20000 * 4, 7);
  bytes huge = make_png(big);
  // The 8-byte signature and the chunk's length and type come first, so the width is at byte 16
  // and the height at byte 20, high byte first. 0x4E20 is 20000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x4E, huge[19] = 0x20;  // width stays; height becomes 20000
  huge[20] = 0, huge[21] = 0, huge[22] = 0x4E, huge[23] = 0x20;
  // The checksum covers the type and the 13 bytes of fields, 17 bytes from byte 12, and is stored
  // at byte 29. It has to be renewed after the edit, or the file would be refused for its checksum
  // and the size limit would not be tested.
  const std::uint32_t crc = crc_of_ihdr(huge);
  for (int k = 0; k < 4; ++k) huge[29 + std::size_t(k)] = std::uint8_t(crc >> (24 - 8 * k));
  // The same with another declared size: the pixel limit comes before
  // libpng's own limits on width and height, which still refuse a header
  // that is within the pixel limit.
  auto declaring = [&](std::uint32_t w, std::uint32_t h) {
    // Works on a copy of the finished file, so huge keeps its own size for the table below.
    bytes b = huge;
    for (int k = 0; k < 4; ++k) {
      b[16 + std::size_t(k)] = std::uint8_t(w >> (24 - 8 * k));
      b[20 + std::size_t(k)] = std::uint8_t(h >> (24 - 8 * k));
    }
    const std::uint32_t c = crc_of_ihdr(b);
    for (int k = 0; k < 4; ++k) b[29 + std::size_t(k)] = std::uint8_t(c >> (24 - 8 * k));
    return b;
  };
  // 0x7FFFFFFF is the largest width or height a PNG may declare. 46341 squared is 2147488281, just
  // above 2^31 - 1, so a product kept in a signed 32-bit integer would overflow and could slip
  // under the limit.
  const bytes widest = declaring(0x7FFFFFFF, 1), tallest = declaring(1, 0x7FFFFFFF),
              square = declaring(46341, 46341), wide_within = declaring(2000000, 1);

  // One below and one above the accepted range of 2 to 256 colours.
  omb_options colors1 = options(1, false), colors257 = options(257, false);
  // Each call gets the result pointers that it is given below, set to
  // something else first: every one it takes must come back cleared.
  struct row {
    const char *name;
    omb_status want;
    // Receives the addresses of an image pointer, an output pointer and a size. A call passes on
    // those its function takes; the ones left unnamed must come back unchanged.
    std::function<omb_status(omb_image **, void **, std::size_t *)> call;
  };
  // The lambdas hold references to the buffers and options above, which must live until the loop
  // has run. Apart from the 1 and 257 colour rows, the options are null, so they cannot be the
  // cause of a refusal.
  const row rows[] = {
      {"quantize: null pixels", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(nullptr, 2, 2, 8, nullptr, r); }},
      {"quantize: width 0", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(px, 0, 2, 8, nullptr, r); }},
      {"quantize: height 0", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(px, 2, 0, 8, nullptr, r); }},
      {"quantize: short stride", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(px, 2, 2, 7, nullptr, r); }},
      {"quantize: 1 colour", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(px, 2, 2, 8, &colors1, r); }},
      {"quantize: 257 colours", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_quantize_rgba(px, 2, 2, 8, &colors257, r); }},
      {"quantize: no result", OMB_ERROR_ARGUMENT, [&](omb_image **, void **, std::size_t *) { return omb_quantize_rgba(px, 2, 2, 8, nullptr, nullptr); }},
      {"remap: null pixels", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(nullptr, 2, 2, 8, pal, 2, nullptr, r); }},
      {"remap: null palette", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(px, 2, 2, 8, nullptr, 2, nullptr, r); }},
      {"remap: palette size 0", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(px, 2, 2, 8, pal, 0, nullptr, r); }},
      {"remap: palette size 257", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(px, 2, 2, 8, pal, 257, nullptr, r); }},
      {"remap: short stride", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(px, 2, 2, 4, pal, 2, nullptr, r); }},
      {"remap: no result", OMB_ERROR_ARGUMENT, [&](omb_image **, void **, std::size_t *) { return omb_remap_rgba(px, 2, 2, 8, pal, 2, nullptr, nullptr); }},
      {"remap: width 0", OMB_ERROR_ARGUMENT, [&](omb_image **r, void **, std::size_t *) { return omb_remap_rgba(px, 0, 2, 8, pal, 2, nullptr, r); }},
      {"convert: null input", OMB_ERROR_ARGUMENT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(nullptr, 10, nullptr, o, n); }},
      {"convert: null output", OMB_ERROR_ARGUMENT, [&](omb_image **, void **, std::size_t *n) { return omb_convert_png(good.data(), good.size(), nullptr, nullptr, n); }},
      {"convert: null size", OMB_ERROR_ARGUMENT, [&](omb_image **, void **o, std::size_t *) { return omb_convert_png(good.data(), good.size(), nullptr, o, nullptr); }},
      {"convert: 257 colours", OMB_ERROR_ARGUMENT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(good.data(), good.size(), &colors257, o, n); }},
      {"convert: empty", OMB_ERROR_NOT_PNG, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(good.data(), 0, nullptr, o, n); }},
      {"convert: jpeg", OMB_ERROR_NOT_PNG, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(jpeg.data(), jpeg.size(), nullptr, o, n); }},
      {"convert: truncated", OMB_ERROR_PNG, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(cut.data(), cut.size(), nullptr, o, n); }},
      {"convert: 20000 x 20000 under the default limit", OMB_ERROR_LIMIT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(huge.data(), huge.size(), nullptr, o, n); }},
      {"convert: 2^31-1 x 1 under the default limit", OMB_ERROR_LIMIT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(widest.data(), widest.size(), nullptr, o, n); }},
      {"convert: 1 x 2^31-1 under the default limit", OMB_ERROR_LIMIT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(tallest.data(), tallest.size(), nullptr, o, n); }},
      {"convert: 46341 x 46341 under the default limit", OMB_ERROR_LIMIT, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(square.data(), square.size(), nullptr, o, n); }},
      {"convert: 2000000 x 1 within the limit, beyond libpng's width", OMB_ERROR_PNG, [&](omb_image **, void **o, std::size_t *n) { return omb_convert_png(wide_within.data(), wide_within.size(), nullptr, o, n); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Its address is a value that is not null, to show whether a call cleared the pointer. Plain
    // pointers are used and not the owning types, which would try to free this local object.
    omb_image dummy{};
    omb_image *img = &dummy;
    void *out = &dummy;
    std::size_t size = 99;
    EXPECT_EQ(r.want, r.call(&img, &out, &size));
    // The row's name decides what is checked: names starting with "convert" are expected to clear
    // the output and size, the others the image. Renaming a row, or the words "no result", changes
    // its checks.
    const bool image_call = std::string(r.name).rfind("convert", 0) != 0;
    const bool given_image = image_call && std::string(r.name).find("no result") == std::string::npos;
    const bool given_out = !image_call && std::string(r.name) != "convert: null output";
    const bool given_size = !image_call && std::string(r.name) != "convert: null size";
    EXPECT_EQ(given_image ? nullptr : &dummy, img);
    // A row that passed null in place of this pointer cannot have changed it, so the old address
    // is expected there; the same holds for the size and its 99.
    EXPECT_EQ(given_out ? nullptr : static_cast<void *>(&dummy), out);
    EXPECT_EQ(given_size ? 0u : 99u, size);
  }
  // Compares the numbers in the header with the string in the library, so the two cannot drift
  // apart.
  EXPECT_EQ(std::to_string(OMB_VERSION_MAJOR) + "." + std::to_string(OMB_VERSION_MINOR) + "." + std::to_string(OMB_VERSION_PATCH), omb_version());
  for (int s = 0; s <= 6; ++s) EXPECT_NE(nullptr, omb_status_string(omb_status(s)));
  // Both must accept null, as free does; the owning types above rely on it when a call gave no
  // result.
  omb_image_free(nullptr);
  omb_free(nullptr);
}

// The log receives what -verbose prints about the image, line for line.
TEST(Library, LogGetsTheVerboseText) {
  temp_dir dir;
  for (const auto &[name, png] : inputs()) {
    SCOPED_TRACE(name);
    write_file(dir / "in.png", png);
    // The fixed clock is not loaded here, so the program's seed may differ from the library's; the
    // text for an image without diffusion has to be the same all the same.
    run_result r = run_program(OMBRETTE_BIN, {"-verbose", "-ordered", "16"}, dir.path, dir / "in.png", {},
                               dir / "out.png");
    ASSERT_EQ(0, r.status);
    // Less the program's own lines: the input's name, and the summary.
    const std::string head = "stdin:\n", tail = "\nNo errors detected while quantizing 1 image.\n";
    ASSERT_EQ(0u, r.err.find(head));
    // The summary must end the output exactly, so the text cut out below is what lies between the
    // two fixed parts and nothing else.
    ASSERT_EQ(r.err.size() - tail.size(), r.err.rfind(tail));
    // A new list for each input, so the messages of one image are not compared with the text of
    // another.
    std::vector<std::string> lines;
    omb_options o = logging_to(lines);
    png_bytes out;
    ASSERT_EQ(OMB_OK, omb_convert_png(png.data(), png.size(), &o, &out.data, &out.size));
    std::string log;
    for (const std::string &line : lines) {
      // One whole line a call, the pieces of "  making histogram..." and
      // "%d colors found" joined.
      EXPECT_EQ(line.size() - 1, line.find('\n')) << line;
      log += line;
    }
    // The messages are joined without separators, as each brings its own newline, and must equal
    // the program's text byte for byte.
    EXPECT_EQ(r.err.substr(head.size(), r.err.size() - head.size() - tail.size()), log);
  }
}

// A failure's messages reach the log as whole lines too, libpng's own among
// them.
TEST(Library, LogGetsLibpngsMessageAsALine) {
  const std::uint8_t px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const bytes good = make_rgba_png(2, 2, std::vector<std::uint8_t>(px, px + 16));
  // The same cut as in the table of bad calls: the header can be read, and the failure comes while
  // libpng reads the image.
  const bytes cut(good.begin(), good.end() - 20);
  std::vector<std::string> lines;
  omb_options o = logging_to(lines);
  png_bytes out;
  ASSERT_EQ(OMB_ERROR_PNG, omb_convert_png(cut.data(), cut.size(), &o, &out.data, &out.size));
  // Stops here on an empty list, since front() and back() below need at least one message.
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 looks at the start alone, so this asks for a prefix. The rest of the
  // line is libpng's own wording and is left open.
  EXPECT_EQ(0u, lines.front().rfind("rwpng libpng error: ", 0)) << lines.front();
  for (const std::string &line : lines) EXPECT_EQ(line.size() - 1, line.find('\n')) << line;
  // The reader's own message comes last, after libpng's, and is compared in full because its text
  // does not depend on libpng.
  EXPECT_EQ("  rwpng_read_image() error\n", lines.back());
}

}  // namespace
