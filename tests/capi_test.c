/* libgradsolve through its C header, compiled as C99: the statuses of every refused call (and
 * that a refused call writes nothing), the inputs left as they were, the thread counts giving the
 * same bits, calls from several threads at once beside other FFTW planning, and the round trip
 * giving the bytes of the built command's files (GRADSOLVE_EXE, run in a temporary directory),
 * and image files of every format written and read back exactly, refusals leaving no file. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fftw3.h>
#include <float.h>
#include <gradsolve.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int checks;
static int failures;

#define CHECK(condition, ...)                                 \
  do {                                                        \
    ++checks;                                                 \
    if (!(condition)) {                                       \
      ++failures;                                             \
      fprintf(stderr, "%s:%d: failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                           \
      fputc('\n', stderr);                                    \
    }                                                         \
  } while (0)

/* A plane of w x h floats, or exit: a test that cannot allocate tests nothing. */
static float* plane(int w, int h) {
  float* p = malloc(sizeof(float) * (size_t)w * (size_t)h);
  if (p == NULL) {
    fprintf(stderr, "cannot allocate a %d x %d plane\n", w, h);
    exit(2);
  }
  return p;
}

/* Reproducible values in [-scale, scale): a field that is no image's gradient. */
static void fill_random(float* p, size_t n, unsigned seed, float scale) {
  unsigned x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = scale * ((float)(x >> 8) / 8388608.0f - 1.0f);
  }
}

static int same_bits(const float* a, const float* b, size_t n) {
  return memcmp(a, b, n * sizeof(float)) == 0;
}

/* Sizes whose transforms take each path: direct, Bluestein (odd, largest prime factor above 40),
 * one row, one column. */
static const int sizes[][2] = {{64, 48}, {97, 61}, {1, 89}, {83, 1}, {130, 7}};
enum { size_count = sizeof sizes / sizeof sizes[0] };

static void status_texts(void) {
  const gs_status all[] = {
      GS_OK,       GS_INVALID_SIZE, GS_NULL_POINTER, GS_INVALID_THREADS, GS_NOT_FINITE,
      GS_OVERFLOW, GS_TOO_LARGE,    GS_NO_MEMORY,    GS_INTERNAL_ERROR,  GS_NEGATIVE_WEIGHT,
      GS_INVALID_SCREEN, GS_OUTSIDE_TARGET, GS_INVALID_MODE, GS_FILE_ERROR, GS_UNKNOWN_FORMAT,
      GS_INVALID_FILE, GS_UNSUPPORTED, GS_INVALID_IMAGE, GS_REFUSED_LINK};
  const size_t count = sizeof all / sizeof all[0];
  for (size_t i = 0; i < count; ++i) {
    const char* text = gs_status_text(all[i]);
    if (text == NULL) {
      CHECK(0, "status %d has a NULL text", (int)all[i]);
      continue;
    }
    CHECK(text[0] != '\0' && strcmp(text, "unknown status") != 0, "status %d: \"%s\"", (int)all[i],
          text);
    for (size_t j = 0; j < i; ++j) {
      CHECK(strcmp(text, gs_status_text(all[j])) != 0, "statuses %d and %d share the text \"%s\"",
            (int)all[i], (int)all[j], text);
    }
  }
  CHECK(strcmp(gs_status_text((gs_status)99), "unknown status") == 0, "status 99: %s",
        gs_status_text((gs_status)99));
  CHECK(strcmp(gs_status_text((gs_status)-1), "unknown status") == 0, "status -1: %s",
        gs_status_text((gs_status)-1));
  CHECK(strcmp(gs_version(), GRADSOLVE_VERSION) == 0, "version %s", gs_version());
}

/* The small examples whose solutions are known exactly. */
static void known_solutions(void) {
  const struct {
    int w, h;
    float image[6];
    double want[6];
  } cases[] = {
      {2, 1, {0, 2}, {-1.0, 1.0}},
      {3, 2, {0, 2, 4, 1, 1, 1}, {-1.5, 0.5, 2.5, -0.5, -0.5, -0.5}},
      {1, 1, {42}, {0.0}},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const int w = cases[c].w, h = cases[c].h;
    const size_t n = (size_t)w * (size_t)h;
    float gx[6], gy[6], out[6];
    CHECK(gs_gradients(cases[c].image, w, h, gx, gy) == GS_OK, "gradients %dx%d", w, h);
    CHECK(gs_reconstruct(gx, gy, w, h, 1, out) == GS_OK, "reconstruct %dx%d", w, h);
    for (size_t i = 0; i < n; ++i) {
      CHECK(fabs(out[i] - cases[c].want[i]) <= 1e-6, "%dx%d [%zu]: %.9g, not %.9g", w, h, i, out[i],
            cases[c].want[i]);
    }
  }
}

/* Forward differences, 0 in the last column of gx and the last row of gy whatever was there. */
static void gradients(void) {
  const float image[] = {0, 2, 4, 1, 1, 7};
  const float want_gx[] = {2, 2, 0, 0, 6, 0};
  const float want_gy[] = {1, -1, 3, 0, 0, 0};
  float gx[6], gy[6];
  for (int i = 0; i < 6; ++i) gx[i] = gy[i] = 99.0f;
  CHECK(gs_gradients(image, 3, 2, gx, gy) == GS_OK, "gradients 3x2");
  CHECK(same_bits(gx, want_gx, 6) && same_bits(gy, want_gy, 6), "gradients 3x2 differ");

  /* The difference rounded to the nearest float: 2^24 + 3 lies between 2^24 + 2 and 2^24 + 4
   * and goes to the even one; truncation would give 2^24 + 2. */
  const float wide[] = {1.0f, 16777220.0f};
  float wx[2], wy[2];
  CHECK(gs_gradients(wide, 2, 1, wx, wy) == GS_OK, "gradients 2x1");
  CHECK(wx[0] == 16777220.0f && wx[1] == 0.0f && wy[0] == 0.0f && wy[1] == 0.0f,
        "gradients of (1, 2^24 + 4): %.9g %.9g / %.9g %.9g", wx[0], wx[1], wy[0], wy[1]);
}

static void residuals(void) {
  const struct {
    int w, h;
    float f[4], gx[4], gy[4];
    double want;
  } cases[] = {
      /* The gradients of f exactly; outside the field (last column, last row) anything. */
      {2, 2, {1, 4, 2, 8}, {3, 77, 6, -5}, {1, 4, 1e30f, 3}, 0.0},
      /* Two gx entries inside the field off by 3 and 4, gy exact: sqrt((9 + 16) / 4). */
      {2, 2, {0, 0, 0, 0}, {3, 1, 4, 1}, {0, 0, 9, 9}, 2.5},
      {1, 1, {5}, {7}, {8}, 0.0},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    double r = -1.0;
    CHECK(gs_integrability_residual(cases[c].f, cases[c].gx, cases[c].gy, cases[c].w, cases[c].h,
                                    &r) == GS_OK,
          "residual case %zu", c);
    CHECK(r == cases[c].want, "residual case %zu: %.17g, not %.17g", c, r, cases[c].want);
  }
}

