#include "rwpng/alloc.h"
#include "rwpng/report.h"
#include "rwpng/rwpng.h"
#include "rwpng/rwpng_internal.h"

#include <zlib.h>

#include <cstdlib>

extern "C" void rwpng_error_hook(png_structp png, png_const_charp msg) {
  report("rwpng libpng error: %s\n", msg);
  auto *img = static_cast<rwpng_image *>(png_get_error_ptr(png));
  if (img == nullptr) {
    report("rwpng severe error:  jmpbuf not recoverable; terminating.\n");
    std::exit(99);
  }
  std::longjmp(img->jmpbuf, 1);
}

void rwpng_report_versions() {
  std::fprintf(stderr, "   Compiled with libpng %s; using libpng %s.\n",
               PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr));
  std::fprintf(stderr, "   Compiled with zlib %s; using zlib %s.\n", ZLIB_VERSION,
               zlibVersion());
}

png_voidp rwpng_libpng_malloc(png_structp, png_alloc_size_t size) { return ombrette_alloc(size); }
void rwpng_libpng_free(png_structp, png_voidp ptr) { ombrette_free(ptr); }

void rwpng_free_pixels(rwpng_image *img) {
  ombrette_free(img->rgba_pixels);
  ombrette_free(img->row_pointers);
  img->rgba_pixels = nullptr;
  img->row_pointers = nullptr;
}

void rwpng_free_text(rwpng_image *img) {
  ombrette_free(img->text_author);
  img->text_author = nullptr;
}
