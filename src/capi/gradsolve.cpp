#include "capi/gradsolve.h"

#include <fftw3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "codecs/format.h"
#include "codecs/raster.h"
#include "editing/clone.h"
#include "editing/poisson.h"
#include "files/output.h"
#include "netpbm/samples.h"
#include "parallel/parallel_for.h"
#include "platform/cpus.h"
#include "platform/memory.h"
#include "roundtrip/gradient_solve.h"
#include "roundtrip/image_round_trip.h"
#include "roundtrip/stages.h"
#include "roundtrip/workspace.h"
#include "solver/gradients.h"

namespace {

struct plane_size {
  std::size_t w;
  std::size_t h;
  std::size_t n;  // w * h: each side is below 2^31, so it cannot wrap
};

plane_size size_of(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  return {w, h, w * h};
}

// What one scan of a plane finds: a NaN or an infinity, and a finite value of magnitude at
// least 2^large_exponent. A float or double is NaN or infinite exactly when its exponent bits are
// all ones, and of magnitude 2^e or more exactly when its biased exponent is e + bias or more; a
// test of the bits that never branches lets the scan vectorise.
struct scan_result {
  bool finite;
  bool large;
};

template <class Real, class Bits>
scan_result scan(const Real* p, std::size_t n, int large_exponent) {
  static_assert(sizeof(Real) == sizeof(Bits));
  constexpr int mantissa_bits = std::numeric_limits<Real>::digits - 1;
  constexpr int bias = std::numeric_limits<Real>::max_exponent - 1;
  constexpr Bits exponent_mask =
      static_cast<Bits>(((Bits{1} << (8 * sizeof(Bits) - 1 - mantissa_bits)) - 1) << mantissa_bits);
  const auto large_bits =
      static_cast<Bits>(static_cast<Bits>(large_exponent + bias) << mantissa_bits);
  Bits not_finite = 0;
  Bits large = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Bits bits = 0;
    std::memcpy(&bits, p + i, sizeof bits);
    const Bits e = bits & exponent_mask;
    not_finite |= static_cast<Bits>(e == exponent_mask);
    large |= static_cast<Bits>(e >= large_bits);
  }
  return {not_finite == 0, large != 0};
}

scan_result scan(const float* p, std::size_t n, int large_exponent) {
  return scan<float, std::uint32_t>(p, n, large_exponent);
}
scan_result scan(const double* p, std::size_t n, int large_exponent) {
  return scan<double, std::uint64_t>(p, n, large_exponent);
}

bool all_finite(const float* p, std::size_t n) { return scan(p, n, 127).finite; }

// Below 2^127 in magnitude, no difference of two floats exceeds FLT_MAX = 2^128 - 2^104 (the
// largest float below 2^127 is 2^127 - 2^103), so the gradients cannot overflow.
constexpr int gradient_overflow_exponent = 127;

// Below 2^125 in magnitude, the divergence's float stores (a difference of gy values, one of gx
// values, their sum) stay below 2^127 and cannot overflow.
constexpr int divergence_overflow_exponent = 125;

// Whether the field's divergence, formed in floats exactly as the solve forms it, overflows.
bool divergence_overflows(const float* gx, const float* gy, const plane_size& s) {
  std::vector<double> row(s.w);
  for (std::size_t k = 0; k < s.h; ++k) {
    divergence_row(gx, gy, s.w, s.h, k, row.data());
    if (!std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); })) {
      return true;
    }
  }
  return false;
}

// The double solve's bound: the divergence is at most 4 |g|; the two forward transforms multiply
// it by at most 2 W and 2 H, the Laplacian's smallest eigenvalue divides by as little as
// pi^2 / max(W, H)^2, the backward transforms multiply by 2 H and 2 W again and the scale divides
// by 4 W H: with sides below 2^31 that is under 2^190 |g|, and Bluestein's convolutions (lengths
// below 2^33) add at most 2^66. Fields below 2^700 in magnitude therefore never overflow double
// precision anywhere in the solve, with a margin; larger ones are refused before it starts.
constexpr int double_field_exponent = 700;

