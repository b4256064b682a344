// The Python module gradsolve (as gradsolve._gradsolve, re-exported by the package): numpy
// arrays in, libgradsolve's C calls, numpy arrays out. Errors become Python exceptions whose
// messages say what the command's line would say, with sizes in numpy's (rows, columns) order.
//
// An array of shape (rows, columns, channels) is taken channel by channel: each channel goes
// through exactly the call a 2-D array of that channel would, and the results are stacked back
// along the last axis.
//
// Memory: every entry adds up what it will allocate (the converted copies of its inputs, its
// outputs and the library's work memory) and weighs that against what the process may still use
// before it converts or allocates anything, so that an input that cannot be served costs nothing.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/gradsolve.h"
#include "python/files.h"

namespace py = pybind11;

namespace {

// Arguments taken as any object and checked by the module itself (so that its messages, not
// pybind11's, say what is wrong), and results, each shown in help() under its Python type.
template <class Tag>
struct typed_object {
  py::object object;
};

struct array_like_tag {
  static constexpr auto name = py::detail::const_name("numpy.typing.ArrayLike");
};
struct dtype_like_tag {
  static constexpr auto name = py::detail::const_name("numpy.typing.DTypeLike");
};
struct int_tag {
  static constexpr auto name = py::detail::const_name("int");
};
struct samples_tag {
  static constexpr auto name =
      py::detail::const_name("numpy.typing.NDArray[numpy.uint8 | numpy.uint16]");
};
struct float_array_tag {
  static constexpr auto name =
      py::detail::const_name("numpy.typing.NDArray[numpy.float32 | numpy.float64]");
};
struct field_tag {
  static constexpr auto name = py::detail::const_name(
      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]");
};
struct residual_tag {
  static constexpr auto name = py::detail::const_name("float | tuple[float, ...]");
};
struct round_trip_tag {
  static constexpr auto name = py::detail::const_name("gradsolve.RoundTrip");
};

using array_like = typed_object<array_like_tag>;
using dtype_like = typed_object<dtype_like_tag>;
using int_like = typed_object<int_tag>;
using samples_like = typed_object<samples_tag>;

}  // namespace

namespace pybind11::detail {
template <class Tag>
struct type_caster<typed_object<Tag>> {
  PYBIND11_TYPE_CASTER(typed_object<Tag>, Tag::name);
  bool load(handle source, bool /*convert*/) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const typed_object<Tag>& v, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return v.object.inc_ref();
  }
};
}  // namespace pybind11::detail

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string type_name(const py::handle& object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// ---- Shapes ----------------------------------------------------------------------------------

// An input's sides, which the C interface counts in int, as the command's files do. channels is
// 0 for a 2-D array.
struct shape {
  int rows = 0;
  int columns = 0;
  py::ssize_t channels = 0;
  std::size_t pixels() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  }
  std::size_t planes() const { return channels == 0 ? 1 : static_cast<std::size_t>(channels); }
  std::vector<py::ssize_t> sides() const {
    if (channels == 0) return {rows, columns};
    return {rows, columns, channels};
  }
};

std::string shape_text(const std::vector<py::ssize_t>& sides) {
  std::string text = "(";
  for (std::size_t i = 0; i < sides.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(sides[i]);
  }
  return text + (sides.size() == 1 ? ",)" : ")");
}

std::string shape_text(const shape& s) { return shape_text(s.sides()); }

std::vector<py::ssize_t> sides_of(const py::array& array) {
  return {array.shape(), array.shape() + array.ndim()};
}

shape shape_of(const py::array& array, const std::string& name) {
  if (array.ndim() != 2 && array.ndim() != 3) {
    raise(PyExc_ValueError, name +
                                " must be a 2-D array (rows, columns) or a 3-D one (rows, columns, "
                                "channels), not " +
                                std::to_string(array.ndim()) + "-D");
  }
  const py::ssize_t rows = array.shape(0);
  const py::ssize_t columns = array.shape(1);
  if (rows < 1 || columns < 1 || rows > INT_MAX || columns > INT_MAX) {
    raise(PyExc_ValueError, name + " has shape " + shape_text(sides_of(array)) +
                                ": rows and columns must be from 1 to " + std::to_string(INT_MAX));
  }
  const py::ssize_t channels = array.ndim() == 3 ? array.shape(2) : 0;
  if (array.ndim() == 3 && channels < 1) {
    raise(PyExc_ValueError, name + " has shape " + shape_text(sides_of(array)) +
                                ": a 3-D array needs at least one channel");
  }
  return {static_cast<int>(rows), static_cast<int>(columns), channels};
}

