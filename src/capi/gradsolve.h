/* gradsolve.h: GradSolve's C interface, libgradsolve. C99 and C++.
 *
 * Rebuilds an image from its gradient field by solving the Poisson equation with Neumann
 * boundaries through two-dimensional cosine transforms (FFTW 3, double precision), and runs the
 * GradSolve command's whole round trip of an 8- or 16-bit image, with the command's arithmetic
 * to the last bit: one field or image gives the same floats and samples from the command, from C
 * and from Python, on any number of threads.
 *
 * PLANES. A plane of width W and height H is W * H floats (doubles for gs_reconstruct_f64),
 * row-major and packed: row k from the top, column l from the left, element [k][l] at index
 * k * W + l. Sizes are ints from 1 to INT_MAX; the element count W * H may exceed INT_MAX and is
 * counted in size_t.
 *
 * GRADIENTS. The field (gx, gy) of an image f, by forward differences:
 *   gx[k][l] = f[k][l + 1] - f[k][l]   for l < W - 1
 *   gy[k][l] = f[k + 1][l] - f[k][l]   for k < H - 1
 * The last column of gx and the last row of gy lie outside the field: whatever they hold is
 * ignored (taken as 0) by gs_reconstruct and gs_integrability_residual, and gs_gradients writes
 * 0 there. Each value is formed in double precision from the floats and rounded to float once.
 *
 * IMAGES. The round trip (gs_round_trip_8, gs_round_trip_16) takes a greyscale image of
 * width x height samples, laid out as a plane: uint8_t samples as in a PGM whose maximum grey
 * value is at most 255, uint16_t (in the machine's own byte order) as in one whose maximum is
 * above 255. Every value is a valid sample.
 *
 * MEMORY AND OWNERSHIP. The caller allocates and owns every plane; no function keeps a pointer
 * past its return. Inputs are const and never written. An output plane must not overlap an
 * input plane, except that gs_reconstruct's (and gs_reconstruct_f64's) out may be exactly gx or
 * gy, and a round trip's reconstructed may be exactly its image. Only the two reconstructs, the
 * round trips and the image files' calls allocate: their work memory (about 8 bytes a pixel; see
 * each) is released before they return, on every path, except the samples gs_read_image returns
 * to its caller.
 *
 * FAILURES. Every function returns a gs_status and checks its arguments before it writes
 * anything: on any status but GS_OK, GS_OVERFLOW (see each call), GS_INTERNAL_ERROR and a round
 * trip's GS_NO_MEMORY (see there) the outputs are untouched. Nothing prints, nothing aborts, no
 * C++ exception leaves the library.
 *
 * THREADS. Every function may be called from several threads at once, on any planes. The
 * solver's FFTW planning is serialised through FFTW's own planner lock, which the library turns
 * on when it is loaded (fftw_make_planner_thread_safe, for the whole process), so other code in
 * the process may plan its own FFTW transforms at the same time, provided it uses the same
 * libfftw3 and does not replace FFTW's planner hooks. Concurrent gs_reconstruct calls run at
 * the same time, each on its own work memory.
 *
 * DETERMINISM. Results are bit-identical to the command's, for every thread count, unless other
 * code in the process changes what FFTW's planner knows about the lengths a solve uses: wisdom
 * gathered with more rigour than FFTW_ESTIMATE (FFTW_MEASURE and up, or imported), or FFTW's
 * own threads turned on with fftw_plan_with_nthreads, can change the last bits.
 *
 * STRINGS. gs_status_text and gs_version return static, NUL-terminated text, never NULL; the
 * caller must not free or modify it.
 */
#ifndef GRADSOLVE_H
#define GRADSOLVE_H

/* C99 has no <cstdint> or <cstddef>. */
#include <stddef.h> /* NOLINT(modernize-deprecated-headers) */
#include <stdint.h> /* NOLINT(modernize-deprecated-headers) */