/* Every refused call returns its status and leaves every output as it was. */
static void refused_calls(void) {
  enum { w = 6, h = 5, n = w * h };
  float gx[n], gy[n], out[n], sentinel[n], gx2[n], gy2[n];
  fill_random(gx, n, 1, 3.0f);
  fill_random(gy, n, 2, 3.0f);
  for (int i = 0; i < n; ++i) sentinel[i] = -123.5f;
  const float nan = (float)NAN, inf = (float)INFINITY;

  const struct {
    const char* what;
    const float *gx, *gy;
    int w, h, threads;
    int bad_index; /* where a non-finite value goes, -1 for none */
    float bad_value;
    int bad_in_gy;
    gs_status want;
  } cases[] = {
      {"gx NULL", NULL, gy, w, h, 1, -1, 0, 0, GS_NULL_POINTER},
      {"gy NULL", gx, NULL, w, h, 1, -1, 0, 0, GS_NULL_POINTER},
      {"NULL before size", NULL, gy, 0, h, 1, -1, 0, 0, GS_NULL_POINTER},
      {"width 0", gx, gy, 0, h, 1, -1, 0, 0, GS_INVALID_SIZE},
      {"height 0", gx, gy, w, 0, 1, -1, 0, 0, GS_INVALID_SIZE},
      {"width -1", gx, gy, -1, h, 1, -1, 0, 0, GS_INVALID_SIZE},
      {"height INT_MIN", gx, gy, w, INT_MIN, 1, -1, 0, 0, GS_INVALID_SIZE},
      {"size before threads", gx, gy, 0, h, -1, -1, 0, 0, GS_INVALID_SIZE},
      {"threads -1", gx, gy, w, h, -1, -1, 0, 0, GS_INVALID_THREADS},
      {"threads 1025", gx, gy, w, h, 1025, -1, 0, 0, GS_INVALID_THREADS},
      {"threads INT_MAX", gx, gy, w, h, INT_MAX, -1, 0, 0, GS_INVALID_THREADS},
      {"threads INT_MIN", gx, gy, w, h, INT_MIN, -1, 0, 0, GS_INVALID_THREADS},
      /* Far beyond any memory; the planes are never read, as the size is checked first. */
      {"INT_MAX x INT_MAX", gx, gy, INT_MAX, INT_MAX, 1, -1, 0, 0, GS_TOO_LARGE},
      {"2^20 x 2^20", gx, gy, 1 << 20, 1 << 20, 0, -1, 0, 0, GS_TOO_LARGE},
      {"NaN in gx", gx, gy, w, h, 1, 7, nan, 0, GS_NOT_FINITE},
      {"infinity in gy", gx, gy, w, h, 1, 0, inf, 1, GS_NOT_FINITE},
      {"-infinity last in gy", gx, gy, w, h, 1, n - 1, -inf, 1, GS_NOT_FINITE},
      /* Outside the field a value is ignored, but a NaN there is still refused, as the command
       * refuses it in a PFM. */
      {"NaN in gx's last column", gx, gy, w, h, 1, w - 1, nan, 0, GS_NOT_FINITE},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    memcpy(gx2, gx, sizeof gx);
    memcpy(gy2, gy, sizeof gy);
    if (cases[c].bad_index >= 0)
      (cases[c].bad_in_gy ? gy2 : gx2)[cases[c].bad_index] = cases[c].bad_value;
    const float* x = cases[c].gx == gx ? gx2 : cases[c].gx;
    const float* y = cases[c].gy == gy ? gy2 : cases[c].gy;
    memcpy(out, sentinel, sizeof out);
    const gs_status got = gs_reconstruct(x, y, cases[c].w, cases[c].h, cases[c].threads, out);
    CHECK(got == cases[c].want, "%s: status %d (%s), not %d", cases[c].what, (int)got,
          gs_status_text(got), (int)cases[c].want);
    CHECK(same_bits(out, sentinel, n), "%s: out was written", cases[c].what);
  }
  CHECK(gs_reconstruct(gx, gy, w, h, 1, NULL) == GS_NULL_POINTER, "out NULL");

  float f[n];
  memcpy(f, gx, sizeof f);
  const struct {
    const char* what;
    const float* image;
    int w, h;
    gs_status want;
  } gradient_cases[] = {
      {"image NULL", NULL, w, h, GS_NULL_POINTER},
      {"width 0", f, 0, h, GS_INVALID_SIZE},
      {"height -3", f, w, -3, GS_INVALID_SIZE},
  };
  for (size_t c = 0; c < sizeof gradient_cases / sizeof gradient_cases[0]; ++c) {
    memcpy(out, sentinel, sizeof out);
    memcpy(gy2, sentinel, sizeof gy2);
    const gs_status got =
        gs_gradients(gradient_cases[c].image, gradient_cases[c].w, gradient_cases[c].h, out, gy2);
    CHECK(got == gradient_cases[c].want, "gradients, %s: status %d", gradient_cases[c].what,
          (int)got);
    CHECK(same_bits(out, sentinel, n) && same_bits(gy2, sentinel, n),
          "gradients, %s: an output was written", gradient_cases[c].what);
  }
  CHECK(gs_gradients(f, w, h, NULL, gy2) == GS_NULL_POINTER, "gradients, gx NULL");
  CHECK(gs_gradients(f, w, h, out, NULL) == GS_NULL_POINTER, "gradients, gy NULL");
  f[n - 1] = nan;
  memcpy(out, sentinel, sizeof out);
  CHECK(gs_gradients(f, w, h, out, gy2) == GS_NOT_FINITE, "gradients of a NaN");
  CHECK(same_bits(out, sentinel, n), "gradients of a NaN wrote gx");

  double r = -7.0;
  CHECK(gs_integrability_residual(NULL, gx, gy, w, h, &r) == GS_NULL_POINTER, "residual, f NULL");
  CHECK(gs_integrability_residual(gx, gx, gy, w, h, NULL) == GS_NULL_POINTER, "residual NULL");
  CHECK(gs_integrability_residual(gx, gx, gy, w, 0, &r) == GS_INVALID_SIZE, "residual, height 0");
  CHECK(gs_integrability_residual(f, gx, gy, w, h, &r) == GS_NOT_FINITE, "residual, NaN in f");
  gy2[3] = inf;
  CHECK(gs_integrability_residual(gx, gx, gy2, w, h, &r) == GS_NOT_FINITE, "residual, inf in gy");
  CHECK(r == -7.0, "a refused residual was written: %g", r);
}

/* Gradients near the float range whose zero-mean reconstruction exceeds it. */
static void overflow(void) {
  enum { w = 5 };
  const float gx[w] = {3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 0};
  const float gy[w] = {0};
  float out[w];
  CHECK(gs_reconstruct(gx, gy, w, 1, 1, out) == GS_OVERFLOW, "no overflow reported");
  CHECK(isinf(out[0]) && out[0] < 0 && isinf(out[w - 1]) && out[w - 1] > 0,
        "overflowed ends %g, %g", out[0], out[w - 1]);
  for (int i = 0; i < w; ++i) CHECK(!isnan(out[i]), "overflowed value %d is NaN", i);
  CHECK(isfinite(out[2]) && fabsf(out[2]) < 1e30f, "the middle of an overflowed row: %g", out[2]);
  /* Large but representable once centred: (-3.4e38, 0, 3.4e38). */
  const float fits[3] = {3.4e38f, 3.4e38f, 0};
  float centred[3];
  CHECK(gs_reconstruct(fits, gy, 3, 1, 1, centred) == GS_OK, "a centred field that fits");

  /* A divergence that overflows float, (3e38 + 3e38) at a corner: refused before the solve, out
   * untouched (it would otherwise be all NaN). */
  enum { cw = 4, ch = 3, cn = cw * ch };
  float big[cn], cout[cn];
  for (int i = 0; i < cn; ++i) big[i] = 3e38f;
  for (int i = 0; i < cn; ++i) cout[i] = -123.5f;
  CHECK(gs_reconstruct(big, big, cw, ch, 1, cout) == GS_OVERFLOW, "a divergence beyond float");
  int untouched = 1;
  for (int i = 0; i < cn; ++i) untouched = untouched && cout[i] == -123.5f;
  CHECK(untouched, "a divergence beyond float wrote out");

  /* Gradients: a difference beyond the float range is GS_OVERFLOW with that difference infinite
   * and every other written; the largest differences that fit are GS_OK. */
  const struct {
    float image[2];
    gs_status want;
    float gx0;
  } differences[] = {
      {{3.4e38f, -3.4e38f}, GS_OVERFLOW, -INFINITY},
      {{-3.4e38f, 3.4e38f}, GS_OVERFLOW, INFINITY},
      {{1.7e38f, -1.7e38f}, GS_OK, -3.4e38f},
      {{FLT_MAX, 0.0f}, GS_OK, -FLT_MAX},
      {{-FLT_MAX, -FLT_MAX}, GS_OK, 0.0f},
  };
  for (size_t c = 0; c < sizeof differences / sizeof differences[0]; ++c) {
    float dx[2] = {7, 7}, dy[2] = {7, 7};
    const gs_status got = gs_gradients(differences[c].image, 2, 1, dx, dy);
    CHECK(got == differences[c].want, "gradients of (%g, %g): status %d", differences[c].image[0],
          differences[c].image[1], (int)got);
    CHECK(dx[0] == differences[c].gx0 && dx[1] == 0.0f && dy[0] == 0.0f && dy[1] == 0.0f,
          "gradients of (%g, %g): %g %g / %g %g", differences[c].image[0],
          differences[c].image[1], dx[0], dx[1], dy[0], dy[1]);
  }
  /* Down a column too. */
  const float column[2] = {-3.4e38f, 3.4e38f};
  float cx[2], cy[2];
  CHECK(gs_gradients(column, 1, 2, cx, cy) == GS_OVERFLOW && isinf(cy[0]) && cy[0] > 0 &&
            cy[1] == 0.0f && cx[0] == 0.0f,
        "gradients down a column beyond float: %g", cy[0]);
}

