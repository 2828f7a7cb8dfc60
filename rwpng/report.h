// Every message of the program goes to standard error through here and is
// flushed right after it is printed.
#pragma once

#if defined(__GNUC__)
#define OMBRETTE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define OMBRETTE_PRINTF(f, a)
#endif

void report(const char *fmt, ...) OMBRETTE_PRINTF(1, 2);

// Prints the message and ends the process with `status` (out of memory
// inside a computing stage).
[[noreturn]] void report_and_exit(int status, const char *msg);
