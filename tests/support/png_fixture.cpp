/*
 * Builds PNG files in memory from a recipe, takes them apart and alters them chunk by chunk, reads
 * palette images back, and runs programs in child processes. Whole images go through libpng with
 * callbacks that work on byte vectors, and its errors come back as C++ exceptions. The chunk
 * helpers work on raw bytes instead, so they can produce files that libpng would not write, such
 * as ones with a wrong CRC. Program runs keep their captured output in a temp_dir, which is
 * removed when the run's result is returned.
 */
#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

#include <dirent.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// The io pointer is the vector that make_png hands to png_set_write_fn, so it must outlive the
// writing.
void append_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto *out = static_cast<bytes *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
// Given a null flush function, libpng would fall back to its own, which takes the io pointer for a
// FILE *.
void no_flush(png_structp) {}

// An error handler must not return to libpng. The exception takes control to the catch blocks of
// make_png and decode_palette_png, which destroy the libpng structures.
[[noreturn]] void fixture_error(png_structp, png_const_charp msg) {
  throw std::runtime_error(std::string("libpng: ") + msg);
}

// Samples per pixel by PNG colour type: gray (0) and palette index (3) have one, RGB (2) three,
// gray with alpha (4) two. RGBA (6) falls to the default.
int channels_of(int color_type) {
  switch (color_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    default: return 4;
  }
}

// The entries only borrow the strings of texts; libpng makes its own copies during png_set_text,
// so t may go when this returns.
void set_texts(png_structp png, png_infop info, const std::vector<png_text_entry> &texts) {
  if (texts.empty()) return;
  std::vector<png_text> t(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    t[i] = png_text{};
    // itxt wins when both flags are set, and such text is stored uncompressed.
    t[i].compression = texts[i].itxt ? PNG_ITXT_COMPRESSION_NONE
                       : texts[i].compressed ? PNG_TEXT_COMPRESSION_zTXt
                                             : PNG_TEXT_COMPRESSION_NONE;
    t[i].key = const_cast<char *>(texts[i].key.c_str());
    t[i].text = const_cast<char *>(texts[i].text.c_str());
    t[i].text_length = texts[i].text.size();
  }
  png_set_text(png, info, t.data(), static_cast<int>(t.size()));
}

// Packs one row of samples at the image's bit depth, most significant first.
bytes pack_row(const png_recipe &s, int y) {
  // samples is one flat run of rows, so row y starts at y * per_row. Reading it with at() turns a
  // recipe with too few samples into an exception, not a read past the end.
  const int per_row = s.width * channels_of(s.color_type);
  bytes row;
  if (s.bit_depth == 16) {
    for (int i = 0; i < per_row; ++i) {
      unsigned v = s.samples.at(std::size_t(y) * per_row + i);
      // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
      row.push_back(static_cast<unsigned char>(v >> 8));
      row.push_back(static_cast<unsigned char>(v & 0xFF));
    }
  } else if (s.bit_depth == 8) {
    for (int i = 0; i < per_row; ++i) row.push_back(static_cast<unsigned char>(s.samples.at(std::size_t(y) * per_row + i)));
  } else {
    // Rounds up to whole bytes, as each PNG row starts on a byte boundary: 5 samples of 2 bits are
    // 10 bits and take 2 bytes. The zero fill matters because samples are ORed in.
    row.assign((per_row * s.bit_depth + 7) / 8, 0);
    for (int i = 0; i < per_row; ++i) {
      unsigned v = s.samples.at(std::size_t(y) * per_row + i);
      int bit = i * s.bit_depth;
      // At depth 2, sample 1 has bit 2 and is shifted by 8 - 2 - 2 = 4, so a value of 3 gives
      // 0x30. Samples must fit the bit depth, or their upper bits would run into the sample
      // before.
      row[bit / 8] |= static_cast<unsigned char>(v << (8 - s.bit_depth - bit % 8));
    }
  }
  return row;
}

}  // namespace

