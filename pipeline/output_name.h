// The name of a file's output: the rule the program, the library's
// omb_output_name and its file conversion all follow.
#pragma once

// The public header's OMB_OUTPUT_NAME_SIZE and OMB_OUTPUT_NAME_BASE_MAX
// (library.cpp checks that they agree).
constexpr int OUTPUT_NAME_SIZE = 1024;  // MAX_BASE_LENGTH + an 8-character suffix + the zero byte
constexpr int MAX_BASE_LENGTH = 1015;

// The suffix of an output, with diffusion or without.
constexpr const char *output_suffix(bool floyd) { return floyd ? "-fs8.png" : "-or8.png"; }
static_assert(sizeof "-fs8.png" - 1 + MAX_BASE_LENGTH + 1 == OUTPUT_NAME_SIZE, "a cut name and its suffix fit");

// The output name for `input_name`: at most MAX_BASE_LENGTH characters of it,
// its ".png" (lower case) replaced by the suffix (output_suffix), or the
// suffix appended. Sets *truncated when the input name was longer.
void derive_output_name(const char *input_name, const char *output_suffix, char out[OUTPUT_NAME_SIZE],
                        bool *truncated);
