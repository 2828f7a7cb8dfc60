// The module's native part: thin calls into libombrette that take buffers,
// give bytes back, and let other Python threads run while the library works.
// The Python side (ombrette/__init__.py) checks the arguments, converts
// Pillow images and NumPy arrays, and raises ombrette.Error.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ombrette.h>

namespace py = pybind11;

namespace {

// Raised with the status's name, its sentence and libpng's own message (or
// an empty one); the Python side turns it into ombrette.Error.
struct library_error {
  omb_status status;
  std::string detail;
};

// What made a call fail, as the library tells it: libpng's message and,
// for a file, which one.
struct failure_detail {
  omb_failure failure;
  failure_detail() { omb_failure_init(&failure); }
  failure_detail(const failure_detail &) = delete;
  failure_detail &operator=(const failure_detail &) = delete;

  void listen(omb_options &o) { o.failure = &failure; }
  std::string libpng_message() const { return failure.libpng_message; }
};

omb_options options(int colors, bool dither, std::uint32_t seed, std::uint64_t max_pixels,
                    int compression_level = 9, unsigned threads = 1, bool best = false) {
  omb_options o;
  omb_options_init(&o);
  o.colors = colors;
  o.dither = dither ? 1 : 0;
  o.seed = seed;
  o.max_pixels = max_pixels;
  o.compression_level = compression_level;
  o.threads = threads;
  o.best = best ? 1 : 0;
  return o;
}

// A read-only view of a buffer of bytes: a bytes object, a bytearray or a
// C-contiguous array of uint8.
struct byte_view {
  py::buffer_info info;
  explicit byte_view(const py::buffer &b) : info(b.request()) {
    if (info.itemsize != 1) throw py::type_error("the buffer must hold bytes (uint8)");
  }
  const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(info.ptr); }
  std::size_t size() const { return static_cast<std::size_t>(info.size); }
};

// (palette as bytes of r, g, b, a per entry, trans_count, bit_depth, indices);
// with `out_rows` (the address of an array of `height` rows of `width`
// bytes, a Pillow image's own) the indices go there instead, and are None.
py::tuple image_result(omb_image *img, std::uintptr_t out_rows = 0) {
  const std::size_t pixels = std::size_t{img->width} * img->height;
  py::bytes palette(reinterpret_cast<const char *>(&img->palette[0][0]), std::size_t(img->palette_size) * 4);
  py::object indices = py::none();
  if (out_rows != 0) {
    py::gil_scoped_release unlocked;
    auto *const *rows = reinterpret_cast<std::uint8_t *const *>(out_rows);
    for (std::uint32_t y = 0; y < img->height; ++y)
      std::memcpy(rows[y], img->indices + std::size_t{y} * img->width, img->width);
  } else {
    indices = py::bytes(reinterpret_cast<const char *>(img->indices), pixels);
  }
  py::tuple t = py::make_tuple(palette, img->trans_count, img->bit_depth, indices);
  omb_image_free(img);
  return t;
}

// The pixels as RGBA for the library: RGBA as given, RGB widened to opaque
// RGBA in a buffer of its own. Runs without the GIL.
struct rgba_pixels {
  const std::uint8_t *data = nullptr;
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> widened;

  bool make(const std::uint8_t *px, std::uint32_t width, std::uint32_t height, std::size_t px_stride, int channels) {
    if (channels == 4) {
      data = px, stride = px_stride;
      return true;
    }
    const std::size_t row = std::size_t{width} * 4;
    widened.reset(new (std::nothrow) std::uint8_t[row * height]);
    if (!widened) return false;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t *in = px + y * px_stride;
      std::uint8_t *out = widened.get() + y * row;
      for (std::uint32_t x = 0; x < width; ++x, in += 3, out += 4)
        out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
    }
    data = widened.get(), stride = row;
    return true;
  }
};

