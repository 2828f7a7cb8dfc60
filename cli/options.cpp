/*
 * Turns argv into run settings. Leading options are matched by prefix against a table and applied
 * one by one, then the colour count is read and range-checked, and whatever follows is taken as
 * input names. The first problem ends parsing with an outcome that tells the caller what to print;
 * the input index, the stdin flag and the suffix are set only on success.
 */
#include "cli/options.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli/report.h"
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

enum option_effect { FLOYD_ON, FLOYD_OFF, FORCE_ON, FORCE_OFF, VERBOSE_ON, VERBOSE_OFF, BEST_ON };

// Only the first `prefix` characters are compared, so "-forward" acts as "-force". The rows for
// "-fs" and "-floyd" must stay ahead of "-force", whose "-f" matches them too.
struct option_row {
  const char *word;
  std::size_t prefix;
  option_effect effect;
};

// Compared in this order; the first row whose prefix matches applies. No
// other word begins with "-b", so "-best" may be shortened to "-b".
const option_row OPTIONS[] = {
    {"-fs", 3, FLOYD_ON},        {"-floyd", 3, FLOYD_ON},     {"-nofs", 5, FLOYD_OFF},
    {"-nofloyd", 5, FLOYD_OFF},  {"-ordered", 3, FLOYD_OFF},  {"-force", 2, FORCE_ON},
    {"-noforce", 4, FORCE_OFF},  {"-verbose", 2, VERBOSE_ON}, {"-noquiet", 4, VERBOSE_ON},
    {"-noverbose", 4, VERBOSE_OFF}, {"-quiet", 2, VERBOSE_OFF}, {"-best", 2, BEST_ON},
};

// Changes the settings in place, so of two opposite options the later one wins.
bool apply_option(const char *arg, run_settings &s) {
  for (const option_row &row : OPTIONS) {
    if (std::strncmp(arg, row.word, row.prefix) != 0) continue;
    switch (row.effect) {
      case FLOYD_ON: s.floyd = true; break;
      case FLOYD_OFF: s.floyd = false; break;
      case FORCE_ON: s.force = true; break;
      case FORCE_OFF: s.force = false; break;
      case VERBOSE_ON: s.verbose = true; break;
      case VERBOSE_OFF: s.verbose = false; break;
      case BEST_ON: s.best = true; break;
    }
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
  // Digits past the limit are still consumed but no longer added, which keeps v far below
  // overflow.
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    if (v <= limit) v = v * 10 + (*p - '0');
  // One above the limit is the magnitude of the smallest int32. For "99999999999" v becomes
  // 2147483648, then 2147483647 after the positive clamp; with a minus sign it stays -2147483648.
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
    // The first word without a dash, or a lone "-", ends the options. A count written "-5" is
    // therefore taken as an unknown option, and options placed after the count become input names.
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (!apply_option(arg, s)) return PARSE_FULL_USAGE;
  }
  if (i >= argc) return PARSE_FULL_USAGE;
  if (!parse_color_count(argv[i], s.ncolors)) return PARSE_USAGE_TEXT;
  if (s.ncolors < 2) return PARSE_TOO_FEW;
  if (s.ncolors > 256) return PARSE_TOO_MANY;
  s.first_input = i + 1;
  s.using_stdin = s.first_input >= argc;
  // Chosen after every option has been applied, since a later one may still switch the dithering.
  s.output_suffix = s.floyd ? "-fs8.png" : "-or8.png";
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
