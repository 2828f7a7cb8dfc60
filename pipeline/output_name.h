// The name of a file's output: the rule the program, the library's
// omb_output_name and its file conversion all follow.
#pragma once

constexpr int OUTPUT_NAME_SIZE = 1024;  // MAX_BASE_LENGTH + an 8-character suffix + the zero byte
constexpr int MAX_BASE_LENGTH = 1015;

// The output name for `input_name`: at most MAX_BASE_LENGTH characters of it,
// its ".png" (lower case) replaced by the suffix ("-fs8.png" or "-or8.png"),
// or the suffix appended. Sets *truncated when the input name was longer.
void derive_output_name(const char *input_name, const char *output_suffix, char out[OUTPUT_NAME_SIZE],
                        bool *truncated);