const std::uint8_t *checked_pixels(const byte_view &px, std::uint32_t width, std::uint32_t height, std::size_t stride,
                                   int channels) {
  if (channels != 3 && channels != 4) throw py::value_error("the pixels must have 3 or 4 channels");
  if (height != 0 && (stride < std::size_t{width} * channels ||
                      px.size() < stride * (height - 1) + std::size_t{width} * channels))
    throw py::value_error("the pixel buffer is shorter than the image");
  return px.data();
}

py::tuple quantize(const py::buffer &pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                   int channels, int colors, bool dither, std::uint32_t seed, unsigned threads,
                   std::uintptr_t out_rows, bool best) {
  const byte_view px(pixels);
  const std::uint8_t *data = checked_pixels(px, width, height, stride, channels);
  const omb_options o = options(colors, dither, seed, 0, 9, threads, best);
  omb_image *img = nullptr;
  omb_status s;
  {
    // RGB goes to the library as it is, which makes it opaque RGBA as it
    // copies it.
    py::gil_scoped_release unlocked;
    s = channels == 4 ? omb_quantize_rgba(data, width, height, stride, &o, &img)
                      : omb_quantize_rgb(data, width, height, stride, &o, &img);
  }
  if (s != OMB_OK) throw library_error{s, {}};
  return image_result(img, out_rows);
}

// quantize on rows that lie where their pointers say (a Pillow image's own
// storage, `rows` the address of its array of row pointers; `opaque`: 4
// bytes a pixel whose fourth is not read), which the library reads in place
// without diffusion on more than one thread, and copies once otherwise.
// `storage`, the object that owns the rows, is held (as every argument is)
// until the call returns, whatever other threads do to the image.
py::tuple quantize_rows(std::uintptr_t rows, std::uint32_t width, std::uint32_t height, int colors, bool dither,
                        std::uint32_t seed, unsigned threads, bool opaque, std::uintptr_t out_rows,
                        const py::object &storage, bool best) {
  if (storage.is_none()) throw py::value_error("the rows' storage is needed");
  if (rows == 0) throw py::value_error("no rows");
  const omb_options o = options(colors, dither, seed, 0, 9, threads, best);
  omb_image *img = nullptr;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    const auto *const *at = reinterpret_cast<const std::uint8_t *const *>(rows);
    s = opaque ? omb_quantize_rgbx_rows(at, width, height, &o, &img) : omb_quantize_rgba_rows(at, width, height, &o, &img);
  }
  if (s != OMB_OK) throw library_error{s, {}};
  return image_result(img, out_rows);
}

py::tuple remap(const py::buffer &pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                int channels, const py::bytes &palette, bool dither, std::uint32_t seed, unsigned threads,
                bool best) {
  const byte_view px(pixels);
  const std::uint8_t *data = checked_pixels(px, width, height, stride, channels);
  const std::string entries = palette;
  if (entries.size() % 4 != 0) throw py::value_error("the palette must hold 4 bytes an entry");
  const omb_options o = options(256, dither, seed, 0, 9, threads, best);
  omb_image *img = nullptr;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    rgba_pixels rgba;
    s = rgba.make(data, width, height, stride, channels)
            ? omb_remap_rgba(rgba.data, width, height, rgba.stride,
                             reinterpret_cast<const std::uint8_t *>(entries.data()),
                             static_cast<int>(entries.size() / 4), &o, &img)
            : OMB_ERROR_MEMORY;
  }
  if (s != OMB_OK) throw library_error{s, {}};
  return image_result(img);
}

py::bytes convert(const py::buffer &data, int colors, bool dither, std::uint32_t seed, std::uint64_t max_pixels,
                  int compression_level, unsigned threads, bool best) {
  const byte_view png(data);
  omb_options o = options(colors, dither, seed, max_pixels, compression_level, threads, best);
  failure_detail detail;
  detail.listen(o);
  void *out = nullptr;
  std::size_t size = 0;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    s = omb_convert_png(png.data(), png.size(), &o, &out, &size);
  }
  if (s != OMB_OK) throw library_error{s, detail.libpng_message()};
  py::bytes result(static_cast<const char *>(out), size);
  omb_free(out);
  return result;
}

