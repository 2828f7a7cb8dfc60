// One file of the batch: its streams, its output's name, and the
// conversion.
#pragma once
#include <cstdint>

constexpr int OUTPUT_NAME_SIZE = 1024;
constexpr int MAX_BASE_LENGTH = 1015;

// Converts one input; returns 0, the file's failure code, or a stage status
// after which the run ends (base/codes.h). With diffusion the random start
// is seeded with the time and the process id.
int quantize_file(const char *input_name, const char *output_suffix, bool floyd, bool force, bool verbose,
                  bool using_stdin, std::int32_t ncolors);

// The output name for `input_name`: at most MAX_BASE_LENGTH characters of it,
// its ".png" replaced by the suffix, or the suffix appended. Sets *truncated
// when the input name was longer.
void derive_output_name(const char *input_name, const char *output_suffix, char out[OUTPUT_NAME_SIZE],
                        bool *truncated);

// The seed of a run with diffusion: the time in seconds XOR the process id.
std::uint32_t diffusion_seed();