/* The double solve: the known solutions exactly to double rounding, agreement with the float
 * solve to float rounding, the same bits on every thread count, out aliasing gx, refusals. */
static void double_precision(void) {
  /* f = (0, 2, 4 / 1, 1, 1): gradients and the zero-mean image (-1.5, 0.5, 2.5 / -.5 ...). */
  const double gx[6] = {2, 2, 0, 0, 0, 0}, gy[6] = {1, -1, -3, 0, 0, 0};
  const double want[6] = {-1.5, 0.5, 2.5, -0.5, -0.5, -0.5};
  double out[6];
  CHECK(gs_reconstruct_f64(gx, gy, 3, 2, 1, out) == GS_OK, "f64 3x2");
  for (int i = 0; i < 6; ++i) {
    CHECK(fabs(out[i] - want[i]) <= 1e-14, "f64 3x2 [%d]: %.17g, not %.17g", i, out[i], want[i]);
  }

  for (int s = 0; s < size_count; ++s) {
    const int w = sizes[s][0], h = sizes[s][1];
    const size_t n = (size_t)w * (size_t)h;
    float *fx = plane(w, h), *fy = plane(w, h), *fout = plane(w, h);
    double *dx = malloc(n * sizeof(double)), *dy = malloc(n * sizeof(double)),
           *one = malloc(n * sizeof(double)), *many = malloc(n * sizeof(double));
    if (!dx || !dy || !one || !many) exit(2);
    fill_random(fx, n, 50u + (unsigned)s, 100.0f);
    fill_random(fy, n, 60u + (unsigned)s, 100.0f);
    for (size_t i = 0; i < n; ++i) {
      dx[i] = fx[i];
      dy[i] = fy[i];
    }
    CHECK(gs_reconstruct(fx, fy, w, h, 1, fout) == GS_OK, "%dx%d float", w, h);
    CHECK(gs_reconstruct_f64(dx, dy, w, h, 1, one) == GS_OK, "%dx%d double", w, h);
    double worst = 0, top = 0;
    for (size_t i = 0; i < n; ++i) {
      worst = fmax(worst, fabs(one[i] - fout[i]));
      top = fmax(top, fabs(one[i]));
    }
    /* The float solve rounds its divergence and its result to float, no more. */
    CHECK(worst <= 1e-5 * top + 1e-6, "%dx%d: float and double differ by %g of %g", w, h, worst,
          top);
    const int counts[] = {2, 0, 7};
    for (size_t c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
      memset(many, 0xff, n * sizeof(double));
      CHECK(gs_reconstruct_f64(dx, dy, w, h, counts[c], many) == GS_OK &&
                memcmp(one, many, n * sizeof(double)) == 0,
            "%dx%d double: %d threads give other bits than 1", w, h, counts[c]);
    }
    CHECK(gs_reconstruct_f64(dx, dy, w, h, 3, dx) == GS_OK &&
              memcmp(one, dx, n * sizeof(double)) == 0,
          "%dx%d double into gx: other bits", w, h);
    free(fx);
    free(fy);
    free(fout);
    free(dx);
    free(dy);
    free(one);
    free(many);
  }

  double x[6], y[6], o[6];
  for (int i = 0; i < 6; ++i) x[i] = y[i] = 1.0;
  const double huge = 0x1p700, below = 0x1p699;
  const struct {
    const char* what;
    int null_gx, null_out, w, h, threads, bad_index;
    double bad_value;
    gs_status want;
  } cases[] = {
      {"gx NULL", 1, 0, 3, 2, 1, -1, 0, GS_NULL_POINTER},
      {"out NULL", 0, 1, 3, 2, 1, -1, 0, GS_NULL_POINTER},
      {"width 0", 0, 0, 0, 2, 1, -1, 0, GS_INVALID_SIZE},
      {"threads 1025", 0, 0, 3, 2, 1025, -1, 0, GS_INVALID_THREADS},
      {"2^20 x 2^20", 0, 0, 1 << 20, 1 << 20, 1, -1, 0, GS_TOO_LARGE},
      {"NaN", 0, 0, 3, 2, 1, 4, NAN, GS_NOT_FINITE},
      {"-infinity", 0, 0, 3, 2, 1, 5, -INFINITY, GS_NOT_FINITE},
      {"2^700", 0, 0, 3, 2, 1, 2, huge, GS_OVERFLOW},
      {"-2^700", 0, 0, 3, 2, 1, 0, -huge, GS_OVERFLOW},
      {"DBL_MAX", 0, 0, 3, 2, 1, 1, DBL_MAX, GS_OVERFLOW},
      {"2^699", 0, 0, 3, 2, 1, 1, below, GS_OK},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    double bad[6];
    memcpy(bad, x, sizeof bad);
    if (cases[c].bad_index >= 0) bad[cases[c].bad_index] = cases[c].bad_value;
    for (int i = 0; i < 6; ++i) o[i] = -5.0;
    const gs_status got = gs_reconstruct_f64(cases[c].null_gx ? NULL : bad, y, cases[c].w,
                                             cases[c].h, cases[c].threads,
                                             cases[c].null_out ? NULL : o);
    CHECK(got == cases[c].want, "f64, %s: status %d (%s), not %d", cases[c].what, (int)got,
          gs_status_text(got), (int)cases[c].want);
    int untouched = 1;
    for (int i = 0; i < 6; ++i) untouched = untouched && o[i] == -5.0;
    CHECK(got == GS_OK ? !untouched : untouched, "f64, %s: out %s", cases[c].what,
          got == GS_OK ? "not written" : "written");
    if (got == GS_OK) {
      int finite = 1;
      for (int i = 0; i < 6; ++i) finite = finite && isfinite(o[i]);
      CHECK(finite, "f64, %s: a value is not finite", cases[c].what);
    }
  }
}

/* The figures a caller weighs its own planes with. */
static void memory_figures(void) {
  const size_t small = gs_reconstruct_work_bytes(64, 48, 1);
  CHECK(small >= 64 * 48 * sizeof(double) && small < 64 * 48 * 8 + (1u << 20), "64x48 work: %zu", small);
  CHECK(gs_reconstruct_work_bytes(1 << 20, 1 << 20, 1) >= ((size_t)1 << 43),
        "2^20 x 2^20 work: %zu", gs_reconstruct_work_bytes(1 << 20, 1 << 20, 1));
  CHECK(gs_reconstruct_work_bytes(0, 4, 1) == 0 && gs_reconstruct_work_bytes(4, 4, -1) == 0 &&
            gs_reconstruct_work_bytes(4, 4, 1025) == 0,
        "work bytes of invalid arguments are not 0");
  const size_t trip = gs_round_trip_work_bytes(4096, 4096, 1, 1);
  CHECK(trip >= ((size_t)128 << 20) && trip < ((size_t)256 << 20), "4096^2 round trip: %zu", trip);
  CHECK(gs_round_trip_work_bytes(4, 4, 3, 1) == 0 && gs_round_trip_work_bytes(4, 0, 1, 1) == 0,
        "round trip work bytes of invalid arguments are not 0");
  CHECK(gs_available_bytes(1) > ((size_t)16 << 20), "available: %zu", gs_available_bytes(1));
  CHECK(gs_available_bytes(-1) == 0 && gs_available_bytes(1025) == 0,
        "available bytes for an invalid thread count are not 0");
}