// omb_encode_png of a palette image given by its parts: 4 bytes a palette
// entry, one index a pixel; the bit depth is the one ombrette writes.
py::bytes encode(const py::buffer &indices, std::uint32_t width, std::uint32_t height, const py::bytes &palette,
                 int trans_count, int compression_level) {
  const byte_view px(indices);
  const std::string entries = palette;
  if (entries.size() % 4 != 0 || entries.empty() || entries.size() > 1024)
    throw py::value_error("the palette must hold 1 to 256 entries of 4 bytes");
  if (px.size() != std::size_t{width} * height) throw py::value_error("the indices must hold width * height bytes");
  omb_image image{};
  image.width = width;
  image.height = height;
  image.palette_size = static_cast<int>(entries.size() / 4);
  image.trans_count = trans_count;
  image.bit_depth = 0;
  std::memcpy(&image.palette[0][0], entries.data(), entries.size());
  image.indices = const_cast<std::uint8_t *>(px.data());
  const omb_options o = options(256, false, 0, 0, compression_level, 1);
  void *out = nullptr;
  std::size_t size = 0;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    s = omb_encode_png(&image, &o, &out, &size);
  }
  if (s != OMB_OK) throw library_error{s, {}};
  py::bytes result(static_cast<const char *>(out), size);
  omb_free(out);
  return result;
}

// A failed system call of convert_file: errno and the path it concerned.
struct os_failure {
  int error;
  std::string path;
};

// Converts src into dst through the library, which writes dst the safe way
// (complete or not at all, never over an existing file unless forced).
// Runs without the GIL; a failure is an os_failure or a library status.
void convert_file_unlocked(const std::string &src, const std::string &dst, const omb_options &given, bool force,
                           os_failure &failure, omb_status &status, std::string &detail) {
  omb_options o = given;
  failure_detail said;
  said.listen(o);
  status = omb_convert_file(src.c_str(), dst.c_str(), &o, force ? OMB_FORCE : 0u);
  const int error = errno;
  if (status == OMB_ERROR_IO || status == OMB_ERROR_EXISTS) {
    failure = {error != 0 ? error : EIO, said.failure.file == src.c_str() ? src : dst};
    status = OMB_OK;
    return;
  }
  if (status != OMB_OK) detail = said.libpng_message();
}

// Sets the OSError (FileExistsError, PermissionError, ...) of a failure.
void set_os_error(const os_failure &failure) {
  errno = failure.error;
  // The name as text, as os.open would give it.
  py::object name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(failure.path.data(), static_cast<Py_ssize_t>(failure.path.size())));
  if (!name) throw py::error_already_set();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
}

void convert_file(const py::bytes &src, const py::bytes &dst, int colors, bool dither, std::uint32_t seed,
                  std::uint64_t max_pixels, bool force, int compression_level, unsigned threads, bool best) {
  const std::string from = src, to = dst;
  const omb_options o = options(colors, dither, seed, max_pixels, compression_level, threads, best);
  os_failure failure{0, {}};
  omb_status status = OMB_OK;
  std::string detail;
  {
    py::gil_scoped_release unlocked;
    convert_file_unlocked(from, to, o, force, failure, status, detail);
  }
  if (failure.error != 0) {
    set_os_error(failure);
    throw py::error_already_set();
  }
  if (status != OMB_OK) throw library_error{status, detail};
}

// Frees a block as large as a batch's working space, which raises glibc's
// thresholds as its dynamic rule says (mallopt(3): the mmap threshold to the
// block's size, the trim threshold to twice that), as any such free in the
// process would. Each thread's heap then keeps what one file freed for the
// next instead of handing it back and faulting it in again: on 15 threads
// the benchmark's 200 icons take a quarter less time. Elsewhere it is a
// malloc and a free.
void keep_working_space() {
  void *volatile block = std::malloc(std::size_t{4} << 20);
  std::free(block);
}

