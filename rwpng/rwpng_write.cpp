#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

// The writer's own stream of image data. The rows (a filter byte, then
// the pixels packed) are compressed in chunks of whole rows, of about
// CHUNK_BYTES whatever the threads: each chunk on its own raw stream primed
// with the 32 KiB before it and ended on a byte boundary, so that the
// chunks can be compressed apart, on a team or not, and joined into one
// zlib stream, the same bytes either way.
struct rwpng_deflate {
  std::size_t row_size, chunk_rows;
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

// Packs one row of indices as libpng does, after its filter byte (none).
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

// The two ways the own stream may compress the rows: every row unfiltered
// with zlib's usual matching, or each row filtered and run-length matching
// (which smooth shades, whose neighbouring entries differ by a step, pack
// into runs of equal differences).
enum class row_coding { plain, filtered };

// Compresses one chunk: a raw stream at level 9 with the record's search,
// primed with `dict`, ended with a sync flush (the last with the finish).
// The size written, 0 on failure.
std::size_t compress_chunk(const std::uint8_t *in, std::size_t n, const std::uint8_t *dict, std::size_t dict_size,
                           bool last, row_coding coding, int chain, std::uint8_t *out, std::size_t cap) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  const int strategy = coding == row_coding::filtered ? Z_RLE : Z_DEFAULT_STRATEGY;
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, strategy) != Z_OK) return 0;
  if (chain < RWPNG_LEVEL9_CHAIN) deflateTune(&z, 4, 258, 258, chain);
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

}  // namespace

// The whole image's chunks compressed as the caller runs the parts, each
// the slot of a chunk in one coding (slot = coding * chunks + chunk), then
// written in order.
struct chunk_job {
  rwpng_image *img;
  std::uint8_t *const *rows;
  std::size_t chunks;
  std::uint8_t **packed;  // by slot
  std::size_t *sizes;
  uLong *sums;
  const std::size_t *slots;  // by part
  std::atomic<bool> out_of_memory{false};
};

extern "C" void rwpng_compress_part(void *user, unsigned part) {
  auto *job = static_cast<chunk_job *>(user);
  rwpng_image *img = job->img;
  const rwpng_deflate *d = img->deflate;
  const std::size_t slot = job->slots[part], c = slot % job->chunks;
  const row_coding coding = slot < job->chunks ? row_coding::plain : row_coding::filtered;
  const std::size_t first = c * d->chunk_rows;
  const std::size_t end = std::min<std::size_t>(img->height, first + d->chunk_rows);
  // The chunk's rows with up to 32 KiB of rows before them, for its
  // dictionary, and (filtered) the row above those.
  const std::size_t before = std::min(first, (std::size_t{32768} + d->row_size - 1) / d->row_size);
  const std::size_t above = coding == row_coding::filtered && first > before ? 1 : 0;
  const std::size_t top = first - before - above;
  const std::size_t n = (end - first) * d->row_size, lead = before * d->row_size;
  const std::size_t row_size = d->row_size;
  auto *rows = static_cast<std::uint8_t *>(ombrette_alloc_array(end - top + 1, row_size));
  if (rows == nullptr) {
    job->out_of_memory = true;
    return;
  }
  for (std::size_t y = top; y < end; ++y)
    pack_row(rows + (y - top) * row_size, row_size, job->rows[y], img->width, img->bit_depth);
  std::uint8_t *input = rows + above * row_size;
  if (coding == row_coding::filtered) {
    // From the bottom up, so that the row above each is still unfiltered.
    std::uint8_t *scratch = rows + (end - top) * row_size;
    for (std::size_t y = end; y-- > first - before;) {
      std::uint8_t *row = rows + (y - top) * row_size;
      rwpng_filter_row(scratch, row + 1, y > 0 ? row - row_size + 1 : nullptr, row_size - 1);
      std::memcpy(row, scratch, row_size);
    }
  }
  const std::size_t dict_size = std::min(lead, std::size_t{32768});
  const std::size_t cap = packed_bound(n);
  job->packed[slot] = static_cast<std::uint8_t *>(ombrette_alloc(cap));
  if (job->packed[slot] == nullptr) job->out_of_memory = true;
  if (job->packed[slot] != nullptr)
    job->sizes[slot] = compress_chunk(input + lead, n, input + lead - dict_size, dict_size, c + 1 == job->chunks,
                                      coding, img->deflate_chain, job->packed[slot], cap);
  job->sums[slot] = adler32(adler32(0, nullptr, 0), input + lead, static_cast<uInt>(n));
  ombrette_free(rows);
}

