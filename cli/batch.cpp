/*
 * Runs a batch from start to finish. The command line is parsed into one settings record, each
 * input is converted in turn with it, and the results are folded into one exit status. An ordinary
 * failure lets the next file run, while a stage failure ends the loop at once.
 */
#include "cli/batch.h"

#include "base/codes.h"
#include "cli/options.h"
#include "cli/quantize_file.h"
#include "cli/report.h"
#include "cli/standard_streams.h"

int ombrette_main(int argc, char **argv) {
  keep_standard_descriptors();
  run_settings s;
  switch (parse_command_line(argc, argv, s)) {
    case PARSE_OK: break;
    case PARSE_FULL_USAGE: print_full_usage(); return EXIT_USAGE;
    case PARSE_USAGE_TEXT: print_usage_text(); return EXIT_USAGE;
    case PARSE_TOO_FEW: report("number of colors must be greater than 1\n"); return EXIT_BAD_COUNT;
    case PARSE_TOO_MANY: report("number of colors cannot be more than 256\n"); return EXIT_BAD_COUNT;
  }

  int files = 0, failures = 0, latest_error = 0;
  // With argc 6 and the colour count at argv[3], first_input is 4 and two inputs remain.
  const int inputs = s.using_stdin ? 1 : argc - s.first_input;
  for (int k = 0; k < inputs; ++k) {
    const char *name = s.using_stdin ? "stdin" : argv[s.first_input + k];
    if (s.verbose) report("%s:\n", name);
    int rc = quantize_file(name, s.output_suffix, s.floyd, s.force, s.verbose, s.using_stdin,
                           s.ncolors, s.best);
    // Out of memory inside a stage ends the whole run: no later file, no
    // summary.
    if (const char *message = stage_failure_message(rc)) {
      report("%s", message);
      return rc;
    }
    ++files;
    if (rc != 0) {
      ++failures;
      // Keeps the code of the last file that failed; a later success does not clear it.
      latest_error = rc;
    }
    if (s.verbose) report("\n");
  }

  if (s.verbose) {
    if (failures > 0)
      report("There were errors quantizing %d file%s out of a total of %d file%s.\n", failures,
             failures == 1 ? "" : "s", files, files == 1 ? "" : "s");
    else
      report("No errors detected while quantizing %d image%s.\n", files, files == 1 ? "" : "s");
  }
  return latest_error;
}
