/* libombrette: reduces RGBA images and PNG files to palette images of at
 * most 256 colours with per-entry transparency, as the ombrette program
 * does: it counts the colours, picks a palette by median cut, and maps every
 * pixel with Floyd-Steinberg error diffusion or to its nearest entry.
 *
 * Every function may run on any number of threads at once. The library
 * keeps no global mutable state, never prints, never reads the environment
 * and never ends the process; messages go to the caller's log function.
 * Usable from C99 and C++. */
#ifndef OMBRETTE_H
#define OMBRETTE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define OMB_API
#elif defined(__GNUC__)
#define OMB_API __attribute__((visibility("default")))
#else
#define OMB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define OMB_VERSION_MAJOR 1
#define OMB_VERSION_MINOR 1
#define OMB_VERSION_PATCH 0

/* The library's version, "1.1.0". */
OMB_API const char *omb_version(void);

typedef enum omb_status {
  OMB_OK = 0,
  /* A null pointer, width or height 0, stride < 4 * width, colors outside
   * 2..256, palette_size outside 1..256. */
  OMB_ERROR_ARGUMENT = 1,
  /* Out of memory, or an image too large to address. */
  OMB_ERROR_MEMORY = 2,
  /* The input has no PNG signature. */
  OMB_ERROR_NOT_PNG = 3,
  /* libpng could not read the input (damaged, truncated) or write the
   * output. */
  OMB_ERROR_PNG = 4,
  /* The image has more pixels than options->max_pixels. */
  OMB_ERROR_LIMIT = 5
} omb_status;

/* A short English sentence for the status; never null. */
OMB_API const char *omb_status_string(omb_status status);

/* Receives one whole line of text at a time, ending in its newline, on the
 * thread that called the library, before that call returns: a progress
 * line that the program prints in pieces ("  making histogram..." and then
 * "1428 colors found\n") arrives as one line. A line that a failure cut
 * short arrives without its newline, as the call's last message. */
typedef void (*omb_log_fn)(void *user, const char *message);

typedef struct omb_options {
  /* 2..256; default 256. */
  int colors;
  /* Nonzero: Floyd-Steinberg error diffusion (default); zero: each pixel
   * to its nearest entry, as the program's -ordered. */
  int dither;
  /* The start of the diffusion's random errors; default 0. The program
   * uses time ^ pid: the same seed gives the same image. */
  uint32_t seed;
  /* Receives each progress message that -verbose prints, with the same
   * text, and libpng's warnings and errors; default NULL. */
  omb_log_fn log;
  void *log_user;
  /* omb_convert_png refuses a PNG whose width * height is above this, as
   * soon as its header is read; default 1 << 28; 0: no limit. */
  uint64_t max_pixels;
} omb_options;

/* Sets the defaults above. */
OMB_API void omb_options_init(omb_options *options);

typedef struct omb_image {
  uint32_t width, height;
  /* 1..256 */
  int palette_size;
  /* Entries 0 .. trans_count-1 are the ones whose alpha is below 255. */
  int trans_count;
  /* 1, 2, 4 or 8: what ombrette writes for this palette. */
  int bit_depth;
  /* Red, green, blue, alpha at 0..255; entries from palette_size on are 0. */
  uint8_t palette[256][4];
  /* width * height palette indices, rows top to bottom, no padding. */
  uint8_t *indices;
} omb_image;

/* Chooses a palette for the pixels and maps them to it: the palette (its
 * values and order), trans_count, bit_depth and indices that ombrette
 * writes for a PNG whose decoded pixels are these. `rgba` holds 8-bit red,
 * green, blue and alpha per pixel; `stride` is the distance in bytes
 * between rows. `options` may be NULL for the defaults. On success
 * *result is an image to free with omb_image_free; on failure it is NULL. */
OMB_API omb_status omb_quantize_rgba(const uint8_t *rgba, uint32_t width, uint32_t height, size_t stride,
                                     const omb_options *options, omb_image **result);

/* Maps the pixels to the caller's palette of palette_size entries, kept as
 * given and in the same order: the nearest entry by squared distance over
 * the four samples (the lowest index on a tie), or Floyd-Steinberg as the
 * program does it, at full precision. trans_count is one more than the last
 * index whose alpha is below 255 (0 when all are opaque); options->colors
 * is not used. */
OMB_API omb_status omb_remap_rgba(const uint8_t *rgba, uint32_t width, uint32_t height, size_t stride,
                                  const uint8_t (*palette)[4], int palette_size, const omb_options *options,
                                  omb_image **result);

/* Frees an image of omb_quantize_rgba or omb_remap_rgba; NULL is allowed. */
OMB_API void omb_image_free(omb_image *image);

/* Converts the bytes of any PNG to the bytes that ombrette writes for it
 * with the same colours and setting (and, with diffusion, the same seed),
 * with the same chunks carried over. On success *out_png holds *out_size
 * bytes to free with omb_free; on failure it is NULL and *out_size 0. */
OMB_API omb_status omb_convert_png(const void *png, size_t png_size, const omb_options *options, void **out_png,
                                   size_t *out_size);

/* Frees the bytes of omb_convert_png; NULL is allowed. */
OMB_API void omb_free(void *memory);

#ifdef __cplusplus
}
#endif

#endif
