#include "pipeline/publish.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/alloc.h"

namespace {

char *copy_of(const char *text, std::size_t n) {
  auto *copy = static_cast<char *>(ombrette_alloc(n + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, n);
    copy[n] = '\0';
  }
  return copy;
}

// A name's folder, where its temporary file goes so that the rename stays
// on one file system: "dir/a.png" gives "dir", "a.png" gives ".", "/a.png"
// the root. Null when out of memory.
char *folder_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return copy_of(".", 1);
  if (slash == path) return copy_of("/", 1);
  return copy_of(path, static_cast<std::size_t>(slash - path));
}

// Every signal the process can hold off waits while a complete file has
// a temporary name, so that only a kill that cannot be held (or one taken
// by another thread) leaves that name behind.
struct signals_held {
  sigset_t old;
  bool held;
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    held = pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
  }
  ~signals_held() {
    if (held) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

output_file::~output_file() { release(); }

void output_file::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (temp_named_) unlink(temp_name_);
  temp_named_ = false;
  ombrette_free(temp_name_);
  ombrette_free(folder_);
  ombrette_free(target_);
  temp_name_ = folder_ = target_ = nullptr;
  kind_ = kind::none;
}

int output_file::failure(int error) const {
  errno = error;
  if (error == EEXIST && !force_) return PUBLISH_EXISTS;
  return error == ENOMEM ? PUBLISH_NOMEM : PUBLISH_FAILED;
}

