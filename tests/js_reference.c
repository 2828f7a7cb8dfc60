/* The native library's results, which the npm package's tests hold the
 * WebAssembly build to:
 *   js-reference convert OUT_DIR COLORS DITHER SEED LEVEL FILE...
 *     writes OUT_DIR/<file's name> with omb_convert_png's bytes, or
 *     OUT_DIR/<file's name>.status with the status's name;
 *   js-reference quantize RGBA_FILE WIDTH HEIGHT COLORS DITHER SEED OUT [BEST]
 *   js-reference remap RGBA_FILE WIDTH HEIGHT PALETTE_FILE DITHER SEED OUT [BEST]
 *     write OUT: entries (2 bytes, little-endian), trans_count (2), bit
 *     depth (1), the palette (4 bytes an entry), the indices; BEST is
 *     options.best (default 0). */
#include <ombrette.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs the native library from the command line and stores what it returns as plain files that
   another build's output can be compared with byte for byte. main fills one options struct from
   the arguments, loads the input whole through read_all and calls the library. Converted PNGs and
   status names go out through write_all, quantized or remapped images through write_image. Exit
   status 0 means the outputs were written, 1 that a step failed, 2 that the arguments fit no mode. */
static unsigned char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char *data = NULL;
  size_t used = 0, capacity = 0, n;
  do {
    /* Runs before the first read too, so an empty file gives a non-null buffer with size 0. A file
       of exactly 65536 bytes grows the buffer to 131072 before the read that returns 0 and ends
       the loop. */
    if (used == capacity) {
      unsigned char *more = realloc(data, capacity = capacity ? 2 * capacity : 65536);
      if (more == NULL) break;
      data = more;
    }
    n = fread(data + used, 1, capacity - used, f);
    used += n;
  } while (n > 0);
  fclose(f);
  *size = used;
  return data;
}

static int write_all(const char *path, const void *data, size_t size) {
  FILE *f = fopen(path, "wb");
  int ok = f != NULL && fwrite(data, 1, size, f) == size;
  /* Closing flushes what stdio still buffers, so a write error may first show here and has to
     count as failure. */
  if (f != NULL && fclose(f) != 0) ok = 0;
  if (!ok) perror(path);
  return ok;
}

static int write_image(const char *path, const omb_image *image) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) return perror(path), 0;
  /* Low byte first whatever the host's byte order: 256 entries, too many for one byte, become 0
     then 1. */
  unsigned char head[5] = {(unsigned char)image->palette_size, (unsigned char)(image->palette_size >> 8),
                           (unsigned char)image->trans_count, (unsigned char)(image->trans_count >> 8),
                           (unsigned char)image->bit_depth};
  /* Widened before multiplying, so the product is not cut to 32 bits where size_t is larger. One
     byte is written per pixel, whatever the bit depth. */
  size_t pixels = (size_t)image->width * image->height;
  int ok = fwrite(head, 1, 5, f) == 5 && fwrite(image->palette, 4, (size_t)image->palette_size, f) ==
                                             (size_t)image->palette_size &&
           fwrite(image->indices, 1, pixels, f) == pixels;
  if (fclose(f) != 0) ok = 0;
  return ok;
}

int main(int argc, char **argv) {
  omb_options o;
  omb_options_init(&o);
  if (argc >= 8 && strcmp(argv[1], "convert") == 0) {
    o.colors = atoi(argv[3]);
    o.dither = atoi(argv[4]);
    o.seed = (uint32_t)strtoul(argv[5], NULL, 10);
    o.compression_level = atoi(argv[6]);
    for (int a = 7; a < argc; ++a) {
      size_t size = 0;
      unsigned char *png = read_all(argv[a], &size);
      if (png == NULL) return perror(argv[a]), 1;
      /* "dir/a.png" gives "a.png". */
      const char *name = strrchr(argv[a], '/') ? strrchr(argv[a], '/') + 1 : argv[a];
      char path[4096];
      void *out = NULL;
      size_t out_size = 0;
      omb_status s = omb_convert_png(png, size, &o, &out, &out_size);
      free(png);
      int ok;
      if (s == OMB_OK) {
        snprintf(path, sizeof path, "%s/%s", argv[2], name);
        ok = write_all(path, out, out_size);
      } else {
        /* A refused conversion is a result to compare as well, so the loop goes on to the next
           file. */
        snprintf(path, sizeof path, "%s/%s.status", argv[2], name);
        ok = write_all(path, omb_status_name(s), strlen(omb_status_name(s)));
      }
      omb_free(out);
      if (!ok) return 1;
    }
    return 0;
  }
  if ((argc == 9 || argc == 10) && (strcmp(argv[1], "quantize") == 0 || strcmp(argv[1], "remap") == 0)) {
    size_t size = 0, palette_size = 0;
    unsigned char *rgba = read_all(argv[2], &size), *palette = NULL;
    uint32_t width = (uint32_t)atoi(argv[3]), height = (uint32_t)atoi(argv[4]);
    /* Four bytes a pixel: 40 by 30 needs exactly 4800. */
    if (rgba == NULL || size != (size_t)width * height * 4) return fprintf(stderr, "bad pixels\n"), 1;
    /* The condition above lets only two words through, so the first letter tells them apart. */
    int remap = argv[1][0] == 'r';
    if (remap) {
      palette = read_all(argv[5], &palette_size);
      if (palette == NULL) return perror(argv[5]), 1;
    } else {
      o.colors = atoi(argv[5]);
    }
    o.dither = atoi(argv[6]);
    o.seed = (uint32_t)strtoul(argv[7], NULL, 10);
    if (argc == 10) o.best = atoi(argv[9]);
    omb_image *image = NULL;
    /* Rows are packed, with a stride of width * 4. The palette's length gives its entry count: 8
       bytes are 2 entries. */
    omb_status s = remap ? omb_remap_rgba(rgba, width, height, (size_t)width * 4, palette, (int)(palette_size / 4), &o, &image)
                         : omb_quantize_rgba(rgba, width, height, (size_t)width * 4, &o, &image);
    free(rgba);
    free(palette);
    /* Unlike in convert, a failing status ends the run here and OUT is not written. */
    if (s != OMB_OK) return fprintf(stderr, "%s\n", omb_status_name(s)), 1;
    int ok = write_image(argv[8], image);
    omb_image_free(image);
    return ok ? 0 : 1;
  }
  fprintf(stderr, "usage: js-reference convert OUT_DIR COLORS DITHER SEED LEVEL FILE...\n"
                  "       js-reference quantize|remap RGBA_FILE WIDTH HEIGHT COLORS|PALETTE DITHER SEED OUT [BEST]\n");
  return 2;
}
