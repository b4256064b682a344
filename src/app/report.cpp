/*
 * Formats the run's console lines with std::printf and keeps no state of its own, so the lines
 * appear in the order of the calls. Both banners finish in one shared helper, which keeps their
 * size line and closing separator alike.
 */
#include "app/report.h"

#include <cstdio>

namespace {

void separator() { std::printf("===========================\n"); }

void size_and_separator(int width, int height) {
  // Height is printed first though width is the first parameter: (640, 480) gives "Height = 480,
  // Width = 640".
  std::printf("Height = %d, Width = %d\n", height, width);
  separator();
}

}  // namespace

void report_image_banner(const char* path, int width, int height) {
  separator();
  std::printf("Input image %s\n", path);
  size_and_separator(width, height);
}

void report_field_banner(const char* gx_path, const char* gy_path, int width, int height) {
  separator();
  std::printf("Horizontal gradients %s\n", gx_path);
  std::printf("Vertical gradients %s\n", gy_path);
  size_and_separator(width, height);
}

void report_input_minimum(float minimum) {
  std::printf("Minimum value of image = %f\n", static_cast<double>(minimum));
}

void report_gradients() { std::printf("Calculating Gradients...\n"); }

void report_solving() { std::printf("Solving Poisson Equation...\n"); }

void report_solved() { separator(); }

void report_mean_square_error(float mean_square_error) {
  std::printf("Mean square error = %f\n", static_cast<double>(mean_square_error));
}

void report_channel(const char* name, float minimum, float mean_square_error) {
  std::printf("Channel %s: minimum value %f, mean square error %f\n", name,
              static_cast<double>(minimum), static_cast<double>(mean_square_error));
}

void report_alpha_channel(const char* name) { std::printf("Channel %s: copied unchanged\n", name); }

void report_channel_residual(const char* name, double residual) {
  // %g keeps small residuals readable: 0.00000012 prints as 1.2e-07, where %f would show 0.000000.
  std::printf("Channel %s: integrability residual %g\n", name, residual);
}

void report_residual(double residual) { std::printf("Integrability residual = %g\n", residual); }

void report_writing(output_role role, const char* name) {
  // With no default, a compiler can warn when a new role lacks its case; a value outside the enum
  // prints nothing.
  switch (role) {
    case output_role::reconstruction:
      std::printf("Writing reconstructed image %s\n", name);
      return;
    case output_role::error:
      std::printf("Writing Error image between input and reconstructed image %s\n", name);
      return;
  }
}