// A batch of convert_files, shared by the calling thread and the workers:
// the workers own it with the caller, so that the caller may return on
// Ctrl-C while a worker is still in a file (one blocked on its input, say)
// and that worker finds the batch alive when it comes back.
struct file_batch {
  std::vector<std::string> from, to;
  omb_options options{};
  bool force = false;
  std::vector<os_failure> failures;
  std::vector<omb_status> statuses;
  std::vector<std::string> details;

  std::mutex lock;
  std::condition_variable finished;
  std::size_t next = 0;     // the next file to take
  std::size_t running = 0;  // workers that have not ended
  bool stop = false;        // no file is taken after it is set

  // Converts files until none is left or the batch is stopped.
  void work() {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (stop || next == from.size()) break;
        i = next++;
      }
      // A thread of ours must not let an exception out (it would end the
      // process): the file's entry says it instead.
      try {
        convert_file_unlocked(from[i], to[i], options, force, failures[i], statuses[i], details[i]);
      } catch (const std::bad_alloc &) {
        failures[i] = {ENOMEM, from[i]};
      } catch (const std::exception &) {
        failures[i] = {EIO, from[i]};
      }
    }
  }
};

// Starts up to `workers` threads on the batch, which share it with the
// caller; returns how many started.
std::size_t start_workers(const std::shared_ptr<file_batch> &batch, std::size_t workers) {
  std::size_t started = 0;
  for (; started < workers; ++started) {
    {
      std::lock_guard<std::mutex> hold(batch->lock);
      ++batch->running;
    }
    try {
      std::thread([batch] {
        batch->work();
        std::lock_guard<std::mutex> hold(batch->lock);
        --batch->running;
        batch->finished.notify_all();
      }).detach();
    } catch (const std::system_error &) {
      std::lock_guard<std::mutex> hold(batch->lock);
      --batch->running;
      break;  // fewer threads than asked: those that started share the batch
    }
  }
  return started;
}

