#include "pipeline/pipeline.h"
#include "pipeline/write_indexed.h"

#include <memory>

#include "base/alloc.h"
#include "quantize/map_pixels.h"
#include "quantize/quantize.h"
#include "quantize/thread_team.h"
#include "rwpng/rwpng.h"

namespace {

struct heap_free {
  void operator()(void *p) const { ombrette_free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, heap_free>;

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

// The writer as the mapping's index sink. An interlaced image goes out
// whole at the end, for its passes visit rows from the whole image; any
// other row by row, as soon as each is mapped unless the whole image is
// kept first.
struct png_sink {
  std::FILE *out;
  rwpng_image *img;
  std::uint8_t *const *rows;  // the whole indexed image, or null: one row buffer
  std::uint8_t *row_buffer;
  bool write_as_mapped;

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
    if (!write_as_mapped)
      for (std::uint32_t y = 0; y < img->height && status == 0; ++y) status = write_row(y);
    return status == 0 ? rwpng_write_image_end(img) : status;
  }

  index_sink as_index_sink() {
    index_sink sink;
    sink.start = start;
    sink.row = row;
    sink.row_done = row_done;
    sink.user = this;
    return sink;
  }
};

}  // namespace

void report_versions(const message_sink &sink) { rwpng_report_versions(sink); }

int write_indexed_image(std::FILE *out, rwpng_image *img, std::uint8_t *const *rows) {
  png_sink sink{out, img, rows, nullptr, false};
  const int rc = png_sink::start(&sink);
  return rc == 0 ? sink.finish(0) : rc;
}

namespace {

// The conversion of one image into a record that outlives it, so that the
// caller can read what libpng said.
int convert_record(std::FILE *in, std::FILE *out, const convert_settings &settings, rwpng_image &img,
                   bool &interlaced_out) {
  img.messages = settings.errors;
  img.max_pixels = settings.max_pixels;
  img.compression_level = settings.compression_level;
  int status = rwpng_read_image(in, &img);
  if (status != RWPNG_OK) {
    sink_printf(settings.errors, "  rwpng_read_image() error\n");
    return status;
  }
  const bool interlaced = img.interlace_method != 0;
  interlaced_out = interlaced;
  settings.stage("read");

  const rgba_view image{reinterpret_cast<rgba_pixel *const *>(img.row_pointers), img.width, img.height};
  thread_team team(settings.threads);
  quantize_plan plan;
  plan.want_positions = !settings.floyd;
  plan.team = &team;
  status = quantize_palette(image, settings.ncolors, settings.progress, settings.errors, plan, settings.stage);
  if (status != 0) return status;
  copy_palette(plan.palette, img);

  // The indexed output: the whole image when it is kept before writing,
  // else one row, written as soon as it is mapped.
  const bool whole = interlaced || settings.whole_image;
  heap_ptr<std::uint8_t> index_pixels(static_cast<std::uint8_t *>(
      whole ? ombrette_alloc_array(img.width, img.height) : ombrette_alloc(img.width)));
  heap_ptr<std::uint8_t *> index_rows;
  if (whole && index_pixels) {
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
  png_sink writer{out, &img, index_rows.get(), index_pixels.get(), !whole};
  map_settings mapping;
  mapping.floyd = settings.floyd;
  mapping.seed = settings.seed;
  mapping.progress = settings.progress;
  mapping.team = &team;
  const map_palette palette{plan.colormap,       plan.palette_size,        plan.maxval, plan.remap,
                            plan.colors_found,   plan.positions,           plan.colors_met.entries, plan.box_of};
  status = map_image_colors(image, palette, mapping, writer.as_index_sink());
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
  return status;
}
