// The histogram of an image's distinct colours: their counts, in the order
// of the buckets of a table of HISTOGRAM_BUCKETS (the plain version is
// reference::histogram), and the precision lowering that makes them fit.
// color_hist_compute is the entry; the count itself is in
// precision_lowering.cpp (one thread) and team_count.cpp (a team).
#pragma once
#include <cstdint>

#include "base/codes.h"
#include "base/messages.h"
#include "quantize/color.h"

constexpr int HISTOGRAM_BUCKETS = 20023;
constexpr int MAX_HIST_COLORS = 32767;

// Colours in the order they were first met, with their pixel counts; the
// entries are freed with counted_colors_free.
struct counted_colors {
  color_hist_entry *entries;
  std::int32_t count;
};
void counted_colors_free(counted_colors &colors);

// The bucket of a colour: the histogram lists colours in bucket order,
// newest first within a bucket, as chains of a table of HISTOGRAM_BUCKETS
// buckets would hold them.
inline int histogram_bucket(rgba_pixel p) {
  std::int32_t sum = p.r * 33023 + p.g * 30013 + p.b * 27011 + p.a * 24007;
  return (sum & 0x7FFFFFFF) % HISTOGRAM_BUCKETS;
}

class thread_team;
class histogram_head_start;

// What the histogram of an image is asked for.
struct histogram_request {
  rgba_view image{nullptr, 0, 0};
  // When not null (width * height entries) and the colours fit as read,
  // each pixel's colour as its position among the colours met goes there,
  // and those colours to the result's `met`.
  std::uint16_t *positions = nullptr;
  // When it has more than one thread, the count runs on this team (the same
  // result), starting from `head` when that counted the colours as read.
  thread_team *team = nullptr;
  histogram_head_start *head = nullptr;
  // On a team: the rows may stay as read when the colours fit below that
  // precision (see rewrite_samples).
  bool samples_may_stay = false;
};

// The histogram, which the caller owns: `hist` (freed with ombrette_free)
// and `met` (counted_colors_free).
struct histogram_result {
  // The colours in bucket order, newest first within a bucket.
  color_hist_entry *hist = nullptr;
  std::int32_t colors_found = 0;
  // The precision at which the colours fit MAX_HIST_COLORS: the rows hold
  // their samples at it, unless `samples_as_read`, when they still hold
  // them as read and `to_maxval` maps them to it.
  unsigned maxval = 255;
  bool samples_as_read = false;
  std::uint8_t to_maxval[256] = {};
  // With positions, when the colours fit as read: the colours in the order
  // met (else empty).
  counted_colors met{nullptr, 0};
};

// The histogram of the image's rows, lowering the precision until the
// colours fit MAX_HIST_COLORS. Out of memory is the status (7, 8 or 9),
// with nothing left allocated. Progress messages go to `progress`.
[[nodiscard]] stage_status color_hist_compute(const histogram_request &request, const message_sink &progress,
                                              histogram_result &result);

// With samples left as read, rewrites them through to_maxval, on the team
// when it has threads.
void rewrite_samples(rgba_view image, const std::uint8_t *to_maxval, thread_team *team);

// The halving step from old_maxval as a table of the new sample of each old
// one. Returns the new maxval.
unsigned precision_step(std::uint8_t table[256], unsigned old_maxval);

// The histogram's first count, of the colours as read, started on a team
// while the image's rows still arrive from the reader (for an image whose
// colours need no positions): each part of the image is counted as soon as
// its rows are there. Told by the reading thread; the count is used when
// every row arrived (team_count.cpp).
class histogram_head_start {
 public:
  explicit histogram_head_start(thread_team &team);
  histogram_head_start(const histogram_head_start &) = delete;
  histogram_head_start &operator=(const histogram_head_start &) = delete;
  ~histogram_head_start();

  // The rows are allocated (not yet read): counting starts.
  void start(rgba_view image);
  // Rows [0, rows) hold their pixels.
  void rows_ready(std::uint32_t rows);
  // The reading is over (`ok`: every row was read); waits for the count.
  void end(bool ok);

  struct state;
  // What it counted, for the count on the team.
  state *counted() const;

 private:
  state *s_ = nullptr;
};

// The state of an image whose colours are counted while its precision is
// lowered. The first `frontier` pixels (in row order) hold samples of the
// previous precision, the rest the samples as read. `previous` holds
// the colours of the last attempt, which counted pixels [0, counted) at
// the previous precision before it passed the ceiling (none before the first
// attempt).
struct precision_pass {
  const std::uint8_t *step;       // previous precision -> this one; null: count as read
  const std::uint8_t *from_read;  // samples as read -> this one
  std::uint64_t frontier;
  std::uint64_t counted;
  counted_colors previous;
  // When not null, the attempt that counts as read writes each pixel's
  // colour as its position among the colours met (width * height entries,
  // row order); when that attempt is the last, `kept` then receives those
  // colours, in the order met, for the caller to free.
  std::uint16_t *positions = nullptr;
  counted_colors kept{nullptr, 0};
};
static_assert(MAX_HIST_COLORS <= 65536, "a position fits 16 bits");

// One attempt of the count at the precision that `pass` maps to,
// storing the mapped samples. It starts from the previous attempt's colours:
// taken in order of first appearance and mapped, they give the same colours,
// counts and order as counting those pixels again would. Null when there
// are more than max_colors colours; the pass then holds this attempt's
// colours for the next. On success, and when out of memory, all of them are
// released.
[[nodiscard]] stage_status color_hist_compute_lowered(rgba_pixel *const *rows, std::int32_t width,
                                                      std::int32_t height, std::int32_t max_colors,
                                                      std::int32_t *out_count, precision_pass &pass,
                                                      color_hist_entry **hist);