/* The inputs are const: nothing is written into them, outside the field either. out may be gx. */
static void inputs_kept_and_out_aliasing(void) {
  enum { w = 9, h = 7, n = w * h };
  float gx[n], gy[n], gx0[n], gy0[n], out[n];
  fill_random(gx, n, 3, 10.0f);
  fill_random(gy, n, 4, 10.0f);
  memcpy(gx0, gx, sizeof gx);
  memcpy(gy0, gy, sizeof gy);
  CHECK(gs_reconstruct(gx, gy, w, h, 2, out) == GS_OK, "reconstruct 9x7");
  CHECK(same_bits(gx, gx0, n) && same_bits(gy, gy0, n), "an input plane was written");
  CHECK(gs_reconstruct(gx, gy, w, h, 2, gx) == GS_OK, "reconstruct into gx");
  CHECK(same_bits(gx, out, n), "out = gx gives other bits");
  CHECK(gs_reconstruct(gx0, gy, w, h, 2, gy) == GS_OK, "reconstruct into gy");
  CHECK(same_bits(gy, out, n), "out = gy gives other bits");
}

static void thread_counts(void) {
  const int counts[] = {2, 0, 3, 16, 1024};
  for (int s = 0; s < size_count; ++s) {
    const int w = sizes[s][0], h = sizes[s][1];
    const size_t n = (size_t)w * (size_t)h;
    float *gx = plane(w, h), *gy = plane(w, h), *one = plane(w, h), *many = plane(w, h);
    fill_random(gx, n, 10u + (unsigned)s, 100.0f);
    fill_random(gy, n, 20u + (unsigned)s, 100.0f);
    CHECK(gs_reconstruct(gx, gy, w, h, 1, one) == GS_OK, "%dx%d, 1 thread", w, h);
    for (size_t c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
      memset(many, 0xff, n * sizeof(float));
      CHECK(gs_reconstruct(gx, gy, w, h, counts[c], many) == GS_OK, "%dx%d, %d threads", w, h,
            counts[c]);
      CHECK(same_bits(one, many, n), "%dx%d: %d threads give other bits than 1", w, h, counts[c]);
    }
    free(gx);
    free(gy);
    free(one);
    free(many);
  }
}

/* Several threads solving different sizes at once, each giving what it gives alone, while
 * another plans and destroys FFTW transforms of its own. */
struct job {
  int w, h;
  const float *gx, *gy, *alone;
  int rounds;
  int mismatches;
};

static void* solve_rounds(void* arg) {
  struct job* j = arg;
  const size_t n = (size_t)j->w * (size_t)j->h;
  float* out = plane(j->w, j->h);
  for (int r = 0; r < j->rounds; ++r) {
    if (gs_reconstruct(j->gx, j->gy, j->w, j->h, 1 + r % 2, out) != GS_OK ||
        !same_bits(out, j->alone, n)) {
      ++j->mismatches;
    }
  }
  free(out);
  return NULL;
}

static pthread_mutex_t planning_lock = PTHREAD_MUTEX_INITIALIZER;
static int planning_done;

static int keep_planning(void) {
  pthread_mutex_lock(&planning_lock);
  const int go_on = !planning_done;
  pthread_mutex_unlock(&planning_lock);
  return go_on;
}

static void* plan_fftw(void* arg) {
  int* plans = arg;
  double* in = fftw_alloc_real(256);
  fftw_complex* spectrum = fftw_alloc_complex(129);
  while (keep_planning()) {
    for (int n = 2; n <= 256; n += 7) {
      fftw_plan p = fftw_plan_dft_r2c_1d(n, in, spectrum, FFTW_ESTIMATE);
      fftw_destroy_plan(p);
      ++*plans;
    }
  }
  fftw_free(in);
  fftw_free(spectrum);
  return NULL;
}

static void concurrent_calls(void) {
  struct job jobs[size_count];
  float* planes[size_count][3];
  for (int s = 0; s < size_count; ++s) {
    const int w = sizes[s][0], h = sizes[s][1];
    const size_t n = (size_t)w * (size_t)h;
    for (int p = 0; p < 3; ++p) planes[s][p] = plane(w, h);
    fill_random(planes[s][0], n, 30u + (unsigned)s, 5.0f);
    fill_random(planes[s][1], n, 40u + (unsigned)s, 5.0f);
    CHECK(gs_reconstruct(planes[s][0], planes[s][1], w, h, 1, planes[s][2]) == GS_OK, "%dx%d alone",
          w, h);
    jobs[s] = (struct job){w, h, planes[s][0], planes[s][1], planes[s][2], 20, 0};
  }
  /* Loading the library made the planner thread-safe: others may plan beside it. */
  int plans = 0;
  pthread_t planner;
  pthread_t threads[size_count];
  CHECK(pthread_create(&planner, NULL, plan_fftw, &plans) == 0, "planner thread");
  for (int s = 0; s < size_count; ++s) {
    CHECK(pthread_create(&threads[s], NULL, solve_rounds, &jobs[s]) == 0, "thread %d", s);
  }
  for (int s = 0; s < size_count; ++s) pthread_join(threads[s], NULL);
  pthread_mutex_lock(&planning_lock);
  planning_done = 1;
  pthread_mutex_unlock(&planning_lock);
  pthread_join(planner, NULL);
  for (int s = 0; s < size_count; ++s) {
    CHECK(jobs[s].mismatches == 0, "%dx%d: %d of %d concurrent solves differ", jobs[s].w, jobs[s].h,
          jobs[s].mismatches, jobs[s].rounds);
    for (int p = 0; p < 3; ++p) free(planes[s][p]);
  }
  CHECK(plans > 0, "the planner thread made no plan");
}

/* ---- The round trip ------------------------------------------------------------------------ */

/* Either round trip, on samples of 8 or 16 bits. */
static gs_status round_trip(int bits, const void* image, int w, int h, int threads, void* rec,
                            void* err, float* mse, float* reconstruction, float* difference) {
  if (bits == 16) {
    return gs_round_trip_16(image, w, h, threads, rec, err, mse, reconstruction, difference);
  }
  return gs_round_trip_8(image, w, h, threads, rec, err, mse, reconstruction, difference);
}

static void* buffer(size_t bytes) {
  void* p = malloc(bytes == 0 ? 1 : bytes);
  if (p == NULL) {
    fprintf(stderr, "cannot allocate %zu bytes\n", bytes);
    exit(2);
  }
  return p;
}

/* Reproducible samples from lo up: 8-bit ones in [lo, 255], 16-bit ones in [lo, 65535]. */
static void fill_samples(void* image, int bits, size_t n, unsigned seed, unsigned lo) {
  unsigned x = seed * 2654435761u + 7u;
  const unsigned span = (bits == 16 ? 65536u : 256u) - lo;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const unsigned v = lo + (x >> 8) % span;
    if (bits == 16) {
      ((uint16_t*)image)[i] = (uint16_t)v;
    } else {
      ((uint8_t*)image)[i] = (uint8_t)v;
    }
  }
}

static unsigned sample_at(const void* samples, int bits, size_t i) {
  return bits == 16 ? ((const uint16_t*)samples)[i] : ((const uint8_t*)samples)[i];
}

/* A whole file, or NULL. */
static unsigned char* read_file(const char* dir, const char* name, size_t* size) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char* data = NULL;
  size_t used = 0, room = 0, got = 0;
  do {
    if (used == room) {
      room = room == 0 ? 4096 : 2 * room;
      unsigned char* more = realloc(data, room);
      if (more == NULL) exit(2);
      data = more;
    }
    got = fread(data + used, 1, room - used, f);
    used += got;
  } while (got > 0);
  fclose(f);
  *size = used;
  return data;
}

static void remove_file(const char* dir, const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  unlink(path);
}

/* Where a netpbm file's raster starts: after its header's tokens (magic, width, height, and the
 * maximum grey value or scale) and the one white-space character after them; 0 when the header
 * is not the expected one. */
