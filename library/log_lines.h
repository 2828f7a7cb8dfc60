// The caller's log as whole lines: the pipeline prints a progress line in
// pieces ("  making histogram..." and then "1428 colors found\n"), and the
// library hands the caller each line once it is complete.
#pragma once
#include <ombrette.h>

#include <cstddef>

#include "base/messages.h"

// Joins the pieces of a line (a progress message is completed by the next
// one) so that the caller's log receives whole lines, each with its
// newline. What is left at the end of a call (a line cut short by a
// failure) goes out as it is when the joiner ends. Should memory run out,
// the pieces go out as they come.
class line_joiner {
 public:
  line_joiner(omb_log_fn log, void *user) : log_(log), user_(user) {}
  line_joiner(const line_joiner &) = delete;
  line_joiner &operator=(const line_joiner &) = delete;
  ~line_joiner();

  // The sink the pipeline prints to; empty when the caller has no log.
  message_sink sink() { return log_ != nullptr ? message_sink{&line_joiner::take, this} : message_sink{}; }

 private:
  static void take(void *self, const char *piece) { static_cast<line_joiner *>(self)->add(piece); }
  void add(const char *piece);
  bool reserve(std::size_t size);
  void flush();

  omb_log_fn log_;
  void *user_;
  char *text_ = nullptr;
  std::size_t length_ = 0, capacity_ = 0;
};
