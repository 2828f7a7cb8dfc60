/*
 * Writes messages to stderr, either formatted here or through a sink's callback, flushing after
 * each one.
 */
#include "cli/report.h"

#include <cstdarg>
#include <cstdio>

void report(const char *fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

message_sink stderr_sink() {
  message_sink sink;
  sink.write = [](void *, const char *text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  };
  return sink;
}
