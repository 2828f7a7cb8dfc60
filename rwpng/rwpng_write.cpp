#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

// The writer's own stream of image data. The rows (filter byte none,
// pixels packed) are compressed in chunks of whole rows, of about
// CHUNK_BYTES whatever the threads: each chunk on its own raw stream primed
// with the 32 KiB before it and ended on a byte boundary, so that the
// chunks can be compressed apart (on a team when the rows are all there)
// and joined into one zlib stream, the same bytes either way.
struct rwpng_deflate {
  std::uint8_t *input;     // the current chunk's rows
  std::uint8_t *packed;    // its compressed bytes (sequential path)
  std::size_t row_size, chunk_rows, rows_in, packed_cap;
  std::uint32_t rows_done;
  std::uint8_t dict[32768];
  std::size_t dict_size;
  uLong adler;
  std::size_t out_used;
  std::uint8_t out[1 << 16];  // the next IDAT
};

// These functions arm jmpbuf: no object with a destructor lives in them, and
// the recovery paths read only the record.

namespace {

void release_deflate(rwpng_image *img) {
  rwpng_deflate *d = img->deflate;
  if (d == nullptr) return;
  ombrette_free(d->input);
  ombrette_free(d->packed);
  ombrette_free(d);
  img->deflate = nullptr;
}

void release_write_structs(rwpng_image *img) {
  release_deflate(img);
  if (img->png_handle != nullptr) {
    png_destroy_write_struct(&img->png_handle,
                             img->info_handle != nullptr ? &img->info_handle : nullptr);
  }
  img->png_handle = nullptr;
  img->info_handle = nullptr;
}

// A palette image's bKGD holds an index: the output entry nearest to the
// input's background colour, the lowest index on a tie.
png_byte background_index(const rwpng_image *img) {
  int best = 0;
  long best_dist = -1;
  for (int i = 0; i < img->palette_size; ++i) {
    long dr = long{img->palette[i].red} - img->background_red;
    long dg = long{img->palette[i].green} - img->background_green;
    long db = long{img->palette[i].blue} - img->background_blue;
    long dist = dr * dr + dg * dg + db * db;
    if (best_dist < 0 || dist < best_dist) {
      best = i;
      best_dist = dist;
    }
  }
  return static_cast<png_byte>(best);
}

// The recovery point of a trial structure, and whether libpng warned.
struct trial {
  std::jmp_buf jmpbuf;
  bool warned = false;
};

extern "C" void trial_error(png_structp png, png_const_charp) {
  std::longjmp(static_cast<trial *>(png_get_error_ptr(png))->jmpbuf, 1);
}

extern "C" void trial_warning(png_structp png, png_const_charp) {
  static_cast<trial *>(png_get_error_ptr(png))->warned = true;
}

// Whether libpng takes the record's profile for a palette image, tried on
// a structure of its own, in silence: a grey profile, for one, cannot
// describe the palette's colours. -1 when out of memory.
int palette_takes_profile(const rwpng_image *img) {
  trial t;
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &t, trial_error, trial_warning, nullptr,
                                              rwpng_libpng_malloc, rwpng_libpng_free);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  volatile int takes = info == nullptr ? -1 : 0;
  if (info != nullptr && setjmp(t.jmpbuf) == 0) {
    // A profile that libpng knows as sRGB's is written as a profile all
    // the same, without a warning about it.
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_IHDR(png, info, 1, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, img->icc_name, PNG_COMPRESSION_TYPE_BASE, img->icc_profile, img->icc_length);
    takes = png_get_valid(png, info, PNG_INFO_iCCP) != 0 && !t.warned;
  }
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  return takes;
}

