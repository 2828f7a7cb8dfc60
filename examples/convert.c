/* Converts one PNG file to a palette PNG file with libombrette:
 *   convert INPUT OUTPUT [COLORS]
 * The output is written only when the conversion succeeded. */
#include <ombrette.h>
#include <stdio.h>
#include <stdlib.h>

/* The caller frees the returned buffer. An empty file still gives a buffer, with *size 0. */
static unsigned char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  unsigned char *data = NULL;
  size_t used = 0, capacity = 0;
  if (f == NULL) return NULL;
  for (;;) {
    if (used == capacity) {
      /* Doubling keeps the copying small: a 100000-byte file takes 65536 bytes, then grows to
         131072 and reads the other 34464. */
      unsigned char *more = realloc(data, capacity = capacity ? 2 * capacity : 65536);
      if (more == NULL) break;
      data = more;
    }
    size_t n = fread(data + used, 1, capacity - used, f);
    used += n;
    /* A zero count means end of file or a read error; ferror tells them apart, and must be asked
       before fclose ends the stream. */
    if (n == 0) break;
  }
  int failed = ferror(f);
  fclose(f);
  if (failed) {
    free(data);
    return NULL;
  }
  *size = used;
  return data;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s INPUT OUTPUT [COLORS]\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  unsigned char *png = read_all(argv[1], &size);
  if (png == NULL) {
    perror(argv[1]);
    return 1;
  }
  omb_options options;
  omb_options_init(&options);
  /* Text that is not a number gives 0, which the conversion refuses as outside 2..256. */
  if (argc == 4) options.colors = atoi(argv[3]);
  void *out = NULL;
  size_t out_size = 0;
  omb_status status = omb_convert_png(png, size, &options, &out, &out_size);
  free(png);
  if (status != OMB_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], omb_status_string(status));
    return 1;
  }
  FILE *f = fopen(argv[2], "wb");
  int ok = f != NULL && fwrite(out, 1, out_size, f) == out_size;
  /* Closing flushes the buffered bytes, so a full disk may show only here. */
  if (f != NULL && fclose(f) != 0) ok = 0;
  omb_free(out);
  if (!ok) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