// ---- Inputs ----------------------------------------------------------------------------------

struct input {
  const char* name;  // the argument's name, for messages
  py::array array;   // as given, unconverted
  shape s;
};

// A field or plane: any array-like of real numbers, of 2 or 3 dimensions.
input take_real(const py::object& object, const char* name) {
  const std::string n = name;
  const py::array array = py::array::ensure(object);
  if (!array) {
    PyErr_Clear();
    raise(PyExc_TypeError, n + " is not an array of numbers");
  }
  const char kind = array.dtype().kind();
  // Something that is no array at all (None, a dict) numpy makes an array of one object: the
  // message names the argument's own type.
  if (kind == 'O' && !py::isinstance<py::array>(object)) {
    raise(PyExc_TypeError, n + " must be an array of real numbers, not " + type_name(object));
  }
  // Signed and unsigned integers and floats; not bool, complex, strings or objects.
  if (kind != 'i' && kind != 'u' && kind != 'f') {
    raise(PyExc_TypeError, n + " is not an array of real numbers: its dtype is " +
                               py::str(array.dtype()).cast<std::string>());
  }
  return {name, array, shape_of(array, n)};
}

// The command names the second file and the first: "gy.pfm is 4 x 3 pixels, but gx.pfm is ...".
void check_same_shape(const input& p, const input& first) {
  if (p.s.sides() != first.s.sides()) {
    raise(PyExc_ValueError, std::string(p.name) + " has shape " + shape_text(p.s) + ", but " +
                                first.name + " has shape " + shape_text(first.s));
  }
}

int thread_count(const py::object& threads) {
  // bool is an int to Python, but threads=True is a slip, not a count.
  if (PyBool_Check(threads.ptr()) || PyIndex_Check(threads.ptr()) == 0) {
    raise(PyExc_TypeError, "threads must be an int, not " + type_name(threads));
  }
  PyObject* index = PyNumber_Index(threads.ptr());
  if (index == nullptr) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  PyErr_Clear();
  if (overflow != 0 || value < 0 || value > 1024) {
    raise(PyExc_ValueError, "Invalid thread count '" + py::str(threads).cast<std::string>() +
                                "': give a whole number from 0 to 1024");
  }
  return static_cast<int>(value);
}

// One channel of an input, as a 2-D array (a view; the array itself when it is 2-D).
py::array channel(const input& in, py::ssize_t c) {
  if (in.s.channels == 0) return in.array;
  return in.array[py::make_tuple(py::ellipsis(), c)];
}

