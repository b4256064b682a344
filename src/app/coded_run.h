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
// The image is read through its row source (codecs/row_source.h), f standing at its first byte.
// Memory: in memory, the decoded raster (which becomes the reconstruction in place), the error
// raster and one channel's round trip at a time, weighed before the raster is allocated. A run
// that does not fit works out of core, channel by channel, each channel an out-of-core round
// trip (outofcore/image_out_of_core.h) over a source of that channel, with the same report and
// bytes; the outputs (both rasters, and with --float both float rasters) are held whole, since
// PNG's and TIFF's writers take the whole image, and are taken from the run's memory. The file
// is read again for each channel where its source cannot be read by position (PNG); a colour
// image through a pipe that does not fit in memory is refused (pipe_channels_text). Called on
// the main thread; prints the run's lines.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "codecs/format.h"
#include "codecs/raster.h"
#include "codecs/row_source.h"
#include "netpbm/input.h"
#include "outofcore/image_out_of_core.h"
#include "roundtrip/plane_solve.h"

// Exit status: 0 when every output was written, 1 otherwise.
int run_coded_image(const command_line& c, int threads, image_format format, std::FILE* f);

// ---- The pieces a colour run is made of, for the runs on ranks too ---------------------------

// What a coded run writes, whole: the reconstruction's and the error's rasters in the input's
// shape, and with --float their float planes, every colour channel interleaved.
struct coded_outputs {
  raster_image rebuilt;
  raster_image error;
  std::vector<float> rebuilt_floats;
  std::vector<float> difference_floats;
};

// One colour channel's round trip, as the report gives it.
struct channel_result {
  float input_minimum = 0.0f;
  float mean_square_error = 0.0f;
};

// Bytes of the outputs held whole beside a run: both rasters, with --float both float rasters
// of the colour channels, and the encoded file a writer of the format holds before it writes.
std::uint64_t held_output_bytes(const raster_shape& shape, bool write_float, image_format format);

// The outputs' rasters of shape (and with write_float the float rasters); false when memory is
// refused. allocate_floats makes the float rasters alone.
bool allocate_coded_outputs(const raster_shape& shape, bool write_float, coded_outputs* out);
void allocate_floats(const raster_shape& shape, bool write_float, coded_outputs* out);

// A float plane's rows (stride floats apart, height of them) into channel c of channels
// interleaved floats at to.
void put_float_channel(const float_rows& rows, std::size_t width, std::size_t height, int c,
                       int channels, float* to);

// Rows [first, first + count) of one channel, count x W samples packed, into channel c of an
// interleaved raster.
void put_channel_rows(const std::uint8_t* rows, std::size_t first, std::size_t count, int c,
                      raster_image* image);

// The report's lines from the minimum on, over every channel's results, then the files in the
// input's format (and with --float the PFMs), once every channel is done, each on a thread of its
// own when threads > 1 (TIFFs one at a time). Exit status: 0 when every file was written.
int report_and_write(const command_line& c, image_format format, const raster_shape& shape,
                     const std::vector<channel_result>& results, const coded_outputs& out,
                     int threads);

// A slab's output rows of colour channel ch into the whole outputs.
void put_output_rows(const image_output_rows& rows, int ch, const raster_shape& shape,
                     bool write_float, coded_outputs* out);

// The source of a channel after the first: the same one when it reads by position, else the
// file opened again into *file (a pipe cannot be). The alpha channel, read through the source
// about 4 MiB of rows at a time, into both outputs; false when a read fails.
bool source_again(const std::string& path, image_format format, input_file* file,
                  std::unique_ptr<row_source>* source);
bool copy_alpha(const std::string& path, image_format format, input_file* file,
                std::unique_ptr<row_source>* source, coded_outputs* out);

// Whether the file at path is a colour (PF) PFM: a gradient run of three channels.
bool is_colour_pfm(const std::string& path);

// The gradient run of two colour PFM fields, in memory: each channel its own round trip (the
// grey run's on that channel's fields), Reconstructed.pfm the three reconstructions. The report
// is the grey run's, its residual over every channel's entries (the root of the channels' mean
// square residual), then a line for each channel. Both fields must be colour and of one size.
int run_colour_gradients(const command_line& c, int threads);
