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

#define OMB_VERSION_MAJOR 2
#define OMB_VERSION_MINOR 0
#define OMB_VERSION_PATCH 0

/* The library's version, "2.0.0". */
OMB_API const char *omb_version(void);

/* Growing structs: a struct that the caller fills in (omb_options) begins
 * with its size, which its init function sets to sizeof the struct as the
 * caller's header declares it. The library reads only the fields that lie
 * within that size and takes the defaults for the others, so a program
 * built against an older header keeps working with a newer library; new
 * fields are only ever added at the end. */

/* The pixel limit omb_options_init sets: 2^28 pixels. */
#define OMB_DEFAULT_MAX_PIXELS ((uint64_t)1 << 28)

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
  OMB_ERROR_LIMIT = 5,
  /* omb_convert_file: a file could not be read, created or written (a
   * missing input, an unwritable folder, a full disk), or the output name
   * leads to the input file; errno tells the system's reason and the log
   * receives a line naming the file. */
  OMB_ERROR_IO = 6,
  /* omb_convert_file without OMB_FORCE: something exists at the output
   * name (a file, a directory, a link, even a dangling one). */
  OMB_ERROR_EXISTS = 7
} omb_status;

/* A short English sentence for the status; never null. */
OMB_API const char *omb_status_string(omb_status status);

/* The enumerator's name, such as "OMB_ERROR_PNG"; "OMB_ERROR_UNKNOWN" for
 * a value that is none of them. Never null. */
OMB_API const char *omb_status_name(omb_status status);

/* Receives one whole line of text at a time, ending in its newline, on the
 * thread that called the library, before that call returns: a progress
 * line that the program prints in pieces ("  making histogram..." and then
 * "1428 colors found\n") arrives as one line. A line that a failure cut
 * short arrives without its newline, as the call's last message. */
typedef void (*omb_log_fn)(void *user, const char *message);

typedef struct omb_options {
  /* sizeof(omb_options), set by omb_options_init: the fields beyond it
   * take their defaults. Below the size of the fields up to max_pixels:
   * OMB_ERROR_ARGUMENT. */
  size_t size;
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
  /* omb_convert_png and omb_convert_file refuse a PNG whose width * height
   * is above this, as soon as its header is read; default
   * OMB_DEFAULT_MAX_PIXELS; 0: no limit. */
  uint64_t max_pixels;

  /* Fields added in 2.0. */

  /* The zlib level of the PNG written, 1 (fastest) to 9 (smallest, what
   * the program writes); default 9. */
  int compression_level;

  /* The threads one call may use, the calling thread's included: 1 (the
   * default) works on the calling thread alone; 0 means one per
   * processor; N at most N. The histogram is counted, and without
   * diffusion the pixels are mapped, on that many; diffusion is one chain
   * from pixel to pixel and stays on the calling thread. The results are
   * the same bytes whatever the count. The threads are created for the
   * call and joined before it returns. */
  unsigned threads;
} omb_options;

/* The size of the fields up to max_pixels, the smallest size accepted. */
#define OMB_OPTIONS_MIN_SIZE (offsetof(omb_options, max_pixels) + sizeof(uint64_t))

/* Sets size and the defaults above. */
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

/* omb_quantize_rgba on opaque pixels of 3 bytes each (red, green, blue),
 * as if each had alpha 255; `stride` at least 3 * width. Added in 2.0. */
OMB_API omb_status omb_quantize_rgb(const uint8_t *rgb, uint32_t width, uint32_t height, size_t stride,
                                    const omb_options *options, omb_image **result);

/* omb_quantize_rgba on pixels given as `height` pointers to rows of
 * `width` pixels each (4 bytes a pixel, red, green, blue, alpha), for
 * callers whose rows are not evenly spaced, such as an image library's
 * own storage. Added in 2.0. */
OMB_API omb_status omb_quantize_rgba_rows(const uint8_t *const *rows, uint32_t width, uint32_t height,
                                          const omb_options *options, omb_image **result);

/* omb_quantize_rgba_rows on rows of 4 bytes a pixel (red, green, blue and a
 * fourth byte that is not read): every pixel is opaque. For images kept
 * with a pad byte, such as an image library's RGB storage. Added in 2.0. */
OMB_API omb_status omb_quantize_rgbx_rows(const uint8_t *const *rows, uint32_t width, uint32_t height,
                                          const omb_options *options, omb_image **result);

/* Maps the pixels to the caller's palette of palette_size entries (red,
 * green, blue and alpha: 4 bytes an entry), kept as given and in the same
 * order: the nearest entry by squared distance over
 * the four samples (the lowest index on a tie), or Floyd-Steinberg as the
 * program does it, at full precision. trans_count is one more than the last
 * index whose alpha is below 255 (0 when all are opaque); options->colors
 * is not used. */
OMB_API omb_status omb_remap_rgba(const uint8_t *rgba, uint32_t width, uint32_t height, size_t stride,
                                  const uint8_t *palette, int palette_size, const omb_options *options,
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

/* Room for any name that omb_output_name gives, with its zero byte. */
#define OMB_OUTPUT_NAME_SIZE 1024
/* The longest part of an input name that an output name keeps. */
#define OMB_OUTPUT_NAME_BASE_MAX 1015

/* The name the program gives the output of `input`: a final ".png" (lower
 * case) replaced by "-fs8.png" (dither nonzero) or "-or8.png", or that
 * suffix appended to a name without it; an input name longer than
 * OMB_OUTPUT_NAME_BASE_MAX characters is cut to that many first. Writes
 * the name and its zero byte to out. OMB_ERROR_ARGUMENT for a null
 * pointer or an out_size too small for the name (OMB_OUTPUT_NAME_SIZE is
 * always enough); out is then "" if out_size allows. */
OMB_API omb_status omb_output_name(const char *input, int dither, char *out, size_t out_size);

/* Flags of omb_convert_file. */
#define OMB_FORCE 1u /* replace an existing output */

/* Converts the PNG file `input` into the file `output`, as omb_convert_png
 * converts bytes, the safe way: the output is written under a temporary
 * name in the output's folder and renamed into place once complete, so a
 * failure leaves nothing behind and a reader never sees half a file.
 * Without OMB_FORCE, whatever exists at the output name (a file, a
 * directory, a link, even a dangling one) is never replaced: that is
 * OMB_ERROR_EXISTS, decided at the moment the output takes its name, so
 * of several callers racing for one name exactly one wins. With
 * OMB_FORCE an existing file is replaced in one step, and a symbolic link
 * to a file is followed (that file is replaced); a directory, a dangling
 * link, and an output name that leads to the input file itself are
 * refused (OMB_ERROR_IO). Failures of the system (a missing input, an
 * unwritable folder, a full disk) are OMB_ERROR_IO, with errno set and a
 * line in the log that names the file and gives the system's message. */
OMB_API omb_status omb_convert_file(const char *input, const char *output, const omb_options *options,
                                    unsigned flags);

#ifdef __cplusplus
}
#endif

#endif
