// The PNG layer: what the reader delivers, what the writer writes, and how
// libpng errors come back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "pipeline/pipeline.h"
#include "pipeline/write_indexed.h"
#include "quantize/mediancut/palette_order.h"
#include "rwpng/rwpng.h"
#include "tests/support/png_fixture.h"

namespace {

// Messages collected in a string.
message_sink string_sink(std::string &text) {
  // The lambda captures nothing, so it converts to the plain function pointer the sink holds. The
  // string travels as the user pointer and is not copied, so it must outlive each use of the sink.
  return {[](void *user, const char *m) { *static_cast<std::string *>(user) += m; }, &text};
}

// A record whose pixels and text go when the test is done with it.
struct read_record : rwpng_image {
  // Value-initialising the base leaves no field indeterminate, so the destructor can run even if a
  // test ends before its first read.
  read_record() : rwpng_image{} {}
  // The destructor frees what the pointers refer to, so a copy would free the same pixels and text
  // a second time.
  read_record(const read_record &) = delete;
  read_record &operator=(const read_record &) = delete;
  ~read_record() {
    // This also runs when an ASSERT leaves the test early. Some tests have already freed the
    // pixels by then, so freeing has to tolerate a second call on the same record.
    rwpng_free_pixels(this);
    rwpng_free_text(this);
  }
};

// What one read gave: the return code, a copy of the pixels and the messages printed. The pixels
// stay empty when the code is not 0.
struct read_result {
  int code;
  std::vector<std::uint8_t> rgba;
  std::string err;
};

// Runs the reader over bytes in memory by way of a FILE, and checks on each call what must hold
// whether the read worked or not. The pixels are copied out, so the result stays valid after the
// record's own buffers are freed or reused.
read_result read_bytes(const bytes &png, rwpng_image &img) {
  std::FILE *f = open_bytes(png);
  read_result r{0, {}, ""};
  img.messages = string_sink(r.err);
  r.code = rwpng_read_image(f, &img);
  // The sink points into r, which belongs to this call. Leaving it in the record would give a
  // later user of the record a pointer to a string that is gone.
  img.messages = message_sink{};
  std::fclose(f);
  // Only a successful read leaves pixels to copy. The size is widened to size_t before the
  // multiplication so that it is not computed in 32 bits.
  if (r.code == 0) r.rgba.assign(img.rgba_pixels, img.rgba_pixels + std::size_t(img.row_bytes) * img.height);
  // Both libpng handles must be released on success and on failure alike, and the status kept in
  // the record must agree with the returned code.
  EXPECT_EQ(nullptr, img.png_handle);
  EXPECT_EQ(nullptr, img.info_handle);
  EXPECT_EQ(r.code, img.status);
  return r;
}

// Samples stored per pixel for a PNG colour type: grey (0) and palette index (3) have one, RGB (2)
// three, grey with alpha (4) two, and the remaining type, RGBA (6), four.
int channels(int color_type) {
  return color_type == 0 || color_type == 3 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
}

// Spreads pixel i's samples over the range of the bit depth.
unsigned sample_value(int i, int k, int depth) {
  // The remainder keeps the sample inside the depth's range. Pixel 2, channel 1 gives 74 + 101 + 2
  // = 177, which stays 177 at 8 bits and becomes 177 % 16 = 1 at 4 bits.
  unsigned max = (1u << depth) - 1;
  return (unsigned(i) * 37u + unsigned(k) * 101u + unsigned(i * k)) % (max + 1);
}

// The test builds the source samples and the expected RGBA side by side from the same values, then
// compares the whole image. Interlaced and plain files must deliver identical pixels.
TEST(RwpngRead, EveryColourTypeAndDepthBecomesRgba) {
  struct row {
    int color_type, depth;
    bool trns;
  };
  // The rows without tRNS are the fifteen pairs of colour type and depth that PNG allows. Types 4
  // and 6 have no tRNS row because they carry alpha already and the format forbids the chunk
  // there.
  const row rows[] = {
      {0, 1, false}, {0, 2, false}, {0, 4, false}, {0, 8, false}, {0, 16, false}, {0, 8, true},
      {2, 8, false}, {2, 16, false}, {2, 8, true}, {2, 16, true},
      {3, 1, false}, {3, 2, false}, {3, 4, false}, {3, 8, false},
      {3, 1, true},  {3, 2, true},  {3, 4, true},  {3, 8, true},
      {4, 8, false}, {4, 16, false}, {6, 8, false}, {6, 16, false},
  };
  // Seven pixels do not fill the last byte of a row at 1, 2 or 4 bits, so the padding bits get
  // tested. With at least five columns and five rows, none of the seven interlace passes is empty.
  const int w = 7, h = 5;
  for (const row &r : rows)
    for (bool interlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << r.color_type << " depth " << r.depth
                                      << (r.trns ? " tRNS" : "") << (interlace ? " interlaced" : ""));
      png_recipe s;
      s.width = w;
      s.height = h;
      s.color_type = r.color_type;
      s.bit_depth = r.depth;
      s.interlace = interlace;
      const int entries = r.color_type == 3 ? (1 << r.depth) : 0;
      // The casts wrap modulo 256 for the higher entries. Since 3 is odd, the red values of up to
      // 256 entries are all different, so a wrong index cannot produce the right colour.
      for (int e = 0; e < entries; ++e)
        s.palette.insert(s.palette.end(), {std::uint8_t(e * 3 + 1), std::uint8_t(200 - e), std::uint8_t(e * 7)});
      // Only the first entries get an alpha: 10, 60 and 110, or just 10 and 60 for a 1-bit
      // palette. The entries after them have none and must come out opaque.
      if (r.trns && r.color_type == 3)
        for (int e = 0; e < std::min(entries, 3); ++e) s.trns_alpha.push_back(std::uint8_t(10 + 50 * e));
      // The transparent colour is exactly that of pixel 0, so there is always a pixel that matches
      // it. The expected alpha below is 255 all the same: for grey and RGB the reader does not
      // turn tRNS into transparency.
      if (r.trns && r.color_type == 0) s.trns_color = {sample_value(0, 0, r.depth)};
      if (r.trns && r.color_type == 2)
        s.trns_color = {sample_value(0, 0, r.depth), sample_value(0, 1, r.depth), sample_value(0, 2, r.depth)};
      std::vector<std::uint8_t> want;
      for (int i = 0; i < w * h; ++i) {
        std::vector<unsigned> v;
        for (int k = 0; k < channels(r.color_type); ++k) v.push_back(sample_value(i, k, r.depth));
        s.samples.insert(s.samples.end(), v.begin(), v.end());
        // 16 bits keep the high byte; 1, 2 and 4 bits are widened by replication.
        auto eight = [&](unsigned x) -> std::uint8_t {
          if (r.depth == 16) return std::uint8_t(x >> 8);
          if (r.depth == 8) return std::uint8_t(x);
          // The division leaves no remainder, because 255 is a multiple of 1, 3 and 15. A 4-bit 5
          // becomes 5 * 255 / 15 = 85, the same as repeating its bits as 0x55.
          return std::uint8_t(x * 255 / ((1u << r.depth) - 1));
        };
        switch (r.color_type) {
          case 0: want.insert(want.end(), {eight(v[0]), eight(v[0]), eight(v[0]), 255}); break;
          case 2: want.insert(want.end(), {eight(v[0]), eight(v[1]), eight(v[2]), 255}); break;
          case 3:
            // The sample is an index and must not be widened: it picks a triple from the palette,
            // and an alpha if tRNS reaches that far. An index at or past the end of tRNS gives
            // 255.
            want.insert(want.end(), {s.palette[3 * v[0]], s.palette[3 * v[0] + 1], s.palette[3 * v[0] + 2],
                                     v[0] < s.trns_alpha.size() ? s.trns_alpha[v[0]] : std::uint8_t(255)});
            break;
          case 4: want.insert(want.end(), {eight(v[0]), eight(v[0]), eight(v[0]), eight(v[1])}); break;
          default: want.insert(want.end(), {eight(v[0]), eight(v[1]), eight(v[2]), eight(v[3])});
        }
      }
      read_record img;
      read_result got = read_bytes(make_png(s), img);
      ASSERT_EQ(0, got.code) << got.err;
      EXPECT_EQ("", got.err);
      EXPECT_EQ(std::uint32_t(w), img.width);
      EXPECT_EQ(std::uint32_t(h), img.height);
      EXPECT_EQ(std::uint32_t(4 * w), img.row_bytes);
      EXPECT_EQ(interlace ? 1 : 0, img.interlace_method);
      EXPECT_EQ(want, got.rgba);
      // The rows must lie in one block, in image order and without padding, also when the file was
      // interlaced. read_bytes depends on this when it copies the pixels in one piece.
      for (int y = 0; y < h; ++y) EXPECT_EQ(img.rgba_pixels + 4 * w * y, img.row_pointers[y]);
    }
}

