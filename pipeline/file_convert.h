// One PNG file to a palette PNG file the safe way, for the library: only a
// regular file is read, the output appears under its name only once
// complete (pipeline/publish.h), an existing output is replaced only when
// forced, and the name is taken atomically.
#pragma once

#include "pipeline/pipeline.h"

// The file conversion's own working space could not be allocated.
constexpr int FILE_CONVERT_NOMEM = -1;

// Converts the file `input` into the file `output`. Returns 0, a code of
// convert_stream, or one of the file's own: QUANTIZE_CANNOT_READ (the input
// cannot be opened, or is not a regular file: a FIFO, a device, a socket or
// a directory, refused without waiting on it), QUANTIZE_OUTPUT_EXISTS
// (something is at the output name and `force` is off),
// QUANTIZE_CANNOT_WRITE (the output cannot be created or written, or leads
// to the input file). After those, errno holds the system's reason, and
// settings.errors has received a line that names the file.
// FILE_CONVERT_NOMEM when out of memory for the names. Nothing is left at
// the output name or beside it on failure.
int convert_file_safely(const char *input, const char *output, const convert_settings &settings, bool force,
                        convert_report *report = nullptr);