#ifdef __cplusplus
extern "C" {
#endif

/* What a call did. The values are part of the ABI: new ones are only ever added at the end. */
typedef enum gs_status {
  GS_OK = 0,
  GS_INVALID_SIZE = 1,    /* width or height below 1 */
  GS_NULL_POINTER = 2,    /* a plane or result pointer is NULL */
  GS_INVALID_THREADS = 3, /* a thread count outside 0 to 1024 */
  GS_NOT_FINITE = 4,      /* an input value is NaN or infinite */
  GS_OVERFLOW = 5,        /* a value is too large for the call's precision (see each call) */
  GS_TOO_LARGE = 6,       /* the solve needs more memory than the process may use */
  GS_NO_MEMORY = 7,       /* an allocation failed all the same */
  GS_INTERNAL_ERROR = 8,  /* a failure the library did not foresee: a fault in it */
  GS_NEGATIVE_WEIGHT = 9, /* an edge weight below 0 */
  GS_INVALID_SCREEN = 10, /* a screen below 0 or not finite */
  GS_OUTSIDE_TARGET = 11, /* the mask, placed at the offset, reaches outside the target */
  GS_INVALID_MODE = 12,   /* a clone mode that is no gs_clone_mode */
  GS_FILE_ERROR = 13,     /* a file cannot be opened, read or written: errno says why */
  GS_UNKNOWN_FORMAT = 14, /* a file's first bytes, or a name's extension, name no format */
  GS_INVALID_FILE = 15,   /* a file is no valid image of its format: corrupt or cut short */
  GS_UNSUPPORTED = 16,    /* an image of a layout the format's codec does not read or write */
  GS_INVALID_IMAGE = 17,  /* a gs_image's channels or sample type out of range */
  GS_REFUSED_LINK = 18    /* a symbolic link on the path that the library will not follow */
} gs_status;

/* One line of English saying what status means, without a trailing newline. Static text, never
 * NULL; a value that is no gs_status gives "unknown status". */
const char* gs_status_text(gs_status status);

/* The library's version, "MAJOR.MINOR.PATCH", the same as the command's --version. */
const char* gs_version(void);

/* Rebuilds a width x height image from the gradient field (gx, gy) into out: the least-squares
 * solution of the Neumann Poisson problem, with zero mean. These are exactly the floats that
 * `GradSolve --gradients` computes before it shifts its result to minimum 0.
 *
 * threads: worker threads, 1 to 1024, or 0 for one per CPU the process may run on (its
 * affinity mask, lowered to its control group's CPU quota), as the command's --threads. The
 * result is bit-identical for every count.
 *
 * Statuses, checked in this order: GS_NULL_POINTER, GS_INVALID_SIZE, GS_INVALID_THREADS;
 * GS_TOO_LARGE when the work memory (about 8 bytes a pixel, more for sizes whose transforms
 * take Bluestein's path) exceeds what the process may still use: its memory control groups'
 * headroom, the machine's memory, RLIMIT_AS and RLIMIT_DATA, as the command's size check reads
 * them (a solve needing less than 16 MiB skips reading them, which would cost more than 1 % of
 * it); GS_NOT_FINITE for a NaN or an infinity anywhere in gx or gy (outside the field too);
 * GS_OVERFLOW when the gradients are so large (near the float range, 3.4e38) that the divergence,
 * formed in single precision as the command forms it, overflows: found before the solve, out is
 * untouched; GS_NO_MEMORY when an allocation fails; GS_OVERFLOW again when the divergence fits
 * but some reconstructed value exceeds the float range: out is then written, and holds the
 * reconstruction rounded to float, which is +infinity or -infinity exactly where a value
 * overflowed (the solve runs in double precision, so nothing else is lost and no NaN appears).
 * out is untouched on the other statuses. */
gs_status gs_reconstruct(const float* gx, const float* gy, int width, int height, int threads,
                         float* out);

/* The forward-difference gradient field of the width x height plane image, into gx and gy, with
 * 0 in the last column of gx and the last row of gy: the planes the command solves for an image
 * (whose image run takes the gradients of the image shifted to minimum 0; for whole-number
 * samples below 2^24 the shift changes no difference).
 * Statuses: GS_NULL_POINTER, GS_INVALID_SIZE, GS_NOT_FINITE (a NaN or infinity in image; gx
 * and gy untouched), GS_OVERFLOW when a difference exceeds the float range (only values of
 * magnitude 2^127, 1.7e38, or more can make one): gx and gy are then written, each difference
 * rounded to float, so +infinity or -infinity exactly where one overflowed. */
gs_status gs_gradients(const float* image, int width, int height, float* gx, float* gy);

/* How far (gx, gy) is from being the gradient of the width x height plane f, into *residual:
 * the root mean square, over the (W - 1) x H entries of gx and the W x (H - 1) entries of gy
 * inside the field, of f's forward differences (in double precision, from the floats) minus
 * the given gradients; 0 for a 1 x 1 plane. Given the reconstruction shifted to minimum 0, it is
 * the figure `GradSolve --gradients` prints as "Integrability residual = %g".
 * Statuses: GS_NULL_POINTER, GS_INVALID_SIZE, GS_NOT_FINITE (in f, gx or gy). */
gs_status gs_integrability_residual(const float* f, const float* gx, const float* gy, int width,
                                    int height, double* residual);

/* The command's round trip of an image, `GradSolve --float image.pgm`, in memory: the image's
 * forward-difference gradients, the Poisson solve, the reconstruction shifted to minimum 0 and
 * its difference from the image (shifted to minimum 0 likewise), with the command's arithmetic
 * to the last bit, for every thread count:
 *   reconstructed       the samples of Reconstructed.pgm (W x H);
 *   error               the samples of Error.pgm (W x H);
 *   *mean_square_error  the float the command prints as "Mean square error = %f";
 *   reconstruction      the floats of Reconstructed.pfm (W x H), or NULL to skip them;
 *   difference          the floats of Error.pfm (W x H), or NULL to skip them.
 * A sample is its value truncated toward zero, of which the low 8 bits (16) are kept, with no
 * clamping: a value a hair below 5 gives 4, a difference of -1 gives 255 (65535).
 * gs_round_trip_8 is the run of a PGM with one-byte samples (maximum grey value up to 255),
 * gs_round_trip_16 of one with two-byte samples (maximum grey value 256 to 65535), whose samples
 * are here in the machine's byte order, not the file's.
 *
 * threads: as for gs_reconstruct; with more than one worker the squared-error sum runs on one
 * thread more, beside them. reconstructed may be exactly image, which is then replaced.
 *
 * Memory: the work plane (8 bytes a pixel) and a few rows per thread, weighed before anything is
 * allocated as the command weighs its run, the caller's planes left out.
 * Statuses, checked in this order: GS_NULL_POINTER (image, reconstructed, error or
 * mean_square_error NULL), GS_INVALID_SIZE, GS_INVALID_THREADS, GS_TOO_LARGE (as for
 * gs_reconstruct), GS_NO_MEMORY when an allocation fails: reconstructed, the call's work raster,
 * may then hold the image's samples (gs_round_trip_16: each with its two bytes most significant
 * first, as a PGM holds them, swapped from the machine's order on a little-endian machine), the
 * other outputs untouched. The outputs are untouched on the others. */
gs_status gs_round_trip_8(const uint8_t* image, int width, int height, int threads,
                          uint8_t* reconstructed, uint8_t* error, float* mean_square_error,
                          float* reconstruction, float* difference);
gs_status gs_round_trip_16(const uint16_t* image, int width, int height, int threads,
                           uint16_t* reconstructed, uint16_t* error, float* mean_square_error,
                           float* reconstruction, float* difference);

/* gs_reconstruct in double precision throughout: double gradients in (the same layout and
 * conventions), their divergence, the solve and out in double, with nothing rounded to float.
 * The same passes as gs_reconstruct, so the same work memory (about 8 bytes a pixel), and the
 * result is bit-identical for every thread count; out may be exactly gx or gy.
 * Statuses, checked in this order: GS_NULL_POINTER, GS_INVALID_SIZE, GS_INVALID_THREADS,
 * GS_TOO_LARGE (as for gs_reconstruct), GS_NOT_FINITE (a NaN or infinity in gx or gy),
 * GS_OVERFLOW when a value of gx or gy has a magnitude of 2^700 (about 5.3e210) or more, beyond
 * which the solve's sums could overflow double precision (below it they cannot, by a margin of
 * 2^60 or more), GS_NO_MEMORY. out is written only on GS_OK. */
gs_status gs_reconstruct_f64(const double* gx, const double* gy, int width, int height, int threads,
                             double* out);

/* Memory, for callers that allocate planes of their own around a call and want to weigh the
 * whole before allocating any (the Python module does). Each reads no plane and allocates
 * nothing that outlives it; threads as for gs_reconstruct.
 *   gs_reconstruct_work_bytes: the work memory gs_reconstruct and gs_reconstruct_f64 allocate
 *     for a width x height field, an upper bound;
 *   gs_round_trip_work_bytes: what gs_round_trip_8 (sample_bytes 1) or gs_round_trip_16 (2)
 *     allocates, the caller's planes left out, as those calls weigh it;
 *   gs_available_bytes: what the process may still allocate, the smaller of the memory that may
 *     become resident (control groups' headroom, the machine's memory) and the address space left
 *     (RLIMIT_AS, RLIMIT_DATA) less the stacks of that many workers: the figure the calls weigh
 *     their work against. Reading it takes some fifteen small files (about 0.2 ms).
 * Invalid arguments (a side below 1, a thread count outside 0 to 1024, other sample sizes) give
 * 0; a count beyond size_t gives SIZE_MAX. */
size_t gs_reconstruct_work_bytes(int width, int height, int threads);
size_t gs_round_trip_work_bytes(int width, int height, int sample_bytes, int threads);
size_t gs_available_bytes(int threads);

/* POISSON EDITING. gs_solve minimises, over a region (the pixels whose mask byte is nonzero),
 *   E(f) = sum over edges e = (p, q) with p or q in the region of w_e (f_q - f_p - g_e)^2
 *        + screen * sum over p in the region of (f_p - d_p)^2,
 * with f fixed to the boundary plane outside the region. Edges join 4-neighbours inside the
 * plane: q one column right of p with g_e = gx[p], w_e = wx[p], or one row below with
 * g_e = gy[p], w_e = wy[p]; edges leaving the plane do not exist (a region touching the border
 * has the natural, Neumann, condition there). A connected part of the region that no edge of
 * positive weight ties to a fixed pixel, with screen 0, is defined up to a constant and is
 * given zero mean, as gs_reconstruct's result is.
 *
 * Paths: no mask and no weights with screen 0 is gs_reconstruct, bit for bit; with screen > 0
 * the same cosine transforms divide each coefficient by (|eigenvalue| + screen), exactly. A
 * mask or weights make a sparse system over the region alone, solved by conjugate gradients
 * preconditioned by multigrid to within 0.01 of the exact solution on 0-255 data; outside the
 * region out holds the boundary's floats bit for bit. Every path gives the same bits on every
 * thread count. Work memory: about 44 bytes a pixel of the region's bounding box on the sparse
 * path (8 bytes a pixel of the plane on the transform paths), released before the call returns.
 */
typedef struct gs_problem {
  int width; /* the planes' width and height, 1 to INT_MAX */
  int height;
  const float* gx; /* the guidance field, as for gs_reconstruct; required */
  const float* gy;
  const uint8_t* mask;   /* the region: nonzero bytes; NULL for every pixel */
  const float* boundary; /* the fixed values outside the region; NULL for zeros */
  const float* wx;       /* edge weights, both NULL (every weight 1) or both given, >= 0 */
  const float* wy;
  double screen;     /* the data term's weight, >= 0 */
  const float* data; /* d; required when screen > 0, unread otherwise */
} gs_problem;

/* What a solve did; the transform paths report no iterations and residual 0. */
typedef struct gs_solve_report {
  uint64_t unknowns; /* pixels in the region */
  int iterations;    /* conjugate-gradient iterations */
  double residual;   /* the final residual's largest magnitude */
} gs_solve_report;

/* Solves problem into out (width x height, not overlapping an input); report may be NULL.
 * Statuses, in this order: GS_NULL_POINTER (problem, gx, gy or out NULL, only one of wx and wy
 * given, or data NULL with screen > 0), GS_INVALID_SIZE, GS_INVALID_THREADS, GS_INVALID_SCREEN,
 * GS_NOT_FINITE (in gx, gy, boundary, weights or data), GS_NEGATIVE_WEIGHT, GS_TOO_LARGE,
 * GS_NO_MEMORY, GS_OVERFLOW (out is written, with infinities where values overflowed). out is
 * untouched on the others. An empty mask gives the boundary (zeros without one). */
gs_status gs_solve(const gs_problem* problem, int threads, float* out, gs_solve_report* report);

/* How the guidance inside the pasted region is taken: the source's forward differences
 * (GS_CLONE_IMPORT), or edge by edge whichever of the source's and the target's difference is
 * larger in magnitude, the source's on a tie (GS_CLONE_MIX). */
typedef enum gs_clone_mode { GS_CLONE_IMPORT = 0, GS_CLONE_MIX = 1 } gs_clone_mode;

/* Seamless cloning: the source (source_width x source_height) is placed with its top-left
 * pixel at (offset_row, offset_column) of the target (width x height); the region is the mask
 * (source-sized bytes, nonzero inside) so placed, the boundary is the target, and an edge's
 * guidance is the source's difference (or the mix) where both its pixels lie on the placed
 * source and the target's elsewhere. out (width x height) receives the result, the target's own
 * floats outside the region; report may be NULL. The offset may be negative as long as every
 * masked pixel lands on the target.
 * Statuses, in this order: GS_NULL_POINTER, GS_INVALID_SIZE (either image), GS_INVALID_THREADS,
 * GS_INVALID_MODE, GS_OUTSIDE_TARGET, GS_NOT_FINITE (target or source), GS_TOO_LARGE,
 * GS_NO_MEMORY, GS_OVERFLOW, with out as for gs_solve. An empty mask gives the target. */
gs_status gs_clone(const float* target, int width, int height, const float* source,
                   int source_width, int source_height, const uint8_t* mask, int offset_row,
                   int offset_column, gs_clone_mode mode, int threads, float* out,
                   gs_solve_report* report);

/* IMAGE FILES. The image files the command reads and writes, through the same codecs:
 *   PGM (P5, P2: grey), PPM (P6, P3: RGB) and PFM (Pf, PF: float grey or RGB), read and written;
 *   PNG: grey, grey and alpha, RGB, RGBA at 8 or 16 bits (palettes and grey below 8 bits read
 *   as RGB or RGBA and 8 bits);
 *   TIFF: grey or RGB, with or without alpha, at 8 or 16 bits or 32-bit float, strips or tiles,
 *   uncompressed, PackBits, LZW or Deflate.
 * A gs_image is width x height pixels, rows from the top, each pixel's channels side by side:
 * 1 (grey), 2 (grey, alpha), 3 (red, green, blue) or 4 (and alpha). A sample is a uint8_t, a
 * uint16_t in the machine's byte order (whatever the file's) or a float, as type says; samples
 * holds width * height * channels of them, packed. */
typedef enum gs_sample_type { GS_UINT8 = 0, GS_UINT16 = 1, GS_FLOAT32 = 2 } gs_sample_type;

typedef struct gs_image {
  int width; /* 1 to INT_MAX */
  int height;
  int channels;        /* 1 to 4, alpha last when there is one */
  gs_sample_type type; /* of every sample */
  void* samples;       /* width * height * channels samples */
} gs_image;

/* Reads the image file at path into *image, its format told by its first bytes. On GS_OK the
 * library has allocated image->samples (with malloc; release it with gs_free_image or free) and
 * the caller owns it; on any other status *image is untouched and nothing is allocated. Memory:
 * the file's raster twice while the call runs (the codec's and the caller's copy), refused
 * before either is allocated when the file could not hold it (a header that lies, a PNG or TIFF
 * that would inflate beyond what deflate can expand its bytes to) or the process could not.
 * Statuses: GS_NULL_POINTER (path or image NULL), GS_FILE_ERROR (errno is the cause: ENOENT for
 * a missing file), GS_UNKNOWN_FORMAT (a file of none of the formats above), GS_INVALID_FILE
 * (corrupt, cut short, or declaring more pixels than its bytes can hold), GS_UNSUPPORTED (a valid
 * image of a layout not read: a 12-bit TIFF, JPEG inside a TIFF), GS_TOO_LARGE (its raster
 * twice over exceeds what the process may still allocate, gs_available_bytes(1)), GS_NO_MEMORY. */
gs_status gs_read_image(const char* path, gs_image* image);

/* Frees the samples gs_read_image allocated and sets image->samples to NULL; NULL image or
 * samples are no-ops. */
void gs_free_image(gs_image* image);

/* Writes *image to path in the format its extension names (.pgm, .ppm, .pnm, .pfm, .png, .tif,
 * .tiff, in any case), as the command writes its outputs: the file appears under path only
 * whole and synced, through a temporary in its directory; on any failure no file is created
 * and an existing one is left as it was (a replaced file keeps its permission bits). PGM takes
 * one integer channel (maximum 255 for uint8, 65535 for uint16), PPM three; PFM one or three
 * float channels; PNG integers of 1 to 4 channels; TIFF every image. image->samples is read,
 * never written or kept; what gs_read_image gives back from the file is *image exactly.
 * While the temporary exists, SIGINT, SIGTERM and SIGHUP remove it and then end the process.
 * Memory: a copy of the raster for uint16 samples (byte-swapped into the file's order) and,
 * for PNG and TIFF, a few rows or strips of coder buffers (a TIFF is encoded in memory: at most
 * its raster and a few KB).
 * Statuses, checked in this order: GS_NULL_POINTER (path, image or samples NULL),
 * GS_INVALID_SIZE, GS_INVALID_IMAGE (channels outside 1 to 4, type no gs_sample_type),
 * GS_UNKNOWN_FORMAT (the extension), GS_UNSUPPORTED (a format that cannot hold the image:
 * floats in a PNG, alpha in a PPM), GS_TOO_LARGE (the raster's bytes beyond size_t),
 * GS_NO_MEMORY, GS_REFUSED_LINK (a link in a sticky, world-writable directory owned by another
 * user, as the kernel's protected_symlinks rule refuses), GS_FILE_ERROR (errno is the cause). */
gs_status gs_write_image(const char* path, const gs_image* image);

#ifdef __cplusplus
}
#endif

#endif /* GRADSOLVE_H */
