// Heap allocation for the program's own buffers. Every allocation of the
// pipeline goes through here, so a test build can make any one of them fail;
// the blocks of a small image's tables come from a region of huge pages
// (see alloc.cpp).
#pragma once
#include <cstddef>
#include <memory>

void *ombrette_alloc(std::size_t size);
void ombrette_free(void *ptr);

// Allocates count * size bytes, or returns null when the product does not fit.
void *ombrette_alloc_array(std::size_t count, std::size_t size);

// An allocation of ombrette_alloc's, freed with its owner.
struct heap_free {
  void operator()(void *p) const { ombrette_free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, heap_free>;
