/*
 * Turns one PNG into a palette PNG, from opening the streams to checking that the output reached
 * its file. The image is read whole, its colours are counted at falling precision until they fit,
 * median cut and the remapping give the palette, and the pixels are then mapped and written. The
 * image record is shared by these steps and holds bare pointers to buffers that local owners free,
 * so its pointers are cleared as the buffers go. Interlaced images are mapped in full before
 * writing; others need one row of indices.
 */
#include "quantize/quantize_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quantize/color_cache.h"
#include "quantize/color_hash.h"
#include "quantize/map_pixels.h"
#include "quantize/mediancut.h"
#include "quantize/remap.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"
#include "rwpng/rwpng.h"

namespace {

// Standard input and output are never closed here.
struct file_closer {
  void operator()(std::FILE *f) const {
    if (f != stdin && f != stdout) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct heap_free {
  void operator()(void *p) const { ombrette_free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, heap_free>;

// The record of one file; the text the reader keeps in it goes with it.
struct image_record {
  rwpng_image img{};
  image_record() = default;
  // A copy would free the same text a second time.
  image_record(const image_record &) = delete;
  image_record &operator=(const image_record &) = delete;
  ~image_record() { rwpng_free_text(&img); }
};

// Opens the output without replacing an existing file unless forced: the
// exclusive create also catches a name that cannot be read or that appeared
// after the probe, and a dangling symbolic link.
int open_output(const char *name, bool force, file_ptr &out) {
  // Mode "wb" empties an existing file, which is what forcing means here.
  if (force) {
    out.reset(std::fopen(name, "wb"));
  } else {
    // Non-blocking, so that a FIFO or a device of that name cannot hang the run.
    const int probe = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fd = probe >= 0 ? -1 : open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // When the probe succeeded, the second open was skipped and errno is not consulted; otherwise
    // errno comes from the exclusive create.
    if (probe >= 0 || (fd < 0 && errno == EEXIST)) {
      if (probe >= 0) close(probe);
      report("  error:  %s exists; not overwriting\n", name);
      return QUANTIZE_OUTPUT_EXISTS;
    }
    if (fd >= 0) {
      out.reset(fdopen(fd, "wb"));
      // A failed fdopen does not take over the descriptor, so it is closed here; after a success
      // the stream owns it.
      if (!out) close(fd);
    }
  }
  if (!out) {
    report("  error:  cannot open %s for writing\n", name);
    return QUANTIZE_CANNOT_WRITE;
  }
  return QUANTIZE_OK;
}

}  // namespace

// Each lowering maps the samples the previous one left, as if the whole image
// were rewritten at every step; the rewriting is folded into the counting
// passes, which stop at the first colour over the ceiling and hand their
// table on to the next.
color_hist_entry *make_histogram(rwpng_image &img, bool verbose, unsigned &maxval,
                                 std::int32_t &colors_found) {
  auto *const *rows = reinterpret_cast<rgba_pixel *const *>(img.row_pointers);
  const std::int32_t width = static_cast<std::int32_t>(img.width);
  const std::int32_t height = static_cast<std::int32_t>(img.height);
  std::uint8_t step[256], from_read[256];
  // Starts as the identity and always maps a sample as read straight to the current precision. The
  // pass keeps a pointer to this array, so later changes to it are seen by the next count.
  for (unsigned s = 0; s < 256; ++s) from_read[s] = static_cast<std::uint8_t>(s);
  precision_pass pass{nullptr, from_read, 0, 0, color_hash_table{nullptr, nullptr, nullptr}};
  maxval = 255;
  for (;;) {
    if (verbose) report("  making histogram...");
    color_hist_entry *hist =
        color_hist_compute_lowered(rows, width, height, MAX_HIST_COLORS, &colors_found, pass);
    // A null result is taken to mean too many colours, and sends the loop on to the next halving.
    if (hist != nullptr) return hist;
    const unsigned old = maxval;
    maxval = precision_step(step, old);
    // Chains the new step onto the earlier ones. A sample read as 200 becomes 100 at maxval 127,
    // then 50 at maxval 63, so from_read[200] ends as 50 after two steps.
    for (unsigned s = 0; s < 256; ++s) from_read[s] = step[from_read[s]];
    pass.step = step;
    if (verbose) {
      report("too many colors!\n");
      report("  scaling colors from maxval=%u to maxval=%u to improve clustering...\n", old,
             maxval);
    }
  }
}

// With the suffix "-q.png", "photo.png" gives "photo-q.png" and "photo.PNG" gives
// "photo.PNG-q.png", as the comparison is case-sensitive. The cut to MAX_BASE_LENGTH comes before
// the ".png" test, so a name cut short usually keeps its remaining text whole. At the longest
// base, 9 bytes are left for the suffix and its terminator; snprintf drops what does not fit.
void derive_output_name(const char *input_name, const char *output_suffix,
                        char out[OUTPUT_NAME_SIZE], bool *truncated) {
  std::size_t len = std::strlen(input_name);
  *truncated = len > static_cast<std::size_t>(MAX_BASE_LENGTH);
  if (*truncated) len = MAX_BASE_LENGTH;
  if (len >= 4 && std::memcmp(input_name + len - 4, ".png", 4) == 0) len -= 4;
  std::memcpy(out, input_name, len);
  std::snprintf(out + len, static_cast<std::size_t>(OUTPUT_NAME_SIZE) - len, "%s", output_suffix);
}

// Adding half the divisor rounds to the nearest value. From 255 to 127, sample 1 gives 254 / 255 =
// 0 and sample 2 gives 381 / 255 = 1. old_maxval is the divisor and must not be 0.
unsigned precision_step(std::uint8_t table[256], unsigned old_maxval) {
  const unsigned new_maxval = old_maxval / 2;
  for (unsigned s = 0; s < 256; ++s)
    table[s] = static_cast<std::uint8_t>((s * new_maxval + old_maxval / 2) / old_maxval);
  return new_maxval;
}

int quantize_file(const char *input_name, const char *output_suffix, bool floyd, bool force,
                  bool verbose, bool using_stdin, std::int32_t ncolors) {
  if (using_stdin) {
    // POSIX streams make no text/binary distinction.
    return quantize_streams(stdin, stdout, "stdout", floyd, verbose, ncolors);
  }
  // The input is opened first, so that a missing one neither creates nor empties an output file.
  file_ptr in(std::fopen(input_name, "rb"));
  if (!in) {
    report("  error:  cannot open %s for reading\n", input_name);
    return QUANTIZE_CANNOT_READ;
  }
  char output_name[OUTPUT_NAME_SIZE];
  bool truncated = false;
  derive_output_name(input_name, output_suffix, output_name, &truncated);
  if (truncated) report("  warning:  base filename [%s] will be truncated\n", input_name);
  file_ptr out;
  if (int rc = open_output(output_name, force, out)) return rc;
  // Both streams change hands here: quantize_streams closes them on every return.
  return quantize_streams(in.release(), out.release(), output_name, floyd, verbose, ncolors);
}

int quantize_streams(std::FILE *in_stream, std::FILE *out_stream, const char *output_name,
                     bool floyd, bool verbose, std::int32_t ncolors) {
  file_ptr in(in_stream), out(out_stream);
  const bool to_stdout = out_stream == stdout;
  image_record record;
  rwpng_image &img = record.img;
  int status = rwpng_read_image(in.get(), &img);
  // The input is no longer needed once the image is in memory, whether or not the read succeeded.
  in.reset();
  if (status != RWPNG_OK) {
    report("  rwpng_read_image() error\n");
    return status;
  }
  heap_ptr<std::uint8_t> rgba(img.rgba_pixels);
  heap_ptr<std::uint8_t *> rgba_rows(img.row_pointers);

  unsigned maxval = 255;
  std::int32_t colors_found = 0;
  heap_ptr<color_hist_entry> colormap;
  std::int32_t palette_size = 0;
  {
    // The inner block frees the histogram before the index buffers are allocated; the colormap
    // outlives it.
    heap_ptr<color_hist_entry> hist(make_histogram(img, verbose, maxval, colors_found));
    if (verbose) report("%d colors found\n", colors_found);
    palette_size = colors_found < ncolors ? colors_found : ncolors;
    if (verbose && colors_found > ncolors) report("  choosing %d colors...\n", palette_size);
    colormap.reset(mediancut(hist.get(), colors_found,
                             std::int64_t{img.width} * std::int64_t{img.height},
                             static_cast<std::uint8_t>(maxval), palette_size));
  }

  std::int32_t remap[256];
  if (!remap_colormap(colormap.get(), palette_size, maxval, verbose, &img, remap))
    return QUANTIZE_REMAP_FAILED;

  const bool interlaced = img.interlace_method != 0;
  heap_ptr<std::uint8_t> index_pixels;
  heap_ptr<std::uint8_t *> index_rows;
  // An interlaced image is written in several passes over its rows, so the indices of the whole
  // image must be at hand.
  if (interlaced) {
    index_pixels.reset(static_cast<std::uint8_t *>(ombrette_alloc_array(img.width, img.height)));
    if (index_pixels)
      index_rows.reset(static_cast<std::uint8_t **>(
          ombrette_alloc_array(img.height, sizeof(std::uint8_t *))));
    if (index_rows)
      for (std::uint32_t r = 0; r < img.height; ++r)
        index_rows.get()[r] = index_pixels.get() + std::size_t{r} * img.width;
  } else {
    index_pixels.reset(static_cast<std::uint8_t *>(ombrette_alloc(img.width)));
  }
  if (!index_pixels || (interlaced && !index_rows)) {
    report("  insufficient memory for indexed data and/or row pointers\n");
    return QUANTIZE_NOMEM_INDEXED;
  }
  img.index_pixels = index_pixels.get();

  if (verbose) report("  mapping image to new colors...\n");
  color_cache cache = color_cache_alloc(mapping_cache_colors(
      floyd, colors_found, palette_size, std::uint64_t{img.width} * std::uint64_t{img.height}));

  status = rwpng_write_image_init(out.get(), &img);
  if (status != RWPNG_OK) {
    report("  rwpng_write_image_init() error\n");
    // The cache is not held by an owner object, so this return has to free it by hand.
    color_cache_free(cache);
    return status;
  }
  status = map_image_colors(&img, index_rows.get(), colormap.get(), palette_size, maxval, remap,
                            cache, floyd, verbose);

  // The mapping was the last reader of the RGBA samples. They go before an interlaced image is
  // written, and the record's pointers are cleared so that they do not dangle.
  rgba.reset();
  rgba_rows.reset();
  img.rgba_pixels = nullptr;
  img.row_pointers = nullptr;
  if (interlaced) {
    // The record borrows the index rows for the write alone; index_rows still frees them.
    img.row_pointers = index_rows.get();
    status = rwpng_write_image_all(&img);
    img.row_pointers = nullptr;
  } else if (status == RWPNG_OK) {
    status = rwpng_write_image_end(&img);
  }

  // A PNG that did not reach its file is not a success.
  bool write_failed = std::ferror(out.get()) != 0;
  // Buffered data may fail to be written as late as the flush or the close, so both results count.
  // The call stands left of the || so that it runs even after an earlier failure, and release()
  // prevents a second close.
  if (to_stdout) {
    write_failed = std::fflush(stdout) != 0 || write_failed;
    out.release();
  } else {
    write_failed = std::fclose(out.release()) != 0 || write_failed;
  }
  img.index_pixels = nullptr;
  // An earlier failure keeps its own status and has been dealt with; a write error replaces
  // success alone.
  if (write_failed && status == RWPNG_OK) {
    report("  error:  cannot write %s\n", output_name);
    status = interlaced ? RWPNG_WRITE_ALL_FAILED : RWPNG_WRITE_ROW_FAILED;
  }
  return status;
}