static size_t raster_offset(const unsigned char* data, size_t size, const char* magic, int w,
                            int h) {
  char header[64] = {0};
  memcpy(header, data, size < sizeof header - 1 ? size : sizeof header - 1);
  char got[3] = {0};
  int gw = 0, gh = 0, end = 0;
  double scale = 0;
  if (sscanf(header, "%2s %d %d %lf%n", got, &gw, &gh, &scale, &end) != 4 ||
      strcmp(got, magic) != 0 || gw != w || gh != h) {
    return 0;
  }
  return (size_t)end + 1;
}

/* The command's outputs for an image: `GradSolve --float in.pgm` in a fresh directory. */
struct command_outputs {
  int ok;
  unsigned char *rec_pgm, *err_pgm, *rec_pfm, *err_pfm, *report;
  size_t rec_pgm_at, err_pgm_at, rec_pfm_at, err_pfm_at;
};

static struct command_outputs run_command(const void* image, int bits, int w, int h) {
  struct command_outputs out = {0};
  char dir[] = "/tmp/gradsolve-capi.XXXXXX";
  if (mkdtemp(dir) == NULL) return out;
  const size_t n = (size_t)w * (size_t)h, b = bits == 16 ? 2 : 1;
  char path[512];
  snprintf(path, sizeof path, "%s/in.pgm", dir);
  FILE* f = fopen(path, "wb");
  if (f == NULL) return out;
  fprintf(f, "P5\n%d %d\n%d\n", w, h, bits == 16 ? 65535 : 255);
  for (size_t i = 0; i < n; ++i) {
    const unsigned v = sample_at(image, bits, i);
    if (b == 2) fputc((int)(v >> 8), f);
    fputc((int)(v & 0xff), f);
  }
  fclose(f);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir) != 0) _exit(126);
    const int report = open("report.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (report < 0 || dup2(report, STDOUT_FILENO) < 0) _exit(126);
    execl(GRADSOLVE_EXE, "GradSolve", "--float", "in.pgm", (char*)NULL);
    _exit(127);
  }
  int status = -1;
  const int ran = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
  size_t sizes[5] = {0};
  out.rec_pgm = read_file(dir, "Reconstructed.pgm", &sizes[0]);
  out.err_pgm = read_file(dir, "Error.pgm", &sizes[1]);
  out.rec_pfm = read_file(dir, "Reconstructed.pfm", &sizes[2]);
  out.err_pfm = read_file(dir, "Error.pfm", &sizes[3]);
  out.report = read_file(dir, "report.txt", &sizes[4]);
  const char* names[] = {"in.pgm",    "report.txt",        "Reconstructed.pgm",
                         "Error.pgm", "Reconstructed.pfm", "Error.pfm"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) remove_file(dir, names[i]);
  rmdir(dir);
  if (!ran || !out.rec_pgm || !out.err_pgm || !out.rec_pfm || !out.err_pfm || !out.report) {
    return out;
  }
  out.rec_pgm_at = raster_offset(out.rec_pgm, sizes[0], "P5", w, h);
  out.err_pgm_at = raster_offset(out.err_pgm, sizes[1], "P5", w, h);
  out.rec_pfm_at = raster_offset(out.rec_pfm, sizes[2], "Pf", w, h);
  out.err_pfm_at = raster_offset(out.err_pfm, sizes[3], "Pf", w, h);
  /* The report as text, NUL-terminated. */
  unsigned char* text = realloc(out.report, sizes[4] + 1);
  if (text == NULL) exit(2);
  text[sizes[4]] = '\0';
  out.report = text;
  out.ok = out.rec_pgm_at && out.err_pgm_at && out.rec_pfm_at && out.err_pfm_at &&
           sizes[0] == out.rec_pgm_at + n * b && sizes[1] == out.err_pgm_at + n * b &&
           sizes[2] == out.rec_pfm_at + 4 * n && sizes[3] == out.err_pfm_at + 4 * n;
  return out;
}

static void free_outputs(struct command_outputs* out) {
  free(out->rec_pgm);
  free(out->err_pgm);
  free(out->rec_pfm);
  free(out->err_pfm);
  free(out->report);
}

/* Samples equal to a PGM raster's (the most significant byte first for 16 bits). */
static int same_samples(const void* samples, int bits, const unsigned char* raster, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned want = bits == 16 ? (unsigned)raster[2 * i] << 8 | raster[2 * i + 1] : raster[i];
    if (sample_at(samples, bits, i) != want) return 0;
  }
  return 1;
}

/* Floats with the bits of a little-endian PFM raster, whose rows run from the bottom up. */
static int same_floats(const float* plane, const unsigned char* raster, int w, int h) {
  for (int k = 0; k < h; ++k) {
    const unsigned char* row = raster + 4 * (size_t)w * (size_t)(h - 1 - k);
    for (int l = 0; l < w; ++l) {
      const unsigned char* p = row + 4 * (size_t)l;
      const uint32_t want =
          (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
      uint32_t got = 0;
      memcpy(&got, plane + (size_t)k * (size_t)w + (size_t)l, sizeof got);
      if (got != want) return 0;
    }
  }
  return 1;
}

/* Awkward sizes (one pixel, one row, one column, Bluestein's lengths, odd and even), 8 and 16
 * bits, on 1, 2 and every thread: the samples, the floats and the printed figure of the command's
 * run; without the float planes, and in place (reconstructed = image), the same samples. */
static void round_trip_against_the_command(void) {
  const struct {
    int w, h, bits;
    unsigned lo; /* the smallest sample drawn: the input minimum is then usually above 0 */
  } cases[] = {
      {1, 1, 8, 0},  {2, 1, 8, 9},    {1, 9, 8, 0},     {97, 61, 8, 40}, {130, 7, 8, 0},
      {1, 1, 16, 7}, {64, 48, 16, 0}, {83, 1, 16, 300}, {1, 89, 16, 0},  {61, 47, 16, 1000},
  };
  const int thread_counts[] = {1, 2, 0};
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const int w = cases[c].w, h = cases[c].h, bits = cases[c].bits;
    const size_t n = (size_t)w * (size_t)h, b = bits == 16 ? 2 : 1;
    void* image = buffer(n * b);
    fill_samples(image, bits, n, (unsigned)c, cases[c].lo);
    struct command_outputs want = run_command(image, bits, w, h);
    CHECK(want.ok, "%d-bit %dx%d: the command's run or its files failed", bits, w, h);
    if (!want.ok) {
      free_outputs(&want);
      free(image);
      continue;
    }
    void *rec = buffer(n * b), *err = buffer(n * b), *copy = buffer(n * b);
    float *reconstruction = plane(w, h), *difference = plane(w, h);
    for (size_t t = 0; t < sizeof thread_counts / sizeof thread_counts[0]; ++t) {
      const int threads = thread_counts[t];
      float mse = -1.0f;
      memset(rec, 0xa5, n * b);
      memset(err, 0xa5, n * b);
      const gs_status got =
          round_trip(bits, image, w, h, threads, rec, err, &mse, reconstruction, difference);
      CHECK(got == GS_OK, "%d-bit %dx%d, %d threads: status %d", bits, w, h, threads, (int)got);
      CHECK(same_samples(rec, bits, want.rec_pgm + want.rec_pgm_at, n),
            "%d-bit %dx%d, %d threads: not Reconstructed.pgm's samples", bits, w, h, threads);
      CHECK(same_samples(err, bits, want.err_pgm + want.err_pgm_at, n),
            "%d-bit %dx%d, %d threads: not Error.pgm's samples", bits, w, h, threads);
      CHECK(same_floats(reconstruction, want.rec_pfm + want.rec_pfm_at, w, h),
            "%d-bit %dx%d, %d threads: not Reconstructed.pfm's floats", bits, w, h, threads);
      CHECK(same_floats(difference, want.err_pfm + want.err_pfm_at, w, h),
            "%d-bit %dx%d, %d threads: not Error.pfm's floats", bits, w, h, threads);
      char line[128];
      snprintf(line, sizeof line, "\nMean square error = %f\n", mse);
      CHECK(strstr((const char*)want.report, line) != NULL,
            "%d-bit %dx%d, %d threads: the command does not print%s", bits, w, h, threads, line);
    }
    /* No float planes; then the image replaced by its reconstruction. */
    float mse = -1.0f;
    memset(rec, 0, n * b);
    CHECK(round_trip(bits, image, w, h, 2, rec, err, &mse, NULL, NULL) == GS_OK &&
              same_samples(rec, bits, want.rec_pgm + want.rec_pgm_at, n) &&
              same_samples(err, bits, want.err_pgm + want.err_pgm_at, n),
          "%d-bit %dx%d without the float planes: other samples", bits, w, h);
    memcpy(copy, image, n * b);
    CHECK(round_trip(bits, copy, w, h, 2, copy, err, &mse, NULL, difference) == GS_OK &&
              same_samples(copy, bits, want.rec_pgm + want.rec_pgm_at, n) &&
              same_floats(difference, want.err_pfm + want.err_pfm_at, w, h),
          "%d-bit %dx%d in place: other samples", bits, w, h);
    free_outputs(&want);
    free(image);
    free(rec);
    free(err);
    free(copy);
    free(reconstruction);
    free(difference);
  }
}