std::size_t add_saturating(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

// Beyond this many pixels the byte counts below could wrap; such a field never fits anyway.
constexpr std::size_t most_pixels = SIZE_MAX / 64;

// Reading the limits takes some fifteen small files under /proc and /sys, about 0.2 ms: more
// than 1 % of a call that needs less than this (a million pixels or so), which is therefore
// attempted unchecked; where its memory is refused all the same, the status says so.
constexpr std::size_t unchecked_bytes = std::size_t{16} << 20;

// The command's size check (weigh_workspace) over the table the call allocates from: what may
// become resident against the control groups' headroom and the machine's memory, and with the
// workers' stacks against the address-space limits.
bool table_fits(const workspace& table, int threads) {
  if (workspace_bytes(table) < unchecked_bytes) return true;
  return weigh_workspace(table, threads).fits;
}

// The solve's table: what gs_reconstruct and gs_reconstruct_f64 allocate from.
workspace solve_table(const plane_size& s, int threads) {
  return gradient_solve_workspace(static_cast<int>(s.w), static_cast<int>(s.h), threads);
}

std::size_t solve_bytes(const plane_size& s, int threads) {
  return workspace_bytes(solve_table(s, threads));
}

bool fits_in_memory(const plane_size& s, int threads) {
  return s.n <= most_pixels && table_fits(solve_table(s, threads), threads);
}

// The round trip's workspace as the command weighs it, less the rows the library's caller holds
// already: the image raster and the error raster, which are the call's reconstructed and error.
workspace round_trip_table(const image_round_trip_size& size) {
  workspace table = image_round_trip_workspace(size);
  std::erase_if(table, [](const workspace_buffer& b) {
    return b.name == &buffer_name::input_samples || b.name == &buffer_name::error_samples;
  });
  return table;
}

// The driver works on rasters as a PGM holds them (roundtrip/image_round_trip.h): one-byte
// samples as they are, two-byte ones the most significant byte first. The caller's planes are
// those rasters, converted in place over the threads.
void to_raster(const std::uint8_t* image, std::size_t n, std::uint8_t* raster, int /*threads*/) {
  if (raster != image) std::memcpy(raster, image, n);
}

void to_raster(const std::uint16_t* image, std::size_t n, std::uint16_t* raster, int threads) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(raster);
  parallel_for(threads, n, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) store_sample16(bytes + 2 * i, image[i]);
  });
}

void from_raster(std::uint8_t* /*raster*/, std::size_t /*n*/, int /*threads*/) {}

void from_raster(std::uint16_t* raster, std::size_t n, int threads) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raster);
  parallel_for(threads, n, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      raster[i] = static_cast<std::uint16_t>(load_sample16(bytes + 2 * i));
    }
  });
}

// One of the float planes the driver leaves in its work plane's rows, into a packed plane.
void copy_rows(const float_rows& rows, const plane_size& s, float* out, int threads) {
  if (out == nullptr) return;
  parallel_for(threads, s.h, [&](std::size_t /*chunk*/, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) std::copy_n(rows.row(k), s.w, out + k * s.w);
  });
}

template <class Sample>
gs_status round_trip(const Sample* image, int width, int height, int threads, Sample* reconstructed,
                     Sample* error, float* mean_square_error, float* reconstruction,
                     float* difference) {
  if (image == nullptr || reconstructed == nullptr || error == nullptr ||
      mean_square_error == nullptr) {
    return GS_NULL_POINTER;
  }
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const plane_size s = size_of(width, height);
    const image_round_trip_size size{width, height, static_cast<int>(sizeof(Sample)), workers};
    const workspace table = round_trip_table(size);
    if (!table_fits(table, image_round_trip_threads(workers))) return GS_TOO_LARGE;
    const auto plane = allocate<double>(table, buffer_name::work_plane);
    to_raster(image, s.n, reconstructed, workers);
    const image_round_trip_result r =
        run_image_round_trip(size, table,
                             {reinterpret_cast<std::uint8_t*>(reconstructed),
                              reinterpret_cast<std::uint8_t*>(error), plane.get()});
    from_raster(reconstructed, s.n, workers);
    from_raster(error, s.n, workers);
    copy_rows(first_float_plane(plane.get(), s.w), s, reconstruction, workers);
    copy_rows(second_float_plane(plane.get(), s.w), s, difference, workers);
    *mean_square_error = r.mean_square_error;
    return GS_OK;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

// FFTW's own lock serialises our planning with anyone else's in the process. Set when the
// library is loaded, before any thread of ours plans, so that no planning of the process's can
// be under way unlocked while ours starts.
const bool planner_locked = (fftw_make_planner_thread_safe(), true);

// The one place that calls the solver, which reads gx and gy and writes only out.
void solve(const plane_size& s, const float* gx, const float* gy, float* out, int threads) {
  reconstruct_from_gradients(static_cast<int>(s.w), static_cast<int>(s.h), gx, gy, out, threads);
}

bool all_at_least_zero(const float* p, std::size_t n) {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) ok &= p[i] >= 0.0f;
  return ok;
}

