#include "cli/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli/report.h"
#include "pipeline/output_name.h"
#include "pipeline/pipeline.h"

namespace {

const char VERSION[] = "1.0 of 5 April 2002";

const char USAGE_TEXT[] =
    "   usage:  ombrette [options] <ncolors> [pngfile [pngfile ...]]\n"
    "                    [options] -map mapfile [pngfile [pngfile ...]]\n"
    "   options:\n"
    "      -force         overwrite existing output files\n"
    "      -ordered       use ordered dithering (synonyms:  -nofloyd, -nofs)\n"
    "      -verbose       print status messages (synonyms:  -noquiet)\n"
    "\n"
    "   Quantizes one or more 32-bit RGBA PNGs to 8-bit (or smaller) RGBA-palette\n"
    "   PNGs using either ordered dithering or Floyd-Steinberg diffusion dithering\n"
    "   (default).  The output filename is the same as the input name except that\n"
    "   it ends in \"-fs8.png\" or \"-or8.png\" (unless the input is stdin, in which\n"
    "   case the quantized image will go to stdout).  The default behavior if the\n"
    "   output file exists is to skip the conversion; use -force to overwrite.\n"
    "\n"
    "   NOTE:  the -map option is NOT YET SUPPORTED.\n";

// An option word, the length of its shortest prefix, and the setting it
// gives its value.
struct option_row {
  const char *word;
  std::size_t prefix;
  bool run_settings::*setting;
  bool value;
};

// Compared in this order; the first row whose prefix matches applies. No
// other word begins with "-b", so "-best" may be shortened to "-b".
const option_row OPTIONS[] = {
    {"-fs", 3, &run_settings::floyd, true},          {"-floyd", 3, &run_settings::floyd, true},
    {"-nofs", 5, &run_settings::floyd, false},       {"-nofloyd", 5, &run_settings::floyd, false},
    {"-ordered", 3, &run_settings::floyd, false},    {"-force", 2, &run_settings::force, true},
    {"-noforce", 4, &run_settings::force, false},    {"-verbose", 2, &run_settings::verbose, true},
    {"-noquiet", 4, &run_settings::verbose, true},   {"-noverbose", 4, &run_settings::verbose, false},
    {"-quiet", 2, &run_settings::verbose, false},    {"-best", 2, &run_settings::best, true},
};

bool apply_option(const char *arg, run_settings &s) {
  for (const option_row &row : OPTIONS) {
    if (std::strncmp(arg, row.word, row.prefix) != 0) continue;
    s.*row.setting = row.value;
    return true;
  }
  return false;
}

}  // namespace

bool parse_color_count(const char *text, std::int32_t &value) {
  const char *p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  const long long limit = std::numeric_limits<std::int32_t>::max();
  long long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    if (v <= limit) v = v * 10 + (*p - '0');
  if (v > limit) v = limit + 1;
  v = negative ? -v : v;
  if (v > limit) v = limit;
  value = static_cast<std::int32_t>(v);
  return true;
}

parse_outcome parse_command_line(int argc, char **argv, run_settings &s) {
  int i = 1;
  for (; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (!apply_option(arg, s)) return PARSE_FULL_USAGE;
  }
  if (i >= argc) return PARSE_FULL_USAGE;
  if (!parse_color_count(argv[i], s.ncolors)) return PARSE_USAGE_TEXT;
  if (s.ncolors < 2) return PARSE_TOO_FEW;
  if (s.ncolors > 256) return PARSE_TOO_MANY;
  s.first_input = i + 1;
  s.using_stdin = s.first_input >= argc;
  s.output_suffix = output_suffix(s.floyd);
  return PARSE_OK;
}

void print_usage_text() {
  std::fputs(USAGE_TEXT, stderr);
  std::fflush(stderr);
}

void print_full_usage() {
  std::fprintf(stderr, "ombrette, version %s, by Milo Arndt.\n", VERSION);
  message_sink unflushed;  // the screen is flushed once, after its last line
  unflushed.write = [](void *, const char *text) { std::fputs(text, stderr); };
  report_versions(unflushed);
  std::fputs("\n", stderr);
  print_usage_text();
}