namespace {

// Writes the chosen stream's chunks (from slot `first`) and the end of the
// file: 0 or 55.
int emit_own_stream(rwpng_image *img, const chunk_job &job, std::size_t first) {
  rwpng_deflate *d = img->deflate;
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return RWPNG_WRITE_ROW_FAILED;
  }
  emit_header(img->png_handle, d);
  for (std::size_t c = 0; c < job.chunks; ++c) {
    const std::size_t rows = std::min<std::size_t>(img->height, (c + 1) * d->chunk_rows) - c * d->chunk_rows;
    d->adler = adler32_combine(d->adler, job.sums[first + c], static_cast<z_off_t>(rows * d->row_size));
    emit(img->png_handle, d, job.packed[first + c], job.sizes[first + c]);
  }
  emit_end(img->png_handle, d);
  release_write_structs(img);
  return RWPNG_OK;
}

// A stream that could not be made, said as libpng says its own failures
// (through the record's hook): 55.
int fail_own_stream(rwpng_image *img, bool out_of_memory) {
  if (setjmp(img->jmpbuf) == 0) {
    if (out_of_memory) img->libpng_out_of_memory = 1;
    png_error(img->png_handle, out_of_memory ? "insufficient memory" : "zlib error");
  }
  release_write_structs(img);
  return RWPNG_WRITE_ROW_FAILED;
}

// How many chunks, spread over the image, the filtered coding is tried on
// first: the rest of them only when these came out smaller than the same
// chunks unfiltered (an image of this many chunks or fewer is tried whole).
constexpr std::size_t SAMPLE_CHUNKS = 4;