bool finite_or_null(const float* p, std::size_t n) { return p == nullptr || all_finite(p, n); }

// The editing paths' memory against what the process may use, as fits_in_memory weighs a solve.
bool editing_fits(std::size_t bytes, int threads) {
  if (bytes < unchecked_bytes) return true;
  const memory_headroom room = usable_memory();
  return bytes <= room.resident &&
         add_saturating(bytes, worker_address_space_bytes(threads)) <= room.address_space;
}

void fill_report(const editing_report& r, gs_solve_report* report) {
  if (report == nullptr) return;
  report->unknowns = r.unknowns;
  report->iterations = r.iterations;
  report->residual = r.residual;
}

// 16-bit samples between a raster's order (most significant byte first, codecs/raster.h) and
// the machine's, which gs_image holds: the same swap both ways.
void swap_samples16(std::uint8_t* bytes, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(load_sample16(bytes + 2 * i));
    std::memcpy(bytes + 2 * i, &v, 2);
  }
}

gs_status status_of(const codec_status& s) {
  switch (s.kind) {
    case codec_read::complete:
      return GS_OK;
    case codec_read::cannot_read:
      errno = s.error != 0 ? s.error : EIO;
      return GS_FILE_ERROR;
    case codec_read::not_this_kind:
      return GS_UNKNOWN_FORMAT;
    case codec_read::invalid:
    case codec_read::beyond_file:
      return GS_INVALID_FILE;
    case codec_read::unsupported:
      return GS_UNSUPPORTED;
    case codec_read::too_large:
      return GS_TOO_LARGE;
    case codec_read::no_memory:
      return GS_NO_MEMORY;
  }
  return GS_INTERNAL_ERROR;
}

}  // namespace

