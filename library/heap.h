// Owners of the library's own heap blocks (base/alloc.h), freed on every
// path.
#pragma once
#include <memory>

#include "base/alloc.h"

struct heap_free {
  void operator()(void *p) const { ombrette_free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, heap_free>;
