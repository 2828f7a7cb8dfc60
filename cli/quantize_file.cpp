#include "cli/quantize_file.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/codes.h"
#include "cli/report.h"
#include "pipeline/output_name.h"
#include "pipeline/pipeline.h"
#include "pipeline/publish.h"

namespace {

// Standard input and output are never closed here.
struct file_closer {
  void operator()(std::FILE *f) const {
    if (f != stdin && f != stdout) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens where the output's bytes go (pipeline/publish.h): a refusal is the
// file's result, with its message.
int open_output(output_file &out_file, const char *name, const char *input_name, std::FILE *in, bool force,
                file_ptr &out) {
  switch (out_file.open(name, fileno(in), force)) {
    case PUBLISH_OK: break;
    case PUBLISH_EXISTS:
      report("  error:  %s exists; not overwriting\n", name);
      return QUANTIZE_OUTPUT_EXISTS;
    case PUBLISH_IS_INPUT:
      report("  error:  %s is the input file %s; not overwriting\n", name, input_name);
      return QUANTIZE_CANNOT_WRITE;
    default:
      report("  error:  cannot open %s for writing\n", name);
      return QUANTIZE_CANNOT_WRITE;
  }
  out.reset(out_file.stream());
  if (!out) {
    report("  error:  cannot open %s for writing\n", name);
    return QUANTIZE_CANNOT_WRITE;
  }
  return QUANTIZE_OK;
}

// Gives the written output its name, whatever the conversion's result: a
// failed one leaves what it wrote there, as a file written in place would.
int publish_output(output_file &out_file, const char *name, int status) {
  switch (out_file.finish(true)) {
    case PUBLISH_OK: return status;
    case PUBLISH_EXISTS:  // it appeared meanwhile
      report("  error:  %s exists; not overwriting\n", name);
      return status != QUANTIZE_OK ? status : QUANTIZE_OUTPUT_EXISTS;
    default:
      report("  error:  cannot open %s for writing\n", name);
      return status != QUANTIZE_OK ? status : QUANTIZE_CANNOT_WRITE;
  }
}

// Converts `in` to `out` and closes both unless they are standard input and
// output.
int convert_streams(file_ptr in, file_ptr out, const char *output_name, bool floyd, bool verbose,
                    std::int32_t ncolors, bool best) {
  convert_settings settings;
  settings.ncolors = ncolors;
  settings.floyd = floyd;
  settings.best = best;
  if (floyd && !best) settings.seed = diffusion_seed();
  if (verbose) settings.progress = stderr_sink();
  settings.errors = stderr_sink();
  settings.output_name = output_name;
  convert_report told;
  int status = convert_stream(in.get(), out.get(), settings, &told);
  in.reset();
  // The output's last bytes reach the file only as it is closed.
  if (out.get() != stdout && std::fclose(out.release()) != 0 && status == QUANTIZE_OK) {
    report("  error:  cannot write %s\n", output_name);
    status = told.interlaced ? RWPNG_WRITE_ALL_FAILED : RWPNG_WRITE_ROW_FAILED;
  }
  return status;
}

}  // namespace

std::uint32_t diffusion_seed() {
  return static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(getpid());
}

int quantize_file(const char *input_name, const char *output_suffix, bool floyd, bool force, bool verbose,
                  bool using_stdin, std::int32_t ncolors, bool best) {
  if (using_stdin) {
    // POSIX streams make no text/binary distinction.
    return convert_streams(file_ptr(stdin), file_ptr(stdout), "stdout", floyd, verbose, ncolors, best);
  }
  file_ptr in(std::fopen(input_name, "rb"));
  if (!in) {
    report("  error:  cannot open %s for reading\n", input_name);
    return QUANTIZE_CANNOT_READ;
  }
  char output_name[OUTPUT_NAME_SIZE];
  bool truncated = false;
  derive_output_name(input_name, output_suffix, output_name, &truncated);
  if (truncated) report("  warning:  base filename [%s] will be truncated\n", input_name);
  output_file out_file(program_rule());
  file_ptr out;
  if (int rc = open_output(out_file, output_name, input_name, in.get(), force, out)) {
    publish_output(out_file, output_name, rc);
    return rc;
  }
  const int status = convert_streams(std::move(in), std::move(out), output_name, floyd, verbose, ncolors, best);
  return publish_output(out_file, output_name, status);
}
