#include <zlib.h>

#include <cstring>

#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

// The writer's own stream of image data: each row, its filter byte (none)
// and its pixels packed, goes through `z`; what comes out leaves in IDAT
// chunks of the output buffer's size.
struct rwpng_deflate {
  z_stream z;
  bool open;
  std::uint8_t *row;  // filter byte and packed pixels
  std::size_t row_size;
  std::uint8_t out[1 << 16];
};

// These functions arm jmpbuf: no object with a destructor lives in them, and
// the recovery paths read only the record.

namespace {

void release_deflate(rwpng_image *img) {
  rwpng_deflate *d = img->deflate;
  if (d == nullptr) return;
  if (d->open) deflateEnd(&d->z);
  ombrette_free(d->row);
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

// The own stream of a record that asks for one: false when out of memory.
bool start_deflate(rwpng_image *img) {
  if (img->deflate_chain <= 0 || img->interlace_method != 0) return true;
  auto *d = static_cast<rwpng_deflate *>(ombrette_alloc(sizeof(rwpng_deflate)));
  if (d == nullptr) return false;
  std::memset(d, 0, sizeof *d);
  img->deflate = d;
  const unsigned per_byte = 8u / static_cast<unsigned>(img->bit_depth);
  d->row_size = 1 + (std::size_t{img->width} + per_byte - 1) / per_byte;
  d->row = static_cast<std::uint8_t *>(ombrette_alloc(d->row_size));
  if (d->row == nullptr) return false;
  if (deflateInit2(&d->z, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  d->open = true;
  deflateTune(&d->z, 4, 258, 258, img->deflate_chain);
  d->z.next_out = d->out;
  d->z.avail_out = sizeof d->out;
  return true;
}

// Runs the stream over what it holds (flush: Z_NO_FLUSH or Z_FINISH),
// writing each full output buffer, and at the finish the rest, as an IDAT.
void run_deflate(png_structp png, rwpng_deflate *d, int flush) {
  for (;;) {
    const int rc = deflate(&d->z, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) png_error(png, "zlib error");
    const bool full = d->z.avail_out == 0;
    if (full || (rc == Z_STREAM_END && d->z.avail_out < sizeof d->out)) {
      png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), d->out, sizeof d->out - d->z.avail_out);
      d->z.next_out = d->out;
      d->z.avail_out = sizeof d->out;
    }
    if (rc == Z_STREAM_END) return;
    if (!full && (flush == Z_NO_FLUSH || rc == Z_BUF_ERROR)) return;
  }
}

// One row of indices into the own stream, packed as libpng packs them.
void deflate_row(png_structp png, rwpng_deflate *d, const std::uint8_t *pixels, std::uint32_t width,
                 int bit_depth) {
  d->row[0] = 0;
  if (bit_depth == 8) {
    std::memcpy(d->row + 1, pixels, width);
  } else {
    std::memset(d->row + 1, 0, d->row_size - 1);
    const unsigned per_byte = 8u / static_cast<unsigned>(bit_depth);
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned shift = 8u - static_cast<unsigned>(bit_depth) * (x % per_byte + 1);
      d->row[1 + x / per_byte] |= static_cast<std::uint8_t>(pixels[x] << shift);
    }
  }
  d->z.next_in = d->row;
  d->z.avail_in = static_cast<uInt>(d->row_size);
  run_deflate(png, d, Z_NO_FLUSH);
}

// Ends the own stream and the file.
void end_deflate(png_structp png, rwpng_deflate *d) {
  d->z.next_in = nullptr;
  d->z.avail_in = 0;
  run_deflate(png, d, Z_FINISH);
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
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
  if (setjmp(img->jmpbuf)) {
    release_write_structs(img);
    return rwpng_fail(img, RWPNG_WRITE_ROW_FAILED);
  }
  if (img->deflate != nullptr)
    deflate_row(img->png_handle, img->deflate, img->index_pixels, img->width, img->bit_depth);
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
    end_deflate(img->png_handle, img->deflate);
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
    for (std::uint32_t y = 0; y < img->height; ++y)
      deflate_row(img->png_handle, img->deflate, img->row_pointers[y], img->width, img->bit_depth);
    end_deflate(img->png_handle, img->deflate);
  } else {
    png_write_image(img->png_handle, img->row_pointers);
    png_write_end(img->png_handle, nullptr);
  }
  release_write_structs(img);
  return rwpng_fail(img, RWPNG_OK);
}
