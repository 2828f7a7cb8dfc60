// Heap allocation for the program's own buffers. Every allocation of the
// pipeline goes through here, so a test build can make any one of them fail.
#pragma once
#include <cstddef>

void *ombrette_alloc(std::size_t size);
void ombrette_free(void *ptr);

// Allocates count * size bytes, or returns null when the product does not fit.
void *ombrette_alloc_array(std::size_t count, std::size_t size);