// The input's colour space, as far as a palette image carries it; libpng
// writes it ahead of PLTE, after gAMA.
void set_color_space(png_structp png, png_infop info, const rwpng_image *img, bool profile) {
  if (profile) {
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_iCCP(png, info, img->icc_name, PNG_COMPRESSION_TYPE_BASE, img->icc_profile, img->icc_length);
  } else if (img->has_srgb) {
    png_set_sRGB(png, info, img->srgb_intent);
  }
  if (img->has_chromaticities) {
    const png_fixed_point *c = img->chromaticities;
    png_set_cHRM_fixed(png, info, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  }
}

void write_header(std::FILE *out, rwpng_image *img, bool profile) {
  png_structp png = img->png_handle;
  png_infop info = img->info_handle;

  png_init_io(png, out);
  png_set_compression_level(png, img->compression_level != 0 ? img->compression_level : 9);
  png_set_IHDR(png, info, img->width, img->height, img->bit_depth, PNG_COLOR_TYPE_PALETTE,
               img->interlace_method, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

  png_color plte[256];
  for (int i = 0; i < img->palette_size; ++i) {
    plte[i].red = img->palette[i].red;
    plte[i].green = img->palette[i].green;
    plte[i].blue = img->palette[i].blue;
  }
  png_set_PLTE(png, info, plte, img->palette_size);
  if (img->trans_count > 0) png_set_tRNS(png, info, img->palette_alpha, img->trans_count, nullptr);
  if (img->gamma > 0.0) png_set_gAMA(png, info, img->gamma);
  set_color_space(png, info, img, profile);
  if (img->has_background) {
    png_color_16 background{};
    background.index = background_index(img);
    background.red = img->background_red;
    background.green = img->background_green;
    background.blue = img->background_blue;
    png_set_bKGD(png, info, &background);
  }
  if (img->has_text) {
    static char keys[6][12] = {"Title", "Author", "Description", "Copyright", "E-mail", "URL"};
    static char empty[1] = "";
    char *texts[6] = {img->text_title,     img->text_author, img->text_description,
                      img->text_copyright, img->text_email,  img->text_url};
    png_text text[6] = {};
    for (int i = 0; i < 6; ++i) {
      // An author read from a zTXt chunk goes back as one, so that the
      // output grows by about what that chunk took in the input.
      text[i].compression = i == 1 && img->author_compressed ? PNG_TEXT_COMPRESSION_zTXt
                                : PNG_TEXT_COMPRESSION_NONE;
      text[i].key = keys[i];
      text[i].text = texts[i] != nullptr ? texts[i] : empty;
    }
    // As small as zlib makes it (only a compressed author uses this level:
    // a profile, which shares it, is not written beside an author).
    if (img->author_compressed) png_set_text_compression_level(png, 9);
    png_set_text(png, info, text, 6);
  }
  png_write_info(png, info);
  png_set_packing(png);
}

constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 18;

// The own stream of a record that asks for one: false when out of memory.
bool start_deflate(rwpng_image *img) {
  if (img->deflate_chain <= 0 || img->interlace_method != 0) return true;
  auto *d = static_cast<rwpng_deflate *>(ombrette_alloc(sizeof(rwpng_deflate)));
  if (d == nullptr) return false;
  std::memset(d, 0, sizeof *d);
  img->deflate = d;
  const unsigned per_byte = 8u / static_cast<unsigned>(img->bit_depth);
  d->row_size = 1 + (std::size_t{img->width} + per_byte - 1) / per_byte;
  d->chunk_rows = CHUNK_BYTES / d->row_size > 0 ? CHUNK_BYTES / d->row_size : 1;
  d->adler = adler32(0, nullptr, 0);
  return true;
}

// Packs one row of indices as libpng does, after its filter byte.
void pack_row(std::uint8_t *to, std::size_t row_size, const std::uint8_t *pixels, std::uint32_t width,
              int bit_depth) {
  to[0] = 0;
  if (bit_depth == 8) {
    std::memcpy(to + 1, pixels, width);
    return;
  }
  std::memset(to + 1, 0, row_size - 1);
  const unsigned per_byte = 8u / static_cast<unsigned>(bit_depth);
  for (std::uint32_t x = 0; x < width; ++x) {
    const unsigned shift = 8u - static_cast<unsigned>(bit_depth) * (x % per_byte + 1);
    to[1 + x / per_byte] |= static_cast<std::uint8_t>(pixels[x] << shift);
  }
}

// The room one chunk's compressed bytes may need.
std::size_t packed_bound(std::size_t n) { return n + n / 1000 + 1024; }

// Compresses one chunk: a raw stream at level 9 with the record's search,
// primed with `dict`, ended with a sync flush (the last with the finish).
// The size written, 0 on failure.
std::size_t compress_chunk(const std::uint8_t *in, std::size_t n, const std::uint8_t *dict, std::size_t dict_size,
                           bool last, int chain, std::uint8_t *out, std::size_t cap) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  deflateTune(&z, 4, 258, 258, chain);
  if (dict_size > 0) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
  z.next_in = const_cast<std::uint8_t *>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(cap);
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  const std::size_t size = cap - z.avail_out;
  deflateEnd(&z);
  return ok ? size : 0;
}

// Bytes of the zlib stream to the IDAT being filled, written when full.
void emit(png_structp png, rwpng_deflate *d, const std::uint8_t *bytes, std::size_t n) {
  while (n > 0) {
    const std::size_t take = std::min(n, sizeof d->out - d->out_used);
    std::memcpy(d->out + d->out_used, bytes, take);
    d->out_used += take;
    bytes += take;
    n -= take;
    if (d->out_used == sizeof d->out) {
      png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), d->out, d->out_used);
      d->out_used = 0;
    }
  }
}