// These expected values are written out by hand, so they do not share the arithmetic of the test
// above and would expose a mistake made in both places there.
TEST(RwpngRead, KnownSamples) {
  png_recipe grey1;
  grey1.width = 2;
  grey1.color_type = 0;
  grey1.bit_depth = 1;
  grey1.samples = {0, 1};
  png_recipe grey4 = grey1;
  grey4.width = 1;
  grey4.bit_depth = 4;
  grey4.samples = {5};
  png_recipe rgba16;
  rgba16.bit_depth = 16;
  // The low bytes show that 16-bit samples are cut and not rounded: 171 * 256 + 255 must give 171,
  // where rounding would give 172.
  rgba16.samples = {18 * 256 + 99, 171 * 256 + 255, 0 * 256 + 7, 255 * 256 + 0};
  struct row {
    const char *name;
    png_recipe image;
    std::vector<std::uint8_t> want;
  };
  const row rows[] = {
      {"1-bit grey", grey1, {0, 0, 0, 255, 255, 255, 255, 255}},
      {"4-bit grey 5", grey4, {85, 85, 85, 255}},
      {"16-bit rgba", rgba16, {18, 171, 0, 255}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    read_record img;
    read_result got = read_bytes(make_png(r.image), img);
    ASSERT_EQ(0, got.code);
    EXPECT_EQ(r.want, got.rgba);
  }
}

// A 2x2 RGBA image with opaque, half transparent and fully transparent pixels and no metadata, the
// base to which other tests add chunks or damage.
png_recipe tiny_rgba() {
  png_recipe s;
  s.width = 2;
  s.height = 2;
  s.samples = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 0};
  return s;
}

// Reads a file full of metadata and then a bare one into the same record. Gamma, background or
// author text left from the first would otherwise be written into the second file's output.
TEST(RwpngRead, MetadataIsResetForEveryFile) {
  png_recipe with = tiny_rgba();
  with.bit_depth = 16;  // a 16-bit background keeps its low byte
  // Multiplying by 257 puts the 8-bit value in both bytes, as 4 * 257 = 0x0404, so the samples are
  // proper 16-bit ones and keep their old high byte.
  for (unsigned &v : with.samples) v *= 257;
  with.gamma = 0.45455;
  with.has_bkgd = true;
  with.bkgd[0] = 0x1234;
  with.bkgd[1] = 0x00AB;
  with.bkgd[2] = 0xFF07;
  // The third value asks for a zTXt chunk. Both lower-case keywords count as author text and the
  // later one wins, so "second" is expected below.
  with.text_before = {{"Title", "a title"}, {"author", "first"}, {"authorship", "second", true}};
  const png_recipe without = tiny_rgba();

  read_record img;  // one record for the whole run, as the program uses it
  ASSERT_EQ(0, read_bytes(make_png(with), img).code);
  EXPECT_NEAR(0.45455, img.gamma, 1e-9);
  EXPECT_EQ(1, img.has_background);
  EXPECT_EQ(0x34, img.background_red);
  EXPECT_EQ(0xAB, img.background_green);
  EXPECT_EQ(0x07, img.background_blue);
  EXPECT_EQ(1, img.has_text);
  ASSERT_NE(nullptr, img.text_author);
  EXPECT_STREQ("second", img.text_author);
  // Only the pixels are freed here. The author text is left in place on purpose, because the next
  // read must itself clear text_author and has_text.
  rwpng_free_pixels(&img);

  ASSERT_EQ(0, read_bytes(make_png(without), img).code);
  EXPECT_EQ(0.0, img.gamma);
  EXPECT_EQ(0, img.has_background);
  EXPECT_EQ(0, img.has_text);
  EXPECT_EQ(nullptr, img.text_author);
}