/* Every refused round trip returns its status and leaves every output as it was. */
static void refused_round_trips(void) {
  enum { w = 6, h = 5, n = w * h };
  uint16_t image[n], rec[n], err[n];
  float reconstruction[n], difference[n];
  fill_samples(image, 16, n, 3, 0);
  const struct {
    const char* what;
    int image, rec, err, mse; /* 0: that pointer is NULL */
    int w, h, threads;
    gs_status want;
  } cases[] = {
      {"image NULL", 0, 1, 1, 1, w, h, 1, GS_NULL_POINTER},
      {"reconstructed NULL", 1, 0, 1, 1, w, h, 1, GS_NULL_POINTER},
      {"error NULL", 1, 1, 0, 1, w, h, 1, GS_NULL_POINTER},
      {"mean square error NULL", 1, 1, 1, 0, w, h, 1, GS_NULL_POINTER},
      {"NULL before size", 0, 1, 1, 1, 0, h, 1, GS_NULL_POINTER},
      {"width 0", 1, 1, 1, 1, 0, h, 1, GS_INVALID_SIZE},
      {"height -1", 1, 1, 1, 1, w, -1, 1, GS_INVALID_SIZE},
      {"width INT_MIN", 1, 1, 1, 1, INT_MIN, h, 1, GS_INVALID_SIZE},
      {"size before threads", 1, 1, 1, 1, w, 0, -1, GS_INVALID_SIZE},
      {"threads -1", 1, 1, 1, 1, w, h, -1, GS_INVALID_THREADS},
      {"threads 1025", 1, 1, 1, 1, w, h, 1025, GS_INVALID_THREADS},
      {"threads INT_MIN", 1, 1, 1, 1, w, h, INT_MIN, GS_INVALID_THREADS},
      /* Far beyond any memory; the planes are never read, as the size is checked first. */
      {"INT_MAX x INT_MAX", 1, 1, 1, 1, INT_MAX, INT_MAX, 1, GS_TOO_LARGE},
      {"2^20 x 2^20", 1, 1, 1, 1, 1 << 20, 1 << 20, 0, GS_TOO_LARGE},
  };
  for (int bits = 8; bits <= 16; bits += 8) {
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
      memset(rec, 0x5a, sizeof rec);
      memset(err, 0x5a, sizeof err);
      memset(reconstruction, 0x5a, sizeof reconstruction);
      memset(difference, 0x5a, sizeof difference);
      float mse = -3.0f;
      const gs_status got =
          round_trip(bits, cases[c].image ? image : NULL, cases[c].w, cases[c].h, cases[c].threads,
                     cases[c].rec ? rec : NULL, cases[c].err ? err : NULL,
                     cases[c].mse ? &mse : NULL, reconstruction, difference);
      CHECK(got == cases[c].want, "%d-bit round trip, %s: status %d (%s), not %d", bits,
            cases[c].what, (int)got, gs_status_text(got), (int)cases[c].want);
      int untouched = mse == -3.0f;
      const unsigned char* outputs[] = {(unsigned char*)rec, (unsigned char*)err,
                                        (unsigned char*)reconstruction, (unsigned char*)difference};
      const size_t sizes[] = {sizeof rec, sizeof err, sizeof reconstruction, sizeof difference};
      for (size_t o = 0; o < 4; ++o) {
        for (size_t i = 0; i < sizes[o]; ++i) untouched = untouched && outputs[o][i] == 0x5a;
      }
      CHECK(untouched, "%d-bit round trip, %s: an output was written", bits, cases[c].what);
    }
  }
}

/* In a child whose RLIMIT_DATA leaves too little for a 2048 x 2048 solve: GS_TOO_LARGE before any
 * allocation, while a small solve under the same limit still runs. Sanitizers need more address
 * space than any such limit leaves, so their builds skip it. */
static void memory_limit(void) {
#if defined(__SANITIZE_ADDRESS__)
  printf("memory limit: skipped under AddressSanitizer\n");
#else
  enum { side = 2048, small = 64 };
  const pid_t child = fork();
  if (child == 0) {
    const size_t n = (size_t)side * side;
    float *gx = plane(side, side), *gy = plane(side, side), *out = plane(side, side);
    fill_random(gx, n, 5, 1.0f);
    fill_random(gy, n, 6, 1.0f);
    memset(out, 0, n * sizeof(float));
    /* The planes hold 48 MiB; the solve would need 64 MiB more. */
    const struct rlimit limit = {100u << 20, 100u << 20};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
    if (gs_reconstruct(gx, gy, side, side, 1, out) != GS_TOO_LARGE) _exit(4);
    if (gs_reconstruct(gx, gy, small, small, 1, out) != GS_OK) _exit(5);
    /* What the process may still use is below the limit. */
    if (gs_available_bytes(1) >= (100u << 20)) _exit(8);
    /* The round trip's weighing too: its 4096 x 4096 work plane alone takes 128 MiB. */
    free(gx);
    free(gy);
    free(out);
    enum { big = 4096 };
    uint8_t *image = buffer((size_t)big * big), *rec = buffer((size_t)big * big),
            *err = buffer((size_t)big * big);
    memset(image, 7, (size_t)big * big);
    float mse = 0.0f;
    if (gs_round_trip_8(image, big, big, 1, rec, err, &mse, NULL, NULL) != GS_TOO_LARGE) _exit(6);
    if (gs_round_trip_8(image, small, small, 1, rec, err, &mse, NULL, NULL) != GS_OK) _exit(7);
    _exit(0);
  }
  int status = -1;
  CHECK(child > 0 && waitpid(child, &status, 0) == child, "fork or wait failed");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "under RLIMIT_DATA: child status %d (3 setrlimit, 4 not GS_TOO_LARGE, 5 small solve, "
        "6 round trip not GS_TOO_LARGE, 7 small round trip, 8 available bytes above the limit)",
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
#endif
}

/* gs_solve and gs_clone as a C caller meets them: the unmasked solve is gs_reconstruct's bits,
 * a masked one keeps the boundary outside and recovers an image from its own gradients, and
 * every refusal leaves out as it was. */
