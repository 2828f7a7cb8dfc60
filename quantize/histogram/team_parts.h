// What the count on a team shares among its files: the parts of the image
// and their counts (team_parts.cpp), their union, the head start's state
// (head_start.cpp) and the attempts (team_count.cpp, which tells how the
// parts make the one-thread histogram).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/alloc.h"
#include "base/thread_team.h"
#include "quantize/histogram/color_counter.h"

namespace histogram_detail {

// One part's count: its colours in the order met (in its counter, which
// serves every attempt), and, counting as read with positions, each of its
// pixels' colour as a position among them. The pixels [begin, next) are
// counted at the counter's precision.
struct part_count {
  std::uint64_t begin = 0, end = 0, next = 0;
  std::int32_t count = 0;
  counter *c = nullptr;
  stage_status status = STAGE_OK;
  bool over = false;  // more colours than the ceiling in this part alone
  bool done = false;  // counted to its end in this attempt (told to the union)

  part_count() = default;
  part_count(const part_count &) = delete;
  part_count &operator=(const part_count &) = delete;
  ~part_count() {
    if (c != nullptr) {
      c->~counter();
      ombrette_free(c);
    }
  }

  // The part's counter for the next attempt: its colours taken through
  // `step` to the attempt's precision, or, with no step, none at all;
  // false when out of memory.
  bool prepare(const kernels &k, const std::uint8_t *step) {
    over = false;
    if (c != nullptr) {
      if (step != nullptr) {
        c->lower(step);
      } else {
        c->restart();
        next = begin;
      }
      return true;
    }
    next = begin;
    void *room = ombrette_alloc(sizeof(counter));
    if (room == nullptr) {
      status = STAGE_NOMEM_COUNTER;
      return false;
    }
    c = new (room) counter(&count, MAX_HIST_COLORS, end - begin, k);
    status = c->failure;
    return status == STAGE_OK;
  }
};


// The rows of an image as its reader delivers them: how many hold their
// pixels, and whether the reading ended before the last.
struct rows_arriving {
  std::mutex lock;
  std::condition_variable more;
  std::uint32_t ready = 0;
  bool ended = false;

  // The rows that hold their pixels once row y does, or fewer (y or less)
  // when row y will never arrive or the attempt is given up.
  std::uint32_t wait_for(std::uint32_t y, const std::atomic<bool> &given_up) {
    std::unique_lock<std::mutex> hold(lock);
    more.wait(hold, [&] { return ready > y || ended || given_up.load(std::memory_order_relaxed); });
    return ready;
  }
};

// The opaque colours that the parts of an attempt have met, at its
// precision, one bit each: their number alone can tell that the parts'
// colours pass the ceiling together, long before any part could alone.
// Each part tells of the colours new to it (a few atomic operations on a
// table most of whose bits it alone touches).
class opaque_colors {
 public:
  opaque_colors() = default;
  opaque_colors(const opaque_colors &) = delete;
  opaque_colors &operator=(const opaque_colors &) = delete;
  ~opaque_colors() { ombrette_free(words_); }

  // Room for every opaque colour as read; false when out of memory.
  bool allocate() {
    words_ = static_cast<std::atomic<std::uint64_t> *>(ombrette_alloc_array(WORDS, sizeof(std::atomic<std::uint64_t>)));
    return words_ != nullptr;
  }

  // None met, for an attempt at samples 0 to maxval.
  void clear(unsigned maxval) {
    side_ = maxval + 1;
    const std::size_t words = (std::size_t{side_} * side_ * side_ + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) words_[w].store(0, std::memory_order_relaxed);
    met_.store(0, std::memory_order_relaxed);
  }

