// The program's messages: all of them go to standard error, each flushed
// right after it is printed.
#pragma once
#include "base/messages.h"

void report(const char *fmt, ...) OMBRETTE_PRINTF(1, 2);

// A sink that writes to standard error and flushes.
message_sink stderr_sink();