static void editing_calls(void) {
  enum { w = 37, h = 23 };
  const size_t n = (size_t)w * h;
  float* image = plane(w, h);
  float* gx = plane(w, h);
  float* gy = plane(w, h);
  float* out = plane(w, h);
  float* want = plane(w, h);
  float* sentinel = plane(w, h);
  float* weights = plane(w, h);
  uint8_t mask[w * h];
  fill_random(image, n, 24, 255.0f);
  for (size_t i = 0; i < n; ++i) {
    sentinel[i] = -7.0f;
    weights[i] = 1.0f;
    const int k = (int)(i / w), l = (int)(i % w);
    mask[i] = (uint8_t)((k - 11) * (k - 11) + (l - 18) * (l - 18) < 64);
  }
  gs_gradients(image, w, h, gx, gy);
  gs_problem p = {w, h, gx, gy, NULL, NULL, NULL, NULL, 0.0, NULL};
  gs_solve_report report = {0, 0, 0.0};
  CHECK(gs_solve(&p, 3, out, &report) == GS_OK && report.unknowns == n, "solve, no options");
  CHECK(gs_reconstruct(gx, gy, w, h, 1, want) == GS_OK && same_bits(out, want, n),
        "solve without options differs from reconstruct");
  p.mask = mask;
  p.boundary = image;
  CHECK(gs_solve(&p, 1, out, &report) == GS_OK && report.iterations > 0, "masked solve");
  double worst = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double e = fabs((double)out[i] - image[i]);
    if (e > worst) worst = e;
  }
  CHECK(worst <= 0.01, "masked solve of an image's own gradients is %g off", worst);
  CHECK(same_bits(out, image, 1), "masked solve changed a fixed pixel");

  struct {
    const char* what;
    gs_problem p;
    int threads;
    gs_status want;
  } cases[] = {
      {"gx NULL", {w, h, NULL, gy, mask, image, NULL, NULL, 0.0, NULL}, 1, GS_NULL_POINTER},
      {"wx alone", {w, h, gx, gy, mask, image, weights, NULL, 0.0, NULL}, 1, GS_NULL_POINTER},
      {"screen without data", {w, h, gx, gy, NULL, NULL, NULL, NULL, 1.0, NULL}, 1,
       GS_NULL_POINTER},
      {"width 0", {0, h, gx, gy, mask, image, NULL, NULL, 0.0, NULL}, 1, GS_INVALID_SIZE},
      {"threads 1025", {w, h, gx, gy, mask, image, NULL, NULL, 0.0, NULL}, 1025,
       GS_INVALID_THREADS},
      {"screen -1", {w, h, gx, gy, NULL, NULL, NULL, NULL, -1.0, image}, 1, GS_INVALID_SCREEN},
      {"screen NaN", {w, h, gx, gy, NULL, NULL, NULL, NULL, NAN, image}, 1, GS_INVALID_SCREEN},
      {"negative weight", {w, h, gx, gy, mask, image, weights, gx, 0.0, NULL}, 1,
       GS_NEGATIVE_WEIGHT},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    memcpy(out, sentinel, n * sizeof *out);
    const gs_status got = gs_solve(&cases[c].p, cases[c].threads, out, NULL);
    CHECK(got == cases[c].want, "solve, %s: status %d, not %d", cases[c].what, (int)got,
          (int)cases[c].want);
    CHECK(same_bits(out, sentinel, n), "solve, %s: out was written", cases[c].what);
  }
  CHECK(gs_solve(NULL, 1, out, NULL) == GS_NULL_POINTER, "solve, problem NULL");

  /* The clone of an image into itself at offset 0 is the image. */
  memcpy(out, sentinel, n * sizeof *out);
  CHECK(gs_clone(image, w, h, image, w, h, mask, 0, 0, GS_CLONE_IMPORT, 1, out, &report) == GS_OK,
        "clone");
  worst = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double e = fabs((double)out[i] - image[i]);
    if (e > worst) worst = e;
  }
  CHECK(worst <= 0.01, "an image cloned into itself is %g off", worst);
  memcpy(out, sentinel, n * sizeof *out);
  CHECK(gs_clone(image, w, h, image, w, h, mask, 0, 20, GS_CLONE_MIX, 1, out, NULL) ==
            GS_OUTSIDE_TARGET,
        "clone past the right border");
  CHECK(gs_clone(image, w, h, image, w, h, mask, 0, 0, (gs_clone_mode)2, 1, out, NULL) ==
            GS_INVALID_MODE,
        "clone mode 2");
  CHECK(same_bits(out, sentinel, n), "a refused clone wrote out");
  free(image), free(gx), free(gy), free(out), free(want), free(sentinel), free(weights);
}

/* Entries in dir besides . and ..: a refused write must leave none, not even its temporary. */
static int entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == NULL) return -1;
  int count = 0;
  for (const struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(d);
  return count;
}

static size_t type_size(gs_sample_type t) { return t == GS_UINT8 ? 1 : t == GS_UINT16 ? 2 : 4; }

static size_t image_bytes(const gs_image* m) {
  return (size_t)m->width * (size_t)m->height * (size_t)m->channels * type_size(m->type);
}

/* Samples that use every byte of each type: 16-bit values whose two bytes differ (a swapped or
 * truncated sample shows), floats of both signs, fractions and magnitudes past 2^24. */
static void fill_image(gs_image* m, unsigned seed) {
  const size_t n = (size_t)m->width * (size_t)m->height * (size_t)m->channels;
  unsigned x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    const unsigned r = x >> 8;
    if (m->type == GS_UINT8) {
      ((uint8_t*)m->samples)[i] = (uint8_t)r;
    } else if (m->type == GS_UINT16) {
      ((uint16_t*)m->samples)[i] = (uint16_t)r;
    } else {
      const float scale = i % 7 != 0 ? 1.0f : 1e9f;
      ((float*)m->samples)[i] = ((float)(int)(r & 0xffffff) - 8388608.0f) / 3.0f * scale;
    }
  }
}

