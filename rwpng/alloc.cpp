/*
 * Wraps malloc and free behind the program's own allocation calls.
 */
#include "rwpng/alloc.h"

#include <cstdint>
#include <cstdlib>

void *ombrette_alloc(std::size_t size) {
  // Null then means failure, even for size 0.
  return std::malloc(size == 0 ? 1 : size);
}

void ombrette_free(void *ptr) { std::free(ptr); }

void *ombrette_alloc_array(std::size_t count, std::size_t size) {
  // Refuses a product that would wrap.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return ombrette_alloc(count * size);
}
