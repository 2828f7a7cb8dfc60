#include "pipeline/pipeline.h"
#include "pipeline/write_indexed.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/alloc.h"
#include "quantize/best/best.h"
#include "quantize/mapping/map_pixels.h"
#include "quantize/quantize.h"
#include "base/thread_team.h"
#include "rwpng/rwpng.h"

namespace {

// The record of one image; the pixels and the text the reader keeps in it
// go with it.
struct image_record {
  rwpng_image img{};
  image_record() = default;
  image_record(const image_record &) = delete;
  image_record &operator=(const image_record &) = delete;
  ~image_record() {
    rwpng_free_pixels(&img);
    rwpng_free_text(&img);
  }
};

void copy_palette(const palette_record &palette, rwpng_image &img) {
  img.bit_depth = palette.bit_depth;
  img.palette_size = palette.size;
  img.trans_count = palette.trans_count;
  for (std::int32_t i = 0; i < palette.size; ++i) {
    const rgba_pixel c = palette.colors[i];
    img.palette[i] = rwpng_rgb{c.r, c.g, c.b};
    img.palette_alpha[i] = c.a;
  }
}

// The index sink of a writer with the sink's three calls as its own.
template <class Writer>
index_sink sink_of(Writer *writer) {
  index_sink sink;
  sink.start = Writer::start;
  sink.row = Writer::row;
  sink.row_done = Writer::row_done;
  sink.user = writer;
  return sink;
}

// The writer as the mapping's index sink. An interlaced image goes out
// whole at the end, for its passes visit rows from the whole image, and so
// does the writer's own stream; any other row by row, as soon as each is
// mapped unless the whole image is kept first.
struct png_sink {
  std::FILE *out;
  rwpng_image *img;
  std::uint8_t *const *rows;  // the whole indexed image, or null: one row buffer
  std::uint8_t *row_buffer;
  bool write_as_mapped;
  thread_team *team = nullptr;  // compresses the own stream's chunks (none: on this thread)

  // Runs the own stream's parts on the team, or here in order without one.
  static void run_parts(void *user, unsigned parts, void (*part)(void *, unsigned), void *arg) {
    if (user == nullptr) {
      for (unsigned p = 0; p < parts; ++p) part(arg, p);
      return;
    }
    static_cast<thread_team *>(user)->run(parts, part, arg);
  }

  static int start(void *user) {
    auto *s = static_cast<png_sink *>(user);
    return rwpng_write_image_init(s->out, s->img);
  }
  static std::uint8_t *row(void *user, std::uint32_t y) {
    auto *s = static_cast<png_sink *>(user);
    return s->rows != nullptr ? s->rows[y] : s->row_buffer;
  }
  static int row_done(void *user, std::uint32_t y) {
    auto *s = static_cast<png_sink *>(user);
    return s->write_as_mapped ? s->write_row(y) : 0;
  }

  int write_row(std::uint32_t y) {
    img->index_pixels = row(this, y);
    const int rc = rwpng_write_image_next_row(img);
    img->index_pixels = nullptr;
    return rc;
  }

  // After the last row is mapped: what has not gone out yet, and the end of
  // the PNG (after a failed row the writer has given up its stream, and
  // only the interlaced path is still called, which then does nothing).
  int finish(int status) {
    if (img->interlace_method != 0) {
      img->row_pointers = const_cast<std::uint8_t **>(rows);
      const int rc = rwpng_write_image_all(img);
      img->row_pointers = nullptr;
      return rc;
    }
    if (rwpng_writes_own_stream(img))
      return status == 0 ? rwpng_write_image_rows(img, rows, run_parts, team) : status;
    if (!write_as_mapped)
      for (std::uint32_t y = 0; y < img->height && status == 0; ++y) status = write_row(y);
    return status == 0 ? rwpng_write_image_end(img) : status;
  }

  // The whole image's rows stay where they are: the team maps into them.
  index_sink as_index_sink() {
    index_sink sink = sink_of(this);
    sink.stable_rows = rows != nullptr && !write_as_mapped;
    return sink;
  }
};

// With a thread to spare, the rows go to the encoder on that thread while
// the next rows are mapped: the mapping writes each row into a ring of
// RING_ROWS rows and goes on, and the encoder takes them in order, as the
// one-thread writer would, so that zlib sees the same stream. Messages of
// the encoder (libpng's) are kept and handed on by the calling thread once
// the encoder is done.
class overlapped_writer {
 public:
  static constexpr std::uint32_t RING_ROWS = 128;
  // Each side wakes the other once for so many rows (and for the last),
  // not for every row: a wakeup costs the waker as much as encoding a
  // narrow row.
  static constexpr std::uint32_t HANDED_ROWS = 16;
  static_assert(RING_ROWS >= 4 * HANDED_ROWS, "the ring holds several hand-overs");
  // Rows so wide that RING_ROWS of them would pass RING_BYTES make a ring
  // of fewer (4 at least), handed over in fewer at a time, so that the
  // ring of a 1,000,000-pixel-wide image is not 128 MB.
  static constexpr std::size_t RING_BYTES = std::size_t{8} << 20;

