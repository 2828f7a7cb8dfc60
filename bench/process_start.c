/* The process start in the benchmark's floor: a program that loads what a
 * conversion cannot do without (libpng, zlib, the C library) and ends at
 * once. Prints libpng's version number, so that the library is really used.
 *   process-start */
#include <png.h>
#include <stdio.h>
#include <zlib.h>

int main(void) {
  printf("%lu %s\n", (unsigned long)png_access_version_number(), zlibVersion());
  return 0;
}