int output_file::open(const char *name, int input_fd, bool force) {
  release();
  force_ = force;
  replacing_ = false;
  const char *target = name;
  char *resolved = nullptr;  // from realpath, on the C heap
  int existing_fd = -1;
  auto fail = [&](int error) {
    std::free(resolved);
    if (existing_fd >= 0) close(existing_fd);
    return failure(error);
  };

  // What is at the name now. Without force anything there is kept (the
  // final step refuses it too, should it appear meanwhile); with force a
  // link is followed, and what cannot or must not be replaced is refused
  // before any work.
  struct stat st {};
  if (lstat(name, &st) == 0) {
    if (!force) return fail(EEXIST);
    if (S_ISLNK(st.st_mode)) {
      resolved = realpath(name, nullptr);
      if (resolved == nullptr || stat(resolved, &st) != 0) return fail(errno);
      target = resolved;
    }
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    struct stat input {};
    if (fstat(input_fd, &input) == 0 && same_file(input, st)) {
      std::free(resolved);
      errno = EINVAL;
      return PUBLISH_IS_INPUT;
    }
    if (S_ISCHR(st.st_mode) && rule_.devices) {
      fd_ = ::open(target, O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return fail(errno);
      std::free(resolved);
      kind_ = kind::direct;
      return PUBLISH_OK;
    }
    // A FIFO, a socket or a block device is not a file to replace.
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (rule_.existing_must_be_writable) {
      existing_fd = ::open(target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (existing_fd < 0) return fail(errno);
    }
    replacing_ = true;
    replaced_ = st;
  } else if (errno != ENOENT) {
    return fail(errno);
  }

  const int e = create_temporary(target);
  if (e == 0) {
    if (replacing_) keep_owner_and_mode();
    std::free(resolved);
    if (existing_fd >= 0) close(existing_fd);
    return PUBLISH_OK;
  }
  release();
  if (!rule_.in_place_fallback) return fail(e);
  const int rc = write_in_place(target, existing_fd);
  existing_fd = -1;  // taken or closed
  std::free(resolved);
  return rc;
}

// An unnamed file in the folder where the system has them (nothing to
// clean up should the process die before it is published), else a file
// under a temporary name. 0 or errno.
int output_file::create_temporary(const char *target) {
  folder_ = folder_of(target);
  target_ = copy_of(target, std::strlen(target));
  const std::size_t size = folder_ != nullptr ? std::strlen(folder_) + 64 : 0;
  temp_name_ = size != 0 ? static_cast<char *>(ombrette_alloc(size)) : nullptr;
  if (temp_name_ == nullptr || target_ == nullptr) return ENOMEM;
#ifdef O_TMPFILE
  fd_ = ::open(folder_, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    if (unnamed_file_reachable()) {
      kind_ = kind::unnamed;
      return 0;
    }
    close(fd_);
    fd_ = -1;
  }
#endif
  const int e = take_name([&](const char *candidate) {
    fd_ = ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd_ >= 0;
  });
  if (e == 0) kind_ = kind::named;
  return e;
}

std::FILE *output_file::stream() {
  // An unnamed file keeps a descriptor of its own, through which it takes
  // its name once the stream is closed; the others are published by name,
  // so the stream takes theirs.
  int fd = fd_;
  if (kind_ == kind::unnamed) {
    fd = dup(fd_);
    if (fd < 0) return nullptr;
  }
  std::FILE *f = fdopen(fd, "wb");
  if (f == nullptr) {
    if (fd != fd_) {
      const int e = errno;
      close(fd);
      errno = e;
    }
    return nullptr;
  }
  if (fd == fd_) fd_ = -1;
  return f;
}

bool output_file::fd_path(char *out, unsigned long size) const {
  const int n = std::snprintf(out, size, "%s/%d", rule_.fd_folder, fd_);
  return n > 0 && static_cast<unsigned long>(n) < size;
}

// Whether the unnamed file can take a name later: its number in the
// system's folder of open files leads to it.
bool output_file::unnamed_file_reachable() const {
  char path[256];
  struct stat via {}, self {};
  return fd_path(path, sizeof path) && stat(path, &via) == 0 && fstat(fd_, &self) == 0 && same_file(via, self);
}

// A free name in the folder, which made(name) takes (false when it
// cannot): 0, or errno with no name kept.
template <class Made>
int output_file::take_name(Made made) {
  const std::size_t size = std::strlen(folder_) + 64;
  unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^ (static_cast<unsigned long>(getpid()) << 16) ^
                       static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this));
  for (int attempt = 0; attempt < 100; ++attempt) {
    salt = salt * 6364136223846793005ul + 1442695040888963407ul;
    std::snprintf(temp_name_, size, "%s/.ombrette-%lx.tmp", folder_, salt >> 16);
    if (made(temp_name_)) {
      temp_named_ = true;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return errno;
}

// The replacement keeps what the replaced file had: its owner and group
// where the caller may give them (a set-user or set-group bit only with
// them), then its mode.
void output_file::keep_owner_and_mode() {
  mode_t mode = replaced_.st_mode & 07777;
  if (fchown(fd_, replaced_.st_uid, replaced_.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (fchown(fd_, static_cast<uid_t>(-1), replaced_.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
  }
  if (fchmod(fd_, mode) != 0) {
    // The file keeps the mode it was created with.
  }
}

// The output itself, where no temporary file could be made: an existing
// (writable) one truncated, else a new one created.
int output_file::write_in_place(const char *target, int existing_fd) {
  if (existing_fd >= 0) {
    if (ftruncate(existing_fd, 0) != 0) {
      const int e = errno;
      close(existing_fd);
      return failure(e);
    }
    fd_ = existing_fd;
  } else {
    fd_ = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return failure(errno);
  }
  kind_ = kind::direct;
  return PUBLISH_OK;
}

int output_file::finish(bool written) {
  if (kind_ == kind::none) return PUBLISH_OK;
  if (kind_ == kind::direct || (!written && !rule_.keep_failed)) {
    release();
    return PUBLISH_OK;
  }
  const int rc = publish();
  const int e = errno;
  release();
  errno = e;
  return rc;
}

// Gives the file the target's name: without force only if the name is free
// (link and a rename that does not replace never replace; of several racing
// for one name exactly one succeeds), with force in one step over what is
// there.
int output_file::publish() {
  if (kind_ == kind::unnamed) {
    char self[256];
    if (!fd_path(self, sizeof self)) return failure(ENAMETOOLONG);
    // A name free when the file was opened is taken at once, with force
    // too; with force, one taken since is replaced.
    if (!force_ || !replacing_) {
      if (linkat(AT_FDCWD, self, AT_FDCWD, target_, AT_SYMLINK_FOLLOW) == 0) return PUBLISH_OK;
      if (!force_ || errno != EEXIST) return failure(errno);
    }
    // There is no call that puts an unnamed file over a name: it gets a
    // temporary name first, then the target's, and nothing runs between.
    signals_held held;
    const int e = take_name(
        [&](const char *candidate) { return linkat(AT_FDCWD, self, AT_FDCWD, candidate, AT_SYMLINK_FOLLOW) == 0; });
    if (e != 0) return failure(e);
    return replace_target();
  }
  if (force_) return replace_target();
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, temp_name_, AT_FDCWD, target_, RENAME_NOREPLACE) == 0) {
    temp_named_ = false;
    return PUBLISH_OK;
  }
  // A file system that cannot rename without replacing: a link, after which
  // the temporary name goes.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return failure(errno);
#endif
  if (link(temp_name_, target_) == 0) return PUBLISH_OK;
  const int e = errno;
  return e == EPERM || e == EMLINK || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS ? publish_without_links()
                                                                                     : failure(e);
}

// Renames the file under its temporary name over the target. Where the
// folder lets the caller write the old file but not replace it (a sticky
// folder, the file another user's), the rule may have the bytes copied
// into it in place instead.
int output_file::replace_target() {
  if (rename(temp_name_, target_) == 0) {
    temp_named_ = false;
    return PUBLISH_OK;
  }
  const int e = errno;
  if (!((e == EPERM || e == EACCES) && replacing_ && rule_.in_place_fallback)) return failure(e);
  const int from = ::open(temp_name_, O_RDONLY | O_CLOEXEC);
  const int to = from >= 0 ? ::open(target_, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC) : -1;
  int rc = from >= 0 && to >= 0 ? PUBLISH_OK : failure(errno);
  char buffer[16384];
  while (rc == PUBLISH_OK) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0) rc = failure(errno);
      break;
    }
    const ssize_t written = write(to, buffer, static_cast<std::size_t>(n));
    if (written != n) rc = failure(written < 0 ? errno : EIO);
  }
  if (to >= 0 && close(to) != 0 && rc == PUBLISH_OK) rc = failure(errno);
  if (from >= 0) close(from);
  return rc;
}

// A file system without hard links: the name is taken by creating a file
// there (of several racing for it exactly one succeeds), which the written
// file then replaces. Meanwhile the name shows an empty file.
int output_file::publish_without_links() {
  const int placeholder = ::open(target_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (placeholder < 0) return failure(errno);
  close(placeholder);
  if (rename(temp_name_, target_) != 0) {
    const int e = errno;
    unlink(target_);
    return failure(e);
  }
  temp_named_ = false;
  return PUBLISH_OK;
}
