/*
 * Checks and opens the input, opens the output through output_file, runs convert_stream between
 * the two streams, then closes the output and publishes it with finish(true). The order matters:
 * the close, which flushes the last bytes, must be known to have worked before the output takes
 * its name. The helpers print their line first and set errno last, since printing may change it.
 */
#include "pipeline/file_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/codes.h"
#include "pipeline/publish.h"

namespace {

int exists(const convert_settings &settings, const char *output) {
  sink_printf(settings.errors, "  error:  %s exists; not overwriting\n", output);
  errno = EEXIST;
  return QUANTIZE_OUTPUT_EXISTS;
}

int cannot_read(const convert_settings &settings, int error, const char *file) {
  sink_printf(settings.errors, "  error:  cannot open %s for reading: %s\n", file, std::strerror(error));
  errno = error;
  return QUANTIZE_CANNOT_READ;
}

int cannot_write(const convert_settings &settings, int error, const char *file) {
  sink_printf(settings.errors, "  error:  cannot write %s: %s\n", file, std::strerror(error));
  errno = error;
  return QUANTIZE_CANNOT_WRITE;
}

}  // namespace

int convert_file_safely(const char *input, const char *output, const convert_settings &settings, bool force,
                        convert_report *report) {
  // Opened without waiting for a writer, so that a FIFO is refused at once:
  // only a regular file is read.
  const int in_fd = open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) return cannot_read(settings, errno, input);
  struct stat in_st {};
  if (fstat(in_fd, &in_st) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    const int e = errno;
    close(in_fd);
    return cannot_read(settings, e, input);
  }
  if (!S_ISREG(in_st.st_mode)) {
    close(in_fd);
    sink_printf(settings.errors, "  error:  cannot open %s for reading: not a regular file\n", input);
    errno = S_ISDIR(in_st.st_mode) ? EISDIR : EINVAL;
    return QUANTIZE_CANNOT_READ;
  }
  // O_NONBLOCK was for the open alone; the stream reads with it cleared. If fcntl or fdopen fails,
  // no stream owns the descriptor yet, so it is closed here.
  const int in_flags = fcntl(in_fd, F_GETFL);
  std::FILE *in = in_flags != -1 && fcntl(in_fd, F_SETFL, in_flags & ~O_NONBLOCK) == 0 ? fdopen(in_fd, "rb") : nullptr;
  if (in == nullptr) {
    const int e = errno;
    close(in_fd);
    return cannot_read(settings, e, input);
  }
  // From here on the stream owns in_fd, and every return closes both through this object.
  struct input_closer {
    std::FILE *f;
    ~input_closer() { std::fclose(f); }
  } closing{in};

  output_file out_file(library_rule());
  switch (out_file.open(output, in_fd, force)) {
    case PUBLISH_OK: break;
    case PUBLISH_EXISTS: return exists(settings, output);
    case PUBLISH_IS_INPUT:
      sink_printf(settings.errors, "  error:  %s is the input file %s; not overwriting\n", output, input);
      errno = EINVAL;
      return QUANTIZE_CANNOT_WRITE;
    case PUBLISH_NOMEM: return FILE_CONVERT_NOMEM;
    default: return cannot_write(settings, errno, output);
  }
  std::FILE *out = out_file.stream();
  if (out == nullptr) return cannot_write(settings, errno, output);
  // A copy, so that convert_stream's own message about a failed write names this file.
  convert_settings named = settings;
  named.output_name = output;
  int status = convert_stream(in, out, named, report);
  // errno and the stream's error flag are read before fclose, which may change the one and ends
  // the other.
  const int write_error = errno;
  const bool write_failed = std::ferror(out) != 0;
  // Cleared so that a close that fails without giving a reason is reported as EIO, not with a
  // stale error.
  errno = 0;
  const bool closed = std::fclose(out) == 0;
  // The system refused the bytes (a full disk): a failure of the file, not
  // of libpng.
  if ((status == RWPNG_WRITE_ROW_FAILED || status == RWPNG_WRITE_ALL_FAILED) && write_failed)
    return cannot_write(settings, write_error != 0 ? write_error : EIO, output);
  if (status != 0) return status;
  if (!closed) return cannot_write(settings, errno != 0 ? errno : EIO, output);
  switch (out_file.finish(true)) {
    case PUBLISH_OK: return 0;
    // Something may have appeared at the name since open() looked.
    case PUBLISH_EXISTS: return exists(settings, output);
    case PUBLISH_NOMEM: return FILE_CONVERT_NOMEM;
    default: return cannot_write(settings, errno, output);
  }
}
