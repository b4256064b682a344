/*
 * Moves images between files and numpy arrays, turning failures into Python exceptions. Reading
 * decodes into a raster_image with the GIL released, then allocates the array and copies the
 * samples in. Writing settles the format from the name, checks the array against it, makes a
 * private contiguous copy of the samples and publishes that, starting over when a signal
 * interrupts it. Rasters hold 16-bit samples most significant byte first, so swap16 runs once in
 * each direction. Raising a Python error needs the GIL, so each unlocked block closes before a
 * status is examined.
 */
#include "python/files.h"

#include <pybind11/numpy.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/format.h"
#include "codecs/raster.h"
#include "files/output.h"
#include "files/signals.h"
#include "netpbm/samples.h"

namespace py = pybind11;

namespace {

// Python's error indicator is set first because error_already_set takes the exception from it;
// pybind11 then hands that exception to the caller.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
  // PyErr_SetFromErrnoWithFilename reads errno, and picks the OSError subclass by it: ENOENT gives
  // FileNotFoundError.
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

std::string shape_text(const raster_shape& s) {
  return std::to_string(s.height) + " x " + std::to_string(s.width) + " x " +
         std::to_string(s.channels);
}

// The samples of a raster as the array holds them: 16-bit in the machine's order.
void swap16(std::uint8_t* bytes, std::size_t samples) {
  // Loading the bytes most significant first and storing the value in machine order reverses each
  // pair on a little-endian machine and changes nothing on a big-endian one, so the same pass
  // converts either way. memcpy puts no alignment demand on bytes.
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(load_sample16(bytes + 2 * i));
    std::memcpy(bytes + 2 * i, &v, 2);
  }
}

const char read_doc[] =
    "read(path) -> numpy.ndarray\n\n"
    "The image at path (PGM, PPM, PFM, PNG or TIFF, told by its first bytes): an array of "
    "(rows, columns) for one channel, (rows, columns, channels) for grey and alpha, RGB or "
    "RGBA; uint8 or uint16 as the file's samples, float32 for PFM and float TIFF. Raises "
    "OSError when the file cannot be read, ValueError when it is no valid image of a format read "
    "here, MemoryError when it needs more memory than there is.";

const char write_doc[] =
    "write(path, array) -> None\n\n"
    "Writes array as the format path's extension names (.pgm, .ppm, .pfm, .png, .tif, .tiff), "
    "atomically: the file appears whole under its name or not at all. array is (rows, columns) "
    "or (rows, columns, channels) with 1 to 4 channels, of uint8, uint16 or float32: PNG takes "
    "integer samples, PGM one channel, PPM three, PFM floats of one or three channels, TIFF all. "
    "What read gives back is the array exactly. A signal that Python handles (SIGINT, or one "
    "given a handler by signal.signal) stops the write, removes its temporary and leaves any "
    "file of that name as it was, then runs its handler: KeyboardInterrupt for SIGINT; a "
    "handler that raises nothing lets the write begin again, as Python retries an interrupted "
    "call. One left to its default (SIGTERM, SIGHUP) removes the temporary and ends the process, "
    "as it does the command's.";

py::array read_file(const std::string& path) {
  raster_image image;
  codec_status status;
  {
    const py::gil_scoped_release unlocked;
    status = read_image(path.c_str(), {}, &image);
  }
  // raise and raise_os_error do not return, so no failing case runs into the next; too_large and
  // no_memory share one message.
  switch (status.kind) {
    case codec_read::complete:
      break;
    case codec_read::cannot_read:
      // EIO fills in where no errno came with the status, since an OSError with error 0 would read
      // as success.
      raise_os_error(status.error != 0 ? status.error : EIO, path);
    case codec_read::not_this_kind:
      raise(PyExc_ValueError, path +
                                  " is not an image of a format read here (PGM, PPM, PFM, "
                                  "PNG, TIFF)");
    case codec_read::invalid:
      raise(PyExc_ValueError, path + " is not a valid image: " + status.detail);
    case codec_read::unsupported:
      raise(PyExc_ValueError, path + " is an image of a kind not read here: " + status.detail);
    case codec_read::beyond_file:
      raise(PyExc_ValueError, path + " declares " + std::to_string(status.needed) +
                                  " bytes of image data, more than its " +
                                  std::to_string(status.file_bytes) + " bytes can hold");
    case codec_read::too_large:
    case codec_read::no_memory:
      raise(PyExc_MemoryError,
            "Not enough memory for the " + shape_text(status.shape) + " image in " + path);
  }
  const raster_shape& s = image.shape;
  py::dtype dtype = s.kind == sample_kind::uint8    ? py::dtype::of<std::uint8_t>()
                    : s.kind == sample_kind::uint16 ? py::dtype::of<std::uint16_t>()
                                                    : py::dtype::of<float>();
  std::vector<py::ssize_t> shape{s.height, s.width};
  // One channel gets no third axis, so a grey image comes out 2-D.
  if (s.channels > 1) shape.push_back(s.channels);
  py::array out(dtype, shape);
  auto* to = static_cast<std::uint8_t*>(out.mutable_data());
  // out was sized from the shape alone, so the samples must fill exactly that: a 2 x 3 RGB uint16
  // image is 2 * 3 * 3 * 2 = 36 bytes, and swap16 then gets 18 samples.
  std::memcpy(to, image.samples.data(), image.samples.size());
  if (s.kind == sample_kind::uint16) swap16(to, image.samples.size() / 2);
  return out;
}

