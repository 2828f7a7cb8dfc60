/*
 * Gathers pieces in one growing, zero-terminated buffer until a piece ends in a newline, then
 * hands the text to the caller's log and reuses the buffer.
 */
#include "library/log_lines.h"

#include <algorithm>
#include <cstring>

#include "base/alloc.h"

line_joiner::~line_joiner() {
  if (length_ > 0) log_(user_, text_);
  ombrette_free(text_);
}

void line_joiner::add(const char *piece) {
  const std::size_t n = std::strlen(piece);
  if (n == 0) return;
  if (length_ == 0 && piece[n - 1] == '\n') {
    log_(user_, piece);
    return;
  }
  if (!reserve(length_ + n + 1)) {
    // The pending text goes out first, so that the log keeps the order of the pieces.
    flush();
    log_(user_, piece);
    return;
  }
  std::memcpy(text_ + length_, piece, n + 1);
  length_ += n;
  if (piece[n - 1] == '\n') flush();
}

bool line_joiner::reserve(std::size_t size) {
  if (size <= capacity_) return true;
  // Short pieces grow the buffer from 0 to 64 bytes, then 192, then 448.
  const std::size_t grown = std::max<std::size_t>(size, 2 * capacity_ + 64);
  auto *bigger = static_cast<char *>(ombrette_alloc(grown));
  if (bigger == nullptr) return false;
  if (length_ > 0) std::memcpy(bigger, text_, length_ + 1);
  ombrette_free(text_);
  text_ = bigger;
  capacity_ = grown;
  return true;
}

void line_joiner::flush() {
  if (length_ > 0) log_(user_, text_);
  length_ = 0;
}
