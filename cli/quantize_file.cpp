#include "cli/quantize_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/codes.h"
#include "cli/report.h"
#include "pipeline/output_name.h"
#include "pipeline/pipeline.h"

namespace {

// Standard input and output are never closed here.
struct file_closer {
  void operator()(std::FILE *f) const {
    if (f != stdin && f != stdout) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Whether the open descriptor is the input file itself (another name for
// it: a hard link, a symbolic link, a path through "..").
bool same_file(int fd, std::FILE *in) {
  struct stat out_st {}, in_st {};
  return fstat(fd, &out_st) == 0 && fstat(fileno(in), &in_st) == 0 && out_st.st_dev == in_st.st_dev &&
         out_st.st_ino == in_st.st_ino;
}

// Opens the output without replacing an existing file unless forced: the
// exclusive create also catches a name that cannot be read or that appeared
// after the probe, and a dangling symbolic link. A forced output is opened
// first without truncating it, so that an output name that leads to the
// input file is refused before anything on disk changes.
int open_output(const char *name, const char *input_name, std::FILE *in, bool force, file_ptr &out) {
  int fd = -1;
  if (force) {
    fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && same_file(fd, in)) {
      close(fd);
      report("  error:  %s is the input file %s; not overwriting\n", name, input_name);
      return QUANTIZE_CANNOT_WRITE;
    }
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
      close(fd);
      fd = -1;
    }
  } else {
    // Non-blocking, so that a FIFO or a device of that name cannot hang the run.
    const int probe = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fd = probe >= 0 ? -1 : open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (probe >= 0 || (fd < 0 && errno == EEXIST)) {
      if (probe >= 0) close(probe);
      report("  error:  %s exists; not overwriting\n", name);
      return QUANTIZE_OUTPUT_EXISTS;
    }
  }
  if (fd >= 0) {
    out.reset(fdopen(fd, "wb"));
    if (!out) close(fd);
  }
  if (!out) {
    report("  error:  cannot open %s for writing\n", name);
    return QUANTIZE_CANNOT_WRITE;
  }
  return QUANTIZE_OK;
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
  file_ptr out;
  if (int rc = open_output(output_name, input_name, in.get(), force, out)) return rc;
  return convert_streams(std::move(in), std::move(out), output_name, floyd, verbose, ncolors, best);
}
