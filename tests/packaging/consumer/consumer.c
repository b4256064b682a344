/* A program that uses libgradsolve as its users do, built against an install tree. Valid C99 and
 * C++: the tests compile it as both. */
#include <gradsolve.h>
#include <stdio.h>

int main(void) {
  const float image[6] = {0, 2, 4, 1, 1, 1}; /* 3 x 2, rows from the top */
  float gx[6], gy[6], out[6];
  gs_status status = gs_gradients(image, 3, 2, gx, gy);
  if (status == GS_OK) status = gs_reconstruct(gx, gy, 3, 2, 0, out);
  if (status != GS_OK) {
    fprintf(stderr, "gradsolve: %s\n", gs_status_text(status));
    return 1;
  }
  printf("libgradsolve %s\n", gs_version());
  for (int i = 0; i < 6; ++i) printf("%.3f%c", out[i], i % 3 == 2 ? '\n' : ' ');
  printf("%s\n", gs_status_text(gs_reconstruct(gx, gy, 0, 2, 1, out)));

  /* The round trip of a 16-bit image: its samples rebuilt from its gradients alone. */
  const uint16_t samples[6] = {1000, 3000, 65535, 999, 999, 999};
  uint16_t rebuilt[6], error[6];
  float mse = -1.0f;
  status = gs_round_trip_16(samples, 3, 2, 2, rebuilt, error, &mse, NULL, NULL);
  if (status != GS_OK) {
    fprintf(stderr, "gradsolve: %s\n", gs_status_text(status));
    return 1;
  }
  printf("Mean square error = %f\n", mse);
  for (int i = 0; i < 6; ++i) printf("%u%c", (unsigned)rebuilt[i], i % 3 == 2 ? '\n' : ' ');
  return 0;
}