// numpy's floating-point warnings off while it converts: a float64 beyond float32 becomes an
// infinity, which the call then refuses with its own message, and no warning is printed first.
class quiet_numpy {
 public:
  quiet_numpy() : state_(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")) {
    state_.attr("__enter__")();
  }
  quiet_numpy(const quiet_numpy&) = delete;
  quiet_numpy& operator=(const quiet_numpy&) = delete;
  ~quiet_numpy() {
    try {
      state_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (const py::error_already_set&) {
      // Leaving a numpy context does not fail; if it did, the call's own outcome matters more.
    }
  }

 private:
  py::object state_;
};

template <class T>
using c_array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Whether the C call can read an array where it is: T itself, native order, C order.
template <class T>
bool usable_as_is(const py::array& array) {
  return py::isinstance<py::array_t<T, py::array::c_style>>(array);
}

// A channel in C order as T. Allowed only after the memory was weighed.
template <class T>
c_array<T> converted(const input& in, py::ssize_t c) {
  const py::array view = channel(in, c);
  if (usable_as_is<T>(view)) return py::reinterpret_borrow<c_array<T>>(view);
  const quiet_numpy quiet;
  auto values = c_array<T>::ensure(view);
  if (!values) {
    PyErr_Clear();
    raise(PyExc_MemoryError,
          std::string("Not enough memory for ") + in.name + " of shape " + shape_text(in.s));
  }
  return values;
}

// The bytes a channel's conversion copies: none when the array is used where it is.
template <class T>
std::size_t copy_bytes(const input& in) {
  if (in.s.channels == 0 && usable_as_is<T>(in.array)) return 0;
  if (in.s.channels == 1 && usable_as_is<T>(channel(in, 0))) return 0;
  return in.s.pixels() * sizeof(T);
}

// ---- Memory ----------------------------------------------------------------------------------

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t multiply_saturating(std::size_t a, std::size_t b) {
  return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}

// As the library: reading the limits costs about 0.2 ms, more than 1 % of a call that needs
// less than this, which is therefore attempted unweighed (an allocation refused all the same
// still raises MemoryError).
constexpr std::size_t unweighed_bytes = std::size_t{16} << 20;

std::string too_large_text(const input& in, std::size_t needed, std::size_t available) {
  return std::string(in.name) + " is too large: an array of shape " + shape_text(in.s) + " needs " +
         std::to_string(needed) + " bytes, and the process may use " + std::to_string(available);
}

// Refuses a call whose allocations, added up, exceed what the process may still use.
void weigh(const input& in, std::size_t needed, int threads) {
  if (needed < unweighed_bytes) return;
  const std::size_t available = gs_available_bytes(threads);
  if (needed > available) raise(PyExc_MemoryError, too_large_text(in, needed, available));
}

// What a call allocates: its outputs, for all channels at once, and for one channel at a time
// the conversions, the 3-D channel's contiguous results (scratch) and the library's work.
struct allocations {
  std::size_t outputs = 0;
  std::size_t per_channel = 0;
  void output(std::size_t bytes) { outputs = add_saturating(outputs, bytes); }
  void channel(std::size_t bytes) { per_channel = add_saturating(per_channel, bytes); }
  std::size_t total() const { return add_saturating(outputs, per_channel); }
};

// ---- Results ---------------------------------------------------------------------------------

template <class T>
py::array_t<T> new_array(const shape& s) {
  return py::array_t<T>(s.sides());
}

// A channel's contiguous plane into channel c of a (rows, columns, channels) array.
template <class T>
void scatter(const T* plane, std::size_t n, T* out, std::size_t channels, std::size_t c) {
  for (std::size_t i = 0; i < n; ++i) out[i * channels + c] = plane[i];
}

// Where a 3-D call's channel results go before they are scattered: the 2-D call's outputs
// themselves, or a plane of scratch.
template <class T>
struct channel_out {
  py::array_t<T> whole;
  std::vector<T> scratch;
  T* plane(const shape& s) {
    if (s.channels == 0) return whole.mutable_data();
    return scratch.data();
  }
  void finish(const shape& s, py::ssize_t c) {
    if (s.channels != 0) {
      scatter(scratch.data(), s.pixels(), whole.mutable_data(), s.planes(),
              static_cast<std::size_t>(c));
    }
  }
};

template <class T>
channel_out<T> make_channel_out(const shape& s) {
  channel_out<T> o{new_array<T>(s), {}};
  if (s.channels != 0) o.scratch.resize(s.pixels());
  return o;
}

std::string at_text(std::size_t i, const shape& s, py::ssize_t c) {
  const std::size_t w = static_cast<std::size_t>(s.columns);
  std::string text = "row " + std::to_string(i / w) + ", column " + std::to_string(i % w);
  if (s.channels != 0) text += ", channel " + std::to_string(c);
  return text;
}

// The first NaN or infinity in the converted planes, counting rows from the top and columns from
// the left, as the command reports one in a PFM; a value that was finite before the conversion
// to float32 is named for what it is.
template <class T>
[[noreturn]] void raise_not_finite(const std::vector<std::pair<const input*, const T*>>& planes,
                                   py::ssize_t c, const char* hint) {
  for (const auto& [in, values] : planes) {
    const std::size_t n = in->s.pixels();
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(values[i])) continue;
      const auto w = static_cast<std::size_t>(in->s.columns);
      py::tuple index =
          in->s.channels == 0 ? py::make_tuple(i / w, i % w) : py::make_tuple(i / w, i % w, c);
      // As given, in its own dtype: a longdouble may be finite where a double is not.
      const py::object given = in->array[index];
      if (py::module_::import("numpy").attr("isfinite")(given).cast<bool>()) {
        raise(PyExc_ValueError, std::string(in->name) + " has a value too large for " +
                                    (std::is_same_v<T, float> ? "single" : "double") +
                                    " precision at " + at_text(i, in->s, c) + ": " +
                                    py::str(given).cast<std::string>() + hint);
      }
      raise(PyExc_ValueError,
            std::string(in->name) + " has a value that is not finite at " + at_text(i, in->s, c));
    }
  }
  raise(PyExc_ValueError, "a value is not finite");
}