extern "C" {

const char* gs_status_text(gs_status status) {
  // A C caller may pass any int: compare it as one.
  switch (static_cast<int>(status)) {
    case GS_OK:
      return "success";
    case GS_INVALID_SIZE:
      return "invalid size: width and height must be at least 1";
    case GS_NULL_POINTER:
      return "a plane or result pointer is NULL";
    case GS_INVALID_THREADS:
      return "invalid thread count: give a whole number from 0 to 1024";
    case GS_NOT_FINITE:
      return "an input value is not finite (NaN or infinity)";
    case GS_OVERFLOW:
      return "a result overflows: the values are too large for the precision of the call";
    case GS_TOO_LARGE:
      return "too large: the solve needs more memory than the process may use";
    case GS_NO_MEMORY:
      return "not enough memory";
    case GS_INTERNAL_ERROR:
      return "internal error in libgradsolve";
    case GS_NEGATIVE_WEIGHT:
      return "an edge weight is negative";
    case GS_INVALID_SCREEN:
      return "invalid screen: give a finite number of at least 0";
    case GS_OUTSIDE_TARGET:
      return "the mask, placed at the offset, reaches outside the target";
    case GS_INVALID_MODE:
      return "invalid clone mode: give GS_CLONE_IMPORT or GS_CLONE_MIX";
    case GS_FILE_ERROR:
      return "the file cannot be opened, read or written (errno says why)";
    case GS_UNKNOWN_FORMAT:
      return "not an image format read or written here (PGM, PPM, PFM, PNG, TIFF)";
    case GS_INVALID_FILE:
      return "the file is not a valid image: corrupt, cut short or larger than it can hold";
    case GS_UNSUPPORTED:
      return "an image layout the format does not read or hold";
    case GS_INVALID_IMAGE:
      return "invalid image: 1 to 4 channels of GS_UINT8, GS_UINT16 or GS_FLOAT32 samples";
    case GS_REFUSED_LINK:
      return "a symbolic link on the path belongs to another user in a sticky directory";
  }
  return "unknown status";
}

const char* gs_version(void) { return GRADSOLVE_VERSION; }

gs_status gs_reconstruct(const float* gx, const float* gy, int width, int height, int threads,
                         float* out) {
  if (gx == nullptr || gy == nullptr || out == nullptr) return GS_NULL_POINTER;
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const plane_size s = size_of(width, height);
    if (!fits_in_memory(s, workers)) return GS_TOO_LARGE;
    const scan_result x = scan(gx, s.n, divergence_overflow_exponent);
    const scan_result y = scan(gy, s.n, divergence_overflow_exponent);
    if (!x.finite || !y.finite) return GS_NOT_FINITE;
    if ((x.large || y.large) && divergence_overflows(gx, gy, s)) return GS_OVERFLOW;
    solve(s, gx, gy, out, workers);
    // A finite divergence keeps every value of the double solve finite: only the final rounding
    // to float can overflow, to an infinity.
    return all_finite(out, s.n) ? GS_OK : GS_OVERFLOW;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

gs_status gs_gradients(const float* image, int width, int height, float* gx, float* gy) {
  if (image == nullptr || gx == nullptr || gy == nullptr) return GS_NULL_POINTER;
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  const plane_size s = size_of(width, height);
  const scan_result r = scan(image, s.n, gradient_overflow_exponent);
  if (!r.finite) return GS_NOT_FINITE;
  plane_gradients(image, s.w, s.h, false, gx, gy);
  if (r.large && (!all_finite(gx, s.n) || !all_finite(gy, s.n))) return GS_OVERFLOW;
  return GS_OK;
}

gs_status gs_integrability_residual(const float* f, const float* gx, const float* gy, int width,
                                    int height, double* residual) {
  if (f == nullptr || gx == nullptr || gy == nullptr || residual == nullptr) {
    return GS_NULL_POINTER;
  }
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  const plane_size s = size_of(width, height);
  if (!all_finite(f, s.n) || !all_finite(gx, s.n) || !all_finite(gy, s.n)) return GS_NOT_FINITE;
  *residual = field_residual(f, gx, gy, s.w, s.h);
  return GS_OK;
}

gs_status gs_round_trip_8(const uint8_t* image, int width, int height, int threads,
                          uint8_t* reconstructed, uint8_t* error, float* mean_square_error,
                          float* reconstruction, float* difference) {
  return round_trip(image, width, height, threads, reconstructed, error, mean_square_error,
                    reconstruction, difference);
}

gs_status gs_round_trip_16(const uint16_t* image, int width, int height, int threads,
                           uint16_t* reconstructed, uint16_t* error, float* mean_square_error,
                           float* reconstruction, float* difference) {
  return round_trip(image, width, height, threads, reconstructed, error, mean_square_error,
                    reconstruction, difference);
}

gs_status gs_reconstruct_f64(const double* gx, const double* gy, int width, int height, int threads,
                             double* out) {
  if (gx == nullptr || gy == nullptr || out == nullptr) return GS_NULL_POINTER;
  if (width < 1 || height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const plane_size s = size_of(width, height);
    if (!fits_in_memory(s, workers)) return GS_TOO_LARGE;
    const scan_result x = scan(gx, s.n, double_field_exponent);
    const scan_result y = scan(gy, s.n, double_field_exponent);
    if (!x.finite || !y.finite) return GS_NOT_FINITE;
    if (x.large || y.large) return GS_OVERFLOW;
    reconstruct_from_gradients(width, height, gx, gy, out, workers);
    return GS_OK;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

size_t gs_reconstruct_work_bytes(int width, int height, int threads) {
  if (width < 1 || height < 1 || threads < 0 || threads > max_threads) return 0;
  const plane_size s = size_of(width, height);
  if (s.n > most_pixels) return SIZE_MAX;
  return solve_bytes(s, threads == 0 ? available_cpus(max_threads) : threads);
}

size_t gs_round_trip_work_bytes(int width, int height, int sample_bytes, int threads) {
  if (width < 1 || height < 1 || threads < 0 || threads > max_threads) return 0;
  if (sample_bytes != 1 && sample_bytes != 2) return 0;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    return workspace_bytes(round_trip_table({width, height, sample_bytes, workers}));
  } catch (...) {
    return SIZE_MAX;
  }
}

size_t gs_available_bytes(int threads) {
  if (threads < 0 || threads > max_threads) return 0;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const memory_headroom room = usable_memory();
    const std::size_t stacks = worker_address_space_bytes(workers);
    const std::size_t address = room.address_space > stacks ? room.address_space - stacks : 0;
    return std::min(room.resident, address);
  } catch (...) {
    return 0;
  }
}

gs_status gs_solve(const gs_problem* problem, int threads, float* out, gs_solve_report* report) {
  if (problem == nullptr || out == nullptr) return GS_NULL_POINTER;
  const gs_problem& p = *problem;
  if (p.gx == nullptr || p.gy == nullptr || ((p.wx == nullptr) != (p.wy == nullptr)) ||
      (p.screen > 0.0 && p.data == nullptr)) {
    return GS_NULL_POINTER;
  }
  if (p.width < 1 || p.height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  if (!(p.screen >= 0.0) || !std::isfinite(p.screen)) return GS_INVALID_SCREEN;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const plane_size s = size_of(p.width, p.height);
    if (s.n > most_pixels) return GS_TOO_LARGE;
    const float* data = p.screen > 0.0 ? p.data : nullptr;
    if (!all_finite(p.gx, s.n) || !all_finite(p.gy, s.n) || !finite_or_null(p.boundary, s.n) ||
        !finite_or_null(p.wx, s.n) || !finite_or_null(p.wy, s.n) || !finite_or_null(data, s.n)) {
      return GS_NOT_FINITE;
    }
    if (p.wx != nullptr && (!all_at_least_zero(p.wx, s.n) || !all_at_least_zero(p.wy, s.n))) {
      return GS_NEGATIVE_WEIGHT;
    }
    const editing_problem e{p.width,    p.height, p.gx, p.gy,     p.mask,
                            p.boundary, p.wx,     p.wy, p.screen, data};
    if (!editing_fits(editing_work_bytes(e, workers), workers)) return GS_TOO_LARGE;
    const editing_report r = solve_editing(e, out, workers);
    fill_report(r, report);
    return all_finite(out, s.n) ? GS_OK : GS_OVERFLOW;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

gs_status gs_clone(const float* target, int width, int height, const float* source,
                   int source_width, int source_height, const uint8_t* mask, int offset_row,
                   int offset_column, gs_clone_mode mode, int threads, float* out,
                   gs_solve_report* report) {
  if (target == nullptr || source == nullptr || mask == nullptr || out == nullptr) {
    return GS_NULL_POINTER;
  }
  if (width < 1 || height < 1 || source_width < 1 || source_height < 1) return GS_INVALID_SIZE;
  if (threads < 0 || threads > max_threads) return GS_INVALID_THREADS;
  // A C caller may pass any int: compare it as one.
  const int m = static_cast<int>(mode);
  if (m != GS_CLONE_IMPORT && m != GS_CLONE_MIX) return GS_INVALID_MODE;
  try {
    const int workers = threads == 0 ? available_cpus(max_threads) : threads;
    const clone_problem c{target,        width, height,     source,        source_width,
                          source_height, mask,  offset_row, offset_column, m == GS_CLONE_MIX};
    if (!clone_inside(c)) return GS_OUTSIDE_TARGET;
    const plane_size t = size_of(width, height);
    const plane_size s = size_of(source_width, source_height);
    if (t.n > most_pixels || s.n > most_pixels) return GS_TOO_LARGE;
    if (!all_finite(target, t.n) || !all_finite(source, s.n)) return GS_NOT_FINITE;
    // The crop's planes (17 bytes a pixel) and the sparse solve's work over it, at most.
    const std::size_t crop = t.n;
    if (!editing_fits(crop * (17 + 44) + (std::size_t{4} << 20), workers)) return GS_TOO_LARGE;
    const editing_report r = clone_plane(c, out, workers);
    fill_report(r, report);
    return all_finite(out, t.n) ? GS_OK : GS_OVERFLOW;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

gs_status gs_read_image(const char* path, gs_image* image) {
  if (path == nullptr || image == nullptr) return GS_NULL_POINTER;
  try {
    // The codec's raster and the caller's copy of it live at once.
    const raster_size_check fits = [](const raster_shape& shape) {
      const std::uint64_t bytes = raster_bytes(shape);
      return bytes <= SIZE_MAX / 2 && 2 * bytes <= gs_available_bytes(1);
    };
    raster_image raster;
    const gs_status status = status_of(read_image(path, fits, &raster));
    if (status != GS_OK) return status;
    const raster_shape& s = raster.shape;
    // malloc, not new: the caller frees the samples from C.
    void* samples = std::malloc(raster.samples.size());
    if (samples == nullptr) return GS_NO_MEMORY;
    auto* bytes = static_cast<std::uint8_t*>(samples);
    std::memcpy(bytes, raster.samples.data(), raster.samples.size());
    if (s.kind == sample_kind::uint16) swap_samples16(bytes, raster.samples.size() / 2);
    image->width = s.width;
    image->height = s.height;
    image->channels = s.channels;
    image->type = s.kind == sample_kind::uint8    ? GS_UINT8
                  : s.kind == sample_kind::uint16 ? GS_UINT16
                                                  : GS_FLOAT32;
    image->samples = samples;
    return GS_OK;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

void gs_free_image(gs_image* image) {
  if (image == nullptr) return;
  std::free(image->samples);
  image->samples = nullptr;
}

gs_status gs_write_image(const char* path, const gs_image* image) {
  if (path == nullptr || image == nullptr || image->samples == nullptr) return GS_NULL_POINTER;
  if (image->width < 1 || image->height < 1) return GS_INVALID_SIZE;
  // A C caller may store any int in type: its bytes are read as one, since loading a value no
  // enumerator names through the enum type is undefined in C++.
  static_assert(sizeof(gs_sample_type) == sizeof(int), "a C enum is an int");
  int type = 0;
  std::memcpy(&type, &image->type, sizeof type);
  if (image->channels < 1 || image->channels > 4 || type < GS_UINT8 || type > GS_FLOAT32) {
    return GS_INVALID_IMAGE;
  }
  try {
    const image_format format = format_of_name(path);
    if (format == image_format::unknown) return GS_UNKNOWN_FORMAT;
    raster_shape s;
    s.width = image->width;
    s.height = image->height;
    s.channels = image->channels;
    s.kind = type == GS_UINT8    ? sample_kind::uint8
             : type == GS_UINT16 ? sample_kind::uint16
                                 : sample_kind::float32;
    if (!format_can_hold(format, s)) return GS_UNSUPPORTED;
    const std::uint64_t bytes = raster_bytes(s);
    if (bytes > SIZE_MAX) return GS_TOO_LARGE;
    const auto* samples = static_cast<const std::uint8_t*>(image->samples);
    std::vector<std::uint8_t> swapped;
    if (s.kind == sample_kind::uint16) {
      swapped.assign(samples, samples + bytes);
      swap_samples16(swapped.data(), swapped.size() / 2);
      samples = swapped.data();
    }
    const output_status status = publish_output(prepare_image(format, path, s, samples));
    if (status.fault == output_fault::refused_link) return GS_REFUSED_LINK;
    if (!status.ok()) {
      errno = status.error != 0 ? status.error : EIO;
      return GS_FILE_ERROR;
    }
    return GS_OK;
  } catch (const std::bad_alloc&) {
    return GS_NO_MEMORY;
  } catch (...) {
    return GS_INTERNAL_ERROR;
  }
}

}  // extern "C"
