// Helpers shared by the reader and the writer.
#pragma once
#include "rwpng/rwpng.h"

inline int rwpng_fail(rwpng_image *img, int code) {
  img->status = code;
  return code;
}