[[noreturn]] void raise_status(gs_status status, const input& first, std::size_t work,
                               int threads) {
  switch (status) {
    case GS_TOO_LARGE: {
      const std::size_t available = gs_available_bytes(threads);
      raise(PyExc_MemoryError, too_large_text(first, work, available));
    }
    case GS_NO_MEMORY:
      raise(PyExc_MemoryError, std::string("Not enough memory for ") + first.name + " of shape " +
                                   shape_text(first.s));
    default:
      // The arguments were checked above: any other status is a fault of the module.
      raise(PyExc_RuntimeError, gs_status_text(status));
  }
}

// ---- reconstruct -----------------------------------------------------------------------------

enum class precision { single, dual };

// The dtype argument: float32 (or None, the default), or float64.
precision precision_of(const py::object& dtype) {
  if (dtype.is_none()) return precision::single;
  py::dtype d;
  try {
    d = py::dtype::from_args(dtype);
  } catch (const py::error_already_set&) {
    raise(PyExc_TypeError, "dtype must be numpy.float32 or numpy.float64, not " +
                               py::repr(dtype).cast<std::string>());
  }
  if (d.equal(py::dtype::of<float>())) return precision::single;
  if (d.equal(py::dtype::of<double>())) return precision::dual;
  raise(PyExc_TypeError, "dtype must be numpy.float32 or numpy.float64, not " +
                             py::str(py::object(d)).cast<std::string>());
}

template <class T>
gs_status solve(const T* gx, const T* gy, const shape& s, int threads, T* out) {
  if constexpr (std::is_same_v<T, float>) {
    return gs_reconstruct(gx, gy, s.columns, s.rows, threads, out);
  } else {
    return gs_reconstruct_f64(gx, gy, s.columns, s.rows, threads, out);
  }
}

template <class T>
py::array reconstruct_as(const input& gx, const input& gy, int threads) {
  const shape& s = gx.s;
  const std::size_t work = gs_reconstruct_work_bytes(s.columns, s.rows, threads);
  allocations a;
  a.output(multiply_saturating(s.pixels() * s.planes(), sizeof(T)));
  a.channel(copy_bytes<T>(gx));
  a.channel(copy_bytes<T>(gy));
  if (s.channels != 0) a.channel(s.pixels() * sizeof(T));
  a.channel(work);
  weigh(gx, a.total(), threads);

  channel_out<T> out = make_channel_out<T>(s);
  for (py::ssize_t c = 0; c < static_cast<py::ssize_t>(s.planes()); ++c) {
    const c_array<T> x = converted<T>(gx, c);
    const c_array<T> y = converted<T>(gy, c);
    T* const o = out.plane(s);
    gs_status status = GS_OK;
    {
      const py::gil_scoped_release released;
      status = solve(x.data(), y.data(), s, threads, o);
      if (status == GS_OK) out.finish(s, c);
    }
    switch (status) {
      case GS_OK:
        break;
      case GS_NOT_FINITE:
        raise_not_finite<T>(
            {{&gx, x.data()}, {&gy, y.data()}}, c,
            std::is_same_v<T, float> ? " (reconstruct(..., dtype=numpy.float64) takes it)" : "");
      case GS_OVERFLOW:
        if constexpr (std::is_same_v<T, float>) {
          raise(PyExc_ValueError,
                "The gradients are too large: the reconstruction overflows single precision");
        } else {
          raise(PyExc_ValueError,
                "The gradients are too large for double precision: a value of 2^700 (5.3e210) "
                "or more could overflow the solve");
        }
      default:
        raise_status(status, gx, work, threads);
    }
  }
  return std::move(out.whole);
}

typed_object<float_array_tag> reconstruct(const array_like& gx_in, const array_like& gy_in,
                                          const int_like& threads_in, const dtype_like& dtype) {
  const int threads = thread_count(threads_in.object);
  const precision p = precision_of(dtype.object);
  const input gx = take_real(gx_in.object, "gx");
  const input gy = take_real(gy_in.object, "gy");
  check_same_shape(gy, gx);
  if (p == precision::single) return {reconstruct_as<float>(gx, gy, threads)};
  return {reconstruct_as<double>(gx, gy, threads)};
}

