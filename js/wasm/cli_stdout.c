/* The command line in WebAssembly buffers its standard output as the
 * native program's C library does for a file or a pipe: a buffer of the
 * file's block size (4 KiB where the file system does not say), where
 * emscripten's C library keeps 1 KiB, less than a PNG's header with a
 * full palette. A write that fails then fails at the same step as the
 * native program's, with the same status (a full disk gives 55 at the last
 * flush, not 35 while the header is written). The bytes are the same. */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 16];

__attribute__((constructor)) static void buffer_stdout(void) {
  struct stat st;
  size_t size = fstat(STDOUT_FILENO, &st) == 0 && st.st_blksize > 0 ? (size_t)st.st_blksize : 4096;
  if (size > sizeof buffer) size = sizeof buffer;
  setvbuf(stdout, buffer, _IOFBF, size);
}
