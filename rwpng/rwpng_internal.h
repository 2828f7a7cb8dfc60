// Helpers shared by the reader and the writer.
#pragma once
#include "rwpng/rwpng.h"

inline int rwpng_fail(rwpng_image *img, int code) {
  img->status = code;
  return code;
}

// libpng's memory functions: its blocks come from the program's allocator.
png_voidp rwpng_libpng_malloc(png_structp png, png_alloc_size_t size);
void rwpng_libpng_free(png_structp png, png_voidp ptr);