// The stream's header (level 9, 32 KiB window) before the first chunk.
void emit_header(png_structp png, rwpng_deflate *d) {
  const std::uint8_t header[2] = {0x78, 0xDA};
  emit(png, d, header, 2);
}

// The checksum and the end of the file after the last chunk.
void emit_end(png_structp png, rwpng_deflate *d) {
  const std::uint8_t sum[4] = {static_cast<std::uint8_t>(d->adler >> 24), static_cast<std::uint8_t>(d->adler >> 16),
                               static_cast<std::uint8_t>(d->adler >> 8), static_cast<std::uint8_t>(d->adler)};
  emit(png, d, sum, 4);
  if (d->out_used > 0) png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), d->out, d->out_used);
  d->out_used = 0;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

// The dictionary of the chunk after one: its last 32 KiB, with what came
// before when it is shorter.
void keep_dict(rwpng_deflate *d, const std::uint8_t *in, std::size_t n) {
  const std::size_t room = sizeof d->dict;
  if (n >= room) {
    std::memcpy(d->dict, in + n - room, room);
    d->dict_size = room;
    return;
  }
  const std::size_t keep = std::min(d->dict_size, room - n);
  std::memmove(d->dict, d->dict + d->dict_size - keep, keep);
  std::memcpy(d->dict + keep, in, n);
  d->dict_size = keep + n;
}

// One row into the sequential stream; a full chunk (or the last row) is
// compressed and goes out.
void deflate_row(png_structp png, rwpng_image *img, const std::uint8_t *pixels) {
  rwpng_deflate *d = img->deflate;
  if (d->input == nullptr) {
    d->input = static_cast<std::uint8_t *>(ombrette_alloc_array(d->chunk_rows, d->row_size));
    d->packed_cap = packed_bound(d->chunk_rows * d->row_size);
    d->packed = static_cast<std::uint8_t *>(ombrette_alloc(d->packed_cap));
    if (d->input == nullptr || d->packed == nullptr) png_error(png, "insufficient memory");
    emit_header(png, d);
  }
  pack_row(d->input + d->rows_in * d->row_size, d->row_size, pixels, img->width, img->bit_depth);
  ++d->rows_in;
  ++d->rows_done;
  const bool last = d->rows_done == img->height;
  if (d->rows_in < d->chunk_rows && !last) return;
  const std::size_t n = d->rows_in * d->row_size;
  const std::size_t size =
      compress_chunk(d->input, n, d->dict, d->dict_size, last, img->deflate_chain, d->packed, d->packed_cap);
  if (size == 0) png_error(png, "zlib error");
  d->adler = adler32(d->adler, d->input, static_cast<uInt>(n));
  keep_dict(d, d->input, n);
  d->rows_in = 0;
  emit(png, d, d->packed, size);
}

}  // namespace

// The whole image's chunks compressed on the record's team, then written in
// order: the bytes of the row-by-row path.
struct chunk_job {
  rwpng_image *img;
  std::uint8_t *const *rows;
  std::size_t chunks;
  std::uint8_t **packed;
  std::size_t *sizes;
  uLong *sums;
  std::size_t *lengths;
};

extern "C" void rwpng_compress_part(void *user, unsigned c) {
  auto *job = static_cast<chunk_job *>(user);
  rwpng_image *img = job->img;
  const rwpng_deflate *d = img->deflate;
  const std::size_t first = std::size_t{c} * d->chunk_rows;
  const std::size_t end = std::min<std::size_t>(img->height, first + d->chunk_rows);
  // The chunk's rows with up to 32 KiB of rows before them, for its dictionary.
  const std::size_t before = std::min(first, (sizeof d->dict + d->row_size - 1) / d->row_size);
  const std::size_t n = (end - first) * d->row_size, lead = before * d->row_size;
  auto *input = static_cast<std::uint8_t *>(ombrette_alloc(lead + n));
  job->sizes[c] = 0;
  job->packed[c] = nullptr;
  if (input == nullptr) return;
  for (std::size_t y = first - before; y < end; ++y)
    pack_row(input + (y - (first - before)) * d->row_size, d->row_size, job->rows[y], img->width, img->bit_depth);
  const std::size_t dict_size = std::min(lead, sizeof d->dict);
  const std::size_t cap = packed_bound(n);
  job->packed[c] = static_cast<std::uint8_t *>(ombrette_alloc(cap));
  if (job->packed[c] != nullptr)
    job->sizes[c] = compress_chunk(input + lead, n, input + lead - dict_size, dict_size, c + 1 == job->chunks,
                                   img->deflate_chain, job->packed[c], cap);
  job->sums[c] = adler32(adler32(0, nullptr, 0), input + lead, static_cast<uInt>(n));
  job->lengths[c] = n;
  ombrette_free(input);
}

