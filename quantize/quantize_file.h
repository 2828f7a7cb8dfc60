// Everything that happens to one file, from opening it to closing its output.
#pragma once
#include <cstdint>
#include <cstdio>

#include "quantize/color_hash.h"
#include "rwpng/rwpng.h"

constexpr int OUTPUT_NAME_SIZE = 1024;
constexpr int MAX_BASE_LENGTH = 1015;

enum quantize_result : int {
  QUANTIZE_OK = 0,
  QUANTIZE_CANNOT_READ = 2,
  QUANTIZE_OUTPUT_EXISTS = 15,
  QUANTIZE_CANNOT_WRITE = 16,
  QUANTIZE_NOMEM_INDEXED = 17,
  QUANTIZE_REMAP_FAILED = 18,
};

// Converts one input; returns 0 or the file's failure code.
int quantize_file(const char *input_name, const char *output_suffix, bool floyd, bool force,
                  bool verbose, bool using_stdin, std::int32_t ncolors);

// The pipeline after the streams are open: reads `in`, writes `out`, and
// closes both unless they are standard input and output. `output_name` is
// used in messages.
int quantize_streams(std::FILE *in, std::FILE *out, const char *output_name, bool floyd,
                     bool verbose, std::int32_t ncolors);

// The output name for `input_name`: at most MAX_BASE_LENGTH characters of it,
// its ".png" replaced by the suffix, or the suffix appended. Sets *truncated
// when the input name was longer.
void derive_output_name(const char *input_name, const char *output_suffix,
                        char out[OUTPUT_NAME_SIZE], bool *truncated);

// The histogram of the image's rows, lowering the precision until the colours
// fit MAX_HIST_COLORS; sets maxval to the final precision. The rows then hold
// the samples at that precision.
color_hist_entry *make_histogram(rwpng_image &img, bool verbose, unsigned &maxval,
                                 std::int32_t &colors_found);

// The halving step from old_maxval as a table of the new sample of each old
// one. Returns the new maxval.
unsigned precision_step(std::uint8_t table[256], unsigned old_maxval);

