// Where messages go. No layer below the program prints: each is handed a
// sink, and the program's sink writes to standard error and flushes. An
// empty sink drops everything.
#pragma once

#if defined(__GNUC__)
#define OMBRETTE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define OMBRETTE_PRINTF(f, a)
#endif

struct message_sink {
  void (*write)(void *user, const char *text) = nullptr;  // one whole message
  void *user = nullptr;

  explicit operator bool() const { return write != nullptr; }
};

// Formats the message and hands it to the sink, if there is one. A message
// too long for the memory at hand is cut short rather than lost.
void sink_printf(const message_sink &sink, const char *fmt, ...) OMBRETTE_PRINTF(2, 3);