// ---- gradients -------------------------------------------------------------------------------

typed_object<field_tag> gradients(const array_like& image_in) {
  const input image = take_real(image_in.object, "image");
  const shape& s = image.s;
  allocations a;
  a.output(multiply_saturating(s.pixels() * s.planes(), 2 * sizeof(float)));
  a.channel(copy_bytes<float>(image));
  if (s.channels != 0) a.channel(2 * s.pixels() * sizeof(float));
  weigh(image, a.total(), 1);

  channel_out<float> gx = make_channel_out<float>(s);
  channel_out<float> gy = make_channel_out<float>(s);
  for (py::ssize_t c = 0; c < static_cast<py::ssize_t>(s.planes()); ++c) {
    const c_array<float> values = converted<float>(image, c);
    float* const x = gx.plane(s);
    float* const y = gy.plane(s);
    gs_status status = GS_OK;
    {
      const py::gil_scoped_release released;
      status = gs_gradients(values.data(), s.columns, s.rows, x, y);
      if (status == GS_OK) {
        gx.finish(s, c);
        gy.finish(s, c);
      }
    }
    switch (status) {
      case GS_OK:
        break;
      case GS_NOT_FINITE:
        raise_not_finite<float>({{&image, values.data()}}, c, "");
      case GS_OVERFLOW:
        raise(PyExc_ValueError,
              "The gradients of image overflow single precision: two neighbouring values differ "
              "by more than 3.4e38" +
                  (s.channels == 0 ? std::string() : " in channel " + std::to_string(c)));
      default:
        raise_status(status, image, 0, 1);
    }
  }
  return {py::make_tuple(std::move(gx.whole), std::move(gy.whole))};
}

// ---- integrability_residual ------------------------------------------------------------------

typed_object<residual_tag> integrability_residual(const array_like& f_in, const array_like& gx_in,
                                                  const array_like& gy_in) {
  const input f = take_real(f_in.object, "f");
  const input gx = take_real(gx_in.object, "gx");
  const input gy = take_real(gy_in.object, "gy");
  check_same_shape(gx, f);
  check_same_shape(gy, f);
  allocations a;
  for (const input* in : {&f, &gx, &gy}) a.channel(copy_bytes<float>(*in));
  weigh(f, a.total(), 1);

  py::list residuals;
  for (py::ssize_t c = 0; c < static_cast<py::ssize_t>(f.s.planes()); ++c) {
    const c_array<float> fv = converted<float>(f, c);
    const c_array<float> x = converted<float>(gx, c);
    const c_array<float> y = converted<float>(gy, c);
    double residual = 0.0;
    gs_status status = GS_OK;
    {
      const py::gil_scoped_release released;
      status = gs_integrability_residual(fv.data(), x.data(), y.data(), f.s.columns, f.s.rows,
                                         &residual);
    }
    if (status == GS_NOT_FINITE) {
      raise_not_finite<float>({{&f, fv.data()}, {&gx, x.data()}, {&gy, y.data()}}, c, "");
    }
    if (status != GS_OK) raise_status(status, f, 0, 1);
    residuals.append(residual);
  }
  if (f.s.channels == 0) return {residuals[0]};
  return {py::tuple(residuals)};
}

// ---- The round trip --------------------------------------------------------------------------

