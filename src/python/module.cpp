// The Python module gradsolve (as gradsolve._gradsolve, re-exported by the package): numpy
// arrays in, libgradsolve's C calls, numpy arrays out. Errors become Python exceptions whose
// messages say what the command's line would say.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "capi/gradsolve.h"
#include "python/files.h"

namespace py = pybind11;

namespace {

// What the C calls take: float32 in C order. A float32 C-ordered array is used as it is, without
// a copy; anything else numeric is converted by numpy (float64 rounded to the nearest float32,
// Fortran order and strides copied).
using float_array = py::array_t<float, py::array::c_style | py::array::forcecast>;

struct plane {
  const char* name;  // the argument's name, for messages
  float_array values;
  int width;
  int height;
  const float* data() const { return values.data(); }
};

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string size_text(py::ssize_t width, py::ssize_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

struct plane_shape {
  int width;
  int height;
};

std::string no_memory_text(const plane_shape& s) {
  return "Not enough memory for a " + size_text(s.width, s.height) + " image";
}

// A 2-D array's sides, which the C interface counts in int, as the command's files do.
plane_shape shape_of(const py::array& array, const std::string& name) {
  if (array.ndim() != 2) {
    raise(PyExc_ValueError, name + " must be a 2-D array (height x width), not " +
                                std::to_string(array.ndim()) + "-D");
  }
  const py::ssize_t height = array.shape(0);
  const py::ssize_t width = array.shape(1);
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) {
    raise(PyExc_ValueError, name + " is " + size_text(width, height) +
                                " pixels (width x height): width and height must be from 1 to " +
                                std::to_string(INT_MAX));
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

plane as_plane(const py::object& object, const char* name) {
  const py::array array = py::array::ensure(object);
  const std::string n = name;
  if (!array) raise(PyExc_TypeError, n + " is not an array of numbers");
  const char kind = array.dtype().kind();
  // Signed and unsigned integers and floats; not bool, complex, strings or objects.
  if (kind != 'i' && kind != 'u' && kind != 'f') {
    raise(PyExc_TypeError, n + " is not an array of real numbers: its dtype is " +
                               py::str(array.dtype()).cast<std::string>());
  }
  const plane_shape shape = shape_of(array, name);
  float_array values = float_array::ensure(array);
  // A numeric array converts unless memory runs out; ensure() leaves no error set.
  if (!values) raise(PyExc_MemoryError, no_memory_text(shape));
  return {name, std::move(values), shape.width, shape.height};
}

// The command names the second file and the first: "gy.pfm is 4 x 3 pixels, but gx.pfm is 5 x 3".
void check_same_size(const plane& p, const plane& first) {
  if (p.width != first.width || p.height != first.height) {
    raise(PyExc_ValueError, std::string(p.name) + " is " + size_text(p.width, p.height) +
                                " pixels, but " + first.name + " is " +
                                size_text(first.width, first.height));
  }
}

int thread_count(const py::object& threads) {
  long long value = -1;
  PyObject* index = PyNumber_Index(threads.ptr());
  if (index != nullptr) {
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) value = -1;
  }
  PyErr_Clear();
  if (value < 0 || value > 1024) {
    raise(PyExc_ValueError, "Invalid thread count '" + py::str(threads).cast<std::string>() +
                                "': give a whole number from 0 to 1024");
  }
  return static_cast<int>(value);
}

// The first NaN or infinity, counting rows from the top and columns from the left, as the
// command reports one in a PFM.
[[noreturn]] void raise_not_finite(std::initializer_list<const plane*> planes) {
  for (const plane* p : planes) {
    const auto w = static_cast<std::size_t>(p->width);
    const std::size_t n = w * static_cast<std::size_t>(p->height);
    const float* v = p->data();
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(v[i])) {
        raise(PyExc_ValueError, std::string(p->name) + " has a value that is not finite at row " +
                                    std::to_string(i / w) + ", column " + std::to_string(i % w));
      }
    }
  }
  raise(PyExc_ValueError, "a value is not finite");
}

// Turns a status other than GS_OK into its exception; planes are the call's inputs in order.
void check(gs_status status, std::initializer_list<const plane*> planes) {
  const plane& first = **planes.begin();
  const std::string size = size_text(first.width, first.height);
  switch (status) {
    case GS_OK:
      return;
    case GS_NOT_FINITE:
      raise_not_finite(planes);
    case GS_OVERFLOW:
      raise(PyExc_ValueError,
            "The gradients are too large: the reconstruction overflows single precision");
    case GS_TOO_LARGE:
      raise(PyExc_MemoryError, std::string(first.name) + " is too large: " + size + " pixels");
    case GS_NO_MEMORY:
      raise(PyExc_MemoryError, "Not enough memory for a " + size + " image");
    default:
      // The arguments were checked above: any other status is a fault of the module.
      raise(PyExc_RuntimeError, gs_status_text(status));
  }
}

py::array_t<float> new_plane(const plane& like) {
  return py::array_t<float>(
      {static_cast<py::ssize_t>(like.height), static_cast<py::ssize_t>(like.width)});
}

