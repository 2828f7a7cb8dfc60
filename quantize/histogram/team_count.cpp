// The histogram on a team of threads. Each thread counts one part of the
// image (a span of pixels in row order) at the current precision, reading
// the samples through the map from those as read without writing them; the
// parts' colours, taken part by part in the order each part met them, are
// the image's colours in the order met, with the same counts, so that the
// histogram, its order and the precision at which the colours fit are those
// of the one-thread count, however the image is cut. A part that passes
// the ceiling, alone or with the others, ends the attempt for all; at the
// next precision each part takes the colours it met to that precision and
// counts on from where it stopped. Once the colours fit, the image is
// rewritten at that precision in parallel, or left as read for a mapping
// that reads it through the map.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/alloc.h"

#include "base/thread_team.h"
#include "quantize/histogram/color_counter.h"

using namespace histogram_detail;

namespace {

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

}  // namespace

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

namespace {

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

// A part's tally of the opaque colours it was the first to meet, told to
// the attempt 64 at a time and at the end.
class first_met {
 public:
  explicit first_met(attempt_state &a) : a_(a) {}
  ~first_met() { tell(); }

  // A colour new to the part; false when the attempt is to be given up.
  bool met(rgba_pixel p) {
    if (a_.seen == nullptr || p.a != a_.maxval || !a_.seen->mark(p) || ++fresh_ < 64) return true;
    return tell();
  }

  bool tell() {
    if (fresh_ == 0 || a_.seen == nullptr) return true;
    const bool fit = a_.seen->add(fresh_);
    fresh_ = 0;
    if (!fit) a_.give_up();
    return fit;
  }

 private:
  attempt_state &a_;
  std::int32_t fresh_ = 0;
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
                std::uint16_t *positions, const kernels &k, attempt_state &a) {
  if (!part.prepare(k, step)) {
    a.give_up();
    return;
  }
  counter &c = *part.c;
  first_met tally(a);
  for (std::int32_t i = 0; i < part.count; ++i)
    if (!tally.met(c.met[i].color)) return;
  rows_arriving *const arriving = a.arriving;
  const auto width = static_cast<std::int32_t>(image.width);
  std::uint64_t row_start = part.next;
  std::uint32_t known = 0;  // rows known to hold their pixels
  for_each_run_of_rows(image.rows, width, part.next, part.end, [&](rgba_pixel *row, std::int32_t first,
                                                                   std::int32_t stop) {
    const std::uint64_t run_start = row_start;
    const auto y = static_cast<std::uint32_t>(run_start / image.width);
    row_start += static_cast<std::uint64_t>(stop - first);
    if (a.gone() || (arriving != nullptr && y >= known && (known = arriving->wait_for(y, a.given_up)) <= y)) {
      part.next = run_start;
      return false;
    }
    std::uint16_t *at = positions != nullptr ? positions + (run_start - part.begin) - first : nullptr;
    std::uint32_t previous = 0;
    for (std::int32_t x = first; x < stop;) {
      rgba_pixel read = row[x];
      if (image.opaque) read.a = 255;
      const std::uint32_t raw = color_key(read);
      if (raw == previous && x > first) {
        // (a pixel whose fourth byte is not 255 ends the run there, and is
        // counted one by one: the same count)
        const std::int32_t run = k.run_end(row, x + 1, stop, raw);
        c.last_count() += run - x;
        if (at != nullptr) std::fill(at + x, at + run, static_cast<std::uint16_t>(c.last_at));
        x = run;
        continue;
      }
      previous = raw;
      if (map == nullptr && x + PREFETCH_AHEAD < stop) c.prefetch(row[x + PREFETCH_AHEAD]);
      const rgba_pixel p = map == nullptr ? read : rgba_pixel{map[read.r], map[read.g], map[read.b], map[read.a]};
      const std::int32_t had = part.count;
      if (!c.add(p)) {
        part.over = true;
        part.next = run_start + static_cast<std::uint64_t>(x - first);
        a.give_up();
        return false;
      }
      if (at != nullptr) at[x] = static_cast<std::uint16_t>(c.last_at);
      ++x;
      if (part.count != had && !tally.met(p)) {
        part.next = run_start + static_cast<std::uint64_t>(x - first);  // this pixel counted
        return false;
      }
    }
    part.next = row_start;
    return true;
  });
}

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

// One attempt at the ladder's precision: every part counted on, on the
// team, each going into the union once it is counted to its end (unless
// the attempt is given up by then). True when the colours fit.
bool run_attempt(parts_of_image &p, union_of_parts &u, attempt_state &a, const precision_ladder &level,
                 rgba_view image, std::uint16_t *positions, thread_team &team, const kernels &k) {
  a.start(level.maxval);
  u.reset(p.parts, p.count);
  team.for_each_part(p.count, [&](unsigned b) {
    part_count &part = p.parts[b];
    count_part(part, image, level.map(), level.step_down(), positions != nullptr ? positions + part.begin : nullptr,
               k, a);
    if (part.status == STAGE_OK && !part.over && part.next == part.end && !a.gone())
      u.part_done(p.parts, p.count, b, a.given_up);
  });
  return u.fits(p.count);
}

// The first failure of the parts, if any.
stage_status parts_status(const parts_of_image &p) {
  for (unsigned b = 0; b < p.count; ++b)
    if (p.parts[b].status != STAGE_OK) return p.parts[b].status;
  return STAGE_OK;
}

}  // namespace