// The image's samples in native order and C order: uint8 as a PGM with a maximum grey value up
// to 255 holds them, uint16 as one above it. A uint8 or native uint16 array in C order is used
// as it is.
template <class Sample>
py::tuple round_trip_of(const input& image, int threads) {
  const shape& s = image.s;
  const std::size_t n = s.pixels();
  const std::size_t work =
      gs_round_trip_work_bytes(s.columns, s.rows, static_cast<int>(sizeof(Sample)), threads);
  // Per pixel and channel: two sample planes and two float planes.
  const std::size_t pixel_bytes = 2 * sizeof(Sample) + 2 * sizeof(float);
  allocations a;
  a.output(multiply_saturating(n * s.planes(), pixel_bytes));
  a.channel(copy_bytes<Sample>(image));
  if (s.channels != 0) a.channel(multiply_saturating(n, pixel_bytes));
  a.channel(work);
  weigh(image, a.total(), threads);

  channel_out<Sample> reconstructed = make_channel_out<Sample>(s);
  channel_out<Sample> error = make_channel_out<Sample>(s);
  channel_out<float> reconstruction = make_channel_out<float>(s);
  channel_out<float> difference = make_channel_out<float>(s);
  std::vector<double> errors;
  for (py::ssize_t c = 0; c < static_cast<py::ssize_t>(s.planes()); ++c) {
    const c_array<Sample> in = converted<Sample>(image, c);
    Sample* const r = reconstructed.plane(s);
    Sample* const e = error.plane(s);
    float* const rf = reconstruction.plane(s);
    float* const df = difference.plane(s);
    const Sample* const samples = in.data();
    float mse = 0.0f;
    gs_status status = GS_OK;
    {
      const py::gil_scoped_release released;
      if constexpr (sizeof(Sample) == 1) {
        status = gs_round_trip_8(samples, s.columns, s.rows, threads, r, e, &mse, rf, df);
      } else {
        status = gs_round_trip_16(samples, s.columns, s.rows, threads, r, e, &mse, rf, df);
      }
      if (status == GS_OK) {
        reconstructed.finish(s, c);
        error.finish(s, c);
        reconstruction.finish(s, c);
        difference.finish(s, c);
      }
    }
    if (status != GS_OK) raise_status(status, image, work, threads);
    // The float the command prints with %f, exactly, as a Python float.
    errors.push_back(static_cast<double>(mse));
  }
  py::object mse = py::float_(errors[0]);
  if (s.channels != 0) {
    py::list figures;
    for (const double e : errors) figures.append(e);
    mse = py::tuple(figures);
  }
  return py::make_tuple(std::move(reconstructed.whole), std::move(error.whole), mse,
                        std::move(reconstruction.whole), std::move(difference.whole));
}

typed_object<round_trip_tag> round_trip(const samples_like& image_in, const int_like& threads_in) {
  const int threads = thread_count(threads_in.object);
  const py::array array = py::array::ensure(image_in.object);
  if (!array) {
    PyErr_Clear();
    raise(PyExc_TypeError, "image is not an array of numbers");
  }
  const py::dtype dtype = array.dtype();
  if (dtype.kind() == 'O' && !py::isinstance<py::array>(image_in.object)) {
    raise(PyExc_TypeError,
          "image must be an array of uint8 or uint16 samples, not " + type_name(image_in.object));
  }
  // A PGM's samples: one byte, or two. Any other dtype would need a rule (clamp? scale?) that
  // the command does not have, so it is refused rather than guessed.
  if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2)) {
    raise(PyExc_TypeError, "image must be an array of uint8 or uint16 samples: its dtype is " +
                               py::str(array.dtype()).cast<std::string>());
  }
  const input image{"image", array, shape_of(array, "image")};
  const py::tuple fields = dtype.itemsize() == 1 ? round_trip_of<std::uint8_t>(image, threads)
                                                 : round_trip_of<std::uint16_t>(image, threads);
  return {py::module_::import("gradsolve._gradsolve").attr("RoundTrip")(*fields)};
}

constexpr const char* module_doc =
    R"(Gradient-domain image reconstruction, bit-identical to the GradSolve command.

Planes are 2-D arrays of shape (rows, columns): row k from the top, column l from the left.
The gradient field of an image f, by forward differences:

    gx[k, l] = f[k, l + 1] - f[k, l]     (the last column of gx lies outside the field)
    gy[k, l] = f[k + 1, l] - f[k, l]     (the last row of gy lies outside the field)

Fields and planes may be any array-like of real numbers; they are taken as float32 (float64
rounded to the nearest float32; reconstruct(..., dtype=numpy.float64) keeps double precision
throughout), and a float32 array in C order is used without a copy. round_trip takes an image
of uint8 or uint16 samples, as a PGM holds them. An array of shape (rows, columns, channels),
a colour image, is taken channel by channel, each channel exactly as the 2-D call on it.
Results are arrays in C order. Every function releases the GIL while it computes.

Errors: ValueError for a wrong number of dimensions, mismatched shapes, empty arrays, values
that are not finite or too large, and thread counts out of range; TypeError for an argument of
the wrong type (input that is not numeric, for round_trip not uint8 or uint16, threads not an
int, dtype neither float32 nor float64); MemoryError, naming the bytes needed and the bytes the
process may use, for input too large for that memory (checked before anything is copied).)";

