/*
 * Prints messages to standard error, formatted or fixed.
 */
#include "rwpng/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void report(const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void report_and_exit(int status, const char *msg) {
  // Printed literally: a percent sign needs no doubling.
  std::fputs(msg, stderr);
  std::fflush(stderr);
  std::exit(status);
}