namespace {

}  // namespace

int rwpng_write_image_init(std::FILE *out, rwpng_image *img) {
  img->png_handle = nullptr;
  img->info_handle = nullptr;
  img->deflate = nullptr;
  img->libpng_out_of_memory = 0;
  const int profile = img->icc_profile != nullptr ? palette_takes_profile(img) : 0;
  if (profile < 0) return rwpng_fail(img, RWPNG_INIT_NOMEM);
  // An error raised while libpng is still building its structures ends here.
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_INIT_NOMEM);
  }
  img->png_handle = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, img, rwpng_error_hook, rwpng_warning_hook,
                                               img, rwpng_libpng_malloc, rwpng_libpng_free);
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_INIT_NOMEM);
  img->info_handle = png_create_info_struct(img->png_handle);
  if (img->info_handle == nullptr) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_INIT_NOMEM);
  }

  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_INIT_FAILED);
  }
  write_header(out, img, profile != 0);
  if (!start_deflate(img)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_INIT_NOMEM);
  }
  return rwpng_fail(img, RWPNG_OK);
}

int rwpng_write_image_next_row(rwpng_image *img) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  if (img->deflate != nullptr)
    deflate_row(img->png_handle, img, img->index_pixels);
  else
    png_write_row(img->png_handle, img->index_pixels);
  return rwpng_fail(img, RWPNG_OK);
}

int rwpng_write_image_end(rwpng_image *img) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  if (img->deflate != nullptr)
    emit_end(img->png_handle, img->deflate);
  else
    png_write_end(img->png_handle, nullptr);
  release_write_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}

int rwpng_write_image_all(rwpng_image *img) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ALL_FAILED);
  }
  if (img->deflate != nullptr) {
    for (std::uint32_t y = 0; y < img->height; ++y) deflate_row(img->png_handle, img, img->row_pointers[y]);
    emit_end(img->png_handle, img->deflate);
  } else {
    png_write_image(img->png_handle, img->row_pointers);
    png_write_end(img->png_handle, nullptr);
  }
  release_write_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}

bool rwpng_writes_own_stream(const rwpng_image *img) { return img->png_handle != nullptr && img->deflate != nullptr; }

int rwpng_write_image_rows(rwpng_image *img, std::uint8_t *const *rows,
                           void (*run_parts)(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg),
                           void *user) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  rwpng_deflate *d = img->deflate;
  const std::size_t chunks = (std::size_t{img->height} + d->chunk_rows - 1) / d->chunk_rows;
  chunk_job job{img, rows, chunks, nullptr, nullptr, nullptr, nullptr};
  job.packed = static_cast<std::uint8_t **>(ombrette_alloc_array(chunks, sizeof(std::uint8_t *)));
  job.sizes = static_cast<std::size_t *>(ombrette_alloc_array(chunks, sizeof(std::size_t)));
  job.sums = static_cast<uLong *>(ombrette_alloc_array(chunks, sizeof(uLong)));
  job.lengths = static_cast<std::size_t *>(ombrette_alloc_array(chunks, sizeof(std::size_t)));
  bool ok = job.packed != nullptr && job.sizes != nullptr && job.sums != nullptr && job.lengths != nullptr;
  if (ok) {
    for (std::size_t c = 0; c < chunks; ++c) job.packed[c] = nullptr;
    run_parts(user, static_cast<unsigned>(chunks), rwpng_compress_part, &job);
    for (std::size_t c = 0; c < chunks; ++c) ok = ok && job.sizes[c] > 0;
  }
  int status = RWPNG_OK;
  if (!ok) {
    status = RWPNG_WRITE_ROW_FAILED;
    release_write_structs(img);
  } else if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    status = RWPNG_WRITE_ROW_FAILED;
  } else {
    emit_header(img->png_handle, d);
    for (std::size_t c = 0; c < chunks; ++c) {
      d->adler = adler32_combine(d->adler, job.sums[c], static_cast<z_off_t>(job.lengths[c]));
      emit(img->png_handle, d, job.packed[c], job.sizes[c]);
    }
    emit_end(img->png_handle, d);
    release_write_structs(img);
  }
  if (job.packed != nullptr)
    for (std::size_t c = 0; c < chunks; ++c) ombrette_free(job.packed[c]);
  ombrette_free(job.packed);
  ombrette_free(job.sizes);
  ombrette_free(job.sums);
  ombrette_free(job.lengths);
  return rwpng_fail(img, status);
}
