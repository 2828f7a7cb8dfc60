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

// ombrette_alloc, with the first `zero_bytes` bytes (at most `size`) zero:
// memory the process has not used before is zero already and is not
// written again.
void *ombrette_alloc_zeroed(std::size_t size, std::size_t zero_bytes);

// Says that the block at p, `bytes` long, is about to be written in full:
// its pages may then come as huge pages, one fault for 2 MiB where small
// ones take 512. Only for blocks written in full, whose memory it does not
// grow; the contents do not change, and where the system cannot, nothing is
// done.
void ombrette_will_fill(void *p, std::size_t bytes);

// An allocation of ombrette_alloc's, freed with its owner.
struct heap_free {
  void operator()(void *p) const { ombrette_free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, heap_free>;
