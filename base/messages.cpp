/*
 * Formats a message on the stack, turning to the heap only for a long one, and calls the sink at
 * most once.
 */
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>

#include "base/alloc.h"

void sink_printf(const message_sink &sink, const char *fmt, ...) {
  if (!sink) return;
  char small[512];
  std::va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so a second needs its own copy.
  std::va_list again;
  va_copy(again, ap);
  const int len = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  // len leaves out the closing null: 511 characters fit, 512 do not.
  if (len >= 0 && static_cast<unsigned>(len) >= sizeof small) {
    // A long file name: format it again into a block of its size.
    if (auto *big = static_cast<char *>(ombrette_alloc(static_cast<std::size_t>(len) + 1))) {
      std::vsnprintf(big, static_cast<std::size_t>(len) + 1, fmt, again);
      va_end(again);
      sink.write(sink.user, big);
      ombrette_free(big);
      return;
    }
  }
  va_end(again);
  if (len >= 0) sink.write(sink.user, small);
}