  // Marks an opaque colour; true when no part had met it.
  bool mark(rgba_pixel p) {
    const std::uint32_t at = (p.r * side_ + p.g) * side_ + p.b;
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    std::atomic<std::uint64_t> &word = words_[at / 64];
    return (word.load(std::memory_order_relaxed) & bit) == 0 &&
           (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }

  // Adds n colours marked first; false once the colours met pass the
  // ceiling.
  bool add(std::int32_t n) { return met_.fetch_add(n, std::memory_order_relaxed) + n <= MAX_HIST_COLORS; }

 private:
  static constexpr std::size_t WORDS = (std::size_t{1} << 24) / 64;
  std::atomic<std::uint64_t> *words_ = nullptr;
  std::uint32_t side_ = 256;
  std::atomic<std::int32_t> met_{0};
};

// What the parts of one attempt share. An attempt is given up only when
// its colours cannot fit, or when out of memory.
struct attempt_state {
  std::atomic<bool> given_up{false};
  opaque_colors *seen = nullptr;  // null: not kept
  unsigned maxval = 255;
  rows_arriving *arriving = nullptr;

  void start(unsigned precision) {
    given_up.store(false, std::memory_order_relaxed);
    maxval = precision;
    if (seen != nullptr) seen->clear(precision);
  }
  void give_up() { given_up.store(true, std::memory_order_relaxed); }
  bool gone() const { return given_up.load(std::memory_order_relaxed); }
};

// The parts of the image, which every attempt counts again, in memory of
// the allocator's.
struct parts_of_image {
  part_count *parts = nullptr;
  unsigned count = 0;

  parts_of_image() = default;
  parts_of_image(const parts_of_image &) = delete;
  parts_of_image &operator=(const parts_of_image &) = delete;
  ~parts_of_image() {
    for (unsigned b = 0; b < count; ++b) parts[b].~part_count();
    ombrette_free(parts);
  }

  bool make(unsigned n, std::uint64_t total) {
    parts = static_cast<part_count *>(ombrette_alloc_array(n, sizeof(part_count)));
    if (parts == nullptr) return false;
    for (; count < n; ++count) {
      new (parts + count) part_count;
      parts[count].begin = total * count / n;
      parts[count].end = total * (count + 1) / n;
    }
    return true;
  }
};

// The parts' colours merged in order into one counter while the parts are
// counted: once a part is done, it and the parts after it that are done
// too go in, part after part, so that the colours come in the image's
// order met, with their counts. Passing the ceiling together gives the
// attempt up at once. With `global`, the image's position of each part's
// colours goes there, part after part.
class union_of_parts {
 public:
  union_of_parts() = default;
  union_of_parts(const union_of_parts &) = delete;
  union_of_parts &operator=(const union_of_parts &) = delete;
  ~union_of_parts() {
    if (all_ != nullptr) {
      all_->~counter();
      ombrette_free(all_);
    }
    ombrette_free(global);
  }

  // Room for the colours of an image of that many pixels; false when out
  // of memory.
  bool allocate(std::uint64_t pixels, const kernels &k) {
    void *room = ombrette_alloc(sizeof(counter));
    if (room == nullptr) return false;
    all_ = new (room) counter(&count_, MAX_HIST_COLORS, pixels, k);
    return all_->failure == STAGE_OK;
  }

  // Room for the positions of the parts' colours (at most `listed`).
  bool want_positions(std::size_t listed) {
    global = static_cast<std::uint16_t *>(ombrette_alloc_array(listed > 0 ? listed : 1, sizeof(std::uint16_t)));
    return global != nullptr;
  }

  // Empty, for an attempt, before any of the parts is counted.
  void reset(part_count *parts, unsigned count) {
    for (unsigned b = 0; b < count; ++b) parts[b].done = false;
    all_->restart();
    merged_ = 0;
    listed_ = 0;
    over_ = false;
  }

