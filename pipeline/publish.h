// Publishing an output file, for the program and the library alike: the
// bytes are written under no name or a temporary one in the output's
// folder, and the file takes the output's name in one step once written,
// so that no reader and no other writer ever meets a part of it there.
// Without force the name is taken only if free (of several writers racing
// for it exactly one wins); with force the file is renamed over what is
// there, which keeps its mode (and its owner and group where the caller
// may set them), and a symbolic link at the name is followed to the file
// it leads to. Each caller adds its own rule for failures.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// What a caller asks beyond the common way.
struct publish_rule {
  // A failed conversion still publishes what it wrote (empty or partial),
  // so that the name is taken as if the output had been written in place.
  bool keep_failed = false;
  // Where no temporary file can be made beside the output, the output
  // itself is opened (created, or an existing one truncated) and written
  // in place; where the folder lets the caller write the old output but
  // not replace it (sticky), the written bytes are copied into it.
  bool in_place_fallback = false;
  // A character device at the name (forced) is opened and written as it
  // is; otherwise only a regular file is replaced.
  bool devices = false;
  // A forced replacement of an output the caller may not write is refused,
  // though a rename could replace it.
  bool existing_must_be_writable = false;
  // Where the system shows the process's open files by number: an unnamed
  // file takes its name through it. Where that folder is missing (no
  // /proc), the output is written under a temporary name instead.
  const char *fd_folder = "/proc/self/fd";
};

// The program's rule: what it wrote is at the name whatever happened, as
// when it wrote the output in place.
inline publish_rule program_rule() {
  publish_rule r;
  r.keep_failed = true;
  r.in_place_fallback = true;
  r.devices = true;
  r.existing_must_be_writable = true;
  return r;
}

// The library's rule: a complete output or nothing.
inline publish_rule library_rule() { return publish_rule{}; }

enum publish_code : int {
  PUBLISH_OK = 0,
  PUBLISH_EXISTS,    // something is at the name and force is off (errno EEXIST)
  PUBLISH_IS_INPUT,  // the name leads to the input file (errno EINVAL)
  PUBLISH_FAILED,    // errno says why
  PUBLISH_NOMEM,     // no memory for the names
};

// One output, from the choice of where its bytes go to its name.
class output_file {
 public:
  explicit output_file(const publish_rule &rule) : rule_(rule) {}
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  // Removes what was not published.
  ~output_file();

  // Looks at what is at `name` and opens where the bytes go; `input_fd` is
  // the open input, which is never replaced. Nothing at the name changes
  // here (but for a device or an output written in place, opened as the
  // rule says).
  int open(const char *name, int input_fd, bool force);

  // A stream to write the output to, once open returned PUBLISH_OK; the
  // caller flushes and closes it before finish. Null, with errno, when
  // none can be made.
  std::FILE *stream();

  // Ends the output once its bytes are written and flushed: gives them the
  // name when `written` (or whatever it holds, when the rule keeps failed
  // outputs), else removes them.
  int finish(bool written);

 private:
  enum class kind { none, direct, unnamed, named };

  int create_temporary(const char *target);
  bool unnamed_file_reachable() const;
  bool fd_path(char *out, unsigned long size) const;
  template <class Made>
  int take_name(Made made);
  void keep_owner_and_mode();
  int write_in_place(const char *target, int existing_fd);
  int publish();
  int publish_without_links();
  int replace_target();
  int failure(int error) const;
  void release();

  publish_rule rule_;
  kind kind_ = kind::none;
  bool force_ = false;
  bool replacing_ = false;    // something was at the name (force)
  struct stat replaced_ {};   // and this is what it was
  int fd_ = -1;                // until the stream takes it (an unnamed file keeps one)
  char *target_ = nullptr;     // the name the output takes (a link's target resolved)
  char *folder_ = nullptr;     // the target's folder
  char *temp_name_ = nullptr;  // room for a temporary name in that folder
  bool temp_named_ = false;    // and whether a file has that name now
};
