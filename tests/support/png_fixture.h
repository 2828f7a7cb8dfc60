// Test support: PNG bytes built with libpng, PNG bytes taken apart, files,
// and running the built programs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

struct png_text_entry {
  std::string key, text;
  bool compressed = false;  // zTXt instead of tEXt
  bool itxt = false;
};

struct png_recipe {
  int width = 1, height = 1;
  int color_type = 6;  // PNG colour type
  int bit_depth = 8;
  bool interlace = false;
  // One value per sample, row by row (grey; grey, alpha; r, g, b; r, g, b, a;
  // or a palette index), at the image's bit depth.
  std::vector<unsigned> samples;
  std::vector<std::uint8_t> palette;      // r, g, b per entry
  std::vector<std::uint8_t> trns_alpha;   // palette images
  std::vector<unsigned> trns_color;       // grey or r, g, b for other types
  double gamma = 0.0;
  bool has_bkgd = false;
  unsigned bkgd[3] = {0, 0, 0};  // grey uses [0]; palette uses [0] as index
  std::vector<png_text_entry> text_before, text_after;
  std::string icc_name;       // with icc_profile: an iCCP chunk
  bytes icc_profile;
  int srgb_intent = -1;       // 0..3: an sRGB chunk
  std::vector<double> chrm;   // white, red, green, blue (x, y): a cHRM chunk
};

bytes make_png(const png_recipe &s);
// A small valid ICC profile of the given colour space ("RGB " or "GRAY"):
// the header, a media white point and a tone curve of 200 points (libpng
// skips an iCCP chunk of fewer than 92 bytes, so the profile must not
// compress too well).
bytes icc_profile(const char *space);
// An 8-bit RGBA image from rgba samples.
bytes make_rgba_png(int w, int h, const std::vector<std::uint8_t> &rgba, bool interlace = false);

struct png_chunk {
  std::string type;
  bytes data;
};
// The chunks of a PNG in file order; empty when the signature is missing.
std::vector<png_chunk> parse_chunks(const bytes &png);
std::vector<std::string> chunk_types(const bytes &png);
const png_chunk *find_chunk(const std::vector<png_chunk> &chunks, const std::string &type);
// One chunk as a file holds it: length, type, data, CRC (off by one when
// bad_crc is set).
bytes chunk_bytes(const std::string &type, const bytes &data, bool bad_crc = false);
// A tEXt chunk; a zTXt chunk: keyword, NUL, method byte, then `stream` as it is.
bytes text_chunk(const std::string &key, const std::string &text, bool bad_crc = false);
bytes ztxt_chunk(const std::string &key, const bytes &stream, int method = 0, bool bad_crc = false);
// The PNG with `chunks` inserted before its first IDAT, or before IHDR.
bytes insert_chunks(const bytes &png, const bytes &chunks, bool before_header = false);
// A zlib stream of the bytes (level 9), and the bytes a zlib stream holds
// (empty when it does not inflate to its end).
bytes deflate_bytes(const std::string &text);
std::string inflate_bytes(const bytes &stream);

// A palette PNG decoded with libpng: one index per pixel, the palette and tRNS.
struct decoded_palette_png {
  bool ok = false;
  int width = 0, height = 0, bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<std::uint8_t> indices;
  std::vector<std::uint8_t> palette;  // r, g, b
  std::vector<std::uint8_t> alpha;    // tRNS
  // The RGBA of each pixel through the palette.
  std::vector<std::uint8_t> rgba() const;
};
decoded_palette_png decode_palette_png(const bytes &png);

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &b);
bool file_exists(const std::string &path);
// The names in a folder that a conversion may have left: temporary files.
std::vector<std::string> temporaries_in(const std::string &folder);
// A stream holding a copy of b, positioned at its start.
std::FILE *open_bytes(const bytes &b);

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  long max_rss_kb = 0;
  std::string out, err;
};
// Runs `exe` with `args` in `cwd`; stdin_path empty means /dev/null.
run_result run_program(const std::string &exe, const std::vector<std::string> &args,
                       const std::string &cwd, const std::string &stdin_path = "",
                       const std::vector<std::string> &env = {},
                       const std::string &stdout_path = "");

// A fresh temporary directory, removed with its contents on destruction.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Where the project's copy of PngSuite lies (tests/data/pngsuite); aborts
// the test program when it is missing.
std::string pngsuite_dir();