// Optional chunks are written only when the recipe fills in their fields. A failure in libpng or
// in packing a row leaves as an exception, after the write structures are freed.
bytes make_png(const png_recipe &s) {
  bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fixture_error, nullptr);
  png_infop info = png_create_info_struct(png);
  try {
    png_set_write_fn(png, &out, append_bytes, no_flush);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    // Takes whole red, green, blue triples; one or two bytes left at the end are ignored.
    for (std::size_t i = 0; i + 2 < s.palette.size(); i += 3)
      plte.push_back(png_color{s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    if (!s.trns_alpha.empty())
      png_set_tRNS(png, info, s.trns_alpha.data(), static_cast<int>(s.trns_alpha.size()), nullptr);
    if (!s.trns_color.empty()) {
      png_color_16 c{};
      // One value is the transparent gray level; otherwise the recipe must give three, for red,
      // green and blue.
      if (s.trns_color.size() == 1) c.gray = static_cast<png_uint_16>(s.trns_color[0]);
      else {
        c.red = static_cast<png_uint_16>(s.trns_color[0]);
        c.green = static_cast<png_uint_16>(s.trns_color[1]);
        c.blue = static_cast<png_uint_16>(s.trns_color[2]);
      }
      png_set_tRNS(png, info, nullptr, 0, &c);
    }
    if (s.gamma > 0) png_set_gAMA(png, info, s.gamma);
    if (!s.icc_profile.empty())
      png_set_iCCP(png, info, s.icc_name.c_str(), PNG_COMPRESSION_TYPE_BASE, s.icc_profile.data(),
                   static_cast<png_uint_32>(s.icc_profile.size()));
    // Zero is a valid rendering intent, so a negative value stands for no chunk.
    if (s.srgb_intent >= 0) png_set_sRGB(png, info, s.srgb_intent);
    if (s.chrm.size() == 8)
      png_set_cHRM(png, info, s.chrm[0], s.chrm[1], s.chrm[2], s.chrm[3], s.chrm[4], s.chrm[5], s.chrm[6],
                   s.chrm[7]);
    if (s.has_bkgd) {
      // Every form of the background is filled in, and libpng writes the one that suits the colour
      // type. bkgd[0] therefore serves as index, gray level or red.
      png_color_16 b{};
      b.index = static_cast<png_byte>(s.bkgd[0]);
      b.gray = static_cast<png_uint_16>(s.bkgd[0]);
      b.red = static_cast<png_uint_16>(s.bkgd[0]);
      b.green = static_cast<png_uint_16>(s.bkgd[1]);
      b.blue = static_cast<png_uint_16>(s.bkgd[2]);
      png_set_bKGD(png, info, &b);
    }
    // Texts set before png_write_info land ahead of the image data. Those set after
    // png_write_image are left for png_write_end, which puts them behind it.
    set_texts(png, info, s.text_before);
    png_write_info(png, info);
    std::vector<bytes> rows;
    // An interlaced image is written in several passes over the same rows, so all of them are
    // packed first and kept until png_write_image returns.
    for (int y = 0; y < s.height; ++y) rows.push_back(pack_row(s, y));
    std::vector<png_bytep> ptrs;
    for (bytes &r : rows) ptrs.push_back(r.data());
    png_write_image(png, ptrs.data());
    set_texts(png, info, s.text_after);
    png_write_end(png, info);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {
void put_be32(bytes &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
}  // namespace

// Makes a small profile with two tags, a white point and a gray curve. space must point to at
// least four characters, the colour space signature. The tag offsets are fixed numbers: 128 bytes
// of header, 4 of tag count and 2 * 12 of tag table put the white point at 156, and its 20 bytes
// put the curve at 176. Adding or resizing a part means changing them too.
bytes icc_profile(const char *space) {
  bytes p;
  put_be32(p, 0);  // the size, set below
  put_be32(p, 0);
  put_be32(p, 0x02100000);  // version 2.1
  p.insert(p.end(), {'m', 'n', 't', 'r'});
  p.insert(p.end(), space, space + 4);
  p.insert(p.end(), {'X', 'Y', 'Z', ' '});
  p.insert(p.end(), 12, 0);  // date
  p.insert(p.end(), {'a', 'c', 's', 'p'});
  p.insert(p.end(), 24, 0);  // platform, flags, maker, model, attributes
  put_be32(p, 0);               // perceptual
  p.insert(p.end(), {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D});  // D50
  p.insert(p.end(), 48, 0);  // creator, ID, reserved
  put_be32(p, 2);
  p.insert(p.end(), {'w', 't', 'p', 't'});
  put_be32(p, 156);
  put_be32(p, 20);
  p.insert(p.end(), {'k', 'T', 'R', 'C'});
  put_be32(p, 176);
  put_be32(p, 12 + 2 * 200);
  p.insert(p.end(), {'X', 'Y', 'Z', ' ', 0, 0, 0, 0, 0, 0, 0xF3, 0x51, 0, 1, 0, 0, 0, 1, 0x16, 0xCC});
  p.insert(p.end(), {'c', 'u', 'r', 'v', 0, 0, 0, 0});
  put_be32(p, 200);
  test_random random{1};
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t v = random.next();
    // The shift leaves 0 to 63, less than the step of 327, so the levels always rise. The last is
    // at most 199 * 327 + 63 = 65136, which still fits the 16 bits stored.
    const std::uint32_t level = std::uint32_t(i) * 327 + (v >> 26);  // rising, a little uneven
    p.insert(p.end(), {std::uint8_t(level >> 8), std::uint8_t(level)});
  }
  const std::uint32_t size = std::uint32_t(p.size());
  // The length is known only now: 176 + 12 + 400 = 588, written over the first four bytes as 0, 0,
  // 2, 0x4C.
  for (int k = 0; k < 4; ++k) p[std::size_t(k)] = std::uint8_t(size >> (24 - 8 * k));
  return p;
}

// Sets just the size, interlacing and samples; the depth and colour type stay at the defaults of
// png_recipe.
bytes make_rgba_png(int w, int h, const std::vector<std::uint8_t> &rgba, bool interlace) {
  png_recipe s;
  s.width = w;
  s.height = h;
  s.interlace = interlace;
  s.samples.assign(rgba.begin(), rgba.end());
  return make_png(s);
}

// Gives an empty list when the signature is wrong. A chunk that runs past the end stops the walk,
// and the ones before it are kept. CRCs are not checked.
std::vector<png_chunk> parse_chunks(const bytes &png) {
  static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::vector<png_chunk> chunks;
  if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return chunks;
  std::size_t pos = 8;
  // Each chunk has 12 bytes besides its data: length, type and CRC, 4 each.
  while (pos + 12 <= png.size()) {
    std::size_t len = (std::size_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    if (pos + 12 + len > png.size()) break;
    png_chunk c;
    c.type.assign(reinterpret_cast<const char *>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len));
    chunks.push_back(c);
    pos += 12 + len;
  }
  return chunks;
}

// A run of IDAT chunks counts as one, so the list does not depend on how the encoder split the
// data. Other repeated types are all listed.
std::vector<std::string> chunk_types(const bytes &png) {
  std::vector<std::string> types;
  for (const png_chunk &c : parse_chunks(png))
    if (types.empty() || types.back() != c.type || c.type != "IDAT") types.push_back(c.type);
  return types;
}

// type must be four characters long. The length written is that of the data alone.
bytes chunk_bytes(const std::string &type, const bytes &data, bool bad_crc) {
  bytes out;
  const std::size_t n = data.size();
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(n >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, hence the start at byte 4. Flipping its
  // lowest bit is enough to make it wrong.
  uLong crc = crc32(0, out.data() + 4, static_cast<uInt>(4 + n)) ^ (bad_crc ? 1u : 0u);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(crc >> shift));
  return out;
}

bytes text_chunk(const std::string &key, const std::string &text, bool bad_crc) {
  bytes data(key.begin(), key.end());
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  return chunk_bytes("tEXt", data, bad_crc);
}

// stream goes in as it is, so a test can pass damaged data or a method other than 0, which is
// deflate.
bytes ztxt_chunk(const std::string &key, const bytes &stream, int method, bool bad_crc) {
  bytes data(key.begin(), key.end());
  data.push_back(0);
  data.push_back(static_cast<unsigned char>(method));
  data.insert(data.end(), stream.begin(), stream.end());
  return chunk_bytes("zTXt", data, bad_crc);
}

// With before_header the chunks go straight after the 8-byte signature, ahead of IHDR; otherwise
// the walk stops at the first IDAT. The other chunks need no change, as each has its own length
// and CRC.
bytes insert_chunks(const bytes &png, const bytes &chunks, bool before_header) {
  std::size_t pos = 8;
  while (!before_header && pos + 8 <= png.size() && std::memcmp(&png[pos + 4], "IDAT", 4) != 0) {
    std::size_t len = (std::size_t(png[pos]) << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    pos += 12 + len;
  }
  if (pos > png.size()) throw std::runtime_error("no IDAT to insert before");
  bytes out(png.begin(), png.begin() + long(pos));
  out.insert(out.end(), chunks.begin(), chunks.end());
  out.insert(out.end(), png.begin() + long(pos), png.end());
  return out;
}

bytes deflate_bytes(const std::string &text) {
  // compress2 takes the room available in size and leaves the length used there, so out is cut
  // down afterwards.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef *>(text.data()), static_cast<uLong>(text.size()), 9) !=
      Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

// Gives an empty string on failure, dropping any output made so far. A stream that is cut short
// ends the loop too: with no input left, inflate returns Z_BUF_ERROR.
std::string inflate_bytes(const bytes &stream) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {};
  zs.next_in = const_cast<Bytef *>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[65536];
  int ret = Z_OK;
  while (ret == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return ret == Z_STREAM_END ? out : std::string();
}

// Finds the first match. The pointer is into chunks, so it must not be used after that vector
// changes or goes away.
const png_chunk *find_chunk(const std::vector<png_chunk> &chunks, const std::string &type) {
  for (const png_chunk &c : chunks)
    if (c.type == type) return &c;
  return nullptr;
}

namespace {
struct byte_reader {
  const bytes *b;
  std::size_t pos;
};
void read_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto *r = static_cast<byte_reader *>(png_get_io_ptr(png));
  // png_error ends in fixture_error, so a truncated file shows up in decode_palette_png as ok
  // being false.
  if (r->pos + len > r->b->size()) png_error(png, "fixture: read past end");
  std::memcpy(data, r->b->data() + r->pos, len);
  r->pos += len;
}
}  // namespace

// Meant for images with one channel of at most 8 bits, as each row gets one byte per pixel. Errors
// are reported through ok and not thrown; fields read before the failure keep their values.
decoded_palette_png decode_palette_png(const bytes &png_bytes) {
  decoded_palette_png d;
  byte_reader reader{&png_bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fixture_error, nullptr);
  png_infop info = png_create_info_struct(png);
  try {
    png_set_read_fn(png, &reader, read_bytes);
    png_read_info(png, info);
    png_uint_32 w, h;
    int depth, ct, il;
    png_get_IHDR(png, info, &w, &h, &depth, &ct, &il, nullptr, nullptr);
    d.width = int(w);
    d.height = int(h);
    d.bit_depth = depth;
    d.color_type = ct;
    d.interlace = il;
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n))
      for (int i = 0; i < n; ++i) d.palette.insert(d.palette.end(), {plte[i].red, plte[i].green, plte[i].blue});
    png_bytep trans = nullptr;
    int nt = 0;
    if (png_get_tRNS(png, info, &trans, &nt, nullptr) && trans != nullptr) d.alpha.assign(trans, trans + nt);
    // Spreads samples smaller than a byte to one byte each, which the row size below counts on.
    // Such requests must come before png_read_update_info.
    if (depth < 8) png_set_packing(png);
    if (il) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d.indices.assign(std::size_t(w) * h, 0);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = d.indices.data() + std::size_t(y) * w;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    // Set only after png_read_end, so an error in the chunks behind the image also counts as a
    // failure.
    d.ok = true;
  } catch (...) {
    d.ok = false;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

std::vector<std::uint8_t> decoded_palette_png::rgba() const {
  std::vector<std::uint8_t> out;
  for (std::uint8_t i : indices) {
    // An index beyond the palette throws here. The alpha list may be shorter than the palette, and
    // entries past its end are opaque.
    out.push_back(palette.at(3u * i));
    out.push_back(palette.at(3u * i + 1));
    out.push_back(palette.at(3u * i + 2));
    out.push_back(i < alpha.size() ? alpha[i] : 255);
  }
  return out;
}

// A file that cannot be opened reads as empty, the same as an empty one.
bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> temporaries_in(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::strncmp(e->d_name, ".ombrette-", 10) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The caller closes the file, which also deletes it.
std::FILE *open_bytes(const bytes &b) {
  std::FILE *f = std::tmpfile();
  if (f == nullptr) return nullptr;
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  return f;
}

// Output goes to files and not pipes, so a program that writes a lot cannot block while the parent
// waits. With a stdout_path given, the output stays in that file and out is left empty.
run_result run_program(const std::string &exe, const std::vector<std::string> &args,
                       const std::string &cwd, const std::string &stdin_path,
                       const std::vector<std::string> &env, const std::string &stdout_path) {
  temp_dir io;
  const std::string out_path = stdout_path.empty() ? io / "stdout" : stdout_path;
  const std::string err_path = io / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // The child changes folder first, so relative paths for the program, stdin and stdout are
    // taken from cwd. It leaves by _exit, which skips destructors and so keeps the parent's
    // temp_dir in place. Status 126 means the setup failed, 127 that the program could not be
    // started.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer itself; the strings in env last until execv replaces the process.
    // They add to the inherited environment or override it.
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv{const_cast<char *>(exe.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  run_result r;
  int st = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
  // children so far.
  wait4(pid, &st, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  // Death by a signal is reported as shells do: signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (stdout_path.empty()) {
    bytes o = read_file(out_path);
    r.out.assign(o.begin(), o.end());
  }
  bytes e = read_file(err_path);
  r.err.assign(e.begin(), e.end());
  return r;
}

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ombrette-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

temp_dir::~temp_dir() {
  // Errors go to ec because a destructor must not throw. Each folder is unlocked before the
  // iterator steps into it.
  std::error_code ec;
  // Restore write permission on folders a test locked, so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path, ec);
}

// One known file stands for the whole set. When it is missing, the test program is aborted.
std::string pngsuite_dir() {
  std::string dir = std::string(OMBRETTE_SOURCE_DIR) + "/tests/data/pngsuite";
  if (file_exists(dir + "/basn6a08.png")) return dir;
  // The copy belongs to the source tree: a test that reads it must not pass
  // quietly on fewer inputs.
  std::fprintf(stderr, "%s is missing\n", dir.c_str());
  std::abort();
}
