// The command line: options, the colour count and the inputs.
#pragma once
#include <cstdint>

struct run_settings {
  bool floyd = true;
  bool best = false;  // the best-quality mode (-best)
  bool force = false;
  bool verbose = false;
  std::int32_t ncolors = 0;
  const char *output_suffix = "-fs8.png";
  bool using_stdin = false;
  int first_input = 0;  // index in argv of the first input name
};

enum parse_outcome {
  PARSE_OK,
  PARSE_FULL_USAGE,   // no colour count, or an unrecognised option: status 1
  PARSE_USAGE_TEXT,   // the colour count is not a number: status 1
  PARSE_TOO_FEW,      // colour count below 2: status 4
  PARSE_TOO_MANY,     // colour count above 256: status 4
};

parse_outcome parse_command_line(int argc, char **argv, run_settings &settings);

// "%d" semantics: leading white space, an optional sign, decimal digits, the
// rest ignored. A value beyond int saturates. False when no digit is found.
bool parse_color_count(const char *text, std::int32_t &value);

// The banner, the library versions, an empty line and the usage text.
void print_full_usage();
void print_usage_text();