  overlapped_writer(png_sink &writer, thread_team &team, const message_sink &messages)
      : writer_(writer), team_(team), messages_(messages) {}
  overlapped_writer(const overlapped_writer &) = delete;
  overlapped_writer &operator=(const overlapped_writer &) = delete;
  ~overlapped_writer() {
    stop();
    ombrette_free(ring_);
  }

  // False when there is no room for the ring: the rows go out as mapped,
  // on the calling thread.
  bool allocate() {
    const std::size_t width = std::max<std::uint32_t>(1, writer_.img->width);
    const auto fit = static_cast<std::uint32_t>(std::min<std::size_t>(RING_ROWS, std::max<std::size_t>(4, RING_BYTES / width)));
    slots_ = std::min(fit, writer_.img->height);
    handed_ = std::max<std::uint32_t>(1, std::min(HANDED_ROWS, fit / 4));
    ring_ = static_cast<std::uint8_t *>(ombrette_alloc_array(slots_, writer_.img->width));
    return ring_ != nullptr;
  }

  index_sink as_index_sink() { return sink_of(this); }

  // After the mapping: waits for the encoder, hands on its messages, and
  // returns its result, or `status` when the mapping failed.
  int finish(int status) {
    if (status != 0) stop();
    join();
    if (said_ != nullptr) {
      sink_printf(messages_, "%s", said_);
      ombrette_free(said_);
      said_ = nullptr;
    }
    // The system's reason for a failed write, as the calling thread would
    // have seen it.
    if (encoder_status_ != 0 && encoder_errno_ != 0) errno = encoder_errno_;
    return status != 0 ? status : encoder_status_;
  }

  // The sink's calls.
  static int start(void *user) {
    auto *w = static_cast<overlapped_writer *>(user);
    const int rc = png_sink::start(&w->writer_);
    if (rc != 0) return rc;
    // The encoder speaks to a buffer of ours while it runs.
    w->writer_.img->messages = message_sink{keep_message, w};
    if (!w->team_.start_task(encode, w)) {
      w->writer_.img->messages = w->messages_;
      w->inline_ = true;
    } else {
      w->running_ = true;
    }
    return 0;
  }

  static std::uint8_t *row(void *user, std::uint32_t y) {
    auto *w = static_cast<overlapped_writer *>(user);
    if (w->inline_) return w->writer_.row_buffer;
    std::unique_lock<std::mutex> hold(w->lock_);
    w->changed_.wait(hold, [&] { return y < w->written_ + w->slots_ || w->encoder_status_ != 0; });
    return w->slot(y);
  }

  static int row_done(void *user, std::uint32_t y) {
    auto *w = static_cast<overlapped_writer *>(user);
    if (w->inline_) return w->writer_.write_row(y);
    std::lock_guard<std::mutex> hold(w->lock_);
    w->mapped_ = y + 1;
    if (w->mapped_ % w->handed_ == 0 || w->mapped_ == w->writer_.img->height) w->changed_.notify_all();
    return w->encoder_status_;
  }

 private:
  static void encode(void *user) {
    auto *w = static_cast<overlapped_writer *>(user);
    rwpng_image *img = w->writer_.img;
    for (std::uint32_t y = 0; y < img->height; ++y) {
      {
        std::unique_lock<std::mutex> hold(w->lock_);
        w->changed_.wait(hold, [&] { return y < w->mapped_ || w->stopped_; });
        if (y >= w->mapped_) return;  // the mapping stopped
      }
      img->index_pixels = w->slot(y);
      errno = 0;
      const int rc = rwpng_write_image_next_row(img);
      const int error = errno;
      img->index_pixels = nullptr;
      std::lock_guard<std::mutex> hold(w->lock_);
      w->written_ = y + 1;
      w->encoder_status_ = rc;
      if (rc != 0) w->encoder_errno_ = error;
      if (rc != 0 || w->written_ % w->handed_ == 0 || w->written_ == img->height) w->changed_.notify_all();
      if (rc != 0) return;
    }
  }

  static void keep_message(void *user, const char *text) {
    auto *w = static_cast<overlapped_writer *>(user);
    const std::size_t had = w->said_ != nullptr ? std::strlen(w->said_) : 0, more = std::strlen(text);
    auto *joined = static_cast<char *>(ombrette_alloc(had + more + 1));
    if (joined == nullptr) return;  // a message too many for the memory left is dropped
    if (had > 0) std::memcpy(joined, w->said_, had);
    std::memcpy(joined + had, text, more + 1);
    ombrette_free(w->said_);
    w->said_ = joined;
  }