py::array_t<float> reconstruct(const py::object& gx_in, const py::object& gy_in,
                               const py::object& threads_in) {
  const int threads = thread_count(threads_in);
  const plane gx = as_plane(gx_in, "gx");
  const plane gy = as_plane(gy_in, "gy");
  check_same_size(gy, gx);
  py::array_t<float> out = new_plane(gx);
  float* const o = out.mutable_data();
  gs_status status = GS_OK;
  {
    const py::gil_scoped_release released;
    status = gs_reconstruct(gx.data(), gy.data(), gx.width, gx.height, threads, o);
  }
  check(status, {&gx, &gy});
  return out;
}

py::tuple gradients(const py::object& image_in) {
  const plane image = as_plane(image_in, "image");
  py::array_t<float> gx = new_plane(image);
  py::array_t<float> gy = new_plane(image);
  float* const x = gx.mutable_data();
  float* const y = gy.mutable_data();
  gs_status status = GS_OK;
  {
    const py::gil_scoped_release released;
    status = gs_gradients(image.data(), image.width, image.height, x, y);
  }
  check(status, {&image});
  return py::make_tuple(gx, gy);
}

double integrability_residual(const py::object& f_in, const py::object& gx_in,
                              const py::object& gy_in) {
  const plane f = as_plane(f_in, "f");
  const plane gx = as_plane(gx_in, "gx");
  const plane gy = as_plane(gy_in, "gy");
  check_same_size(gx, f);
  check_same_size(gy, f);
  double residual = 0.0;
  gs_status status = GS_OK;
  {
    const py::gil_scoped_release released;
    status =
        gs_integrability_residual(f.data(), gx.data(), gy.data(), f.width, f.height, &residual);
  }
  check(status, {&f, &gx, &gy});
  return residual;
}

// ---- The round trip --------------------------------------------------------------------------

// The image's samples in native order and C order: uint8 as a PGM with a maximum grey value up
// to 255 holds them, uint16 as one above it. A uint8 or native uint16 array in C order is used
// as it is.
template <class Sample>
using sample_array = py::array_t<Sample, py::array::c_style | py::array::forcecast>;

template <class Sample>
py::tuple round_trip_of(const py::array& image, const plane_shape& shape, int threads) {
  const auto in = sample_array<Sample>::ensure(image);
  if (!in) raise(PyExc_MemoryError, no_memory_text(shape));
  const std::array<py::ssize_t, 2> sides{shape.height, shape.width};
  py::array_t<Sample> reconstructed(sides);
  py::array_t<Sample> error(sides);
  py::array_t<float> reconstruction(sides);
  py::array_t<float> difference(sides);
  Sample* const r = reconstructed.mutable_data();
  Sample* const e = error.mutable_data();
  float* const rf = reconstruction.mutable_data();
  float* const df = difference.mutable_data();
  const Sample* const samples = in.data();
  float mse = 0.0f;
  gs_status status = GS_OK;
  {
    const py::gil_scoped_release released;
    if constexpr (sizeof(Sample) == 1) {
      status = gs_round_trip_8(samples, shape.width, shape.height, threads, r, e, &mse, rf, df);
    } else {
      status = gs_round_trip_16(samples, shape.width, shape.height, threads, r, e, &mse, rf, df);
    }
  }
  switch (status) {
    case GS_OK:
      break;
    case GS_TOO_LARGE:
      raise(PyExc_MemoryError,
            "image is too large: " + size_text(shape.width, shape.height) + " pixels");
    case GS_NO_MEMORY:
      raise(PyExc_MemoryError, no_memory_text(shape));
    default:
      // The arguments were checked above: any other status is a fault of the module.
      raise(PyExc_RuntimeError, gs_status_text(status));
  }
  // The float the command prints with %f, exactly, as a Python float.
  return py::make_tuple(reconstructed, error, static_cast<double>(mse), reconstruction, difference);
}

py::object round_trip(const py::object& image_in, const py::object& threads_in) {
  const int threads = thread_count(threads_in);
  const py::array image = py::array::ensure(image_in);
  if (!image) raise(PyExc_TypeError, "image is not an array of numbers");
  const py::dtype dtype = image.dtype();
  // A PGM's samples: one byte, or two. Any other dtype would need a rule (clamp? scale?) that
  // the command does not have, so it is refused rather than guessed.
  if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2)) {
    raise(PyExc_TypeError, "image must be an array of uint8 or uint16 samples: its dtype is " +
                               py::str(image.dtype()).cast<std::string>());
  }
  const plane_shape shape = shape_of(image, "image");
  const py::tuple fields = dtype.itemsize() == 1
                               ? round_trip_of<std::uint8_t>(image, shape, threads)
                               : round_trip_of<std::uint16_t>(image, shape, threads);
  return py::module_::import("gradsolve._gradsolve").attr("RoundTrip")(*fields);
}

constexpr const char* module_doc =
    R"(Gradient-domain image reconstruction, bit-identical to the GradSolve command.

Planes are 2-D arrays of shape (height, width): row k from the top, column l from the left.
The gradient field of an image f, by forward differences:

    gx[k, l] = f[k, l + 1] - f[k, l]     (the last column of gx lies outside the field)
    gy[k, l] = f[k + 1, l] - f[k, l]     (the last row of gy lies outside the field)

