// The public C interface (include/ombrette.h) over the pipeline and the
// stages. Each call owns everything it uses; nothing here prints or keeps
// state between calls. The log's lines are joined in log_lines.*, the
// caller's pixels copied in pixel_copy.*.
#include <ombrette.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/alloc.h"
#include "base/codes.h"
#include "base/alloc.h"
#include "library/log_lines.h"
#include "library/pixel_copy.h"
#include "pipeline/file_convert.h"
#include "pipeline/output_name.h"
#include "pipeline/pipeline.h"
#include "quantize/best/best.h"
#include "quantize/mapping/map_pixels.h"
#include "quantize/quantize.h"
#include "quantize/mediancut/palette_order.h"
#include "base/thread_team.h"

static_assert(OUTPUT_NAME_SIZE == OMB_OUTPUT_NAME_SIZE && MAX_BASE_LENGTH == OMB_OUTPUT_NAME_BASE_MAX,
              "the public header's name sizes are the rule's");

namespace {

struct file_close {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

// Whether the caller's struct, `size` bytes long, holds the whole field.
template <class Field>
bool holds(std::size_t size, std::size_t offset) {
  return size >= offset + sizeof(Field);
}

// The caller's failure record cleared, within its size: every call that
// is given one starts so.
void clear_failure(omb_failure *f) {
  if (f == nullptr) return;
  if (holds<char[sizeof f->libpng_message]>(f->size, offsetof(omb_failure, libpng_message))) f->libpng_message[0] = '\0';
  if (holds<const char *>(f->size, offsetof(omb_failure, file))) f->file = nullptr;
}

// What made a conversion fail, in the caller's failure record, within its
// size: libpng's message, and for a file conversion the file that failed
// (`input` or `output`, null for a conversion of bytes).
void tell_failure(const omb_options &o, int code, const convert_report &told, const char *input = nullptr,
                  const char *output = nullptr) {
  omb_failure *f = o.failure;
  if (f == nullptr || code == 0) return;
  if (holds<char[sizeof f->libpng_message]>(f->size, offsetof(omb_failure, libpng_message)))
    std::memcpy(f->libpng_message, told.libpng_message, sizeof f->libpng_message);
  if (!holds<const char *>(f->size, offsetof(omb_failure, file))) return;
  switch (code) {
    case QUANTIZE_CANNOT_READ:
    case RWPNG_NOT_PNG:
    case RWPNG_READ_FAILED:
    case RWPNG_READ_LIMIT: f->file = input; break;
    case QUANTIZE_CANNOT_WRITE:
    case QUANTIZE_OUTPUT_EXISTS:
    case RWPNG_INIT_FAILED:
    case RWPNG_WRITE_ALL_FAILED:
    case RWPNG_WRITE_ROW_FAILED: f->file = output; break;
    default: break;  // memory, or a stage: no file failed
  }
}

// Whether the call chooses a palette (and so reads options->colors).
enum colour_count { COLORS_USED, COLORS_UNUSED };

// The caller's options: the fields that lie within its size, the defaults
// for the rest. False for a size below the first version's fields, or a
// value out of range.
bool read_options(const omb_options *given, omb_options &o, colour_count colors = COLORS_USED) {
  omb_options_init(&o);
  if (given == nullptr) return true;
  if (given->size < OMB_OPTIONS_MIN_SIZE) return false;
  o.colors = given->colors;
  o.dither = given->dither;
  o.seed = given->seed;
  o.log = given->log;
  o.log_user = given->log_user;
  o.max_pixels = given->max_pixels;
  if (holds<int>(given->size, offsetof(omb_options, compression_level))) o.compression_level = given->compression_level;
  if (holds<unsigned>(given->size, offsetof(omb_options, threads))) o.threads = given->threads;
  if (holds<omb_failure *>(given->size, offsetof(omb_options, failure))) o.failure = given->failure;
  if (holds<int>(given->size, offsetof(omb_options, best))) o.best = given->best;
  clear_failure(o.failure);
  return (colors == COLORS_UNUSED || (o.colors >= 2 && o.colors <= 256)) && o.compression_level >= 1 &&
         o.compression_level <= 9;
}

// The settings of a conversion of PNG data with these options.
convert_settings conversion_settings(const omb_options &o, const message_sink &log) {
  convert_settings settings;
  settings.ncolors = o.colors;
  settings.floyd = o.dither != 0;
  settings.seed = o.seed;
  settings.progress = log;
  settings.errors = log;
  settings.max_pixels = o.max_pixels;
  settings.compression_level = o.compression_level;
  settings.threads = o.threads;
  settings.best = o.best != 0;
  return settings;
}

// The library's status of a code of the pipeline or a stage.
omb_status status_of(int code) {
  switch (code) {
    case 0: return OMB_OK;
    case RWPNG_NOT_PNG: return OMB_ERROR_NOT_PNG;
    case RWPNG_READ_LIMIT: return OMB_ERROR_LIMIT;
    case RWPNG_READ_FAILED:
    case RWPNG_INIT_FAILED:
    case RWPNG_WRITE_ALL_FAILED:
    case RWPNG_WRITE_ROW_FAILED:
    case QUANTIZE_REMAP_FAILED: return OMB_ERROR_PNG;
    case QUANTIZE_CANNOT_READ:
    case QUANTIZE_CANNOT_WRITE: return OMB_ERROR_IO;
    case QUANTIZE_OUTPUT_EXISTS: return OMB_ERROR_EXISTS;
    case FILE_CONVERT_NOMEM: return OMB_ERROR_MEMORY;
    default: return OMB_ERROR_MEMORY;  // every other code is a failed allocation
  }
}

// The status of a conversion of PNG data: libpng's failure is memory when
// it was one of its own allocations that failed.
omb_status status_of(int code, const convert_report &told) {
  const omb_status status = status_of(code);
  return told.libpng_out_of_memory && status == OMB_ERROR_PNG ? OMB_ERROR_MEMORY : status;
}

bool valid_pixels(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height, std::size_t stride) {
  return rgba != nullptr && width != 0 && height != 0 && stride / 4 >= width;
}

// An image record and its indices in one block.
omb_image *new_image(std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  if (pixels / width != height || pixels > SIZE_MAX - sizeof(omb_image)) return nullptr;
  void *block = ombrette_alloc(sizeof(omb_image) + pixels);
  if (block == nullptr) return nullptr;
  auto *image = static_cast<omb_image *>(block);
  std::memset(image, 0, sizeof *image);
  image->width = width;
  image->height = height;
  image->indices = static_cast<std::uint8_t *>(block) + sizeof(omb_image);
  return image;
}

// Maps the view into the image's indices with map(view, settings, sink):
// map_image_colors on the palette chosen, or map_to_palette on the
// caller's.
template <class Map>
omb_status map_into(rgba_view view, const omb_options &o, const message_sink &log, thread_team &team,
                    omb_image *image, Map map) {
  heap_ptr<std::uint8_t *> rows(static_cast<std::uint8_t **>(ombrette_alloc_array(view.height, sizeof(std::uint8_t *))));
  if (!rows) return OMB_ERROR_MEMORY;
  for (std::uint32_t y = 0; y < view.height; ++y) rows.get()[y] = image->indices + std::size_t{y} * view.width;
  map_settings settings;
  settings.floyd = o.dither != 0;
  settings.seed = o.seed;
  settings.progress = log;
  settings.team = &team;
  sink_printf(settings.progress, "  mapping image to new colors...\n");
  return status_of(map(view, settings, whole_image_sink(rows.get())));
}

}  // namespace

extern "C" {

#define OMB_STRING(x) #x
#define OMB_VERSION_TEXT(a, b, c) OMB_STRING(a) "." OMB_STRING(b) "." OMB_STRING(c)

const char *omb_version(void) { return OMB_VERSION_TEXT(OMB_VERSION_MAJOR, OMB_VERSION_MINOR, OMB_VERSION_PATCH); }

const char *omb_status_name(omb_status status) {
  switch (status) {
    case OMB_OK: return "OMB_OK";
    case OMB_ERROR_ARGUMENT: return "OMB_ERROR_ARGUMENT";
    case OMB_ERROR_MEMORY: return "OMB_ERROR_MEMORY";
    case OMB_ERROR_NOT_PNG: return "OMB_ERROR_NOT_PNG";
    case OMB_ERROR_PNG: return "OMB_ERROR_PNG";
    case OMB_ERROR_LIMIT: return "OMB_ERROR_LIMIT";
    case OMB_ERROR_IO: return "OMB_ERROR_IO";
    case OMB_ERROR_EXISTS: return "OMB_ERROR_EXISTS";
  }
  return "OMB_ERROR_UNKNOWN";
}

const char *omb_status_string(omb_status status) {
  switch (status) {
    case OMB_OK: return "Success.";
    case OMB_ERROR_ARGUMENT: return "An argument is out of range or missing.";
    case OMB_ERROR_MEMORY: return "Out of memory, or the image is too large to address.";
    case OMB_ERROR_NOT_PNG: return "The input is not a PNG.";
    case OMB_ERROR_PNG: return "libpng could not read the input or write the output.";
    case OMB_ERROR_LIMIT: return "The image has more pixels than the limit allows.";
    case OMB_ERROR_IO: return "A file could not be read or written.";
    case OMB_ERROR_EXISTS: return "The output exists; it is replaced only when forced.";
  }
  return "Unknown status.";
}

// The struct of 2.0 ended at threads: the size that the function
// omb_options_init, which programs built against 2.0 call, sets.
constexpr std::size_t OPTIONS_2_0_SIZE =
    (offsetof(omb_options, threads) + sizeof(unsigned) + alignof(omb_options) - 1) / alignof(omb_options) *
    alignof(omb_options);
static_assert(sizeof(void *) != 8 || OPTIONS_2_0_SIZE == 56, "2.0's struct is 56 bytes on a 64-bit system");

void omb_options_init_size(omb_options *options, std::size_t size) {
  if (options == nullptr) return;
  omb_options o;
  std::memset(&o, 0, sizeof o);
  o.size = size;
  o.colors = 256;
  o.dither = 1;
  o.seed = 0;
  o.log = nullptr;
  o.log_user = nullptr;
  o.max_pixels = OMB_DEFAULT_MAX_PIXELS;
  o.compression_level = 9;
  o.threads = 1;
  o.failure = nullptr;
  o.best = 0;
  // Only the caller's bytes: the defaults of the fields within its size,
  // and zeros for any of a newer header's fields that this version does
  // not know.
  std::memcpy(options, &o, std::min(size, sizeof o));
  if (size > sizeof o) std::memset(reinterpret_cast<unsigned char *>(options) + sizeof o, 0, size - sizeof o);
}

void (omb_options_init)(omb_options *options) { omb_options_init_size(options, OPTIONS_2_0_SIZE); }

void omb_failure_init_size(omb_failure *failure, std::size_t size) {
  if (failure == nullptr) return;
  omb_failure f;
  std::memset(&f, 0, sizeof f);
  f.size = size;
  f.file = nullptr;
  std::memcpy(failure, &f, std::min(size, sizeof f));
  if (size > sizeof f) std::memset(reinterpret_cast<unsigned char *>(failure) + sizeof f, 0, size - sizeof f);
}

namespace {

// The image record of a palette chosen for it.
void fill_palette(omb_image *image, const palette_record &p) {
  image->palette_size = p.size;
  image->trans_count = p.trans_count;
  image->bit_depth = p.bit_depth;
  for (std::int32_t i = 0; i < p.size; ++i) {
    const rgba_pixel c = p.colors[i];
    image->palette[i][0] = c.r, image->palette[i][1] = c.g, image->palette[i][2] = c.b, image->palette[i][3] = c.a;
  }
}

// omb_quantize_rgba in the best-quality mode: the program's -best palette
// and mapping, on the calling thread; the seed is not used.
omb_status quantize_best(rgba_view view, const omb_options &o, thread_team &team, omb_image **result) {
  line_joiner joiner(o.log, o.log_user);
  const message_sink log = joiner.sink();
  best::chosen chosen;
  try {
    chosen = best::choose_palette(view, o.colors, log);
  } catch (const std::bad_alloc &) {
    return OMB_ERROR_MEMORY;
  }
  heap_ptr<omb_image> image(new_image(view.width, view.height));
  if (!image) return OMB_ERROR_MEMORY;
  fill_palette(image.get(), chosen.record);
  const auto mapped = [&](rgba_view v, const map_settings &settings, const index_sink &sink) {
    try {
      return best::map_image(v, chosen, settings.floyd, sink);
    } catch (const std::bad_alloc &) {
      return int{STAGE_NOMEM_ERROR_ROWS};
    }
  };
  if (const omb_status s = map_into(view, o, log, team, image.get(), mapped)) return s;
  *result = image.release();
  return OMB_OK;
}

// omb_quantize_rgba on the pixels of the view (a copy, or the caller's
// own, read in place).
omb_status quantize_view(rgba_view view, const omb_options &o, thread_team &team, omb_image **result) {
  const std::uint32_t width = view.width, height = view.height;
  if (o.best) return quantize_best(view, o, team, result);
  quantize_plan plan;
  plan.floyd = o.dither != 0;
  plan.team = &team;
  line_joiner joiner(o.log, o.log_user);
  const message_sink log = joiner.sink();
  if (const int rc = quantize_palette(view, o.colors, log, log, plan)) return status_of(rc);

  heap_ptr<omb_image> image(new_image(width, height));
  if (!image) return OMB_ERROR_MEMORY;
  fill_palette(image.get(), plan.palette);
  const auto chosen = [&](rgba_view v, const map_settings &settings, const index_sink &sink) {
    return map_image_colors(v, plan.for_mapping(), settings, sink);
  };
  if (const omb_status s = map_into(view, o, log, team, image.get(), chosen)) return s;
  *result = image.release();
  return OMB_OK;
}

// Without diffusion on a team of threads the caller's pixels are read in
// place: the histogram and the mapping read them through a map to the
// precision found and write nothing.
bool reads_in_place(const omb_options &o, const thread_team &team, std::uint32_t width, std::uint32_t height) {
  return !o.best && choose_paths(std::uint64_t{width} * height, height, o.dither != 0, team.size()).maps_on_team();
}

// omb_quantize_rgba on the caller's rows, read in place (opaque: their
// fourth bytes are not read).
omb_status quantize_in_place(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height, bool opaque,
                             const omb_options &o, thread_team &team, omb_image **result) {
  rgba_view view{reinterpret_cast<rgba_pixel *const *>(const_cast<std::uint8_t *const *>(rows)), width, height};
  view.read_only = true;
  view.opaque = opaque;
  return quantize_view(view, o, team, result);
}

}  // namespace

omb_status omb_quantize_rgba(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height, std::size_t stride,
                             const omb_options *options, omb_image **result) {
  omb_options o;
  const bool read = read_options(options, o);
  if (result == nullptr) return OMB_ERROR_ARGUMENT;
  *result = nullptr;
  if (!read || !valid_pixels(rgba, width, height, stride)) return OMB_ERROR_ARGUMENT;
  thread_team team(o.threads);
  if (reads_in_place(o, team, width, height)) {
    heap_ptr<const std::uint8_t *> rows(
        static_cast<const std::uint8_t **>(ombrette_alloc_array(height, sizeof(const std::uint8_t *))));
    if (!rows) return OMB_ERROR_MEMORY;
    for (std::uint32_t y = 0; y < height; ++y) rows.get()[y] = rgba + std::size_t{y} * stride;
    return quantize_in_place(rows.get(), width, height, false, o, team, result);
  }
  pixel_copy copy;
  if (!copy.copy_rgba(rgba, width, height, stride, team)) return OMB_ERROR_MEMORY;
  return quantize_view(copy.view(), o, team, result);
}

omb_status omb_quantize_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height, std::size_t stride,
                            const omb_options *options, omb_image **result) {
  omb_options o;
  const bool read = read_options(options, o);
  if (result == nullptr) return OMB_ERROR_ARGUMENT;
  *result = nullptr;
  if (!read || rgb == nullptr || width == 0 || height == 0 || stride / 3 < width)
    return OMB_ERROR_ARGUMENT;
  thread_team team(o.threads);
  pixel_copy copy;
  if (!copy.copy_rgb(rgb, width, height, stride, team)) return OMB_ERROR_MEMORY;
  return quantize_view(copy.view(), o, team, result);
}

namespace {

// omb_quantize_rgba_rows, and with `opaque` omb_quantize_rgbx_rows: rows of
// 4 bytes a pixel, the fourth not read when opaque.
omb_status quantize_rows(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height,
                         const omb_options *options, bool opaque, omb_image **result) {
  omb_options o;
  const bool read = read_options(options, o);
  if (result == nullptr) return OMB_ERROR_ARGUMENT;
  *result = nullptr;
  if (!read || rows == nullptr || width == 0 || height == 0) return OMB_ERROR_ARGUMENT;
  for (std::uint32_t y = 0; y < height; ++y)
    if (rows[y] == nullptr) return OMB_ERROR_ARGUMENT;
  thread_team team(o.threads);
  if (reads_in_place(o, team, width, height)) return quantize_in_place(rows, width, height, opaque, o, team, result);
  pixel_copy copy;
  if (!copy.copy_rows(rows, width, height, opaque, team)) return OMB_ERROR_MEMORY;
  return quantize_view(copy.view(), o, team, result);
}

}  // namespace

omb_status omb_quantize_rgba_rows(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height,
                                  const omb_options *options, omb_image **result) {
  return quantize_rows(rows, width, height, options, false, result);
}

omb_status omb_quantize_rgbx_rows(const std::uint8_t *const *rows, std::uint32_t width, std::uint32_t height,
                                  const omb_options *options, omb_image **result) {
  return quantize_rows(rows, width, height, options, true, result);
}

omb_status omb_remap_rgba(const std::uint8_t *rgba, std::uint32_t width, std::uint32_t height, std::size_t stride,
                          const std::uint8_t *palette, int palette_size, const omb_options *options,
                          omb_image **result) {
  omb_options o;
  const bool read = read_options(options, o, COLORS_UNUSED);
  if (result == nullptr) return OMB_ERROR_ARGUMENT;
  *result = nullptr;
  if (!read) return OMB_ERROR_ARGUMENT;
  if (!valid_pixels(rgba, width, height, stride) || palette == nullptr || palette_size < 1 || palette_size > 256)
    return OMB_ERROR_ARGUMENT;

  thread_team team(o.threads);
  pixel_copy copy;
  if (!copy.copy_rgba(rgba, width, height, stride, team)) return OMB_ERROR_MEMORY;
  heap_ptr<omb_image> image(new_image(width, height));
  if (!image) return OMB_ERROR_MEMORY;
  image->palette_size = palette_size;
  image->bit_depth = palette_bit_depth(palette_size);
  for (int i = 0; i < palette_size; ++i) {
    std::memcpy(image->palette[i], palette + 4 * i, 4);
    if (palette[4 * i + 3] < 255) image->trans_count = i + 1;
  }
  // The best mode maps to the caller's entries as it maps to its own.
  best::chosen own;
  if (o.best) {
    try {
      for (int i = 0; i < palette_size; ++i) {
        const std::uint8_t *e = palette + 4 * i;
        own.colors.push_back(rgba_pixel{e[0], e[1], e[2], e[3]});
      }
    } catch (const std::bad_alloc &) {
      return OMB_ERROR_MEMORY;
    }
  }
  const auto given = [&](rgba_view v, const map_settings &settings, const index_sink &sink) {
    if (!o.best) return map_to_palette(v, palette, palette_size, settings, sink);
    try {
      return best::map_image(v, own, settings.floyd, sink);
    } catch (const std::bad_alloc &) {
      return int{STAGE_NOMEM_ERROR_ROWS};
    }
  };
  line_joiner joiner(o.log, o.log_user);
  if (const omb_status s = map_into(copy.view(), o, joiner.sink(), team, image.get(), given)) return s;
  *result = image.release();
  return OMB_OK;
}

void omb_image_free(omb_image *image) { ombrette_free(image); }

namespace {

// A memory stream's bytes handed to the caller in a block of the library's
// heap (to free with omb_free); the stream's buffer is freed either way.
// False when out of memory.
bool hand_over(char *buffer, std::size_t length, void **out_png, std::size_t *out_size) {
  void *bytes = ombrette_alloc(length);
  if (bytes != nullptr) {
    std::memcpy(bytes, buffer, length);
    *out_png = bytes;
    *out_size = length;
  }
  std::free(buffer);
  return bytes != nullptr;
}

}  // namespace

omb_status omb_convert_png(const void *png, std::size_t png_size, const omb_options *options, void **out_png,
                           std::size_t *out_size) {
  omb_options o;
  const bool read = read_options(options, o);
  if (out_png != nullptr) *out_png = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (png == nullptr || out_png == nullptr || out_size == nullptr || !read) return OMB_ERROR_ARGUMENT;
  if (png_size < 8) return OMB_ERROR_NOT_PNG;

  file_ptr in(fmemopen(const_cast<void *>(png), png_size, "rb"));
  char *buffer = nullptr;
  std::size_t length = 0;
  file_ptr out(open_memstream(&buffer, &length));
  if (!in || !out) {
    out.reset();
    std::free(buffer);
    return OMB_ERROR_MEMORY;
  }
  line_joiner joiner(o.log, o.log_user);
  const convert_settings settings = conversion_settings(o, joiner.sink());
  convert_report told;
  int rc = convert_stream(in.get(), out.get(), settings, &told);
  // The stream's bytes are complete once it is closed.
  if (std::fclose(out.release()) != 0 && rc == 0) rc = RWPNG_WRITE_ROW_FAILED;
  if (rc != 0) {
    std::free(buffer);
  } else if (!hand_over(buffer, length, out_png, out_size)) {
    return OMB_ERROR_MEMORY;
  }
  tell_failure(o, rc, told);
  return status_of(rc, told);
}

void omb_free(void *memory) { ombrette_free(memory); }

omb_status omb_encode_png(const omb_image *image, const omb_options *options, void **out_png, std::size_t *out_size) {
  if (out_png != nullptr) *out_png = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (image == nullptr || out_png == nullptr || out_size == nullptr || image->indices == nullptr) {
    return OMB_ERROR_ARGUMENT;
  }
  omb_options o;
  if (!read_options(options, o, COLORS_UNUSED)) return OMB_ERROR_ARGUMENT;
  const int depth = image->bit_depth == 0 && image->palette_size >= 1 && image->palette_size <= 256
                        ? palette_bit_depth(image->palette_size) : image->bit_depth;
  if (image->width == 0 || image->height == 0 || image->palette_size < 1 || image->palette_size > 256 ||
      (depth != 1 && depth != 2 && depth != 4 && depth != 8) || image->palette_size > (1 << depth) ||
      image->trans_count < 0 || image->trans_count > image->palette_size) {
    return OMB_ERROR_ARGUMENT;
  }
  const std::size_t pixels = std::size_t{image->width} * image->height;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (image->indices[i] >= image->palette_size) return OMB_ERROR_ARGUMENT;
  }