static void image_files(void) {
  char dir[] = "/tmp/gradsolve-capi-files.XXXXXX";
  if (mkdtemp(dir) == NULL) {
    CHECK(0, "no temporary directory");
    return;
  }
  /* Every format, channel layout and sample type the codecs write, at a size whose rows are
   * odd (PNG filters, TIFF strips and PFM's bottom-up rows all see an uneven row). */
  static const struct {
    const char* name;
    int channels;
    gs_sample_type type;
  } cases[] = {
      {"g8.pgm", 1, GS_UINT8},   {"g16.pgm", 1, GS_UINT16},  {"c8.ppm", 3, GS_UINT8},
      {"c16.ppm", 3, GS_UINT16}, {"g.pfm", 1, GS_FLOAT32},   {"c.pfm", 3, GS_FLOAT32},
      {"g8.png", 1, GS_UINT8},   {"ga8.png", 2, GS_UINT8},   {"c8.png", 3, GS_UINT8},
      {"ca8.png", 4, GS_UINT8},  {"g16.png", 1, GS_UINT16},  {"ga16.png", 2, GS_UINT16},
      {"c16.png", 3, GS_UINT16}, {"ca16.PNG", 4, GS_UINT16}, {"g8.tif", 1, GS_UINT8},
      {"ca8.tiff", 4, GS_UINT8}, {"g16.tif", 1, GS_UINT16},  {"c16.tif", 3, GS_UINT16},
      {"gf.tif", 1, GS_FLOAT32}, {"cf.tif", 3, GS_FLOAT32},  {"caf.tif", 4, GS_FLOAT32},
  };
  const int w = 37, h = 23;
  char path[512];
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    gs_image m = {w, h, cases[c].channels, cases[c].type, NULL};
    m.samples = malloc(image_bytes(&m));
    fill_image(&m, (unsigned)c);
    snprintf(path, sizeof path, "%s/%s", dir, cases[c].name);
    gs_status got = gs_write_image(path, &m);
    CHECK(got == GS_OK, "write %s: status %d", cases[c].name, (int)got);
    gs_image back = {0, 0, 0, GS_UINT8, NULL};
    got = gs_read_image(path, &back);
    CHECK(got == GS_OK, "read %s: status %d", cases[c].name, (int)got);
    CHECK(back.width == w && back.height == h && back.channels == m.channels &&
              back.type == m.type,
          "%s reads back as %d x %d x %d of type %d", cases[c].name, back.width, back.height,
          back.channels, (int)back.type);
    if (got == GS_OK && back.channels == m.channels && back.type == m.type) {
      CHECK(memcmp(back.samples, m.samples, image_bytes(&m)) == 0, "%s reads back changed",
            cases[c].name);
    }
    gs_free_image(&back);
    CHECK(back.samples == NULL, "gs_free_image left the samples");
    remove(path);
    free(m.samples);
  }
  gs_free_image(NULL);

  /* The file's order is netpbm's, most significant byte first, whatever the machine's. */
  uint16_t two[2] = {0x0102, 0xa0b0};
  const gs_image wide = {2, 1, 1, GS_UINT16, two};
  snprintf(path, sizeof path, "%s/order.pgm", dir);
  CHECK(gs_write_image(path, &wide) == GS_OK, "write order.pgm");
  static const unsigned char order_file[] = "P5\n2 1\n65535\n\x01\x02\xa0\xb0";
  unsigned char file[64] = {0};
  FILE* f = fopen(path, "rb");
  const size_t got_bytes = f != NULL ? fread(file, 1, sizeof file, f) : 0;
  if (f != NULL) fclose(f);
  CHECK(got_bytes == sizeof order_file - 1 && memcmp(file, order_file, got_bytes) == 0,
        "order.pgm holds other bytes (%zu)", got_bytes);

  /* Refused reads leave *image untouched. A PNG cut short or with a damaged chunk, a PGM whose
   * 23 bytes declare 46341 x 46341 pixels, bytes of no format, a directory, a missing file. */
  uint8_t pixels[64 * 48 * 3];
  gs_image png = {64, 48, 3, GS_UINT8, pixels};
  fill_image(&png, 9);
  char png_path[512];
  snprintf(png_path, sizeof png_path, "%s/whole.png", dir);
  CHECK(gs_write_image(png_path, &png) == GS_OK, "write whole.png");
  unsigned char whole[65536];
  f = fopen(png_path, "rb");
  const size_t png_bytes = f != NULL ? fread(whole, 1, sizeof whole, f) : 0;
  if (f != NULL) fclose(f);
  CHECK(png_bytes > 100 && png_bytes < sizeof whole, "whole.png is %zu bytes", png_bytes);
  static const struct {
    const char* name;
    size_t keep;     /* bytes of whole.png to keep, or 0 for the text */
    size_t damaged;  /* a byte to flip, or 0 */
    const char* text;
    gs_status want;
  } reads[] = {
      {"cut.png", 0, 0, NULL, GS_INVALID_FILE},
      {"crc.png", 0, 40, NULL, GS_INVALID_FILE},
      {"liar.pgm", 0, 0, "P5\n46341 46341\n255\n\x01\x02\x03", GS_INVALID_FILE},
      {"text.png", 0, 0, "not an image at all\n", GS_UNKNOWN_FORMAT},
  };
  for (size_t c = 0; c < sizeof reads / sizeof reads[0]; ++c) {
    snprintf(path, sizeof path, "%s/%s", dir, reads[c].name);
    f = fopen(path, "wb");
    if (f == NULL) continue;
    if (reads[c].text != NULL) {
      fputs(reads[c].text, f);
    } else if (reads[c].damaged != 0) {
      whole[reads[c].damaged] ^= 0x55;
      fwrite(whole, 1, png_bytes, f);
      whole[reads[c].damaged] ^= 0x55;
    } else {
      fwrite(whole, 1, png_bytes / 2, f);
    }
    fclose(f);
    int sentinel_samples = 0;
    gs_image m = {-5, -6, -7, (gs_sample_type)-8, &sentinel_samples};
    const gs_status got = gs_read_image(path, &m);
    CHECK(got == reads[c].want, "read %s: status %d, not %d", reads[c].name, (int)got,
          (int)reads[c].want);
    CHECK(m.width == -5 && m.height == -6 && m.channels == -7 && (int)m.type == -8 &&
              m.samples == &sentinel_samples,
          "a refused read of %s wrote the image", reads[c].name);
    remove(path);
  }
  gs_image untouched = {0, 0, 0, GS_UINT8, NULL};
  snprintf(path, sizeof path, "%s/missing.png", dir);
  errno = 0;
  CHECK(gs_read_image(path, &untouched) == GS_FILE_ERROR && errno == ENOENT,
        "read of a missing file: errno %d", errno);
  CHECK(gs_read_image(dir, &untouched) != GS_OK, "a directory read as an image");
  CHECK(untouched.samples == NULL, "a refused read allocated");
  CHECK(gs_read_image(NULL, &untouched) == GS_NULL_POINTER, "read, path NULL");
  CHECK(gs_read_image(png_path, NULL) == GS_NULL_POINTER, "read, image NULL");

  /* Refused writes create nothing and leave a file of that name as it was. */
  remove(path);
  float floats[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  char missing_dir[512];
  snprintf(missing_dir, sizeof missing_dir, "%s/no/such/dir.png", dir);
  const struct {
    const char* what;
    const char* name; /* in dir, or NULL for missing_dir */
    gs_image m;
    gs_status want;
    int errno_want;
  } writes[] = {
      {"samples NULL", "a.png", {2, 2, 1, GS_UINT8, NULL}, GS_NULL_POINTER, 0},
      {"width 0", "a.png", {0, 2, 1, GS_UINT8, pixels}, GS_INVALID_SIZE, 0},
      {"height -1", "a.png", {2, -1, 1, GS_UINT8, pixels}, GS_INVALID_SIZE, 0},
      {"5 channels", "a.tif", {2, 2, 5, GS_UINT8, pixels}, GS_INVALID_IMAGE, 0},
      {"0 channels", "a.tif", {2, 2, 0, GS_UINT8, pixels}, GS_INVALID_IMAGE, 0},
      {"type 3", "a.tif", {2, 2, 1, (gs_sample_type)3, pixels}, GS_INVALID_IMAGE, 0},
      {"type -1", "a.tif", {2, 2, 1, (gs_sample_type)-1, pixels}, GS_INVALID_IMAGE, 0},
      {".jpg", "a.jpg", {2, 2, 1, GS_UINT8, pixels}, GS_UNKNOWN_FORMAT, 0},
      {"no extension", "png", {2, 2, 1, GS_UINT8, pixels}, GS_UNKNOWN_FORMAT, 0},
      {"floats in a PNG", "a.png", {2, 2, 1, GS_FLOAT32, floats}, GS_UNSUPPORTED, 0},
      {"alpha in a PPM", "a.ppm", {2, 2, 4, GS_UINT8, pixels}, GS_UNSUPPORTED, 0},
      {"RGB in a PGM", "a.pgm", {2, 2, 3, GS_UINT8, pixels}, GS_UNSUPPORTED, 0},
      {"integers in a PFM", "a.pfm", {2, 2, 1, GS_UINT8, pixels}, GS_UNSUPPORTED, 0},
      {"a missing directory", NULL, {2, 2, 1, GS_UINT8, pixels}, GS_FILE_ERROR, ENOENT},
  };
  for (size_t c = 0; c < sizeof writes / sizeof writes[0]; ++c) {
    if (writes[c].name != NULL) {
      snprintf(path, sizeof path, "%s/%s", dir, writes[c].name);
    } else {
      snprintf(path, sizeof path, "%s", missing_dir);
    }
    errno = 0;
    const gs_status got = gs_write_image(path, &writes[c].m);
    const int error = errno;
    CHECK(got == writes[c].want, "write, %s: status %d, not %d", writes[c].what, (int)got,
          (int)writes[c].want);
    if (writes[c].errno_want != 0) {
      CHECK(error == writes[c].errno_want, "write, %s: errno %d", writes[c].what, error);
    }
    /* whole.png and order.pgm are all the directory holds. */
    CHECK(entries(dir) == 2, "write, %s: the directory holds %d files", writes[c].what,
          entries(dir));
  }
  CHECK(gs_write_image(NULL, &png) == GS_NULL_POINTER, "write, path NULL");
  CHECK(gs_write_image(png_path, NULL) == GS_NULL_POINTER, "write, image NULL");
  const gs_image alpha_float = {2, 2, 2, GS_FLOAT32, floats};
  CHECK(gs_write_image(png_path, &alpha_float) == GS_UNSUPPORTED, "floats over whole.png");
  f = fopen(png_path, "rb");
  unsigned char again[65536];
  const size_t again_bytes = f != NULL ? fread(again, 1, sizeof again, f) : 0;
  if (f != NULL) fclose(f);
  CHECK(again_bytes == png_bytes && memcmp(again, whole, png_bytes) == 0,
        "a refused write changed whole.png");
  CHECK(entries(dir) == 2, "refused writes left %d files", entries(dir));
  remove(png_path);
  snprintf(path, sizeof path, "%s/order.pgm", dir);
  remove(path);
  rmdir(dir);
}

int main(void) {
  status_texts();
  known_solutions();
  gradients();
  residuals();
  refused_calls();
  overflow();
  double_precision();
  memory_figures();
  inputs_kept_and_out_aliasing();
  thread_counts();
  concurrent_calls();
  memory_limit();
  round_trip_against_the_command();
  refused_round_trips();
  editing_calls();
  image_files();
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