  std::uint8_t *slot(std::uint32_t y) const { return ring_ + std::size_t{y % slots_} * writer_.img->width; }

  void stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

  void join() {
    if (!running_) return;
    team_.wait_task();
    running_ = false;
    writer_.img->messages = messages_;
  }

  png_sink &writer_;
  thread_team &team_;
  message_sink messages_;
  std::uint8_t *ring_ = nullptr;
  std::uint32_t slots_ = 0;
  std::uint32_t handed_ = HANDED_ROWS;
  bool inline_ = false, running_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t mapped_ = 0, written_ = 0;
  bool stopped_ = false;
  int encoder_status_ = 0;
  int encoder_errno_ = 0;
  char *said_ = nullptr;
};

}  // namespace

void report_versions(const message_sink &sink) { rwpng_report_versions(sink); }

int write_indexed_image(std::FILE *out, rwpng_image *img, std::uint8_t *const *rows) {
  png_sink sink{out, img, rows, nullptr, false};
  const int rc = png_sink::start(&sink);
  return rc == 0 ? sink.finish(0) : rc;
}

int write_palette_png(std::FILE *out, const palette_png &image, bool *libpng_out_of_memory) {
  *libpng_out_of_memory = false;
  heap_ptr<std::uint8_t *> rows(static_cast<std::uint8_t **>(ombrette_alloc_array(image.height, sizeof(std::uint8_t *))));
  if (!rows) return QUANTIZE_NOMEM_INDEXED;
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows.get()[y] = const_cast<std::uint8_t *>(image.indices) + std::size_t{y} * image.width;
  rwpng_image img{};
  img.width = image.width;
  img.height = image.height;
  img.row_bytes = image.width;
  img.bit_depth = image.bit_depth;
  img.palette_size = image.palette_size;
  img.trans_count = image.trans_count;
  for (int i = 0; i < image.palette_size; ++i) {
    img.palette[i] = rwpng_rgb{image.palette[i][0], image.palette[i][1], image.palette[i][2]};
    img.palette_alpha[i] = image.palette[i][3];
  }
  img.compression_level = image.compression_level;
  img.messages = image.errors;
  const int rc = write_indexed_image(out, &img, rows.get());
  *libpng_out_of_memory = img.libpng_out_of_memory != 0;
  return rc;
}