// Converts srcs[i] into dsts[i] on `workers` threads that each take the next
// file, all of it without the GIL: the threads never wait for each other's
// Python. Returns one entry per input, in order: None when it converted,
// else the OSError or (status name, sentence) of its failure. The calling
// thread meanwhile looks for signals: on Ctrl-C no file is taken any more
// and the call raises at once, whatever the files being converted are
// doing; each of those ends on its thread (its output whole, or none).
py::list convert_files(const py::list &srcs, const py::list &dsts, int colors, bool dither, std::uint32_t seed,
                       std::uint64_t max_pixels, bool force, unsigned workers, int compression_level, bool best) {
  if (srcs.size() != dsts.size()) throw py::value_error("as many outputs as inputs are needed");
  const std::size_t count = srcs.size();
  auto batch = std::make_shared<file_batch>();
  batch->from.reserve(count);
  batch->to.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    batch->from.push_back(srcs[i].cast<py::bytes>());
    batch->to.push_back(dsts[i].cast<py::bytes>());
  }
  batch->options = options(colors, dither, seed, max_pixels, compression_level, 1, best);
  batch->force = force;
  batch->failures.assign(count, os_failure{0, {}});
  batch->statuses.assign(count, OMB_OK);
  batch->details.assign(count, std::string());

  bool interrupted = false;
  {
    py::gil_scoped_release unlocked;
    keep_working_space();
    if (start_workers(batch, std::min<std::size_t>(workers, count)) == 0) batch->work();
    std::unique_lock<std::mutex> hold(batch->lock);
    while (batch->running > 0) {
      if (batch->finished.wait_for(hold, std::chrono::milliseconds(50)) == std::cv_status::no_timeout) continue;
      hold.unlock();
      {
        py::gil_scoped_acquire locked;
        interrupted = PyErr_CheckSignals() != 0;
      }
      hold.lock();
      if (interrupted) {
        batch->stop = true;
        break;
      }
    }
  }
  if (interrupted) throw py::error_already_set();  // the signal's exception, set above

  py::list results;
  for (std::size_t i = 0; i < count; ++i) {
    if (batch->failures[i].error != 0) {
      set_os_error(batch->failures[i]);
      results.append(py::error_already_set().value());
    } else if (batch->statuses[i] != OMB_OK) {
      results.append(py::make_tuple(omb_status_name(batch->statuses[i]), omb_status_string(batch->statuses[i]),
                                    batch->details[i]));
    } else {
      results.append(py::none());
    }
  }
  return results;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "libombrette's calls; use the ombrette package instead.";
  m.attr("version") = omb_version();
  m.attr("DEFAULT_MAX_PIXELS") = py::int_(static_cast<unsigned long long>(OMB_DEFAULT_MAX_PIXELS));
  m.attr("OUTPUT_NAME_BASE_MAX") = OMB_OUTPUT_NAME_BASE_MAX;
  m.attr("ARGUMENT_ERROR") = py::make_tuple(omb_status_name(OMB_ERROR_ARGUMENT), omb_status_string(OMB_ERROR_ARGUMENT));
  // (the name, whether it was cut from a longer input name)
  m.def(
      "output_name",
      [](const py::bytes &input, bool dither) {
        const std::string in = input;
        char name[OMB_OUTPUT_NAME_SIZE];
        int cut = 0;
        if (omb_output_name_checked(in.c_str(), dither ? 1 : 0, name, sizeof name, &cut) != OMB_OK)
          throw py::value_error("no output name for that input");
        return py::make_tuple(py::bytes(name), cut != 0);
      },
      py::arg("input"), py::arg("dither"));
  // Kept for the life of the process: the translator may run at any time.
  static auto *error = new py::exception<library_error>(m, "LibraryError");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const library_error &e) {
      PyErr_SetObject(error->ptr(),
                      py::make_tuple(omb_status_name(e.status), omb_status_string(e.status), e.detail).ptr());
    }
  });
  m.def("quantize", &quantize, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("stride"),
        py::arg("channels"), py::arg("colors"), py::arg("dither"), py::arg("seed"), py::arg("threads"),
        py::arg("out_rows") = 0, py::arg("best") = false);
  m.def("quantize_rows", &quantize_rows, py::arg("rows"), py::arg("width"), py::arg("height"), py::arg("colors"),
        py::arg("dither"), py::arg("seed"), py::arg("threads"), py::arg("opaque") = false, py::arg("out_rows") = 0,
        py::arg("storage") = py::none(), py::arg("best") = false);
  m.def("remap", &remap, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("stride"),
        py::arg("channels"), py::arg("palette"), py::arg("dither"), py::arg("seed"), py::arg("threads"),
        py::arg("best") = false);
  m.def("encode", &encode, py::arg("indices"), py::arg("width"), py::arg("height"), py::arg("palette"),
        py::arg("trans_count"), py::arg("compression_level"));
  m.def("convert", &convert, py::arg("data"), py::arg("colors"), py::arg("dither"), py::arg("seed"),
        py::arg("max_pixels"), py::arg("compression_level"), py::arg("threads"), py::arg("best") = false);
  m.def("convert_file", &convert_file, py::arg("src"), py::arg("dst"), py::arg("colors"), py::arg("dither"),
        py::arg("seed"), py::arg("max_pixels"), py::arg("force"), py::arg("compression_level"), py::arg("threads"),
        py::arg("best") = false);
  m.def("convert_files", &convert_files, py::arg("srcs"), py::arg("dsts"), py::arg("colors"), py::arg("dither"),
        py::arg("seed"), py::arg("max_pixels"), py::arg("force"), py::arg("workers"), py::arg("compression_level"),
        py::arg("best") = false);
}