  // Part b is counted to its end.
  void part_done(part_count *parts, unsigned count, unsigned b, std::atomic<bool> &given_up) {
    std::lock_guard<std::mutex> hold(lock_);
    parts[b].done = true;
    for (; !over_ && merged_ < count && parts[merged_].done; ++merged_) {
      const part_count &part = parts[merged_];
      first_[merged_] = listed_;
      const color_hist_entry *colors = part.c->met;
      std::uint16_t *to = global != nullptr ? global + listed_ : nullptr;
      for (std::int32_t i = 0, n = part.count; i < n; ++i) {
        if (i + PREFETCH_AHEAD < n) all_->prefetch(colors[i + PREFETCH_AHEAD].color);
        if (!all_->add(colors[i].color)) {
          over_ = true;
          given_up.store(true, std::memory_order_relaxed);
          return;
        }
        all_->last_count() += colors[i].count - 1;
        if (to != nullptr) to[i] = static_cast<std::uint16_t>(all_->last_at);
      }
      listed_ += static_cast<std::size_t>(part.count);
    }
  }

  // Every one of `count` parts went in, and the colours fit.
  bool fits(unsigned count) const { return !over_ && merged_ == count; }
  counter &all() { return *all_; }
  std::int32_t colors() const { return count_; }
  // Where part b's positions begin in `global`.
  std::size_t first(unsigned b) const { return first_[b]; }

  std::uint16_t *global = nullptr;

 private:
  std::mutex lock_;
  counter *all_ = nullptr;
  std::int32_t count_ = 0;
  unsigned merged_ = 0;
  std::size_t listed_ = 0;
  std::size_t first_[256] = {};
  bool over_ = false;
};

// One attempt's count of a part: its pixels from `next` on, through `map`
// (null: as read), without changing them, after its colours so far were
// taken through `step` (null: counted afresh). A run of pixels equal to the
// one before is counted at once. Positions, when given, go to
// positions[pixel - begin]. A part that passes the ceiling, alone or with
// the others, gives the attempt up, and every part stops at its next row
// then. With rows arriving, each row is counted once the reader has
// delivered it.
void count_part(part_count &part, rgba_view image, const std::uint8_t *map, const std::uint8_t *step,
                std::uint16_t *positions, const kernels &k, attempt_state &a);

// One attempt at the ladder's precision: every part counted on, on the
// team, each going into the union once it is counted to its end (unless
// the attempt is given up by then). True when the colours fit.
bool run_attempt(parts_of_image &p, union_of_parts &u, attempt_state &a, const precision_ladder &level,
                 rgba_view image, std::uint16_t *positions, thread_team &team, const kernels &k);

// The first failure of the parts, if any.
stage_status parts_status(const parts_of_image &p);

// As many parts as threads (at most 256), each of 64 Ki pixels or more.
unsigned parts_for(std::uint64_t total, const thread_team &team);

}  // namespace histogram_detail

// The attempts counted while the rows arrive, on the team, started from one
// of its threads, each row as soon as it is read: as read, and when a part
// alone or the parts together pass the ceiling, at each lower precision in
// turn, until the colours fit.
struct histogram_head_start::state {
  using rows_arriving = histogram_detail::rows_arriving;
  using parts_of_image = histogram_detail::parts_of_image;
  using union_of_parts = histogram_detail::union_of_parts;
  using opaque_colors = histogram_detail::opaque_colors;
  using attempt_state = histogram_detail::attempt_state;
  using precision_ladder = histogram_detail::precision_ladder;

  thread_team &team;
  rgba_view image{nullptr, 0, 0};
  rows_arriving arriving;
  parts_of_image parts;
  union_of_parts all;
  opaque_colors seen;
  attempt_state attempt;
  precision_ladder level;
  unsigned lowered = 0;  // the attempts given up, each a precision lower
  bool running = false;
  bool fit = false;      // the last attempt found the colours fit
  bool counted = false;  // every row arrived, and the colours fit at `level`, in `all`

  explicit state(thread_team &t) : team(t) {}

  bool read_cut_short() {
    std::lock_guard<std::mutex> hold(arriving.lock);
    return arriving.ended && arriving.ready < image.height;
  }

  // The task's body.
  static void count(void *user);
};

