#include "pipeline/file_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/alloc.h"
#include "base/codes.h"

namespace {

// A name's folder, where its temporary file goes so that the rename stays
// on one file system: "dir/a.png" gives "dir", "a.png" gives ".". Returns
// null when out of memory.
char *folder_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) path = ".", slash = path + 1;
  else if (slash == path) slash = path + 1;  // "/a.png": the root
  const std::size_t n = static_cast<std::size_t>(slash - path);
  auto *folder = static_cast<char *>(ombrette_alloc(n + 1));
  if (folder != nullptr) {
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  return folder;
}

// Where the output's bytes go before they take the output's name: an
// unnamed file in the folder where the system has them (nothing to clean up
// should the process die), else a file under a temporary name.
struct temporary_file {
  int fd = -1;
  char *name = nullptr;  // null for an unnamed file
  char *folder = nullptr;

  temporary_file() = default;
  temporary_file(const temporary_file &) = delete;
  temporary_file &operator=(const temporary_file &) = delete;
  ~temporary_file() {
    if (fd >= 0) close(fd);
    if (name != nullptr) {
      unlink(name);
      ombrette_free(name);
    }
    ombrette_free(folder);
  }

  // 0 or errno.
  int create(const char *output) {
    folder = folder_of(output);
    if (folder == nullptr) return ENOMEM;
#ifdef O_TMPFILE
    fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return 0;
#endif
    return take_name([&](const char *candidate) {
      fd = open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return fd >= 0;
    });
  }

  // Gives the complete file the name `output`: without force only if the
  // name is free (link never replaces; of several racing for one name,
  // exactly one succeeds), with force in one step over what is there.
  // 0 or errno.
  int publish(const char *output, bool force) {
    char self[64];
    const char *from = name;
    if (name == nullptr) {
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      from = self;
    }
    if (!force) {
      const int rc = name == nullptr ? linkat(AT_FDCWD, from, AT_FDCWD, output, AT_SYMLINK_FOLLOW)
                                     : link(from, output);
      return rc == 0 ? 0 : errno;
    }
    if (name == nullptr) {
      // An unnamed file gets a temporary name first, then the output's.
      const int e = take_name(
          [&](const char *candidate) { return linkat(AT_FDCWD, from, AT_FDCWD, candidate, AT_SYMLINK_FOLLOW) == 0; });
      if (e != 0) return e;
    }
    if (rename(name, output) != 0) return errno;
    ombrette_free(name);
    name = nullptr;
    return 0;
  }

 private:
  // A free name in the folder, which made(name) takes (false when it
  // cannot): 0, or errno with no name kept.
  template <class Made>
  int take_name(Made made) {
    const std::size_t size = std::strlen(folder) + 64;
    name = static_cast<char *>(ombrette_alloc(size));
    if (name == nullptr) return ENOMEM;
    unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^ (static_cast<unsigned long>(getpid()) << 16) ^
                         reinterpret_cast<std::uintptr_t>(this);
    for (int attempt = 0; attempt < 100; ++attempt) {
      salt = salt * 6364136223846793005ul + 1442695040888963407ul;
      std::snprintf(name, size, "%s/.ombrette-%lx.tmp", folder, salt >> 16);
      if (made(name)) return 0;
      if (errno != EEXIST) break;
    }
    const int e = errno;
    ombrette_free(name);
    name = nullptr;
    return e;
  }
};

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
  const int in_fd = open(input, O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return cannot_read(settings, errno, input);
  std::FILE *in = fdopen(in_fd, "rb");
  if (in == nullptr) {
    const int e = errno;
    close(in_fd);
    return cannot_read(settings, e, input);
  }
  struct input_closer {
    std::FILE *f;
    ~input_closer() { std::fclose(f); }
  } closing{in};

  // What is at the output name now. Without force anything there is kept
  // (the final link refuses it too, should it appear meanwhile); with force
  // a link to a file is followed, and what cannot or must not be replaced
  // is refused before any work.
  const char *target = output;
  char *resolved = nullptr;
  struct resolved_free {
    char *&p;
    ~resolved_free() { std::free(p); }
  } freeing{resolved};
  struct stat st {};
  if (lstat(output, &st) == 0) {
    if (!force) return exists(settings, output);
    if (S_ISLNK(st.st_mode)) {
      resolved = realpath(output, nullptr);
      if (resolved == nullptr || stat(resolved, &st) != 0)
        return cannot_write(settings, errno, output);
      target = resolved;
    }
    if (S_ISDIR(st.st_mode))
      return cannot_write(settings, EISDIR, output);
    struct stat in_st {};
    if (fstat(in_fd, &in_st) == 0 && in_st.st_dev == st.st_dev && in_st.st_ino == st.st_ino) {
      sink_printf(settings.errors, "  error:  %s is the input file %s; not overwriting\n", output, input);
      errno = EINVAL;
      return QUANTIZE_CANNOT_WRITE;
    }
    // A device or a FIFO is not a file to replace.
    if (!S_ISREG(st.st_mode))
      return cannot_write(settings, EINVAL, output);
  } else if (errno != ENOENT) {
    return cannot_write(settings, errno, output);
  }

  temporary_file tmp;
  if (const int e = tmp.create(target)) return e == ENOMEM ? FILE_CONVERT_NOMEM : cannot_write(settings, e, output);
  const int out_fd = dup(tmp.fd);
  std::FILE *out = out_fd >= 0 ? fdopen(out_fd, "wb") : nullptr;
  if (out == nullptr) {
    const int e = errno;
    if (out_fd >= 0) close(out_fd);
    return cannot_write(settings, e, output);
  }
  convert_settings named = settings;
  named.output_name = output;
  int status = convert_stream(in, out, named, report);
  const int write_error = errno;
  const bool write_failed = std::ferror(out) != 0;
  errno = 0;
  const bool closed = std::fclose(out) == 0;
  // The system refused the bytes (a full disk): a failure of the file, not
  // of libpng.
  if ((status == RWPNG_WRITE_ROW_FAILED || status == RWPNG_WRITE_ALL_FAILED) && write_failed)
    return cannot_write(settings, write_error != 0 ? write_error : EIO, output);
  if (status != 0) return status;
  if (!closed) return cannot_write(settings, errno != 0 ? errno : EIO, output);
  if (const int e = tmp.publish(target, force)) {
    if (e == ENOMEM) return FILE_CONVERT_NOMEM;
    if (e == EEXIST) return exists(settings, output);
    return cannot_write(settings, e, output);
  }
  return 0;
}
