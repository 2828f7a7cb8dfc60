/* A client of the shared library built against an older header than the
 * library's own: 2.0's (whose omb_options_init is a plain function), or
 * this version's with the last field of omb_options left out, as a program
 * built before that field was added. Its struct is followed by a canary:
 * the library must neither write it (omb_options_init) nor read it as a
 * field (the calls take that field's default). Takes a PNG file; exits 0
 * when all is well. */
#include <ombrette.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(c)                                                      \
  do {                                                                \
    if (!(c)) {                                                       \
      fprintf(stderr, "older_client:%d: failed: %s\n", __LINE__, #c); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

/* Garbage that no field may hold: read as a count, a level or a pointer,
 * it would make a call fail or fault. */
#define CANARY 0xA5

struct guarded {
  omb_options o;
  unsigned char canary[64];
};

static int canary_intact(const struct guarded *g) {
  for (size_t i = 0; i < sizeof g->canary; ++i)
    if (g->canary[i] != CANARY) return 0;
  return 1;
}

static size_t log_lines;
static void count_line(void *user, const char *line) {
  (void)user;
  (void)line;
  ++log_lines;
}

int main(int argc, char **argv) {
  CHECK(argc == 2);
  FILE *f = fopen(argv[1], "rb");
  CHECK(f != NULL);
  static unsigned char png[1 << 20];
  const size_t size = fread(png, 1, sizeof png, f);
  fclose(f);
  CHECK(size > 8);

  struct guarded g;
  memset(&g, CANARY, sizeof g);
  omb_options_init(&g.o);
  CHECK(canary_intact(&g));
  CHECK(g.o.size == sizeof g.o);
  CHECK(g.o.colors == 256 && g.o.dither == 1 && g.o.seed == 0 && g.o.log == NULL && g.o.log_user == NULL &&
        g.o.max_pixels == OMB_DEFAULT_MAX_PIXELS);

  /* The bytes of the defaults, with the canary where a newer field lies. */
  void *want = NULL, *got = NULL;
  size_t want_size = 0, got_size = 0;
  CHECK(omb_convert_png(png, size, NULL, &want, &want_size) == OMB_OK);
  CHECK(omb_convert_png(png, size, &g.o, &got, &got_size) == OMB_OK);
  CHECK(got_size == want_size && memcmp(got, want, want_size) == 0);
  omb_free(got);
  omb_free(want);

  /* A failure, which the library reports through its log and its newer
   * fields: only through what lies within this struct. */
  g.o.colors = 16;
  g.o.dither = 0;
  g.o.log = count_line;
  log_lines = 0;
  got = &g;
  CHECK(omb_convert_png(png, size - 20, &g.o, &got, &got_size) == OMB_ERROR_PNG && got == NULL);
  CHECK(log_lines > 0);
  omb_image *image = NULL;
  const uint8_t rgba[16] = {1, 2, 3, 255, 200, 100, 0, 255, 9, 9, 9, 0, 50, 60, 70, 128};
  CHECK(omb_quantize_rgba(rgba, 2, 2, 8, &g.o, &image) == OMB_OK && image->palette_size == 4);
  omb_image_free(image);
  CHECK(canary_intact(&g));
  puts("older_client: ok");
  return 0;
}