  char *buffer = nullptr;
  std::size_t length = 0;
  file_ptr out(open_memstream(&buffer, &length));
  if (!out) return OMB_ERROR_MEMORY;
  palette_png png;
  png.width = image->width;
  png.height = image->height;
  png.bit_depth = depth;
  png.palette_size = image->palette_size;
  png.trans_count = image->trans_count;
  png.palette = image->palette;
  png.indices = image->indices;
  png.compression_level = o.compression_level;
  line_joiner joiner(o.log, o.log_user);
  png.errors = joiner.sink();
  bool libpng_out_of_memory = false;
  int rc = write_palette_png(out.get(), png, &libpng_out_of_memory);
  if (std::fclose(out.release()) != 0 && rc == 0) rc = RWPNG_WRITE_ALL_FAILED;
  if (rc != 0) {
    std::free(buffer);
  } else if (!hand_over(buffer, length, out_png, out_size)) {
    return OMB_ERROR_MEMORY;
  }
  if (rc != 0 && libpng_out_of_memory) return OMB_ERROR_MEMORY;
  return status_of(rc);
}

omb_status omb_output_name_checked(const char *input, int dither, char *out, std::size_t out_size, int *cut) {
  if (cut != nullptr) *cut = 0;
  if (out != nullptr && out_size > 0) out[0] = '\0';
  if (input == nullptr || out == nullptr) return OMB_ERROR_ARGUMENT;
  char name[OUTPUT_NAME_SIZE];
  bool truncated = false;
  derive_output_name(input, output_suffix(dither != 0), name, &truncated);
  const std::size_t length = std::strlen(name);
  if (length >= out_size) return OMB_ERROR_ARGUMENT;
  std::memcpy(out, name, length + 1);
  if (cut != nullptr) *cut = truncated ? 1 : 0;
  return OMB_OK;
}

omb_status omb_output_name(const char *input, int dither, char *out, std::size_t out_size) {
  return omb_output_name_checked(input, dither, out, out_size, nullptr);
}

omb_status omb_convert_file(const char *input, const char *output, const omb_options *options, unsigned flags) {
  omb_options o;
  const bool read = read_options(options, o);
  if (input == nullptr || output == nullptr || !read || (flags & ~OMB_FORCE) != 0)
    return OMB_ERROR_ARGUMENT;
  omb_status status;
  int error;
  {
    line_joiner joiner(o.log, o.log_user);
    const convert_settings settings = conversion_settings(o, joiner.sink());
    convert_report told;
    const int rc = convert_file_safely(input, output, settings, (flags & OMB_FORCE) != 0, &told);
    error = errno;
    status = status_of(rc, told);
    tell_failure(o, rc, told, input, output);
  }
  // The system's reason, past the log's last line.
  if (status == OMB_ERROR_IO || status == OMB_ERROR_EXISTS) errno = error;
  return status;
}

}  // extern "C"
