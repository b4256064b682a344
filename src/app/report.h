#pragma once

// The console report, every line of it written once here and printed on standard output as the
// run reaches it. The image run and the gradient run share the banner's size line and
// separators, the solve's lines and the writing lines; a problem's line comes from
// app/messages.h. Not for concurrent calls: lines of two calls could interleave.

// Separator, "Input image <path>", "Height = <H>, Width = <W>", separator.
void report_image_banner(const char* path, int width, int height);

// Separator, "Horizontal gradients <gx>", "Vertical gradients <gy>", the size line, separator.
void report_field_banner(const char* gx_path, const char* gy_path, int width, int height);

// "Minimum value of image = <min>", six decimals.
void report_input_minimum(float minimum);

// "Calculating Gradients...".
void report_gradients();

// "Solving Poisson Equation..." before the solve, and the separator after it.
void report_solving();
void report_solved();

// "Mean square error = <mse>", six decimals.
void report_mean_square_error(float mean_square_error);

// A colour image's line for each colour channel after the mean square error: "Channel <name>:
// minimum value <min>, mean square error <mse>", six decimals; and the alpha channel's, "Channel
// alpha: copied unchanged".
void report_channel(const char* name, float minimum, float mean_square_error);
void report_alpha_channel(const char* name);

// A colour field's line for each channel after the residual: "Channel <name>: integrability
// residual <residual>", %g.
void report_channel_residual(const char* name, double residual);

// "Integrability residual = <residual>", %g.
void report_residual(double residual);

// Which "Writing ..." line announces a file.
enum class output_role {
  reconstruction,  // "Writing reconstructed image <name>"
  error,           // "Writing Error image between input and reconstructed image <name>"
};
void report_writing(output_role role, const char* name);
