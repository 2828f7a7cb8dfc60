/* The library's quantize calls on pixels in memory, timed:
 *   quantize-time RUNS [-ordered] [-threads N] [-rgba | -rgbx | -rgb] FILE...
 * decodes each PNG once (libpng's simplified reader: 8-bit RGBA, or RGB for
 * -rgb and -rgbx) and prints its name, the fastest of RUNS calls in
 * milliseconds (diffusion with seed 0 unless -ordered; one thread unless
 * -threads) and, of that call, the milliseconds from the start to the
 * mapping (the library's log says when it begins). -rgba (the default) calls
 * omb_quantize_rgba, -rgb omb_quantize_rgb on packed 3-byte pixels, -rgbx
 * omb_quantize_rgbx_rows on rows of 4 bytes a pixel whose fourth is 255. */
#include <ombrette.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* When the mapping began, in milliseconds since `start`. */
struct clock_log {
  double start, mapping;
};

static void note(void *user, const char *line) {
  struct clock_log *c = user;
  if (strstr(line, "mapping image to new colors") != NULL) c->mapping = now_ms() - c->start;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: quantize-time RUNS [-ordered] [-threads N] [-rgba | -rgbx | -rgb] FILE...\n");
    return 2;
  }
  int runs = atoi(argv[1]), a = 2, kind = 0; /* 0 rgba, 1 rgbx, 2 rgb */
  struct clock_log clock = {0, 0};
  omb_options o;
  omb_options_init(&o);
  o.log = note;
  o.log_user = &clock;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (strcmp(argv[a], "-ordered") == 0) o.dither = 0;
    else if (strcmp(argv[a], "-threads") == 0 && a + 1 < argc) o.threads = (unsigned)atoi(argv[++a]);
    else if (strcmp(argv[a], "-rgba") == 0) kind = 0;
    else if (strcmp(argv[a], "-rgbx") == 0) kind = 1;
    else if (strcmp(argv[a], "-rgb") == 0) kind = 2;
    else return fprintf(stderr, "quantize-time: unknown option %s\n", argv[a]), 2;
  }
  for (; a < argc; ++a) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[a])) return fprintf(stderr, "cannot read %s\n", argv[a]), 1;
    image.format = kind == 2 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
    unsigned char *pixels = malloc(PNG_IMAGE_SIZE(image));
    const unsigned char **rows = malloc(sizeof *rows * image.height);
    if (pixels == NULL || rows == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL))
      return fprintf(stderr, "cannot decode %s\n", argv[a]), 1;
    for (png_uint_32 y = 0; y < image.height; ++y) rows[y] = pixels + y * stride;
    double best = 1e30, before_mapping = 0;
    for (int r = 0; r < runs; ++r) {
      omb_image *out = NULL;
      clock.start = now_ms();
      omb_status s = kind == 0   ? omb_quantize_rgba(pixels, image.width, image.height, stride, &o, &out)
                     : kind == 1 ? omb_quantize_rgbx_rows(rows, image.width, image.height, &o, &out)
                                 : omb_quantize_rgb(pixels, image.width, image.height, stride, &o, &out);
      double t = now_ms() - clock.start;
      omb_image_free(out);
      if (s != OMB_OK) return fprintf(stderr, "%s: %s\n", argv[a], omb_status_name(s)), 1;
      if (t < best) best = t, before_mapping = clock.mapping;
    }
    printf("%s %.3f %.3f\n", argv[a], best, before_mapping);
    free(rows);
    free(pixels);
  }
  return 0;
}