// The raster shape of an array to be written as format; a Python error when it is none.
raster_shape shape_of_array(const py::array& given, image_format format) {
  raster_shape s;
  const py::dtype dtype = given.dtype();
  const std::string dtype_name = py::str(py::handle(dtype)).cast<std::string>();
  // is compares object identity with numpy's own descriptor, so a uint16 array in the other byte
  // order is refused, and swap16 may take the values to be in machine order.
  if (dtype.is(py::dtype::of<std::uint8_t>())) {
    s.kind = sample_kind::uint8;
  } else if (dtype.is(py::dtype::of<std::uint16_t>())) {
    s.kind = sample_kind::uint16;
  } else if (dtype.is(py::dtype::of<float>())) {
    s.kind = sample_kind::float32;
  } else {
    raise(PyExc_TypeError, "array must be uint8, uint16 or float32, not " + dtype_name);
  }
  if (given.ndim() != 2 && given.ndim() != 3) {
    raise(PyExc_ValueError, "array must be (rows, columns) or (rows, columns, channels), not " +
                                std::to_string(given.ndim()) + "-D");
  }
  const py::ssize_t rows = given.shape(0);
  const py::ssize_t columns = given.shape(1);
  const py::ssize_t channels = given.ndim() == 3 ? given.shape(2) : 1;
  // The bounds come before the casts to int below, which could otherwise cut a larger side to a
  // wrong value.
  if (rows < 1 || columns < 1 || rows > INT32_MAX || columns > INT32_MAX || channels < 1 ||
      channels > 4) {
    raise(PyExc_ValueError, "array is " + std::to_string(rows) + " x " + std::to_string(columns) +
                                " x " + std::to_string(channels) +
                                ": rows and columns from 1 to 2147483647, 1 to 4 channels");
  }
  s.height = static_cast<int>(rows);
  s.width = static_cast<int>(columns);
  s.channels = static_cast<int>(channels);
  if (!format_can_hold(format, s)) {
    raise(PyExc_ValueError,
          std::string(format == image_format::unknown ? "image" : format_name(format)) +
              " cannot hold a " + shape_text(s) + " " + dtype_name +
              " array (PNG: integers; PGM: one channel; PPM: three; PFM: "
              "float32 of one or three)");
  }
  return s;
}

void write_file(const std::string& path, const py::object& object) {
  // The name is judged first, so a bad extension fails before the array is converted or copied.
  const image_format format = format_of_name(path);
  if (format == image_format::unknown) {
    raise(PyExc_ValueError, path +
                                ": the extension names no format written here (.pgm, .ppm, "
                                ".pfm, .png, .tif, .tiff)");
  }
  const py::array given = py::array::ensure(object);
  if (!given) raise(PyExc_TypeError, "array is not an array");
  const raster_shape s = shape_of_array(given, format);
  // C order, as the raster lies; 16-bit samples most significant byte first.
  const py::array packed = py::array::ensure(given, py::array::c_style);
  // swap16 works in place, and packed can be the caller's own array when that is already in C
  // order, so the bytes go into a buffer of this call. A write begun again also sends the same
  // samples, even if a handler has changed the array meanwhile.
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(raster_bytes(s)));
  {
    const py::gil_scoped_release unlocked;
    std::memcpy(samples.data(), packed.data(), samples.size());
    if (s.kind == sample_kind::uint16) swap16(samples.data(), samples.size() / 2);
  }
  output_status status;
  for (;;) {
    {
      const py::gil_scoped_release unlocked;
      status = publish_output(prepare_image(format, path.c_str(), s, samples.data()));
    }
    // Given up for a signal passed to Python's handler (files/signals.h), which runs here: an
    // exception it raises ends the call, and after one that raises nothing the write begins
    // again (PEP 475). Off the main thread nothing runs here (Python runs handlers on its main
    // thread, later), and the write begins again.
    if (status.fault != output_fault::system_error || status.error != EINTR) break;
    // The GIL is held again here, as PyErr_CheckSignals requires; a nonzero result means a handler
    // raised and its exception is already set.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  // Handled ahead of the general case, which has only an error number to report.
  if (status.fault == output_fault::refused_link) {
    raise(PyExc_PermissionError, path +
                                     ": a symbolic link on its path belongs to another user "
                                     "in a sticky, world-writable directory");
  }
  if (!status.ok()) raise_os_error(status.error, path);
}

}  // namespace

void add_file_functions(py::module_& m) {
  // Python handles SIGINT itself, and whatever signal.signal gives a handler: a write stops for
  // those and lets the handler run, rather than end the interpreter.
  pass_caught_signals();
  m.def("read", &read_file, read_doc, py::arg("path"));
  m.def("write", &write_file, write_doc, py::arg("path"), py::arg("array"));
}
