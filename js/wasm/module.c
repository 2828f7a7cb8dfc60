/* The library's calls as the JavaScript side of the npm package makes them:
 * options as plain numbers, results through small accessors, so that the
 * JavaScript never depends on the layout of the library's structs. The
 * best-quality switch comes last in each call, so that a caller that does
 * not give it gets 0, the classic mode. */
#include <emscripten.h>
#include <ombrette.h>
#include <stdint.h>
#include <string.h>

/* What made the current call fail, as the library tells it: libpng's
 * message for its first error. The module runs one call at a time. */
static omb_failure failure;

/* A negative number is an option not given, which keeps omb_options_init's
 * default. */
static void set_options(omb_options *o, int colors, int dither, double seed, double max_pixels, int level,
                        int best) {
  omb_options_init(o);
  if (colors >= 0) o->colors = colors;
  if (dither >= 0) o->dither = dither;
  if (seed >= 0) o->seed = (uint32_t)seed;
  if (max_pixels >= 0) o->max_pixels = (uint64_t)max_pixels;
  if (level >= 0) o->compression_level = level;
  if (best >= 0) o->best = best;
  omb_failure_init(&failure);
  o->failure = &failure;
}

EMSCRIPTEN_KEEPALIVE const char *ombjs_libpng_message(void) { return failure.libpng_message; }

EMSCRIPTEN_KEEPALIVE int ombjs_convert(const void *png, size_t size, int colors, int dither, double seed,
                                       double max_pixels, int level, void **out, size_t *out_size,
                                       int best) {
  omb_options o;
  set_options(&o, colors, dither, seed, max_pixels, level, best);
  return omb_convert_png(png, size, &o, out, out_size);
}

EMSCRIPTEN_KEEPALIVE int ombjs_quantize(const uint8_t *rgba, uint32_t width, uint32_t height, int colors,
                                        int dither, double seed, omb_image **result, int best) {
  omb_options o;
  set_options(&o, colors, dither, seed, -1, -1, best);
  return omb_quantize_rgba(rgba, width, height, (size_t)width * 4, &o, result);
}

EMSCRIPTEN_KEEPALIVE int ombjs_remap(const uint8_t *rgba, uint32_t width, uint32_t height, const uint8_t *palette,
                                     int palette_size, int dither, double seed, omb_image **result,
                                     int best) {
  omb_options o;
  set_options(&o, -1, dither, seed, -1, -1, best);
  return omb_remap_rgba(rgba, width, height, (size_t)width * 4, palette, palette_size, &o, result);
}

/* 0: palette size, 1: entries with alpha below 255, 2: bit depth. */
EMSCRIPTEN_KEEPALIVE int ombjs_image_field(const omb_image *image, int field) {
  switch (field) {
    case 0: return image->palette_size;
    case 1: return image->trans_count;
    default: return image->bit_depth;
  }
}
EMSCRIPTEN_KEEPALIVE const uint8_t *ombjs_image_palette(const omb_image *image) { return &image->palette[0][0]; }
EMSCRIPTEN_KEEPALIVE const uint8_t *ombjs_image_indices(const omb_image *image) { return image->indices; }
EMSCRIPTEN_KEEPALIVE void ombjs_image_free(omb_image *image) { omb_image_free(image); }
EMSCRIPTEN_KEEPALIVE void ombjs_free(void *memory) { omb_free(memory); }
EMSCRIPTEN_KEEPALIVE const char *ombjs_status_name(int status) { return omb_status_name((omb_status)status); }
EMSCRIPTEN_KEEPALIVE const char *ombjs_status_string(int status) { return omb_status_string((omb_status)status); }
EMSCRIPTEN_KEEPALIVE const char *ombjs_version(void) { return omb_version(); }

/* omb_options_init's defaults: 0 colors, 1 dither, 2 seed, 3 max_pixels,
 * 4 compression_level. */
EMSCRIPTEN_KEEPALIVE double ombjs_default(int field) {
  omb_options o;
  omb_options_init(&o);
  switch (field) {
    case 0: return o.colors;
    case 1: return o.dither;
    case 2: return o.seed;
    case 3: return (double)o.max_pixels;
    default: return o.compression_level;
  }
}

/* The program's output name for `input`, in a buffer of the module's own
 * (OMB_OUTPUT_NAME_SIZE bytes, overwritten by the next call); empty when
 * the name would be cut, which two inputs could then share. */
EMSCRIPTEN_KEEPALIVE const char *ombjs_output_name(const char *input, int dither) {
  static char name[OMB_OUTPUT_NAME_SIZE];
  int cut = 0;
  if (omb_output_name_checked(input, dither, name, sizeof name, &cut) != OMB_OK || cut) name[0] = '\0';
  return name;
}

/* omb_encode_png of an image given by its parts. */
EMSCRIPTEN_KEEPALIVE int ombjs_encode(const uint8_t *palette, int palette_size, int trans_count, int bit_depth,
                                      uint8_t *indices, uint32_t width, uint32_t height, int level, void **out,
                                      size_t *out_size) {
  omb_image image;
  memset(&image, 0, sizeof image);
  image.width = width;
  image.height = height;
  image.palette_size = palette_size;
  image.trans_count = trans_count;
  image.bit_depth = bit_depth;
  memcpy(image.palette, palette, (size_t)palette_size * 4);
  image.indices = indices;
  omb_options o;
  set_options(&o, -1, -1, -1, -1, level, -1);
  return omb_encode_png(&image, &o, out, out_size);
}