Fields and planes may be any 2-D array-like of real numbers; they are taken as float32
(float64 rounded to the nearest float32), and a float32 array in C order is used without a
copy. round_trip takes an image of uint8 or uint16 samples, as a PGM holds them. Results are
arrays in C order. Every function releases the GIL while it computes.

Errors: ValueError for a wrong number of dimensions, mismatched shapes, empty arrays, values
that are not finite and bad thread counts; TypeError for input that is not numeric (for
round_trip, not uint8 or uint16); MemoryError for input too large for the memory the process
may use.)";

constexpr const char* reconstruct_doc = R"(Rebuild an image from its gradient field.

Solves the Poisson equation with Neumann boundaries through cosine transforms and returns the
least-squares reconstruction with zero mean, a float32 array of shape (height, width). These
are exactly the floats `GradSolve --gradients` computes before it shifts its result to
minimum 0 (subtract the minimum in float32 to get its Reconstructed.pfm). The last column of
gx and the last row of gy are ignored.

threads: worker threads, 1 to 1024, or 0 for one per CPU the process may use. The result is
the same, bit for bit, for every count.)";

constexpr const char* gradients_doc = R"(The forward-difference gradient field (gx, gy) of an image.

Both are float32 arrays of the image's shape, each difference formed in double precision and
rounded once to float32; the last column of gx and the last row of gy are 0, as in the
command. reconstruct(*gradients(image)) is the image minus its mean, up to rounding.)";

constexpr const char* residual_doc = R"(How far (gx, gy) is from being the gradient of f.

The root mean square, over the (W - 1) x H entries of gx and the W x (H - 1) entries of gy
inside the field, of f's forward differences (in double precision) minus the given gradients;
0.0 for a 1 x 1 plane. With f the reconstruction shifted to minimum 0, it is the figure
`GradSolve --gradients` prints as "Integrability residual = %g".)";

constexpr const char* round_trip_doc = R"(The command's round trip of an image, bit for bit.

What `GradSolve --float image.pgm` computes and writes: the image's forward-difference
gradients, the Poisson solve from them alone, the reconstruction shifted to minimum 0 and its
difference from the image (shifted to minimum 0 likewise). image is a 2-D array of uint8
samples (a PGM with a maximum grey value up to 255) or uint16 samples (one above 255), in any
byte order and memory layout; other dtypes raise TypeError, since the command has no rule that
would turn them into samples. Returns a RoundTrip:

    reconstructed      Reconstructed.pgm's samples, of the image's dtype
    error              Error.pgm's samples, of the image's dtype
    mean_square_error  the float the command prints as "Mean square error = %f"
    reconstruction     Reconstructed.pfm's floats, float32
    difference         Error.pfm's floats, float32

A sample is its value truncated toward zero, of which the low 8 bits (16) are kept, with no
clamping: a value a hair below 5 gives 4, a difference of -1 gives 255 (65535).

threads: worker threads, 1 to 1024, or 0 for one per CPU the process may use. The result is
the same, bit for bit, for every count.)";

constexpr const char* round_trip_type_doc =
    "The outputs of round_trip: (reconstructed, error, mean_square_error, reconstruction, "
    "difference).";

// The named tuple round_trip returns, a module attribute so that it pickles and shows its name.
void add_round_trip_type(py::module_& m) {
  const py::object round_trip_type =
      py::module_::import("collections")
          .attr("namedtuple")("RoundTrip",
                              py::make_tuple("reconstructed", "error", "mean_square_error",
                                             "reconstruction", "difference"),
                              py::arg("module") = "gradsolve");
  round_trip_type.attr("__doc__") = round_trip_type_doc;
  const std::array<std::pair<const char*, const char*>, 5> fields{{
      {"reconstructed", "Reconstructed.pgm's samples, uint8 or uint16 as the image"},
      {"error", "Error.pgm's samples, uint8 or uint16 as the image"},
      {"mean_square_error", "The float the command prints as \"Mean square error = %f\""},
      {"reconstruction", "Reconstructed.pfm's floats, float32"},
      {"difference", "Error.pfm's floats, float32"},
  }};
  for (const auto& [name, doc] : fields) round_trip_type.attr(name).attr("__doc__") = doc;
  m.attr("RoundTrip") = round_trip_type;
}

}  // namespace

PYBIND11_MODULE(_gradsolve, m) {
  m.doc() = module_doc;
  m.attr("__version__") = gs_version();
  m.def("reconstruct", &reconstruct, reconstruct_doc, py::arg("gx"), py::arg("gy"), py::kw_only(),
        py::arg("threads") = 1);
  m.def("gradients", &gradients, gradients_doc, py::arg("image"));
  m.def("integrability_residual", &integrability_residual, residual_doc, py::arg("f"),
        py::arg("gx"), py::arg("gy"));
  add_round_trip_type(m);
  m.def("round_trip", &round_trip, round_trip_doc, py::arg("image"), py::kw_only(),
        py::arg("threads") = 1);
  add_file_functions(m);
}
