/* A client in C against the installed header and library: every call once,
 * with the result checked. Takes a PNG file; exits 0 when all is well. */
#include <ombrette.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 from the calling function, so it fits in main, and the loop makes it a single
   statement that is safe after an unbraced for. */
#define CHECK(c)                                              \
  do {                                                        \
    if (!(c)) {                                               \
      fprintf(stderr, "api_test:%d: failed: %s\n", __LINE__, #c); \
      return 1;                                               \
    }                                                         \
  } while (0)

int main(int argc, char **argv) {
  CHECK(argc == 2);
  char header_version[32];
  snprintf(header_version, sizeof header_version, "%d.%d.%d", OMB_VERSION_MAJOR, OMB_VERSION_MINOR, OMB_VERSION_PATCH);
  CHECK(strcmp(omb_version(), header_version) == 0);
  CHECK(OMB_VERSION_MAJOR == 2 && OMB_VERSION_MINOR >= 1);

  /* Rows are packed: 16 pixels of 4 bytes give the stride of 64 used below. Every third pixel gets
     alpha 128. */
  uint8_t rgba[16 * 8 * 4];
  for (int i = 0; i < 16 * 8; ++i) {
    rgba[4 * i] = (uint8_t)(i * 2);
    rgba[4 * i + 1] = (uint8_t)(i % 16 * 16);
    rgba[4 * i + 2] = 40;
    rgba[4 * i + 3] = (uint8_t)(i % 3 ? 255 : 128);
  }
  omb_options o;
  omb_options_init(&o);
  /* Pins the defaults that callers get if they change nothing after the init call. */
  CHECK(o.size == sizeof o && o.colors == 256 && o.dither == 1 && o.max_pixels == OMB_DEFAULT_MAX_PIXELS &&
        o.compression_level == 9 && o.best == 0);
  o.colors = 8;
  omb_image *img = NULL;
  CHECK(omb_quantize_rgba(rgba, 16, 8, 64, &o, &img) == OMB_OK);
  CHECK(img->palette_size == 8 && img->bit_depth == 4 && img->width == 16 && img->height == 8);
  for (int i = 0; i < 16 * 8; ++i) CHECK(img->indices[i] < 8);
  omb_image_free(img);

  /* Two RGBA entries, opaque black and fully transparent white. The tRNS count runs to the last
     entry that is not opaque, so it is 2. */
  const uint8_t palette[8] = {0, 0, 0, 255, 255, 255, 255, 0};
  CHECK(omb_remap_rgba(rgba, 16, 8, 64, palette, 2, NULL, &img) == OMB_OK);
  CHECK(img->trans_count == 2 && img->bit_depth == 1);
  omb_image_free(img);
  /* A stride of 63 is one byte short of a row. The pointer, still holding the freed image, must
     come back null. */
  CHECK(omb_remap_rgba(rgba, 16, 8, 63, palette, 2, NULL, &img) == OMB_ERROR_ARGUMENT && img == NULL);

  FILE *f = fopen(argv[1], "rb");
  CHECK(f != NULL);
  /* Static because 1 MiB is a lot for the stack. A larger input would be cut off here. */
  static unsigned char png[1 << 20];
  size_t size = fread(png, 1, sizeof png, f);
  fclose(f);
  void *out = NULL;
  size_t out_size = 0;
  CHECK(omb_convert_png(png, size, NULL, &out, &out_size) == OMB_OK);
  CHECK(out_size > 8 && memcmp(out, "\x89PNG", 4) == 0);
  omb_free(out);
  CHECK(omb_convert_png("GIF89a..", 8, NULL, &out, &out_size) == OMB_ERROR_NOT_PNG && out == NULL && out_size == 0);
  /* What failed, told through the options. */
  omb_failure failure;
  omb_failure_init(&failure);
  CHECK(failure.size == sizeof failure);
  o.failure = &failure;
  /* Cuts off the 12-byte IEND chunk and 8 bytes before it. No file is involved, so none is named. */
  CHECK(omb_convert_png(png, size - 20, &o, &out, &out_size) == OMB_ERROR_PNG && failure.libpng_message[0] != '\0' &&
        failure.file == NULL);
  CHECK(strlen(omb_status_string(OMB_ERROR_LIMIT)) > 0);
  CHECK(strcmp(omb_status_name(OMB_ERROR_EXISTS), "OMB_ERROR_EXISTS") == 0);

  /* A file to a file, beside the input; a second time it exists. */
  char name[OMB_OUTPUT_NAME_SIZE];
  /* Starts at 1 so that a 0 afterwards proves the call set it. */
  int cut = 1;
  CHECK(omb_output_name_checked(argv[1], 0, name, sizeof name, &cut) == OMB_OK && cut == 0);
  /* Clears what an earlier run may have left; the result doesn't matter. */
  remove(name);
  CHECK(omb_convert_file(argv[1], name, &o, 0) == OMB_OK && failure.file == NULL);
  /* Compares pointers: the failure refers to the caller's own string, which must outlive it. */
  CHECK(omb_convert_file(argv[1], name, &o, 0) == OMB_ERROR_EXISTS && failure.file == name);
  CHECK(omb_convert_file(argv[1], name, &o, OMB_FORCE) == OMB_OK);
  CHECK(remove(name) == 0);
  puts("api_test: ok");
  return 0;
}
