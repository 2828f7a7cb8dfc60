/* The library's omb_convert_png in memory, timed:
 *   convert-time RUNS [-ordered] [-threads N] FILE...
 * prints, for each file, its name and the fastest of RUNS conversions in
 * milliseconds (one thread unless -threads, diffusion with seed 0 unless
 * -ordered), reading and writing no file in between. */
#include <ombrette.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: convert-time RUNS [-ordered] [-threads N] FILE...\n");
    return 2;
  }
  int runs = atoi(argv[1]), a = 2;
  omb_options o;
  omb_options_init(&o);
  o.max_pixels = 0;
  if (a < argc && strcmp(argv[a], "-ordered") == 0) o.dither = 0, ++a;
  if (a + 1 < argc && strcmp(argv[a], "-threads") == 0) o.threads = (unsigned)atoi(argv[a + 1]), a += 2;
  for (; a < argc; ++a) {
    FILE *f = fopen(argv[a], "rb");
    if (f == NULL) return perror(argv[a]), 1;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    unsigned char *png = malloc((size_t)size);
    if (png == NULL || fread(png, 1, (size_t)size, f) != (size_t)size) return fprintf(stderr, "cannot read %s\n", argv[a]), 1;
    fclose(f);
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      void *out = NULL;
      size_t out_size = 0;
      double t0 = now_ms();
      omb_status s = omb_convert_png(png, (size_t)size, &o, &out, &out_size);
      double t = now_ms() - t0;
      omb_free(out);
      if (s != OMB_OK) return fprintf(stderr, "%s: %s\n", argv[a], omb_status_name(s)), 1;
      if (t < best) best = t;
    }
    free(png);
    printf("%s %.3f\n", argv[a], best);
  }
  return 0;
}