// The whole image through the own stream: every chunk unfiltered and, when
// the record asks, filtered (on a sample first), and the smaller stream
// written (the unfiltered one on a tie).
int write_own_stream(rwpng_image *img, std::uint8_t *const *rows,
                     void (*run_parts)(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg),
                     void *user) {
  rwpng_deflate *d = img->deflate;
  const std::size_t chunks = (std::size_t{img->height} + d->chunk_rows - 1) / d->chunk_rows;
  const bool filters = img->deflate_filters != 0;
  const std::size_t slot_count = filters ? 2 * chunks : chunks;
  chunk_job job{img, rows, chunks, nullptr, nullptr, nullptr, nullptr, {false}};
  job.packed = static_cast<std::uint8_t **>(ombrette_alloc_array(slot_count, sizeof(std::uint8_t *)));
  job.sizes = static_cast<std::size_t *>(ombrette_alloc_array(slot_count, sizeof(std::size_t)));
  job.sums = static_cast<uLong *>(ombrette_alloc_array(slot_count, sizeof(uLong)));
  auto *slots = static_cast<std::size_t *>(ombrette_alloc_array(slot_count, sizeof(std::size_t)));
  if (job.packed != nullptr)
    for (std::size_t s = 0; s < slot_count; ++s) job.packed[s] = nullptr;
  bool ok = job.packed != nullptr && job.sizes != nullptr && job.sums != nullptr && slots != nullptr;
  std::size_t chosen = 0;
  if (ok) {
    for (std::size_t s = 0; s < slot_count; ++s) job.sizes[s] = 0;
    job.slots = slots;
    // Every chunk unfiltered and the sample filtered, then the filtered
    // rest if the sample says it may pay.
    std::size_t parts = 0, sampled = 0, plain_sample = 0, filtered_sample = 0;
    for (std::size_t c = 0; c < chunks; ++c) slots[parts++] = c;
    if (filters) {
      const std::size_t samples = std::min(chunks, SAMPLE_CHUNKS);
      for (std::size_t k = 0; k < samples; ++k) slots[parts++] = chunks + (2 * k + 1) * chunks / (2 * samples);
      sampled = samples;
    }
    run_parts(user, static_cast<unsigned>(parts), rwpng_compress_part, &job);
    for (std::size_t p = 0; p < parts; ++p) ok = ok && job.sizes[slots[p]] > 0;
    for (std::size_t k = 0; ok && k < sampled; ++k) {
      filtered_sample += job.sizes[slots[chunks + k]];
      plain_sample += job.sizes[slots[chunks + k] - chunks];
    }
    if (ok && sampled > 0 && sampled < chunks && filtered_sample < plain_sample) {
      std::size_t rest = 0;
      for (std::size_t c = 0; c < chunks; ++c)
        if (job.packed[chunks + c] == nullptr) slots[rest++] = chunks + c;
      run_parts(user, static_cast<unsigned>(rest), rwpng_compress_part, &job);
      for (std::size_t p = 0; p < rest; ++p) ok = ok && job.sizes[slots[p]] > 0;
    }
    // The filtered stream, when every chunk of it was made and it is smaller.
    if (ok && sampled > 0 && (sampled == chunks || filtered_sample < plain_sample)) {
      std::size_t plain_total = 0, filtered_total = 0;
      for (std::size_t c = 0; c < chunks; ++c) {
        plain_total += job.sizes[c];
        filtered_total += job.sizes[chunks + c];
      }
      if (filtered_total < plain_total) chosen = chunks;
    }
  }
  int status = RWPNG_OK;
  if (!ok) {
    const bool memory = job.out_of_memory || slots == nullptr || job.packed == nullptr || job.sizes == nullptr ||
                        job.sums == nullptr;
    status = fail_own_stream(img, memory);
  } else {
    status = emit_own_stream(img, job, chosen);
  }
  if (job.packed != nullptr)
    for (std::size_t s = 0; s < slot_count; ++s) ombrette_free(job.packed[s]);
  ombrette_free(job.packed);
  ombrette_free(job.sizes);
  ombrette_free(job.sums);
  ombrette_free(slots);
  return rwpng_fail(img, status);
}

// Runs every part here, in order.
void run_here(void *, unsigned parts, void (*part)(void *, unsigned), void *arg) {
  for (unsigned p = 0; p < parts; ++p) part(arg, p);
}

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
  // The own stream takes whole images only (rwpng_write_image_rows).
  if (img->deflate != nullptr) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  png_write_row(img->png_handle, img->index_pixels);
  return rwpng_fail(img, RWPNG_OK);
}

int rwpng_write_image_end(rwpng_image *img) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  if (img->deflate != nullptr) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  png_write_end(img->png_handle, nullptr);
  release_write_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}

int rwpng_write_image_all(rwpng_image *img) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  if (img->deflate != nullptr) {
    const int rc = write_own_stream(img, img->row_pointers, run_here, nullptr);
    return rc == RWPNG_OK ? rc : rwpng_fail(img, RWPNG_WRITE_ALL_FAILED);
  }
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ALL_FAILED);
  }
  png_write_image(img->png_handle, img->row_pointers);
  png_write_end(img->png_handle, nullptr);
  release_write_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}

bool rwpng_writes_own_stream(const rwpng_image *img) { return img->png_handle != nullptr && img->deflate != nullptr; }

int rwpng_write_image_rows(rwpng_image *img, std::uint8_t *const *rows,
                           void (*run_parts)(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg),
                           void *user) {
  if (img->png_handle == nullptr) return rwpng_fail(img, RWPNG_OK);
  return write_own_stream(img, rows, run_parts, user);
}
