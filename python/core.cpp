// The module's native part: thin calls into libombrette that take buffers,
// give bytes back, and let other Python threads run while the library works.
// The Python side (ombrette/__init__.py) checks the arguments, converts
// Pillow images and NumPy arrays, and raises ombrette.Error.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "include/ombrette.h"

namespace py = pybind11;

namespace {

const char *status_name(omb_status s) {
  switch (s) {
    case OMB_OK: return "OMB_OK";
    case OMB_ERROR_ARGUMENT: return "OMB_ERROR_ARGUMENT";
    case OMB_ERROR_MEMORY: return "OMB_ERROR_MEMORY";
    case OMB_ERROR_NOT_PNG: return "OMB_ERROR_NOT_PNG";
    case OMB_ERROR_PNG: return "OMB_ERROR_PNG";
    case OMB_ERROR_LIMIT: return "OMB_ERROR_LIMIT";
  }
  return "OMB_ERROR_UNKNOWN";
}

// Raised with the status's name and sentence; the Python side turns it into
// ombrette.Error.
struct library_error {
  omb_status status;
};

omb_options options(int colors, bool dither, std::uint32_t seed, std::uint64_t max_pixels) {
  omb_options o;
  omb_options_init(&o);
  o.colors = colors;
  o.dither = dither ? 1 : 0;
  o.seed = seed;
  o.max_pixels = max_pixels;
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

// (palette as bytes of r, g, b, a per entry, trans_count, bit_depth, indices)
py::tuple image_result(omb_image *img) {
  const std::size_t pixels = std::size_t{img->width} * img->height;
  py::bytes palette(reinterpret_cast<const char *>(&img->palette[0][0]), std::size_t(img->palette_size) * 4);
  py::bytes indices(reinterpret_cast<const char *>(img->indices), pixels);
  py::tuple t = py::make_tuple(palette, img->trans_count, img->bit_depth, indices);
  omb_image_free(img);
  return t;
}

py::tuple quantize(const py::buffer &pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                   int colors, bool dither, std::uint32_t seed) {
  const byte_view px(pixels);
  if (height != 0 && (px.size() < stride * (height - 1) + std::size_t{width} * 4))
    throw py::value_error("the pixel buffer is shorter than the image");
  const omb_options o = options(colors, dither, seed, 0);
  omb_image *img = nullptr;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    s = omb_quantize_rgba(px.data(), width, height, stride, &o, &img);
  }
  if (s != OMB_OK) throw library_error{s};
  return image_result(img);
}

py::tuple remap(const py::buffer &pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                const py::bytes &palette, bool dither, std::uint32_t seed) {
  const byte_view px(pixels);
  if (height != 0 && (px.size() < stride * (height - 1) + std::size_t{width} * 4))
    throw py::value_error("the pixel buffer is shorter than the image");
  const std::string entries = palette;
  if (entries.size() % 4 != 0) throw py::value_error("the palette must hold 4 bytes an entry");
  const omb_options o = options(256, dither, seed, 0);
  omb_image *img = nullptr;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    s = omb_remap_rgba(px.data(), width, height, stride, reinterpret_cast<const std::uint8_t(*)[4]>(entries.data()),
                       static_cast<int>(entries.size() / 4), &o, &img);
  }
  if (s != OMB_OK) throw library_error{s};
  return image_result(img);
}

py::bytes convert(const py::buffer &data, int colors, bool dither, std::uint32_t seed, std::uint64_t max_pixels) {
  const byte_view png(data);
  const omb_options o = options(colors, dither, seed, max_pixels);
  void *out = nullptr;
  std::size_t size = 0;
  omb_status s;
  {
    py::gil_scoped_release unlocked;
    s = omb_convert_png(png.data(), png.size(), &o, &out, &size);
  }
  if (s != OMB_OK) throw library_error{s};
  py::bytes result(static_cast<const char *>(out), size);
  omb_free(out);
  return result;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "libombrette's calls; use the ombrette package instead.";
  m.attr("version") = omb_version();
  // Kept for the life of the process: the translator may run at any time.
  static auto *error = new py::exception<library_error>(m, "LibraryError");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const library_error &e) {
      PyErr_SetObject(error->ptr(), py::make_tuple(status_name(e.status), omb_status_string(e.status)).ptr());
    }
  });
  m.def("quantize", &quantize, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("stride"),
        py::arg("colors"), py::arg("dither"), py::arg("seed"));
  m.def("remap", &remap, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("stride"),
        py::arg("palette"), py::arg("dither"), py::arg("seed"));
  m.def("convert", &convert, py::arg("data"), py::arg("colors"), py::arg("dither"), py::arg("seed"),
        py::arg("max_pixels"));
}