constexpr const char* reconstruct_doc = R"(Rebuild an image from its gradient field.

Solves the Poisson equation with Neumann boundaries through cosine transforms and returns the
least-squares reconstruction with zero mean, an array of the fields' shape. With the default
dtype, float32, these are exactly the floats `GradSolve --gradients` computes before it shifts
its result to minimum 0 (subtract the minimum in float32 to get its Reconstructed.pfm). With
dtype=numpy.float64 the fields are taken as float64 and the divergence, the solve and the
result are double precision throughout (the exact cosine-transform solve, to double rounding).
The last column of gx and the last row of gy are ignored. Fields of shape (rows, columns,
channels) give a result of that shape, each channel solved on its own.

threads: worker threads, 1 to 1024, or 0 for one per CPU the process may use. The result is
the same, bit for bit, for every count.)";

constexpr const char* gradients_doc = R"(The forward-difference gradient field (gx, gy) of an image.

Both are float32 arrays of the image's shape, each difference formed in double precision and
rounded once to float32; the last column of gx and the last row of gy are 0, as in the
command. An image of shape (rows, columns, channels) gives fields of that shape, channel by
channel. reconstruct(*gradients(image)) is the image minus its mean, up to rounding.)";

constexpr const char* residual_doc = R"(How far (gx, gy) is from being the gradient of f.

The root mean square, over the (W - 1) x H entries of gx and the W x (H - 1) entries of gy
inside the field, of f's forward differences (in double precision) minus the given gradients;
0.0 for a 1 x 1 plane. With f the reconstruction shifted to minimum 0, it is the figure
`GradSolve --gradients` prints as "Integrability residual = %g". Arrays of shape (rows,
columns, channels) give a tuple of one residual per channel.)";

constexpr const char* round_trip_doc = R"(The command's round trip of an image, bit for bit.

What `GradSolve --float image.pgm` computes and writes: the image's forward-difference
gradients, the Poisson solve from them alone, the reconstruction shifted to minimum 0 and its
difference from the image (shifted to minimum 0 likewise). image is an array of uint8 samples
(a PGM with a maximum grey value up to 255) or uint16 samples (one above 255), in any byte
order and memory layout; other dtypes raise TypeError, since the command has no rule that
would turn them into samples. Returns a RoundTrip:

    reconstructed      Reconstructed.pgm's samples, of the image's dtype
    error              Error.pgm's samples, of the image's dtype
    mean_square_error  the float the command prints as "Mean square error = %f"
    reconstruction     Reconstructed.pfm's floats, float32
    difference         Error.pfm's floats, float32

A sample is its value truncated toward zero, of which the low 8 bits (16) are kept, with no
clamping: a value a hair below 5 gives 4, a difference of -1 gives 255 (65535).

An image of shape (rows, columns, channels) is a round trip per channel, each with its own
minimum, solve and shift: the arrays have the image's shape and mean_square_error is a tuple of
one figure per channel.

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
      {"mean_square_error",
       "The float the command prints as \"Mean square error = %f\" (a tuple of one per channel "
       "for a 3-D image)"},
      {"reconstruction", "Reconstructed.pfm's floats, float32"},
      {"difference", "Error.pfm's floats, float32"},
  }};
  for (const auto& [name, doc] : fields) round_trip_type.attr(name).attr("__doc__") = doc;
  m.attr("RoundTrip") = round_trip_type;
}

// ---- Poisson editing: the planes as the package's front (gradsolve/__init__.py) prepared them,
// checked there with messages in numpy's terms; here only what the C calls return.

using float_array = c_array<float>;
using mask_array = c_array<std::uint8_t>;

const float* optional_data(const py::object& o, float_array& keep) {
  if (o.is_none()) return nullptr;
  keep = float_array::ensure(o);
  if (!keep) raise(PyExc_MemoryError, "Not enough memory for a copy of an input");
  return keep.data();
}

