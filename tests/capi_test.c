/* libgradsolve through its C header, compiled as C99: the statuses of every refused call (and
 * that a refused call writes nothing), the inputs left as they were, the thread counts giving the
 * same bits, and calls from several threads at once beside other FFTW planning. */
#define _POSIX_C_SOURCE 200809L

#include <fftw3.h>
#include <gradsolve.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

static void status_texts(void) {
  const gs_status all[] = {
      GS_OK,       GS_INVALID_SIZE, GS_NULL_POINTER, GS_INVALID_THREADS, GS_NOT_FINITE,
      GS_OVERFLOW, GS_TOO_LARGE,    GS_NO_MEMORY,    GS_INTERNAL_ERROR};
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
  /* Large but representable once centred: (-3.4e38, 0, 3.4e38). */
  const float fits[3] = {3.4e38f, 3.4e38f, 0};
  float centred[3];
  CHECK(gs_reconstruct(fits, gy, 3, 1, 1, centred) == GS_OK, "a centred field that fits");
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

/* Sizes whose transforms take each path: direct, Bluestein (odd, largest prime factor above 40),
 * one row, one column. */
static const int sizes[][2] = {{64, 48}, {97, 61}, {1, 89}, {83, 1}, {130, 7}};
enum { size_count = sizeof sizes / sizeof sizes[0] };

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
    _exit(0);
  }
  int status = -1;
  CHECK(child > 0 && waitpid(child, &status, 0) == child, "fork or wait failed");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "under RLIMIT_DATA: child status %d (3 setrlimit, 4 not GS_TOO_LARGE, 5 small solve)",
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
#endif
}

int main(void) {
  status_texts();
  known_solutions();
  gradients();
  residuals();
  refused_calls();
  overflow();
  inputs_kept_and_out_aliasing();
  thread_counts();
  concurrent_calls();
  memory_limit();
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