// The attempts counted while the rows arrive, on the team, started from one
// of its threads, each row as soon as it is read: as read, and when a part
// alone or the parts together pass the ceiling, at each lower precision in
// turn, until the colours fit.
struct histogram_head_start::state {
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

  static void count(void *user) {
    auto *s = static_cast<state *>(user);
    const kernels &k = cpu_kernels();
    for (;;) {
      s->fit = run_attempt(s->parts, s->all, s->attempt, s->level, s->image, nullptr, s->team, k);
      if (s->fit || parts_status(s->parts) != STAGE_OK || s->read_cut_short()) return;
      s->level.lower();
      ++s->lowered;
    }
  }
};

histogram_head_start::histogram_head_start(thread_team &team) {
  if (void *room = ombrette_alloc(sizeof(state))) s_ = new (room) state(team);
}

histogram_head_start::state *histogram_head_start::counted() const {
  return s_ != nullptr && s_->counted ? s_ : nullptr;
}

histogram_head_start::~histogram_head_start() {
  if (s_ == nullptr) return;
  end(false);
  s_->~state();
  ombrette_free(s_);
}

namespace {

// As many parts as threads (at most 256), each of 64 Ki pixels or more.
unsigned parts_for(std::uint64_t total, const thread_team &team) {
  const std::uint64_t most = std::max<std::uint64_t>(1, total / 65536);
  return static_cast<unsigned>(std::min<std::uint64_t>(std::min(team.size(), 256u), most));
}

}  // namespace

void histogram_head_start::start(rgba_view image) {
  if (s_ == nullptr || s_->running || image.width == 0 || image.height == 0) return;
  s_->image = image;
  if (!s_->parts.make(parts_for(image.pixels(), s_->team), image.pixels()) ||
      !s_->all.allocate(image.pixels(), cpu_kernels()))
    return;
  // With one part its own count is the whole count.
  if (s_->parts.count > 1 && s_->seen.allocate()) s_->attempt.seen = &s_->seen;
  s_->attempt.arriving = &s_->arriving;
  s_->running = s_->team.start_task(state::count, s_);
}

void histogram_head_start::rows_ready(std::uint32_t rows) {
  if (s_ == nullptr || !s_->running) return;
  // Told in groups of rows, so that the reader does not wake the counting
  // threads for every row.
  constexpr std::uint32_t GROUP = 64;
  if (rows % GROUP != 0 && rows != s_->image.height) return;
  std::lock_guard<std::mutex> hold(s_->arriving.lock);
  s_->arriving.ready = rows;
  s_->arriving.more.notify_all();
}

void histogram_head_start::end(bool ok) {
  if (s_ == nullptr || !s_->running) return;
  {
    std::lock_guard<std::mutex> hold(s_->arriving.lock);
    s_->arriving.ended = true;
    s_->arriving.more.notify_all();
  }
  s_->team.wait_task();
  s_->running = false;
  s_->counted = ok && s_->arriving.ready == s_->image.height && s_->fit;
}

