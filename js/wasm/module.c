/* The library's calls as the JavaScript side of the npm package makes them:
 * options as plain numbers, results through small accessors, so that the
 * JavaScript never depends on the layout of the library's structs. The
 * best-quality switch comes last in each call, so that a caller that does
 * not give it gets 0, the classic mode. */
#include <emscripten.h>
#include <ombrette.h>
#include <stdint.h>

/* What made the current call fail, as the library tells it: libpng's
 * message for its first error. The module runs one call at a time. */
static omb_failure failure;

static void set_options(omb_options *o, int colors, int dither, uint32_t seed, double max_pixels, int level,
                        int best) {
  omb_options_init(o);
  o->colors = colors;
  o->dither = dither;
  o->seed = seed;
  o->max_pixels = (uint64_t)max_pixels;
  o->compression_level = level;
  o->best = best;
  omb_failure_init(&failure);
  o->failure = &failure;
}

EMSCRIPTEN_KEEPALIVE const char *ombjs_libpng_message(void) { return failure.libpng_message; }

EMSCRIPTEN_KEEPALIVE int ombjs_convert(const void *png, size_t size, int colors, int dither, uint32_t seed,
                                       double max_pixels, int level, void **out, size_t *out_size, int best) {
  omb_options o;
  set_options(&o, colors, dither, seed, max_pixels, level, best);
  return omb_convert_png(png, size, &o, out, out_size);
}

EMSCRIPTEN_KEEPALIVE int ombjs_quantize(const uint8_t *rgba, uint32_t width, uint32_t height, int colors,
                                        int dither, uint32_t seed, omb_image **result, int best) {
  omb_options o;
  set_options(&o, colors, dither, seed, 0, 9, best);
  return omb_quantize_rgba(rgba, width, height, (size_t)width * 4, &o, result);
}

EMSCRIPTEN_KEEPALIVE int ombjs_remap(const uint8_t *rgba, uint32_t width, uint32_t height, const uint8_t *palette,
                                     int palette_size, int dither, uint32_t seed, omb_image **result,
                                     int best) {
  omb_options o;
  set_options(&o, 256, dither, seed, 0, 9, best);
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
