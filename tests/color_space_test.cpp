// What an input says about its colour space (an ICC profile, sRGB,
// chromaticities) reaches the output, as far as a palette image carries it;
// everything else about the output stays as it is without those chunks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "tests/support/png_fixture.h"

namespace {

void put32(bytes &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

std::uint32_t get32(const bytes &b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The PNG with a chunk added right before the first chunk of type `before`.
bytes with_chunk(const bytes &png, const std::string &before, const std::string &type, const bytes &data) {
  bytes out(png.begin(), png.begin() + 8);
  bool added = false;
  for (const png_chunk &c : parse_chunks(png)) {
    if (!added && c.type == before) {
      bytes body(type.begin(), type.end());
      body.insert(body.end(), data.begin(), data.end());
      put32(out, std::uint32_t(data.size()));
      out.insert(out.end(), body.begin(), body.end());
      put32(out, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
      added = true;
    }
    bytes body(c.type.begin(), c.type.end());
    body.insert(body.end(), c.data.begin(), c.data.end());
    put32(out, std::uint32_t(c.data.size()));
    out.insert(out.end(), body.begin(), body.end());
    put32(out, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
  }
  return out;
}

// An iCCP chunk's data: the name, the compression method, the profile.
bytes iccp_data(const std::string &name, const bytes &profile) {
  bytes d(name.begin(), name.end());
  d.insert(d.end(), {0, 0});
  uLongf len = compressBound(uLong(profile.size()));
  bytes packed(len);
  compress2(packed.data(), &len, profile.data(), uLong(profile.size()), 9);
  d.insert(d.end(), packed.begin(), packed.begin() + std::ptrdiff_t(len));
  return d;
}

// The output of one conversion; the messages go to *errors when given.
bytes convert(const bytes &png, bool floyd, std::string *errors = nullptr) {
  std::FILE *in = open_bytes(png);
  std::FILE *out = std::tmpfile();
  convert_settings settings;
  settings.floyd = floyd;
  settings.seed = 99;
  if (errors != nullptr)
    settings.errors = {[](void *user, const char *m) { *static_cast<std::string *>(user) += m; }, errors};
  bytes result;
  EXPECT_EQ(0, convert_stream(in, out, settings));
  result.resize(std::size_t(std::ftell(out)));
  std::rewind(out);
  EXPECT_EQ(result.size(), std::fread(result.data(), 1, result.size(), out));
  std::fclose(in);
  std::fclose(out);
  return result;
}

bool is_color_space(const std::string &type) { return type == "iCCP" || type == "sRGB" || type == "cHRM"; }

std::vector<png_chunk> without_color_space(const bytes &png) {
  std::vector<png_chunk> kept;
  for (png_chunk &c : parse_chunks(png))
    if (!is_color_space(c.type)) kept.push_back(std::move(c));
  return kept;
}

png_recipe rgba_image(int color_type) {
  png_recipe s;
  s.width = 19;
  s.height = 7;
  s.color_type = color_type;
  const int channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 3 ? 1 : 4;
  if (color_type == 3)
    for (int i = 0; i < 12; ++i) s.palette.insert(s.palette.end(), {std::uint8_t(i * 20), 90, std::uint8_t(255 - i * 9)});
  for (int i = 0; i < s.width * s.height; ++i)
    for (int k = 0; k < channels; ++k)
      s.samples.push_back(color_type == 3 ? unsigned(i * 5 % 12) : unsigned(i * (31 + 7 * k) % 256));
  return s;
}

struct expected {
  bool icc = false;
  int srgb = -1;
  bool chrm = false;
};

// The output's colour chunks are those expected, with the input's values,
// libpng writes them in its order ahead of PLTE, and every other chunk is
// what the input without them gives.
void check(const bytes &input, const bytes &plain_input, const png_recipe &made, const expected &want,
           bool quiet = true) {
  for (const bool floyd : {false, true}) {
    SCOPED_TRACE(floyd ? "diffusion" : "-ordered");
    std::string errors;
    const bytes out = convert(input, floyd, &errors);
    if (quiet) {
      EXPECT_EQ("", errors);  // a profile left out is left out in silence
    }
    const std::vector<png_chunk> chunks = parse_chunks(out);
    std::vector<std::string> order;
    for (const png_chunk &c : chunks)
      if (is_color_space(c.type) || c.type == "gAMA" || c.type == "PLTE") order.push_back(c.type);
    std::vector<std::string> want_order;
    if (made.gamma > 0) want_order.push_back("gAMA");
    if (want.icc) want_order.push_back("iCCP");
    if (want.srgb >= 0) want_order.push_back("sRGB");
    if (want.chrm) want_order.push_back("cHRM");
    want_order.push_back("PLTE");
    EXPECT_EQ(want_order, order);

    if (const png_chunk *iccp = find_chunk(chunks, "iCCP")) {
      const std::size_t nul = std::size_t(std::find(iccp->data.begin(), iccp->data.end(), 0) - iccp->data.begin());
      EXPECT_EQ(made.icc_name, std::string(iccp->data.begin(), iccp->data.begin() + std::ptrdiff_t(nul)));
      bytes profile(made.icc_profile.size() + 16);
      uLongf len = uLongf(profile.size());
      ASSERT_EQ(Z_OK, uncompress(profile.data(), &len, iccp->data.data() + nul + 2, uLong(iccp->data.size() - nul - 2)));
      profile.resize(len);
      EXPECT_EQ(made.icc_profile, profile);
    }
    if (const png_chunk *srgb = find_chunk(chunks, "sRGB")) {
      EXPECT_EQ((bytes{std::uint8_t(want.srgb)}), srgb->data);
    }
    if (const png_chunk *chrm = find_chunk(chunks, "cHRM")) {
      ASSERT_EQ(32u, chrm->data.size());
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(std::uint32_t(made.chrm[std::size_t(k)] * 100000 + 0.5), get32(chrm->data, std::size_t(4 * k))) << k;
    }

    // Nothing else changes: the same chunks, pixels and palette as the
    // input without its colour chunks gives.
    const std::vector<png_chunk> rest = without_color_space(out), plain = parse_chunks(convert(plain_input, floyd));
    ASSERT_EQ(plain.size(), rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      EXPECT_EQ(plain[i].type, rest[i].type);
      EXPECT_TRUE(plain[i].data == rest[i].data) << rest[i].type;
    }
  }
}

TEST(ColorSpace, CarriedAsFarAsAPaletteImageHoldsIt) {
  const std::vector<double> wide = {0.3127, 0.329, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  struct row {
    const char *name;
    int color_type;
    const char *profile;  // null: none
    int srgb;
    bool chrm;
    double gamma;
    expected want;
  };
  const row rows[] = {
      {"RGB with an RGB profile", 2, "RGB ", -1, false, 0, {true, -1, false}},
      {"RGBA with an RGB profile", 6, "RGB ", -1, false, 0, {true, -1, false}},
      {"palette with an RGB profile", 3, "RGB ", -1, false, 0, {true, -1, false}},
      {"grey with a grey profile: left out", 0, "GRAY", -1, false, 0, {false, -1, false}},
      {"sRGB, perceptual", 6, nullptr, 0, false, 0.45455, {false, 0, false}},
      {"sRGB, relative colorimetric", 6, nullptr, 1, false, 0.45455, {false, 1, false}},
      {"sRGB, saturation", 2, nullptr, 2, false, 0.45455, {false, 2, false}},
      {"sRGB, absolute colorimetric", 6, nullptr, 3, false, 0.45455, {false, 3, false}},
      {"cHRM with gAMA", 6, nullptr, -1, true, 0.5, {false, -1, true}},
      {"an RGB profile with cHRM", 6, "RGB ", -1, true, 0.5, {true, -1, true}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    png_recipe s = rgba_image(r.color_type);
    s.gamma = r.gamma;
    const bytes plain = make_png(s);
    if (r.profile != nullptr) {
      s.icc_name = r.profile[0] == 'R' ? "test RGB" : "test grey";
      s.icc_profile = icc_profile(r.profile);
    }
    s.srgb_intent = r.srgb;
    if (r.chrm) s.chrm = wide;
    check(make_png(s), plain, s, r.want);
  }
}

// An input with both an sRGB chunk and a profile keeps what libpng kept on
// reading: a profile after sRGB makes the colour space conflict, and
// libpng keeps neither (the gamma stays, as it always has); an sRGB chunk
// after a profile is dropped, and the profile stays.
TEST(ColorSpace, SrgbAndAProfileKeepWhatLibpngKept) {
  png_recipe s = rgba_image(6);
  s.gamma = 0.45455;
  const bytes plain = make_png(s);
  png_recipe srgb = s;
  srgb.srgb_intent = 2;
  const bytes profile = icc_profile("RGB ");
  {
    SCOPED_TRACE("sRGB, then iCCP");
    check(with_chunk(make_png(srgb), "IDAT", "iCCP", iccp_data("late", profile)), plain, srgb, {false, -1, false},
          false);  // libpng warns of the second profile, as it always has
  }
  {
    SCOPED_TRACE("iCCP, then sRGB");
    png_recipe icc = s;
    icc.icc_name = "first";
    icc.icc_profile = profile;
    check(with_chunk(make_png(icc), "IDAT", "sRGB", {1}), plain, icc, {true, -1, false}, false);
  }
}

TEST(ColorSpace, PngSuiteChromaticities) {
  const std::string dir = pngsuite_dir();
  ASSERT_FALSE(dir.empty()) << "tests/data/pngsuite is missing";
  for (const char *name : {"ccwn2c08.png", "ccwn3p08.png"}) {
    SCOPED_TRACE(name);
    const bytes in = read_file(dir + "/" + name);
    const std::vector<png_chunk> in_chunks = parse_chunks(in);
    const png_chunk *chrm = find_chunk(in_chunks, "cHRM");
    ASSERT_NE(nullptr, chrm);
    const std::vector<png_chunk> out_chunks = parse_chunks(convert(in, false));
    const png_chunk *kept = find_chunk(out_chunks, "cHRM");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(chrm->data, kept->data);
  }
}

}  // namespace
