#include "cli/batch.h"

#include <cstdlib>  // defines __GLIBC__ under glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char **argv) {
#if defined(__GLIBC__)
  // A batch frees and allocates the same working space for every file. Keep
  // blocks below 1 MiB, and up to 2 MiB of freed memory at the heap's top,
  // for the next file, instead of handing them back to the system and
  // faulting the pages in again: for small files that costs more than the
  // conversion. Larger blocks are mapped and unmapped as before.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
  return ombrette_main(argc, argv);
}
