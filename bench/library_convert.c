/* The library's omb_convert_png on files, as the benchmark runs the program:
 *   library-convert -force [-ordered | -fs] [-threads N] [-level L] NCOLORS INPUT...
 * writes INPUT-or8.png or INPUT-fs8.png beside each input (diffusion with
 * seed 0), every file in this one process; -threads and -level set the
 * options of those names (default 1 and 9). */
#include <ombrette.h>
#include <stdio.h>
#if defined(__GLIBC__) || defined(__linux__)
#include <malloc.h>
#endif
#include <stdlib.h>
#include <string.h>

static int convert(const char *path, const omb_options *o) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  rewind(f);
  unsigned char *png = malloc(size > 0 ? (size_t)size : 1);
  size_t got = png != NULL ? fread(png, 1, (size_t)size, f) : 0;
  fclose(f);
  void *out = NULL;
  size_t out_size = 0;
  omb_status s = got == (size_t)size ? omb_convert_png(png, got, o, &out, &out_size) : OMB_ERROR_MEMORY;
  free(png);
  if (s != OMB_OK) return 1;
  char name[OMB_OUTPUT_NAME_SIZE];
  FILE *w = omb_output_name(path, o->dither, name, sizeof name) == OMB_OK ? fopen(name, "wb") : NULL;
  int rc = w == NULL || fwrite(out, 1, out_size, w) != out_size;
  if (w != NULL && fclose(w) != 0) rc = 1;
  omb_free(out);
  return rc;
}

int main(int argc, char **argv) {
#if defined(M_MMAP_THRESHOLD)
  /* The program's own allocator settings (the library leaves them to its
   * client): a batch keeps its working space from file to file instead of
   * faulting it in again. */
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
  omb_options o;
  omb_options_init(&o);
  o.max_pixels = 0;
  int a = 1;
  if (a < argc && strcmp(argv[a], "-force") == 0) ++a;
  if (a < argc && strcmp(argv[a], "-ordered") == 0) o.dither = 0, ++a;
  else if (a < argc && strcmp(argv[a], "-fs") == 0) ++a;
  for (;;) {
    if (a + 1 < argc && strcmp(argv[a], "-threads") == 0) o.threads = (unsigned)atoi(argv[a + 1]), a += 2;
    else if (a + 1 < argc && strcmp(argv[a], "-level") == 0) o.compression_level = atoi(argv[a + 1]), a += 2;
    else break;
  }
  if (a >= argc) {
    fprintf(stderr, "usage: library-convert -force [-ordered | -fs] [-threads N] [-level L] NCOLORS INPUT...\n");
    return 2;
  }
  o.colors = atoi(argv[a++]);
  int failed = 0;
  for (; a < argc; ++a)
    if (convert(argv[a], &o) != 0) {
      fprintf(stderr, "library-convert: cannot convert %s\n", argv[a]);
      failed = 1;
    }
  return failed;
}
