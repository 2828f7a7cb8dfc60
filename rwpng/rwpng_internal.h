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

// How many ancillary chunks libpng keeps (its usual 1000), set on every
// read; the text scanner counts the text chunks against it as libpng did.
constexpr png_uint_32 RWPNG_LIBPNG_CHUNKS_KEPT = 1000;

// The reader's text chunks (rwpng_text.cpp). Once the read structure exists,
// _start has libpng skip every tEXt, zTXt and iTXt chunk and read `in`
// through a scanner that sets has_text, text_author and author_compressed
// as the chunks before the image data pass; false when out of memory.
// _out_of_memory tells whether the scanner ran out of memory (the read then
// fails); _end releases what the scanner holds, on every path.
bool rwpng_text_scan_start(rwpng_image *img, std::FILE *in);
bool rwpng_text_scan_out_of_memory(const rwpng_image *img);
void rwpng_text_scan_end(rwpng_image *img);