// The front names the argument and the pixel for the statuses it can place: it matches these
// texts exactly.
[[noreturn]] void raise_editing(gs_status status) {
  switch (status) {
    case GS_NOT_FINITE:
      raise(PyExc_ValueError, "a value is not finite");
    case GS_NEGATIVE_WEIGHT:
      raise(PyExc_ValueError, "a weight is negative");
    case GS_OUTSIDE_TARGET:
      raise(PyExc_ValueError, "the mask reaches outside the target");
    case GS_OVERFLOW:
      raise(PyExc_ValueError, "The solution overflows single precision");
    case GS_TOO_LARGE:
      raise(PyExc_MemoryError, "The problem is too large for the memory the process may use");
    case GS_NO_MEMORY:
      raise(PyExc_MemoryError, "Not enough memory for the solve");
    default:
      // The front checked the arguments: any other status is a fault of the module.
      raise(PyExc_RuntimeError, gs_status_text(status));
  }
}

py::tuple editing_result(const py::array_t<float>& out, const gs_solve_report& r) {
  return py::make_tuple(out, r.unknowns, r.iterations, r.residual);
}

py::tuple solve_planes(const float_array& gx, const float_array& gy, const py::object& mask_in,
                       const py::object& boundary_in, const py::object& wx_in,
                       const py::object& wy_in, double screen, const py::object& data_in,
                       int threads) {
  mask_array mask;
  float_array boundary;
  float_array wx;
  float_array wy;
  float_array data;
  gs_problem p{};
  p.height = static_cast<int>(gx.shape(0));
  p.width = static_cast<int>(gx.shape(1));
  p.gx = gx.data();
  p.gy = gy.data();
  if (!mask_in.is_none()) {
    mask = mask_array::ensure(mask_in);
    if (!mask) raise(PyExc_MemoryError, "Not enough memory for a copy of the mask");
    p.mask = mask.data();
  }
  p.boundary = optional_data(boundary_in, boundary);
  p.wx = optional_data(wx_in, wx);
  p.wy = optional_data(wy_in, wy);
  p.screen = screen;
  p.data = optional_data(data_in, data);
  py::array_t<float> out({static_cast<py::ssize_t>(p.height), static_cast<py::ssize_t>(p.width)});
  float* const o = out.mutable_data();
  gs_solve_report report{};
  gs_status status = GS_OK;
  {
    const py::gil_scoped_release released;
    status = gs_solve(&p, threads, o, &report);
  }
  if (status != GS_OK) raise_editing(status);
  return editing_result(out, report);
}

py::tuple clone_planes(const float_array& target, const float_array& source, const mask_array& mask,
                       long long row, long long column, bool mix, int threads) {
  const int h = static_cast<int>(target.shape(0));
  const int w = static_cast<int>(target.shape(1));
  const int sh = static_cast<int>(source.shape(0));
  const int sw = static_cast<int>(source.shape(1));
  py::array_t<float> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  float* const o = out.mutable_data();
  gs_solve_report report{};
  gs_status status = GS_OK;
  // The front refused offsets beyond int with the placement's message.
  const auto r = static_cast<int>(row);
  const auto c = static_cast<int>(column);
  {
    const py::gil_scoped_release released;
    status = gs_clone(target.data(), w, h, source.data(), sw, sh, mask.data(), r, c,
                      mix ? GS_CLONE_MIX : GS_CLONE_IMPORT, threads, o, &report);
  }
  if (status != GS_OK) raise_editing(status);
  return editing_result(out, report);
}

}  // namespace

PYBIND11_MODULE(_gradsolve, m) {
  m.doc() = module_doc;
  m.attr("__version__") = gs_version();
  const py::object float32 = py::module_::import("numpy").attr("float32");
  m.def("reconstruct", &reconstruct, reconstruct_doc, py::arg("gx"), py::arg("gy"), py::kw_only(),
        py::arg("threads") = 1, py::arg_v("dtype", float32, "numpy.float32"));
  m.def("gradients", &gradients, gradients_doc, py::arg("image"));
  m.def("integrability_residual", &integrability_residual, residual_doc, py::arg("f"),
        py::arg("gx"), py::arg("gy"));
  add_round_trip_type(m);
  m.def("round_trip", &round_trip, round_trip_doc, py::arg("image"), py::kw_only(),
        py::arg("threads") = 1);
  m.def("_solve", &solve_planes, "The editing solve over prepared planes (see gradsolve.solve).");
  m.def("_clone", &clone_planes, "One plane's clone over prepared planes (see gradsolve.clone).");
  add_file_functions(m);
}
