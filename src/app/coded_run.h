#pragma once

// The image run of a PNG, TIFF or colour PPM input, in memory: decoded whole by its codec
// (codecs/), each colour channel taken out as a grey raster and given its own round trip
// (roundtrip/image_round_trip.h: its own minimum, solve and shift), so that each channel of the
// outputs holds the bits the grey run of that channel gives; an alpha channel is copied to both
// outputs unchanged. The outputs take the input's format (Reconstructed.png for a PNG), with
// --float the float planes as PFMs (three channels for colour). The report is the grey run's,
// its lines over every sample of every colour channel (the least minimum; the channels' mean
// square errors averaged, each over the same count), then a line for each channel when there is
// more than one.
//
// Memory: the decoded raster (which becomes the reconstruction in place), the error raster and
// one channel's round trip at a time;
// weighed before the raster is allocated, and refused whole when it does not fit (these formats
// do not work out of core). Called on the main thread; prints the run's lines.

#include <string>
#include "app/command_line.h"

#include "codecs/format.h"

// Exit status: 0 when every output was written, 1 otherwise.
int run_coded_image(const command_line& c, int threads, image_format format);

// Whether the file at path is a colour (PF) PFM: a gradient run of three channels.
bool is_colour_pfm(const std::string& path);

// The gradient run of two colour PFM fields, in memory: each channel its own round trip (the
// grey run's on that channel's fields), Reconstructed.pfm the three reconstructions. The report
// is the grey run's, its residual over every channel's entries (the root of the channels' mean
// square residual), then a line for each channel. Both fields must be colour and of one size.
int run_colour_gradients(const command_line& c, int threads);