namespace histogram_detail {

stage_status count_on_team(const histogram_request &request, const message_sink &progress,
                           histogram_result &result) {
  const rgba_view image = request.image;
  thread_team &team = *request.team;
  std::uint16_t *const positions = request.positions;
  const kernels &k = cpu_kernels();
  const std::uint64_t total = image.pixels();
  precision_ladder level;
  // The parts, their counters and their union, which every attempt reuses:
  // those of the head start, when it found the colours fit while the rows
  // arrived, after the attempts it gave up on the way.
  parts_of_image own_parts;
  union_of_parts own_union;
  histogram_head_start::state *const head =
      request.head != nullptr && positions == nullptr ? request.head->counted() : nullptr;
  parts_of_image &p = head != nullptr ? head->parts : own_parts;
  union_of_parts &all = head != nullptr ? head->all : own_union;
  if (head == nullptr && (!own_parts.make(parts_for(total, team), total) || !own_union.allocate(total, k)))
    return STAGE_NOMEM_COUNTER;
  const unsigned count = p.count;
  if (positions != nullptr) {
    std::size_t listed = 0;
    for (unsigned b = 0; b < count; ++b)
      listed += static_cast<std::size_t>(std::min<std::uint64_t>(p.parts[b].end - p.parts[b].begin, MAX_HIST_COLORS));
    if (!all.want_positions(listed)) return STAGE_NOMEM_COUNTER;
  }
  unsigned given_up_ahead = head != nullptr ? head->lowered : 0;
  opaque_colors seen;
  attempt_state a;
  if (head == nullptr && count > 1 && seen.allocate()) a.seen = &seen;
  for (;;) {
    precision_ladder::tell_attempt(progress);
    const bool as_read = level.as_read();
    std::uint16_t *part_positions = as_read ? positions : nullptr;
    bool fits;
    if (head != nullptr) {
      fits = given_up_ahead == 0;
      if (given_up_ahead > 0) --given_up_ahead;
    } else {
      fits = run_attempt(p, all, a, level, image, part_positions, team, k);
      if (const stage_status failed = parts_status(p)) return failed;
    }
    if (fits) {
      result.colors_found = all.colors();
      result.maxval = level.maxval;
      // The image at the precision found, or left as read with the map to
      // it, and each pixel's position among all the colours met.
      if (request.samples_may_stay) {
        std::copy(level.from_read, level.from_read + 256, result.to_maxval);
        result.samples_as_read = !as_read;
      } else if (!as_read) {
        team.for_each_part(count, [&](unsigned b) {
          map_pixel_span(image.rows, static_cast<std::int32_t>(image.width), p.parts[b].begin, p.parts[b].end,
                         level.from_read, k);
        });
      }
      if (part_positions != nullptr)
        team.for_each_part(count, [&](unsigned b) {
          std::uint16_t *at = positions + p.parts[b].begin;
          const std::uint16_t *to = all.global + all.first(b);
          for (std::uint64_t i = 0, n = p.parts[b].end - p.parts[b].begin; i < n; ++i) at[i] = to[at[i]];
        });
      return finish(all.all(), &result.hist, as_read && positions != nullptr ? &result.met : nullptr);
    }
    // Too many colours: the next precision, from the samples as read.
    level.lower(progress);
  }
}

}  // namespace histogram_detail

void rewrite_samples(rgba_view image, const std::uint8_t *to_maxval, thread_team *team) {
  const kernels &k = cpu_kernels();
  const std::uint64_t total = image.pixels();
  const unsigned parts = team != nullptr ? parts_for(total, *team) : 1;
  auto rewrite = [&](unsigned b) {
    map_pixel_span(image.rows, static_cast<std::int32_t>(image.width), total * b / parts, total * (b + 1) / parts,
                   to_maxval, k);
  };
  if (team != nullptr)
    team->for_each_part(parts, [&](unsigned b) { rewrite(b); });
  else
    rewrite(0);
}