// The rows pin down what counts as author text: a keyword that begins with "author", in lower
// case, in tEXt or zTXt ahead of the image data. The last match wins. Any tEXt or zTXt there sets
// has_text, even when it gives no author.
TEST(RwpngRead, TextRules) {
  struct row {
    const char *name;
    std::vector<png_text_entry> before, after;
    int has_text;
    const char *author;  // null: none
  };
  const row rows[] = {
      {"Title and Author", {{"Title", "t"}, {"Author", "capital"}}, {}, 1, nullptr},
      {"author then authorship", {{"author", "one"}, {"authorship", "two"}}, {}, 1, "two"},
      {"zTXt author", {{"author", "packed", true}}, {}, 1, "packed"},
      {"auth is too short", {{"auth", "x"}}, {}, 1, nullptr},
      {"text after the image data", {}, {{"author", "late"}}, 0, nullptr},
      {"iTXt does not count", {{"author", "intl", false, true}}, {}, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    png_recipe s = tiny_rgba();
    s.text_before = r.before;
    s.text_after = r.after;
    read_record img;
    ASSERT_EQ(0, read_bytes(make_png(s), img).code);
    EXPECT_EQ(r.has_text, img.has_text);
    if (r.author == nullptr) {
      EXPECT_EQ(nullptr, img.text_author);
    } else if (img.text_author == nullptr) {
      ADD_FAILURE() << "no author text";
    } else {
      EXPECT_STREQ(r.author, img.text_author);
    }
  }
}

// The left operand is taken by value, so it is a private copy that can be extended and returned
// without changing the caller's chunks.
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text chunks as libpng kept them, without their bytes being kept: only
// an author's zTXt is inflated, and an author text over 1 MiB is left out.
TEST(RwpngRead, TextChunksSeenAsTheyPass) {
  // Exactly the limit. One row uses it as it is and must keep it; another adds a single byte and
  // must lose it.
  const std::string mib(RWPNG_AUTHOR_MAX, 'm');
  const bytes good = deflate_bytes("hello");
  bytes broken = deflate_bytes("a broken stream of some length");
  // The two bytes before it are the zlib header and stay intact, so inflating starts normally and
  // fails only once it reaches the compressed data.
  broken[2] ^= 0xFF;  // the first block's header
  // Half of a valid stream: nothing in it is wrong, but its end never comes. That is a different
  // failure from the broken stream above and has its own message.
  bytes cut = deflate_bytes(std::string(3000, 'q') + "tail");
  cut.resize(cut.size() / 2);
  struct row {
    const char *name;
    bytes chunks;
    int has_text;
    const char *author;  // null: none
    int compressed;
    const char *message;  // a line the read must print, or ""
  };
  bytes many;  // libpng keeps 998 text chunks; the 999th is one too many
  // With 997 chunks in front, the next text chunk is the 998th and is kept. Where a Comment comes
  // first, the author is the 999th and is dropped with a warning.
  for (int i = 0; i < 997; ++i) many = many + text_chunk("Comment", "c");
  // Two results here are easy to miss. An author text over the limit also removes a shorter one
  // read before it, yet still sets has_text. A later plain author replaces a compressed one
  // together with its compressed flag, since the flag describes the text that was kept.
  const row rows[] = {
      {"the last text chunk libpng keeps", many + text_chunk("author", "kept"), 1, "kept", 0, ""},
      {"one past it", many + text_chunk("Comment", "c") + text_chunk("author", "late"), 1, nullptr, 0,
       "libpng warning: tEXt: no space in chunk cache\n"},
      {"zTXt author is kept as compressed", ztxt_chunk("author", good), 1, "hello", 1, ""},
      {"tEXt author after it is not", ztxt_chunk("author", good) + text_chunk("author", "plain"), 1, "plain", 0, ""},
      {"text up to a NUL", text_chunk("author", std::string("ab\0cd", 5)), 1, "ab", 0, ""},
      {"keyword alone", chunk_bytes("tEXt", bytes{'a', 'u', 't', 'h', 'o', 'r', 'X'}), 1, "", 0, ""},
      {"1 MiB is kept", text_chunk("author", mib), 1, mib.c_str(), 0, ""},
      {"1 MiB and a byte is not", text_chunk("author", "first") + text_chunk("author", mib + "m"), 1, nullptr, 0,
       "ombrette readpng:  author text longer than 1048576 bytes left out\n"},
      {"nor inflated past 1 MiB", ztxt_chunk("author", deflate_bytes(std::string(3 << 20, 'z'))), 1, nullptr, 0,
       "author text longer than 1048576 bytes left out"},
      {"other zTXt is not inflated", ztxt_chunk("Comment", broken), 1, nullptr, 0, ""},
      {"author's broken stream", ztxt_chunk("author", broken), 0, nullptr, 0, "libpng warning: zTXt: "},
      {"author's cut stream", ztxt_chunk("author", cut), 0, nullptr, 0, "libpng warning: zTXt: truncated\n"},
      {"data past the stream", ztxt_chunk("author", good + bytes{1, 2}), 1, "hello", 1,
       "libpng warning: zTXt: extra compressed data\n"},
      {"bad CRC", text_chunk("author", "x", true) + ztxt_chunk("Title", good, 0, true), 0, nullptr, 0,
       "libpng warning: zTXt: CRC error\n"},
      {"empty zTXt keyword", ztxt_chunk("", good), 0, nullptr, 0, "libpng warning: zTXt: bad keyword\n"},
      {"zTXt method 1", ztxt_chunk("Title", good, 1), 0, nullptr, 0,
       "libpng warning: zTXt: unknown compression type\n"},
      {"zTXt without a stream", chunk_bytes("zTXt", bytes{'T', 0, 0}), 0, nullptr, 0,
       "libpng warning: zTXt: truncated\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    read_record img;
    read_result got = read_bytes(insert_chunks(make_png(tiny_rgba()), r.chunks), img);
    // The read succeeds in each of these rows. A damaged or oversized text chunk costs the text
    // and perhaps a warning, but never the image.
    ASSERT_EQ(0, got.code) << got.err;
    EXPECT_EQ(r.has_text, img.has_text);
    if (r.author == nullptr) {
      EXPECT_EQ(nullptr, img.text_author);
    } else if (img.text_author == nullptr) {
      ADD_FAILURE() << "no author text";
    } else {
      // Comparing with a null pointer would be undefined, which is why null is handled in the
      // branch before. EXPECT_TRUE is used so that a failure prints the length and not a megabyte
      // of text.
      EXPECT_TRUE(std::string(r.author) == img.text_author) << "author of " << std::strlen(img.text_author) << " bytes";
    }
    EXPECT_EQ(r.compressed, img.author_compressed);
    // An empty message means the read must be silent. Otherwise the line is searched for anywhere
    // in the output, because libpng may add words of its own.
    if (*r.message == 0) {
      EXPECT_EQ("", got.err);
    } else {
      EXPECT_NE(std::string::npos, got.err.find(r.message)) << got.err;
    }
  }

  // Before the header, a text chunk is the error libpng gives it.
  read_record img;
  read_result got = read_bytes(insert_chunks(make_png(tiny_rgba()), text_chunk("author", "early"), true), img);
  EXPECT_EQ(25, got.code);
  EXPECT_EQ("rwpng libpng error: tEXt: missing IHDR\n", got.err);
}

// In a palette image bKGD holds an index and not a colour. Index 1 starts at byte 3 of the
// palette, so the record must receive 40, 50, 60.
TEST(RwpngRead, PaletteBackgroundTakesThePaletteColour) {
  png_recipe s;
  s.width = 2;
  s.color_type = 3;
  s.palette = {10, 20, 30, 40, 50, 60};
  s.samples = {0, 1};
  s.has_bkgd = true;
  s.bkgd[0] = 1;
  read_record img;
  ASSERT_EQ(0, read_bytes(make_png(s), img).code);
  EXPECT_EQ(1, img.has_background);
  EXPECT_EQ(40, img.background_red);
  EXPECT_EQ(50, img.background_green);
  EXPECT_EQ(60, img.background_blue);
}

void put32(bytes &b, std::uint32_t v) {
  // PNG stores its numbers with the highest byte first: 1000000 is 0x000F4240 and is written as 0,
  // 15, 66, 64.
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put_chunk(bytes &b, const char *type, const bytes &data) {
  put32(b, std::uint32_t(data.size()));
  // The CRC covers the type and the data but not the length, so those two are joined first and the
  // length is written separately. The type must have at least four characters.
  bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  b.insert(b.end(), body.begin(), body.end());
  put32(b, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
}
// A PNG header of the given size followed by a little image data.
bytes header_only(std::uint32_t w, std::uint32_t h) {
  bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
  bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // Depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods, all 0. With
  // the two sizes this makes the 13 bytes of an IHDR.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(b, "IHDR", ihdr);
  // The data is far too short for a large image. That does not matter here: the reader is expected
  // to give up on the size before the pixels are needed.
  bytes raw(64, 0), packed(128);
  // compress2 takes the buffer's capacity in len and returns the number of bytes written, so the
  // buffer must be cut to len afterwards or stray zeros would follow the stream.
  uLongf len = uLongf(packed.size());
  compress2(packed.data(), &len, raw.data(), uLong(raw.size()), 9);
  packed.resize(len);
  put_chunk(b, "IDAT", packed);
  put_chunk(b, "IEND", {});
  return b;
}

TEST(RwpngRead, Failures) {
  const bytes good = make_png(tiny_rgba());
  bytes cut = make_png(tiny_rgba());
  const std::vector<png_chunk> chunks = parse_chunks(cut);
  // Starts after the 8-byte signature. Each chunk adds its data and 12 bytes more, 4 each for
  // length, type and CRC, so the loop stops at the end of the first IDAT.
  std::size_t idat_end = 8;
  for (const png_chunk &c : chunks) {
    idat_end += 12 + c.data.size();
    if (c.type == "IDAT") break;
  }
  // The 12 bytes removed are the chunk's 4-byte CRC and the last 8 bytes of its data, so the file
  // ends in the middle of the compressed stream.
  cut.resize(idat_end - 12);  // inside the image data
  bytes five(good.begin(), good.begin() + 5);
  bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};
  struct row {
    const char *name;
    bytes png;
    int code;
    std::string err_prefix;  // exact when want_exact
    bool exact;
  };
  // The codes separate three kinds of failure: 21 when the PNG signature does not match or is
  // incomplete, which prints nothing at this level; 24 when the pixels cannot be allocated; 25
  // when libpng itself reports the error.
  const row rows[] = {
      {"empty", {}, 21, "", true},
      {"5 bytes", five, 21, "", true},
      {"jpeg", jpeg, 21, "", true},
      {"cut inside the image data", cut, 25, "rwpng libpng error: ", false},
      {"1000000 x 1000000", header_only(1000000, 1000000), 24,
       "ombrette readpng:  unable to allocate image data\n", true},
      {"beyond libpng's width limit", header_only(1000001, 1), 25, "rwpng libpng error: ", false},
      {"zero width", header_only(0, 1), 25, "rwpng libpng error: ", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    read_record img;
    read_result got = read_bytes(r.png, img);
    EXPECT_EQ(r.code, got.code);
    if (r.exact) {
      EXPECT_EQ(r.err_prefix, got.err);
    } else {
      // libpng's own warnings may come first; one error line follows.
      EXPECT_NE(std::string::npos, got.err.find(r.err_prefix)) << got.err;
      // The first and the last place where the prefix occurs are the same only if it occurs once.
      EXPECT_EQ(got.err.find(r.err_prefix), got.err.rfind(r.err_prefix)) << "one error line";
    }
    // A failed read must leave no buffers behind, so a caller need not ask how far it got before
    // it failed.
    EXPECT_EQ(nullptr, img.rgba_pixels);
    EXPECT_EQ(nullptr, img.row_pointers);
  }
}

// Failed and successful reads alternate on one record. If an error used the recovery point of an
// earlier read, it would jump into a function that has already returned.
TEST(RwpngRead, ASecondErrorJumpsToItsOwnRecoveryPoint) {
  bytes bad = make_png(tiny_rgba());
  // The last 12 bytes are the empty IEND chunk. The other 8 are the CRC and the final 4 data bytes
  // of the chunk before it.
  bad.resize(bad.size() - 20);
  read_record img;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(25, read_bytes(bad, img).code);
    ASSERT_EQ(0, read_bytes(make_png(tiny_rgba()), img).code);
    rwpng_free_pixels(&img);
  }
}

// A libpng error goes to the record's sink and back to its recovery point;
// a warning goes to the sink and the work goes on.
TEST(RwpngErrorHook, MessagesGoToTheRecordAndErrorsJumpBack) {
  read_record img;
  std::string text;
  img.messages = string_sink(text);
  // The record is handed to libpng as its error pointer. This is how both hooks find the sink to
  // print to and the jump buffer to return through.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &img, rwpng_error_hook, rwpng_warning_hook);
  ASSERT_NE(nullptr, png);
  volatile int jumped = 0;
  // The recovery point must be set before anything can fail. The warning returns and the next line
  // runs; png_error does not return. Had it come back, jumped would still be 0 and the check below
  // would fail.
  if (setjmp(img.jmpbuf) == 0) {
    png_warning(png, "careful");
    png_error(png, "boom");
  } else {
    jumped = 1;
  }
  png_destroy_write_struct(&png, nullptr);
  EXPECT_EQ(1, jumped);
  EXPECT_EQ("libpng warning: careful\nrwpng libpng error: boom\n", text);
}

// The indices of a test image: stripes; noise that hardly compresses; a
// smooth shade (rings whose neighbours differ by a step or none, going up
// and down through the entries); or noise across that climbs one entry a
// row, which only the row above predicts.
enum class pattern { stripes, noisy, smooth, climbing };

std::size_t noise(std::size_t k) {
  // A multiplicative hash that relies on 64-bit wraparound; the final shift keeps the top byte, so
  // the result is 0 to 255. It depends on k alone, so an image can be rebuilt exactly for a second
  // write.
  return ((k * 0x9E3779B97F4A7C15u) ^ (k * 0x9E3779B97F4A7C15u >> 31)) * 0xBF58476D1CE4E5B9u >> 56;
}

std::uint8_t index_at(pattern p, std::size_t k, int w, int size) {
  const std::size_t x = k % std::size_t(w), y = k / std::size_t(w), n = std::size_t(size);
  std::size_t v = k * 7;
  if (p == pattern::noisy) v = noise(k);
  if (p == pattern::climbing) v = noise(x) + y;
  if (p == pattern::smooth) {
    // The value runs through 2n steps and the upper half is folded back. For n = 4, 0 to 7 become
    // 0 1 2 3 3 2 1 0, so the shade turns at the ends without a jump from n - 1 to 0.
    v = (x * x + 3 * y * y) / 97 % (2 * n);
    if (v >= n) v = 2 * n - 1 - v;
  }
  return std::uint8_t(v % n);
}

// Writes a palette image of `size` entries, `trans` of them translucent,
// through libpng's stream or (chain above 0) the writer's own, its rows
// also tried filtered when `filters` is set.
bytes write_palette_image(int size, int trans, bool interlace, int w, int h, rwpng_image &img, int chain = 0,
                          pattern p = pattern::stripes, bool filters = false) {
  img.deflate_chain = chain;
  img.deflate_filters = filters ? 1 : 0;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  img.interlace_method = interlace ? 1 : 0;
  img.palette_size = size;
  img.trans_count = trans;
  img.bit_depth = palette_bit_depth(size);
  for (int i = 0; i < size; ++i) {
    img.palette[i] = rwpng_rgb{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)};
    // Translucent entries come first, as tRNS needs. With 256 of them the last has alpha 255 and
    // is still counted: the length of tRNS follows trans_count and not the alpha values.
    img.palette_alpha[i] = i < trans ? std::uint8_t(i) : 255;
  }
  std::vector<std::uint8_t> indices(std::size_t(w) * h);
  for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = index_at(p, k, w, size);
  std::vector<std::uint8_t *> rows;
  // The pointers refer into indices, which must not grow or move from here until the image is
  // written.
  for (int y = 0; y < h; ++y) rows.push_back(indices.data() + std::size_t(y) * w);
  std::FILE *f = std::tmpfile();
  EXPECT_EQ(0, write_indexed_image(f, &img, rows.data()));
  EXPECT_EQ(nullptr, img.png_handle);
  // The position after writing is the file's length, so it must be taken before rewinding.
  bytes out(std::size_t(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(out.size(), std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  // Each image written through this helper is decoded again and compared with its indices, so
  // tests that call it only for sizes or chunk lists check the pixels as well.
  decoded_palette_png d = decode_palette_png(out);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(indices, d.indices);
  return out;
}

TEST(RwpngWrite, LayoutFollowsThePalette) {
  struct row {
    int size, trans, depth;
  };
  // The sizes lie at the edges of the depths: 2 still fits 1 bit, 4 fits 2, 16 fits 4, and 17 is
  // the first to need 8. The translucent counts cover none, some and all entries.
  const row rows[] = {{1, 0, 1}, {2, 2, 1}, {4, 1, 2}, {16, 0, 4}, {16, 16, 4},
                      {17, 3, 8}, {256, 0, 8}, {256, 256, 8}};
  for (const row &r : rows)
    for (int chain : {0, 1, 768})
    for (bool interlace : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.size << " entries, " << r.trans << " translucent"
                                      << (interlace ? ", interlaced" : "") << ", chain " << chain);
      rwpng_image img{};
      bytes out = write_palette_image(r.size, r.trans, interlace, 13, 9, img, chain);
      std::vector<std::string> want = {"IHDR", "PLTE"};
      if (r.trans > 0) want.push_back("tRNS");
      // At most 117 pixels fit in a single IDAT, so exactly one is expected, whichever stream is
      // used.
      want.insert(want.end(), {"IDAT", "IEND"});
      EXPECT_EQ(want, chunk_types(out));
      std::vector<png_chunk> chunks = parse_chunks(out);
      const png_chunk *ihdr = find_chunk(chunks, "IHDR");
      ASSERT_NE(nullptr, ihdr);
      // In the IHDR data width and height take bytes 0 to 7, the depth is byte 8, the colour type
      // byte 9 and the interlace method byte 12.
      EXPECT_EQ(r.depth, ihdr->data[8]);
      EXPECT_EQ(3, ihdr->data[9]);
      EXPECT_EQ(interlace ? 1 : 0, ihdr->data[12]);
      EXPECT_EQ(std::size_t(3 * r.size), find_chunk(chunks, "PLTE")->data.size());
      if (r.trans > 0) {
        EXPECT_EQ(std::size_t(r.trans), find_chunk(chunks, "tRNS")->data.size());
      }
    }
}

// The writer's own stream: the rows libpng would write (filter byte and
// packed pixels, compared decompressed), in IDAT chunks of 64 KiB but the
// last, for any search length.
TEST(RwpngWrite, OwnStreamHoldsLibpngsRows) {
  struct row {
    int size, w, h;
    bool noisy;
  };
  const row rows[] = {{2, 301, 7, false}, {4, 33, 5, true}, {16, 255, 40, true}, {256, 640, 480, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " entries, " << r.w << "x" << r.h);
    rwpng_image plain{};
    const pattern p = r.noisy ? pattern::noisy : pattern::stripes;
    const bytes want = write_palette_image(r.size, 0, false, r.w, r.h, plain, 0, p);
    for (int chain : {1, 768}) {
      rwpng_image img{};
      const bytes out = write_palette_image(r.size, 0, false, r.w, r.h, img, chain, p);
      EXPECT_EQ(nullptr, img.deflate);
      const std::vector<png_chunk> chunks = parse_chunks(out), plain_chunks = parse_chunks(want);
      bytes data, plain_data;
      std::size_t idats = 0, last = 0;
      for (const png_chunk &c : chunks)
        if (c.type == "IDAT") {
          // A chunk's size is checked only when another IDAT follows it, so the last one may be
          // shorter.
          if (idats > 0) {
            EXPECT_EQ(std::size_t{1} << 16, last);
          }
          ++idats;
          last = c.data.size();
          data.insert(data.end(), c.data.begin(), c.data.end());
        }
      for (const png_chunk &c : plain_chunks)
        if (c.type == "IDAT") plain_data.insert(plain_data.end(), c.data.begin(), c.data.end());
      // The large image has 480 rows of 641 bytes, 307680 in all. Noise hardly shrinks, so that
      // fills four chunks of 65536 bytes and part of a fifth. The other images fit in one.
      EXPECT_EQ(r.size == 256 ? 5u : 1u, idats);
      // Two compressors may encode the same rows differently, so only the inflated data can be
      // compared.
      const std::string rows_written = inflate_bytes(data);
      EXPECT_FALSE(rows_written.empty());
      EXPECT_EQ(inflate_bytes(plain_data), rows_written);
      EXPECT_EQ("IEND", chunks.back().type);
    }
  }
}

// The whole image's chunks compressed apart, in any order or on a team,
// give the bytes of the whole image written in order.
void run_backwards(void *, unsigned parts, void (*part)(void *, unsigned), void *arg) {
  // Testing before the decrement lets an unsigned counter run down to 0 and stop there; with no
  // parts nothing is called. The highest part goes first, so a part that relied on the one before
  // it would be caught.
  for (unsigned p = parts; p-- > 0;) part(arg, p);
}
void run_on_team(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg) {
  // The user pointer must be a thread_team. It is what the test passes along with this function.
  static_cast<thread_team *>(user)->run(parts, part, arg);
}

TEST(RwpngWrite, OwnStreamChunksApartGiveTheSameBytes) {
  struct row {
    int size, w, h;
    pattern p;
    bool filters;
  };
  // Several chunks each, but the last; the smooth ones are written filtered,
  // the last after a sample of its chunks.
  const row rows[] = {{256, 1000, 700, pattern::noisy, false},   {16, 333, 2000, pattern::noisy, false},
                      {2, 70, 30, pattern::noisy, false},        {256, 1000, 700, pattern::smooth, true},
                      {16, 4200, 300, pattern::climbing, true},  {256, 1000, 700, pattern::noisy, true},
                      {256, 1000, 1400, pattern::smooth, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " entries, " << r.w << "x" << r.h << (r.filters ? ", filters" : ""));
    rwpng_image plain{};
    const bytes want = write_palette_image(r.size, 0, false, r.w, r.h, plain, 64, r.p, r.filters);
    const decoded_palette_png d = decode_palette_png(want);
    ASSERT_TRUE(d.ok);
    std::vector<std::uint8_t *> index_rows;
    // The index rows come from decoding the reference file, so both runs below compress exactly
    // the pixels that file holds.
    std::vector<std::uint8_t> pixels = d.indices;
    for (int y = 0; y < r.h; ++y) index_rows.push_back(pixels.data() + std::size_t(y) * r.w);
    thread_team team(4);
    for (bool on_team : {false, true}) {
      rwpng_image img{};
      img.width = std::uint32_t(r.w);
      img.height = std::uint32_t(r.h);
      img.palette_size = r.size;
      img.bit_depth = palette_bit_depth(r.size);
      img.deflate_chain = 64;
      img.deflate_filters = r.filters ? 1 : 0;
      // The palette must equal the one in write_palette_image, because whole files are compared
      // below and PLTE is part of them.
      for (int i = 0; i < r.size; ++i) {
        img.palette[i] = rwpng_rgb{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i / 2)};
        img.palette_alpha[i] = 255;
      }
      std::FILE *f = std::tmpfile();
      ASSERT_EQ(0, rwpng_write_image_init(f, &img));
      // This can be asked once init has run. It makes sure the rows go through the writer's own
      // stream, the one whose chunks are being tested here.
      ASSERT_TRUE(rwpng_writes_own_stream(&img));
      EXPECT_EQ(0, on_team ? rwpng_write_image_rows(&img, index_rows.data(), run_on_team, &team)
                           : rwpng_write_image_rows(&img, index_rows.data(), run_backwards, nullptr));
      // The handle is already released although no separate end call was made: writing all the
      // rows at once also finishes the file.
      EXPECT_EQ(nullptr, img.png_handle);
      bytes out(std::size_t(std::ftell(f)));
      std::rewind(f);
      EXPECT_EQ(out.size(), std::fread(out.data(), 1, out.size(), f));
      std::fclose(f);
      // The bytes must match exactly, so the output may not depend on the order in which chunks
      // are finished or on how the threads are timed.
      EXPECT_EQ(want, out) << (on_team ? "on a team" : "backwards");
    }
  }
}

// The filter type of each row of a PNG's image data.
std::vector<int> row_filters(const bytes &png, std::size_t row_size) {
  bytes data;
  for (const png_chunk &c : parse_chunks(png))
    if (c.type == "IDAT") data.insert(data.end(), c.data.begin(), c.data.end());
  const std::string rows = inflate_bytes(data);
  std::vector<int> types;
  // row_size must include the filter byte, since each step lands on the first byte of a row. The
  // cast keeps a byte above 127 from turning negative where char is signed.
  for (std::size_t at = 0; at < rows.size(); at += row_size) types.push_back(static_cast<unsigned char>(rows[at]));
  return types;
}

// The own stream tried filtered as well writes the smaller of the two
// streams (each decoding to the image, as write_palette_image checks):
// filtered rows where the rows before predict each, the unfiltered bytes
// for noise and for a 1-bit shade.
TEST(RwpngWrite, OwnStreamFiltersRowsWhereThatIsSmaller) {
  struct row {
    int size, w, h;
    pattern p;
    bool filtered;
  };
  // The last two of more chunks than are sampled first.
  const row rows[] = {{256, 640, 480, pattern::smooth, true},    {16, 4200, 40, pattern::climbing, true},
                      {256, 640, 480, pattern::noisy, false},    {16, 301, 200, pattern::noisy, false},
                      {2, 77, 50, pattern::smooth, false},       {256, 1000, 1400, pattern::smooth, true},
                      {256, 1000, 1400, pattern::noisy, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " entries, " << r.w << "x" << r.h);
    for (int chain : {64, RWPNG_LEVEL9_CHAIN}) {
      rwpng_image plain{}, tried{};
      const bytes unfiltered = write_palette_image(r.size, 0, false, r.w, r.h, plain, chain, r.p, false);
      const bytes out = write_palette_image(r.size, 0, false, r.w, r.h, tried, chain, r.p, true);
      const unsigned per_byte = 8u / unsigned(palette_bit_depth(r.size));
      // One filter byte plus the pixels rounded up to whole bytes. A row of 77 pixels at 1 bit
      // takes 1 + (77 + 7) / 8 = 11 bytes.
      const std::vector<int> types = row_filters(out, 1 + (std::size_t(r.w) + per_byte - 1) / per_byte);
      ASSERT_EQ(std::size_t(r.h), types.size());
      if (r.filtered) {
        // Filtering must save more than a tenth and apply to more than half of the rows. Single
        // rows may stay unfiltered, as the type is chosen row by row.
        EXPECT_LT(out.size(), unfiltered.size() * 9 / 10);
        EXPECT_GT(std::count_if(types.begin(), types.end(), [](int t) { return t != 0; }), r.h / 2);
        for (int t : types) EXPECT_LE(t, 4);
      } else {
        // When filtering does not pay, the result must be the very bytes written with filters off.
        EXPECT_EQ(unfiltered, out);
      }
    }
  }
}

// Each row filtered and undone again gives the row back, and the type
// chosen is the one whose bytes sum smallest as signed.
TEST(RwpngWrite, RowFilterIsUndoneByItsType) {
  struct row {
    const char *what;
    std::vector<std::uint8_t> above, pixels;
    int type;
  };
  // The ramp leaves 10, 1, 1, 1, 1, 1 with type 1, a sum of 15 against 75 unfiltered. Type 4 gives
  // the same bytes in a first row, so the lower type wins a tie. In the paeth row type 4 leaves a
  // single 40, while type 2 leaves two. A type of -1 leaves the choice open.
  const row rows[] = {
      {"first row, a ramp", {}, {10, 11, 12, 13, 14, 15}, 1},
      {"same as above", {9, 200, 3, 77, 5, 250}, {9, 200, 3, 77, 5, 250}, 2},
      {"zeros", {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, 0},
      {"the mean of left and up", {40, 40, 40, 40, 40, 40}, {20, 30, 35, 37, 38, 39}, 3},
      {"edges that paeth follows", {40, 80, 40, 0, 0}, {40, 80, 40, 40, 40}, 4},
      {"wrapping bytes", {250, 5, 128, 127, 255, 0}, {3, 252, 0, 255, 1, 128}, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t n = r.pixels.size();
    std::vector<std::uint8_t> to(n + 1);
    // A null pointer tells the filter that there is no row above; its bytes then count as 0.
    const std::uint8_t *above = r.above.empty() ? nullptr : r.above.data();
    rwpng_filter_row(to.data(), r.pixels.data(), above, n);
    // This has to be fatal, because the type is used below as an index into five predictions.
    ASSERT_LE(to[0], 4);
    if (r.type >= 0) {
      EXPECT_EQ(r.type, to[0]);
    }
    // Undo the filter as a decoder does.
    std::vector<std::uint8_t> back(n);
    for (std::size_t i = 0; i < n; ++i) {
      // a is the byte to the left, already restored, b the one above and c the one above and to
      // the left. Outside the image they are 0.
      const int a = i > 0 ? back[i - 1] : 0, b = above != nullptr ? above[i] : 0;
      const int c = i > 0 && above != nullptr ? above[i - 1] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // The order matches filter types 0 to 4. For Paeth a tie goes to a, then b, then c, and a
      // decoder that broke ties otherwise would restore different bytes.
      const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      // The sum wraps at 256, as the filter's subtraction does. A 0 after 252 is stored as 4 by
      // type 1, and 4 + 252 wraps back to 0.
      back[i] = std::uint8_t(to[1 + i] + predicted[to[0]]);
    }
    EXPECT_EQ(r.pixels, back);
  }
}

TEST(RwpngWrite, MetadataChunksInOrder) {
  // A plain record and not a read_record, because the author text here is a local array that must
  // not be freed.
  rwpng_image img{};
  img.gamma = 0.45455;
  img.has_background = 1;
  img.background_red = 2;
  img.background_green = 252;
  img.background_blue = 1;  // as near to entry 2 (2, 253, 1) as to 3 (3, 252, 1): the lower wins
  img.has_text = 1;
  char author[] = "Someone";
  img.text_author = author;
  bytes out = write_palette_image(5, 2, false, 4, 4, img);
  std::vector<std::string> want = {"IHDR", "gAMA", "PLTE", "tRNS", "bKGD", "tEXt", "tEXt",
                                   "tEXt", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"};
  EXPECT_EQ(want, chunk_types(out));
  std::vector<png_chunk> chunks = parse_chunks(out);
  // gAMA holds the gamma times 100000: 45455 is 0xB18F.
  EXPECT_EQ((bytes{0, 0, 0xB1, 0x8F}), find_chunk(chunks, "gAMA")->data);  // 45455
  EXPECT_EQ((bytes{2}), find_chunk(chunks, "bKGD")->data);
  std::vector<std::string> texts;
  for (const png_chunk &c : chunks)
    if (c.type == "tEXt") texts.emplace_back(c.data.begin(), c.data.end());
  // All six keywords are written although only the author has text. The lengths are given because
  // a NUL separates keyword and text and would end a plain C string: 6 + 1 + 7 = 14 for the
  // author.
  const std::vector<std::string> want_texts = {
      std::string("Title\0", 6), std::string("Author\0Someone", 14), std::string("Description\0", 12),
      std::string("Copyright\0", 10), std::string("E-mail\0", 7), std::string("URL\0", 4)};
  EXPECT_EQ(want_texts, texts);
}

// An author read from zTXt goes out as zTXt, between the other five tEXt
// (an empty one libpng writes as tEXt: it has nothing to compress).
TEST(RwpngWrite, CompressedAuthorStaysCompressed) {
  for (const char *text : {"", "Someone, many times over: Someone, Someone, Someone."}) {
    SCOPED_TRACE(text);
    rwpng_image img{};
    img.has_text = 1;
    std::string copy = text;
    img.text_author = copy.data();
    img.author_compressed = 1;
    bytes out = write_palette_image(5, 2, false, 4, 4, img);
    std::vector<std::string> texts;
    for (const std::string &t : chunk_types(out))
      if (t == "tEXt" || t == "zTXt") texts.push_back(t);
    const std::string author_kind = *text != 0 ? "zTXt" : "tEXt";
    EXPECT_EQ((std::vector<std::string>{"tEXt", author_kind, "tEXt", "tEXt", "tEXt", "tEXt"}), texts);
    std::vector<png_chunk> chunks = parse_chunks(out);
    const png_chunk *z = find_chunk(chunks, "zTXt");
    if (*text == 0) {
      EXPECT_EQ(nullptr, z);
      continue;
    }
    ASSERT_NE(nullptr, z);
    ASSERT_GT(z->data.size(), 8u);
    // The keyword, its NUL and the compression method 0 take 8 bytes, and the zlib stream starts
    // right after them.
    EXPECT_EQ(std::string("Author\0\0", 8), std::string(z->data.begin(), z->data.begin() + 8));
    EXPECT_EQ(text, inflate_bytes(bytes(z->data.begin() + 8, z->data.end())));
  }
}

// A caller may go through the whole writing sequence after a failed init: the calls that follow
// find no handle and return 0. That 0 means nothing was attempted, not that a file was written.
TEST(RwpngWrite, CallsAfterAFailureDoNothing) {
  rwpng_image img{};
  img.width = 300;
  img.height = 300;
  img.palette_size = 2;
  img.bit_depth = 1;
  std::vector<std::uint8_t> row(300);
  for (std::size_t k = 0; k < row.size(); ++k) row[k] = std::uint8_t(k * 13 % 7 == 0);
  img.index_pixels = row.data();
  // This Linux device accepts being opened but fails each write as if the disk were full.
  std::FILE *full = std::fopen("/dev/full", "wb");
  ASSERT_NE(nullptr, full);
  // Without buffering the failure reaches libpng during init. Otherwise the few header bytes would
  // wait in the buffer and fail only at fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::string err;
  img.messages = string_sink(err);
  int init = rwpng_write_image_init(full, &img);
  EXPECT_EQ(35, init);
  EXPECT_EQ(0u, err.find("rwpng libpng error: "));
  EXPECT_EQ(nullptr, img.png_handle);
  EXPECT_EQ(0, rwpng_write_image_next_row(&img));
  EXPECT_EQ(0, rwpng_write_image_end(&img));
  std::fclose(full);
}

std::vector<std::string> pngsuite_files() {
  std::vector<std::string> names;
  const std::string dir = pngsuite_dir();
  if (dir.empty()) return names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The length test keeps substr from starting before the beginning of a short name, and skips
      // a file called just ".png".
      if (n.size() > 4 && n.substr(n.size() - 4) == ".png") names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no particular order; sorting makes runs and their failures comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the real program on each file of the suite with both ways of dithering, and checks its exit
// status and that the output can be decoded.
TEST(PngSuite, ValidFilesConvertAndDamagedOnesFail) {
  const std::vector<std::string> names = pngsuite_files();
  ASSERT_FALSE(names.empty()) << "tests/data/pngsuite is missing";
  temp_dir dir;
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    // The program runs inside the temporary directory and writes its output next to the input, so
    // the suite's own directory stays unchanged.
    write_file(dir / n, read_file(pngsuite_dir() + "/" + n));
    for (const char *mode : {"-fs", "-ordered"}) {
      run_result r = run_program(OMBRETTE_BIN, {"-force", mode, "256", n}, dir.path);
      // In PngSuite a leading x marks a file that is damaged on purpose. The exit status must then
      // be one of the reader's codes: 21 for a bad signature, 25 for a libpng error.
      if (n[0] == 'x') {
        EXPECT_TRUE(r.status == 21 || r.status == 25) << r.status << " " << r.err;
        continue;
      }
      EXPECT_EQ(0, r.status) << r.err;
      const std::string out = n.substr(0, n.size() - 4) + (mode[1] == 'f' ? "-fs8.png" : "-or8.png");
      decoded_palette_png d = decode_palette_png(read_file(dir / out));
      EXPECT_TRUE(d.ok);
      // An index must point at an entry that the palette really has. The test stops at the first
      // bad one so as not to report each pixel.
      for (std::uint8_t i : d.indices) ASSERT_LT(std::size_t(i) * 3, d.palette.size());
    }
  }
}

// The output of an image whose colours all fit the palette shows them exactly.
TEST(PngSuite, FewColourImagesComeBackExactlyWithoutDiffusion) {
  const std::vector<std::string> names = pngsuite_files();
  ASSERT_FALSE(names.empty()) << "tests/data/pngsuite is missing";
  temp_dir dir;
  for (const std::string n : {"basn3p08.png", "basn0g04.png", "tbbn3p08.png", "basn3p02.png"}) {
    SCOPED_TRACE(n);
    write_file(dir / n, read_file(pngsuite_dir() + "/" + n));
    read_record img;
    read_result in = read_bytes(read_file(dir / n), img);
    ASSERT_EQ(0, in.code);
    run_result r = run_program(OMBRETTE_BIN, {"-ordered", "256", n}, dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    decoded_palette_png d = decode_palette_png(read_file(dir / (n.substr(0, n.size() - 4) + "-or8.png")));
    ASSERT_TRUE(d.ok);
    std::size_t distinct = 0;
    {
      std::vector<std::uint32_t> seen;
      for (std::size_t k = 0; k < in.rgba.size(); k += 4) {
        // Four bytes are packed into one number so that colours can be sorted and counted. Byte
        // order changes the sorting but not which colours are equal.
        std::uint32_t c;
        std::memcpy(&c, &in.rgba[k], 4);
        seen.push_back(c);
      }
      std::sort(seen.begin(), seen.end());
      // unique removes only neighbouring duplicates, so the sort has to come first.
      distinct = std::size_t(std::unique(seen.begin(), seen.end()) - seen.begin());
    }
    // Guards the premise: with more than 256 colours an exact result could not be expected, and
    // the comparison below would fail for the wrong reason.
    ASSERT_LE(distinct, 256u);
    EXPECT_EQ(in.rgba, d.rgba());
  }
}

}  // namespace
