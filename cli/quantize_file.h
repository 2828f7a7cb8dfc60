// One file of the batch: its streams, its output's name, and the
// conversion.
#pragma once
#include <cstdint>

// Converts one input; returns 0, the file's failure code, or a stage status
// after which the run ends (base/codes.h). With diffusion the random start
// is seeded with the time and the process id. `best` selects the
// best-quality mode, whose diffusion needs no seed.
int quantize_file(const char *input_name, const char *output_suffix, bool floyd, bool force, bool verbose,
                  bool using_stdin, std::int32_t ncolors, bool best = false);

// The seed of a run with diffusion: the time in seconds XOR the process id.
std::uint32_t diffusion_seed();
