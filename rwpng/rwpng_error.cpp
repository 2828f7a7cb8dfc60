/*
 * Holds the callbacks libpng is given for errors, warnings and memory, and releases what a read
 * leaves in the record. The callbacks find the record through the pointer registered with the
 * libpng structure.
 */
#include "base/alloc.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

#include <zlib.h>

#include <cstdio>

extern "C" void rwpng_error_hook(png_structp png, png_const_charp msg) {
  auto *img = static_cast<rwpng_image *>(png_get_error_ptr(png));
  // Without a record there is no recovery point here: returning leaves the
  // error to libpng, which never goes on with the structure.
  if (img == nullptr) return;
  // Only the first message is kept, so the field must be emptied before each read.
  if (img->libpng_message[0] == '\0') std::snprintf(img->libpng_message, sizeof img->libpng_message, "%s", msg);
  sink_printf(img->messages, "rwpng libpng error: %s\n", msg);
  // Whoever armed jmpbuf must not have returned yet.
  std::longjmp(img->jmpbuf, 1);
}

extern "C" void rwpng_warning_hook(png_structp png, png_const_charp msg) {
  if (auto *img = static_cast<rwpng_image *>(png_get_error_ptr(png)))
    sink_printf(img->messages, "libpng warning: %s\n", msg);
}

void rwpng_report_versions(const message_sink &sink) {
  sink_printf(sink, "   Compiled with libpng %s; using libpng %s.\n", PNG_LIBPNG_VER_STRING,
              png_get_libpng_ver(nullptr));
  sink_printf(sink, "   Compiled with zlib %s; using zlib %s.\n", ZLIB_VERSION, zlibVersion());
}

png_voidp rwpng_libpng_malloc(png_structp png, png_alloc_size_t size) {
  png_voidp p = ombrette_alloc(size);
  // The flag records that an allocation failed, since libpng's error message alone need not say
  // so.
  if (p == nullptr)
    if (auto *img = static_cast<rwpng_image *>(png_get_mem_ptr(png))) img->libpng_out_of_memory = 1;
  return p;
}
void rwpng_libpng_free(png_structp, png_voidp ptr) { ombrette_free(ptr); }

// The row pointers point into the pixel block, so both go together; nulling them makes a second
// call harmless.
void rwpng_free_pixels(rwpng_image *img) {
  ombrette_free(img->rgba_pixels);
  ombrette_free(img->row_pointers);
  img->rgba_pixels = nullptr;
  img->row_pointers = nullptr;
}

void rwpng_free_text(rwpng_image *img) {
  ombrette_free(img->text_author);
  img->text_author = nullptr;
  ombrette_free(img->icc_profile);
  img->icc_profile = nullptr;
  img->icc_length = 0;
}
