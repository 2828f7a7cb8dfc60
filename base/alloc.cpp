#include "base/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A test build (OMBRETTE_FAULT_INJECTION) counts the allocations of a run and
// can make one of them fail:
//   OMBRETTE_ALLOC_FAIL=N    the Nth allocation returns null
//   OMBRETTE_ALLOC_COUNT=F   the number of allocations is written to F at exit
// The programs themselves are built without it.
#ifdef OMBRETTE_FAULT_INJECTION
namespace {

long alloc_calls = 0;
long alloc_fail_at = -1;
const char *alloc_count_path = nullptr;

void write_alloc_count() {
  if (std::FILE *f = std::fopen(alloc_count_path, "w")) {
    std::fprintf(f, "%ld\n", alloc_calls);
    std::fclose(f);
  }
}

bool injected_failure() {
  static bool configured = false;
  if (!configured) {
    configured = true;
    if (const char *n = std::getenv("OMBRETTE_ALLOC_FAIL")) alloc_fail_at = std::atol(n);
    alloc_count_path = std::getenv("OMBRETTE_ALLOC_COUNT");
    if (alloc_count_path != nullptr) std::atexit(write_alloc_count);
  }
  return ++alloc_calls == alloc_fail_at;
}

}  // namespace
#endif

void *ombrette_alloc(std::size_t size) {
#ifdef OMBRETTE_FAULT_INJECTION
  if (injected_failure()) return nullptr;
#endif
  return std::malloc(size == 0 ? 1 : size);
}

void ombrette_free(void *ptr) { std::free(ptr); }

void *ombrette_alloc_array(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return ombrette_alloc(count * size);
}
