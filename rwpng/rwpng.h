// The image record shared by the pipeline and the PNG layer, and the PNG
// layer's operations. Only rwpng/ calls libpng. The result codes are in
// base/codes.h.
#pragma once
#include <png.h>  // before <csetjmp>: libpng wants to see setjmp.h first

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/codes.h"
#include "base/messages.h"

struct rwpng_rgb {
  std::uint8_t red, green, blue;
};

struct rwpng_image {
  double gamma;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t row_bytes;
  png_structp png_handle;
  png_infop info_handle;
  rwpng_rgb palette[256];
  std::uint8_t palette_alpha[256];
  std::uint8_t *rgba_pixels;
  std::uint8_t *index_pixels;
  std::uint8_t **row_pointers;
  std::jmp_buf jmpbuf;
  std::int32_t interlace_method;
  std::int32_t bit_depth;
  std::int32_t palette_size;
  std::int32_t trans_count;
  std::int32_t status;
  std::int32_t has_background;
  std::uint8_t background_red, background_green, background_blue;
  std::int32_t has_text;
  char *text_title;
  char *text_author;
  char *text_copyright;
  char *text_description;
  char *text_email;
  char *text_url;
  // Set when text_author came from a zTXt chunk: the writer compresses it
  // again rather than let a small input give a large output.
  std::int32_t author_compressed;
  // What the input says about its colour space, as libpng kept it: an ICC
  // profile (its name and bytes), an sRGB rendering intent, chromaticities
  // (white, red, green, blue; x then y, times 100000). The writer carries
  // each one that a palette image can hold.
  std::uint8_t *icc_profile;
  std::uint32_t icc_length;
  char icc_name[80];
  std::int32_t has_srgb;
  std::int32_t srgb_intent;
  std::int32_t has_chromaticities;
  png_fixed_point chromaticities[8];
  // A reader's bound on width * height, checked as soon as the header is
  // read (0: none; the programs set none).
  std::uint64_t max_pixels;
  // zlib's level for the image data written; 0 is the programs' 9.
  std::int32_t compression_level;
  // When above 0 (and the image is not interlaced), the writer compresses
  // the rows itself, given whole (rwpng_write_image_rows or _all), at
  // zlib's level 9 with its search cut to this many earlier strings for
  // each (a quarter of them past a match of 4 bytes; RWPNG_LEVEL9_CHAIN
  // keeps level 9's own search) instead of libpng's stream: 0 keeps
  // libpng's.
  std::int32_t deflate_chain;
  // With the own stream, also tries every row filtered (each with the PNG
  // filter whose bytes, read as signed, sum smallest) and zlib's run-length
  // matching, and writes the smaller stream.
  std::int32_t deflate_filters;
  struct rwpng_deflate *deflate;  // the writer's own stream, while it runs
  // Set when one of libpng's own allocations failed, or one of the own
  // stream's (an error follows, 25, 35, 45 or 55); cleared as each read or
  // write starts.
  std::int32_t libpng_out_of_memory;
  // libpng's message for the first error since the last read began (its
  // error hook keeps it, cut to fit), "" when it reported none: the reason
  // the library gives its callers.
  char libpng_message[256];
  // Where the layer's messages go: libpng's errors and warnings, and the
  // reader's own. Set by the caller; an empty sink drops them.
  message_sink messages;
  // When set, the reader of a non-interlaced image tells it, on the
  // reading thread, of the rows decoded so far: 0 once the rows are
  // allocated (width, height and row_pointers set), then each row's end,
  // and RWPNG_ROWS_ABANDONED when the read fails after that, before the
  // rows are freed: whoever reads them must be done when it returns.
  // Null: rows are not told of.
  void (*rows_read)(void *user, rwpng_image *img, std::uint32_t rows);
  void *rows_read_user;
  std::int32_t rows_told;  // set by the reader once it told of the rows
  // The reader's watch over the text chunks passing by (its own, within a
  // read).
  struct rwpng_text_scan *text_scan;
};

// The longest author text kept; a longer one is left out with a warning.
constexpr std::size_t RWPNG_AUTHOR_MAX = std::size_t{1} << 20;

// zlib's own search at level 9, in earlier strings tried for each.
constexpr std::int32_t RWPNG_LEVEL9_CHAIN = 4096;

// Filters a row of `n` bytes (the pixels packed, one byte a step) with the
// PNG filter type whose bytes, read as signed, sum smallest (the lower type
// on a tie), given the unfiltered row above it (null for the first row):
// `to` gets the type and the n filtered bytes.
void rwpng_filter_row(std::uint8_t *to, const std::uint8_t *row, const std::uint8_t *above, std::size_t n);

constexpr std::uint32_t RWPNG_ROWS_ABANDONED = 0xFFFFFFFFu;

// Reads one PNG from `in` into 8-bit RGBA rows: 0, 21, 24, 25 or 26.
[[nodiscard]] int rwpng_read_image(std::FILE *in, rwpng_image *img);

// Writes the signature and every chunk before the image data: 0, 34 or 35.
[[nodiscard]] int rwpng_write_image_init(std::FILE *out, rwpng_image *img);
// Writes the row held in index_pixels: 0 or 55 (55 with the own stream,
// which takes whole images only).
int rwpng_write_image_next_row(rwpng_image *img);
// Finishes a row-by-row image: 0 or 55.
int rwpng_write_image_end(rwpng_image *img);
// Writes the whole image through row_pointers and finishes it: 0 or 45.
int rwpng_write_image_all(rwpng_image *img);
// Whether the writer, started, compresses the rows itself (deflate_chain).
bool rwpng_writes_own_stream(const rwpng_image *img);
// The writer's own stream only: writes every row (the whole image in
// `rows`) and finishes it, its chunks compressed as run_parts runs
// part(arg, p) for each p, on whatever threads and in whatever order: the
// bytes of rwpng_write_image_all. 0 or 55.
int rwpng_write_image_rows(rwpng_image *img, std::uint8_t *const *rows,
                           void (*run_parts)(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg),
                           void *user);

// libpng's error function for every structure the layer creates: hands the
// message to the record's sink and jumps to its recovery point. Each
// structure is created with its record, whose recovery point is armed
// before any libpng call; a structure without a record is libpng's own to
// handle.
extern "C" void rwpng_error_hook(png_structp png, png_const_charp msg);
// libpng's warning function: the message, as libpng itself would print it,
// to the record's sink; reading or writing goes on.
extern "C" void rwpng_warning_hook(png_structp png, png_const_charp msg);

// The compiled-with and in-use versions of libpng and zlib, two lines.
void rwpng_report_versions(const message_sink &sink);

// Releases the pixel buffers, and the author text and colour profile, that
// a read left in the record, and clears those fields.
void rwpng_free_pixels(rwpng_image *img);
void rwpng_free_text(rwpng_image *img);