namespace {

// The conversion of one image into a record that outlives it, so that the
// caller can read what libpng said.
int convert_record(std::FILE *in, std::FILE *out, const convert_settings &settings, rwpng_image &img,
                   bool &interlaced_out) {
  img.messages = settings.errors;
  img.max_pixels = settings.max_pixels;
  img.compression_level = settings.compression_level;
  thread_team team(settings.threads);
  // With threads to spare, the colours as read are counted while the rows
  // arrive (not when the mapping will want each pixel's position).
  histogram_head_start head(team);
  struct reading {
    histogram_head_start &head;
    bool floyd;
    unsigned threads;
  } told{head, settings.floyd, team.size()};
  if (team.size() > 1 && !settings.best) {
    img.rows_read = [](void *user, rwpng_image *r, std::uint32_t rows) {
      auto *t = static_cast<reading *>(user);
      if (rows == 0) {
        const rgba_view view{reinterpret_cast<rgba_pixel *const *>(r->row_pointers), r->width, r->height};
        if (choose_paths(view.pixels(), view.height, t->floyd, t->threads).histogram == histogram_path::TEAM_HEAD_START)
          t->head.start(view);
      } else if (rows == RWPNG_ROWS_ABANDONED) {
        t->head.end(false);  // the count is done with the rows before they go
      } else {
        t->head.rows_ready(rows);
      }
    };
    img.rows_read_user = &told;
  }
  int status = rwpng_read_image(in, &img);
  img.rows_read = nullptr;
  head.end(status == RWPNG_OK);
  if (status != RWPNG_OK) {
    sink_printf(settings.errors, "  rwpng_read_image() error\n");
    return status;
  }
  const bool interlaced = img.interlace_method != 0;
  interlaced_out = interlaced;
  settings.stage("read");

  const rgba_view image{reinterpret_cast<rgba_pixel *const *>(img.row_pointers), img.width, img.height};
  quantize_plan plan;
  best::chosen best_palette;
  if (settings.best) {
    try {
      best_palette = best::choose_palette(image, settings.ncolors, settings.progress, &team);
    } catch (const std::bad_alloc &) {
      return STAGE_NOMEM_HISTOGRAM;
    }
    copy_palette(best_palette.record, img);
    // The mode's own compression: the writer's stream, with the rows
    // filtered where that packs them smaller, unless the caller asked for
    // a level of its own.
    static_assert(best::deflate_chain(0) == RWPNG_LEVEL9_CHAIN, "small images keep level 9's search");
    if (settings.compression_level == 9) {
      img.deflate_chain = best::deflate_chain(std::uint64_t{img.width} * img.height);
      img.deflate_filters = 1;
    }
  } else {
    plan.floyd = settings.floyd;
    plan.team = &team;
    plan.head_start = &head;
    status = quantize_palette(image, settings.ncolors, settings.progress, settings.errors, plan, settings.stage);
    if (status != 0) return status;
    copy_palette(plan.palette, img);
  }

  // The indexed output: the whole image when it is kept before writing,
  // else one row, written as soon as it is mapped. Without diffusion on a
  // team the whole image is mapped first, in a few milliseconds, and then
  // encoded on this thread: the encoder runs faster here than on a thread
  // of its own beside the mapping.
  // The best mode keeps the whole image, which its writer compresses in
  // chunks (on the team) more than one way before it chooses.
  const bool whole = interlaced || settings.whole_image || settings.best ||
                     choose_paths(image.pixels(), image.height, settings.floyd, team.size()).maps_on_team();
  heap_ptr<std::uint8_t> index_pixels(static_cast<std::uint8_t *>(
      whole ? ombrette_alloc_array(img.width, img.height) : ombrette_alloc(img.width)));
  heap_ptr<std::uint8_t *> index_rows;
  if (whole && index_pixels) {
    ombrette_will_fill(index_pixels.get(), std::size_t{img.width} * img.height);
    index_rows.reset(static_cast<std::uint8_t **>(ombrette_alloc_array(img.height, sizeof(std::uint8_t *))));
    if (index_rows)
      for (std::uint32_t r = 0; r < img.height; ++r)
        index_rows.get()[r] = index_pixels.get() + std::size_t{r} * img.width;
  }
  if (!index_pixels || (whole && !index_rows)) {
    sink_printf(settings.errors, "  insufficient memory for indexed data and/or row pointers\n");
    return QUANTIZE_NOMEM_INDEXED;
  }

  sink_printf(settings.progress, "  mapping image to new colors...\n");
  png_sink writer{out, &img, index_rows.get(), index_pixels.get(), !whole, &team};
  map_settings mapping;
  mapping.floyd = settings.floyd;
  mapping.seed = settings.seed;
  mapping.progress = settings.progress;
  mapping.team = &team;
  const map_palette palette = plan.for_mapping();
  // Rows written as mapped go to an encoder of their own when a thread is
  // to spare.
  overlapped_writer overlapped(writer, team, settings.errors);
  const bool overlap = !whole && team.size() > 1 && overlapped.allocate();
  const index_sink sink = overlap ? overlapped.as_index_sink() : writer.as_index_sink();
  if (settings.best) {
    try {
      status = best::map_image(image, best_palette, settings.floyd, sink, &team);
    } catch (const std::bad_alloc &) {
      status = STAGE_NOMEM_ERROR_ROWS;
    }
  } else {
    status = map_image_colors(image, palette, mapping, sink);
  }
  if (overlap) status = overlapped.finish(status);
  if (status == RWPNG_INIT_NOMEM || status == RWPNG_INIT_FAILED) {
    sink_printf(settings.errors, "  rwpng_write_image_init() error\n");
    return status;
  }
  if (stage_failure_message(status) != nullptr) return status;
  settings.stage("map");

  rwpng_free_pixels(&img);
  status = writer.finish(status);

  // A PNG that did not reach its stream is not a success.
  if ((std::fflush(out) != 0 || std::ferror(out) != 0) && status == RWPNG_OK) {
    sink_printf(settings.errors, "  error:  cannot write %s\n", settings.output_name);
    status = interlaced ? RWPNG_WRITE_ALL_FAILED : RWPNG_WRITE_ROW_FAILED;
  }
  settings.stage("write");
  return status;
}

}  // namespace

int convert_stream(std::FILE *in, std::FILE *out, const convert_settings &settings, convert_report *report) {
  convert_report unused;
  convert_report &told = report != nullptr ? *report : unused;
  image_record record;
  told = convert_report{};
  const int status = convert_record(in, out, settings, record.img, told.interlaced);
  told.libpng_out_of_memory = record.img.libpng_out_of_memory != 0;
  static_assert(sizeof told.libpng_message == sizeof record.img.libpng_message, "one size for libpng's message");
  std::memcpy(told.libpng_message, record.img.libpng_message, sizeof told.libpng_message);
  return status;
}
