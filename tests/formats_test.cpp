// PNG, TIFF and colour PPM inputs through the built program: each colour channel gives the grey
// run's bits of that channel, alpha comes through unchanged, outputs take the input's format,
// and a cut, corrupt or lying file gives one line, exit 1 and no file.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/format.h"
#include "codecs/raster.h"
#include "netpbm/samples.h"
#include "support.h"
#include "tiled_tiff.h"

namespace fs = std::filesystem;

namespace {

const std::string exe = GRADSOLVE_EXE;

class Formats : public testing::Test {
 protected:
  temp_dir work;
  temp_dir inputs;
  temp_dir grey_work;

  run_result run(const std::vector<std::string>& args, const fs::path& cwd,
                 const run_options& options = {}) {
    return run_program(exe, args, cwd, options);
  }
};

// An image whose channels differ, with values spread enough that the round trip has work.
raster_image test_image(int width, int height, int channels, sample_kind kind) {
  raster_image image;
  image.shape = {width, height, channels, kind};
  image.samples.resize(raster_bytes(image.shape));
  const int b = sample_size(kind);
  const std::size_t n = image.samples.size() / static_cast<std::size_t>(b);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = i % static_cast<std::size_t>(channels);
    unsigned v = static_cast<unsigned>(17 + (i * (37 + 12 * c)) % 211 + 9 * c);
    if (b == 2) v = v * 251 + static_cast<unsigned>(i % 7);
    store_sample(image.samples.data(), b, i, v);
  }
  return image;
}

void write_image(image_format format, const fs::path& path, const raster_image& image) {
  const output_status s =
      publish_output(prepare_image(format, path.c_str(), image.shape, image.samples.data()));
  ASSERT_TRUE(s.ok());
}

raster_image decoded(const fs::path& path) {
  raster_image image;
  const codec_status s = read_image(path.c_str(), {}, &image);
  EXPECT_TRUE(s.ok()) << path << ": " << s.detail;
  return image;
}

// Channel c of an interleaved raster as a packed one.
std::vector<std::uint8_t> channel_of(const raster_image& image, int c) {
  const auto b = static_cast<std::size_t>(sample_size(image.shape.kind));
  const auto step = b * static_cast<std::size_t>(image.shape.channels);
  std::vector<std::uint8_t> out;
  for (std::size_t i = b * static_cast<std::size_t>(c); i < image.samples.size(); i += step) {
    out.insert(out.end(), image.samples.begin() + static_cast<std::ptrdiff_t>(i),
               image.samples.begin() + static_cast<std::ptrdiff_t>(i + b));
  }
  return out;
}

std::string report_head(const std::string& path, int h, int w, const std::string& minimum) {
  const std::string separator = "===========================\n";
  return separator + "Input image " + path + "\nHeight = " + std::to_string(h) +
         ", Width = " + std::to_string(w) + "\n" + separator +
         "Minimum value of image = " + minimum +
         "\nCalculating Gradients...\nSolving Poisson Equation...\n" + separator;
}

// The text after label up to the end of its line.
std::string value_after(const std::string& report, const std::string& label) {
  const std::size_t at = report.find(label) + label.size();
  return report.substr(at, report.find('\n', at) - at);
}

struct layout {
  image_format format;
  int channels;
  sample_kind kind;
};

// For every format and channel layout: decoded, the outputs' channels are the grey runs'
// Reconstructed.pgm and Error.pgm of that channel, alpha is the input's in both, and the report
// gives the least minimum, the mean of the channels' errors and a line for each channel. A grey
// PNG's report is the PGM run's but for the names.
TEST_F(Formats, EachChannelGivesTheGreyRunsBits) {
  const layout layouts[] = {
      {image_format::png, 1, sample_kind::uint8},   {image_format::png, 2, sample_kind::uint8},
      {image_format::png, 3, sample_kind::uint8},   {image_format::png, 4, sample_kind::uint16},
      {image_format::png, 1, sample_kind::uint16},  {image_format::tiff, 1, sample_kind::uint8},
      {image_format::tiff, 3, sample_kind::uint16}, {image_format::tiff, 4, sample_kind::uint8},
      {image_format::ppm, 3, sample_kind::uint8},   {image_format::ppm, 3, sample_kind::uint16},
  };
  const int W = 13;
  const int H = 9;
  for (const layout& l : layouts) {
    for (const fs::path& d : {work.path, grey_work.path}) {
      for (const std::string& name : names_in(d)) fs::remove(d / name);
    }
    const std::string ext = format_extension(l.format);
    SCOPED_TRACE(ext + " " + std::to_string(l.channels) + " channels, " +
                 std::to_string(sample_size(l.kind)) + " bytes");
    const raster_image in = test_image(W, H, l.channels, l.kind);
    const fs::path path = inputs.path / ("in." + ext);
    write_image(l.format, path, in);
    const run_result r = run({path.string()}, work.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const raster_image rebuilt = decoded(work.path / ("Reconstructed." + ext));
    const raster_image error = decoded(work.path / ("Error." + ext));
    ASSERT_EQ(rebuilt.shape.channels, l.channels);
    ASSERT_EQ(rebuilt.shape.kind, l.kind);
    const int colour = colour_channels(in.shape);
    std::vector<std::string> reports;
    for (int c = 0; c < colour; ++c) {
      const fs::path grey = inputs.path / "channel.pgm";
      write_image(image_format::pgm, grey, {{W, H, 1, l.kind}, channel_of(in, c)});
      const run_result g = run({grey.string()}, grey_work.path);
      ASSERT_EQ(g.status, 0);
      reports.push_back(g.out);
      const raster_image grey_rebuilt = decoded(grey_work.path / "Reconstructed.pgm");
      const raster_image grey_error = decoded(grey_work.path / "Error.pgm");
      EXPECT_EQ(channel_of(rebuilt, c), grey_rebuilt.samples) << "channel " << c;
      EXPECT_EQ(channel_of(error, c), grey_error.samples) << "channel " << c;
    }
    if (colour < l.channels) {
      EXPECT_EQ(channel_of(rebuilt, colour), channel_of(in, colour));
      EXPECT_EQ(channel_of(error, colour), channel_of(in, colour));
    }
    std::string tail = "Writing reconstructed image Reconstructed." + ext;
    tail += "\nWriting Error image between input and reconstructed image Error." + ext + "\n";
    if (l.channels == 1) {
      const std::string grey_name = (inputs.path / "channel.pgm").string();
      std::string want = reports[0];
      want.replace(want.find(grey_name), grey_name.size(), path.string());
      want.resize(want.find("Writing"));
      EXPECT_EQ(r.out, want + tail);
      continue;
    }
    // Each channel's line gives its grey run's minimum and error.
    std::string lines;
    const char* names[] = {"red", "green", "blue", "alpha"};
    const char* grey_names[] = {"grey", "alpha"};
    for (int c = 0; c < l.channels; ++c) {
      const std::string name = colour == 1 ? grey_names[c] : names[c];
      if (c == colour) {
        lines += "Channel alpha: copied unchanged\n";
        continue;
      }
      const std::string& g = reports[static_cast<std::size_t>(c)];
      lines += "Channel " + name + ": minimum value " + value_after(g, "Minimum value of image = ");
      lines += ", mean square error " + value_after(g, "Mean square error = ") + "\n";
    }
    const std::string head = report_head(path.string(), H, W, "0.000000");
    EXPECT_EQ(r.out.substr(0, head.find("Minimum")), head.substr(0, head.find("Minimum")));
    std::string closing = "===\nMean square error = 0.000000\n";
    closing += lines;
    closing += tail;
    EXPECT_NE(r.out.find(closing), std::string::npos) << r.out;
  }
}

// With --float, a colour input's PFMs hold each channel's float planes: the grey runs'.
TEST_F(Formats, FloatOutputsOfColourHoldEachChannelsPlanes) {
  const raster_image in = test_image(11, 7, 3, sample_kind::uint8);
  const fs::path path = inputs.path / "in.png";
  write_image(image_format::png, path, in);
  ASSERT_EQ(run({"--float", path.string()}, work.path).status, 0);
  const raster_image rebuilt = decoded(work.path / "Reconstructed.pfm");
  const raster_image difference = decoded(work.path / "Error.pfm");
  ASSERT_EQ(rebuilt.shape.channels, 3);
  ASSERT_EQ(rebuilt.shape.kind, sample_kind::float32);
  for (int c = 0; c < 3; ++c) {
    const fs::path grey = inputs.path / "channel.pgm";
    write_image(image_format::pgm, grey, {{11, 7, 1, sample_kind::uint8}, channel_of(in, c)});
    ASSERT_EQ(run({"--float", grey.string()}, grey_work.path).status, 0);
    EXPECT_EQ(channel_of(rebuilt, c), decoded(grey_work.path / "Reconstructed.pfm").samples);
    EXPECT_EQ(channel_of(difference, c), decoded(grey_work.path / "Error.pfm").samples);
  }
}

// The colour run's files are the same bytes on any number of threads, for each format.
TEST_F(Formats, EveryThreadCountWritesTheSameBytes) {
  const raster_image in = test_image(64, 37, 4, sample_kind::uint16);
  for (const image_format format : {image_format::png, image_format::tiff}) {
    const std::string ext = format_extension(format);
    const fs::path path = inputs.path / ("in." + ext);
    write_image(format, path, in);
    std::vector<std::string> first;
    for (const char* threads : {"1", "3", "8"}) {
      ASSERT_EQ(run({"--threads", threads, path.string()}, work.path).status, 0);
      const std::vector<std::string> files = {read_file(work.path / ("Reconstructed." + ext)),
                                              read_file(work.path / ("Error." + ext))};
      if (first.empty()) first = files;
      EXPECT_EQ(files, first) << ext << " on " << threads << " threads";
    }
  }
}

// Colour gradient fields: each channel's reconstruction and residual are the grey run's of
// that channel's fields; the whole residual is the root of their mean square.
TEST_F(Formats, ColourFieldsAreSolvedChannelByChannel) {
  const int W = 9;
  const int H = 6;
  raster_image gx{{W, H, 3, sample_kind::float32}, {}};
  raster_image gy = gx;
  for (raster_image* f : {&gx, &gy}) {
    f->samples.resize(raster_bytes(f->shape));
    auto* v = reinterpret_cast<float*>(f->samples.data());
    for (std::size_t i = 0; i < f->samples.size() / 4; ++i) {
      v[i] = static_cast<float>((i * 7919 + (f == &gx ? 3 : 11)) % 97) / 8.0f - 6.0f;
    }
  }
  const fs::path gx_path = inputs.path / "gx.pfm";
  const fs::path gy_path = inputs.path / "gy.pfm";
  write_image(image_format::pfm, gx_path, gx);
  write_image(image_format::pfm, gy_path, gy);
  const run_result r = run({"--gradients", gx_path.string(), gy_path.string()}, work.path);
  ASSERT_EQ(r.status, 0) << r.out;
  const raster_image rebuilt = decoded(work.path / "Reconstructed.pfm");
  ASSERT_EQ(rebuilt.shape.channels, 3);
  std::string lines;
  const char* names[] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) {
    const fs::path cx = inputs.path / "cx.pfm";
    const fs::path cy = inputs.path / "cy.pfm";
    write_image(image_format::pfm, cx, {{W, H, 1, sample_kind::float32}, channel_of(gx, c)});
    write_image(image_format::pfm, cy, {{W, H, 1, sample_kind::float32}, channel_of(gy, c)});
    const run_result g = run({"--gradients", cx.string(), cy.string()}, grey_work.path);
    ASSERT_EQ(g.status, 0);
    EXPECT_EQ(channel_of(rebuilt, c), decoded(grey_work.path / "Reconstructed.pfm").samples);
    lines += std::string("Channel ") + names[c] + ": integrability residual " +
             value_after(g.out, "Integrability residual = ") + "\n";
  }
  EXPECT_NE(r.out.find("===\nIntegrability residual = "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(lines + "Writing reconstructed image Reconstructed.pfm\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.rfind("===========================\nHorizontal gradients " + gx_path.string(), 0),
            0u);
}

// An interlaced PNG (Adam7), 8-bit samples, by libpng's own writer: the command's writer makes
// non-interlaced files alone.
void write_interlaced_png(const fs::path& path, const raster_image& image) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  const raster_shape& s = image.shape;
  const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), 8,
               types[s.channels - 1], PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows;
  rows.reserve(static_cast<std::size_t>(s.height));
  for (int k = 0; k < s.height; ++k) {
    rows.push_back(
        const_cast<png_bytep>(image.samples.data() + static_cast<std::size_t>(k) * row_bytes(s)));
  }
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  ASSERT_EQ(std::fclose(f), 0);
}

// The least --memory that a run takes out of core, as its refusal under a smaller cap gives it.
std::string least_memory(const run_result& refused) {
  const std::string mark = " need at least ";
  const std::size_t at = refused.out.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  return refused.out.substr(from, refused.out.find(' ', from) - from);
}

// Every format and channel layout out of core, at the least memory it takes, and through a
// pipe: the files and the report of the run in memory, byte for byte (the report naming
// /dev/stdin for the pipe). Out of core, a PNG is read again for each channel; a TIFF, in strips
// or tiles, a PPM and an interlaced PNG (held whole) are read by position.
TEST_F(Formats, OutOfCoreAndThroughAPipeGiveTheInMemoryRunsBytesAndReport) {
  struct input {
    layout l;
    bool tiled;  // a tiled TIFF, an interlaced PNG
  };
  const input inputs_table[] = {
      {{image_format::png, 1, sample_kind::uint8}, false},
      {{image_format::png, 2, sample_kind::uint8}, false},
      {{image_format::png, 3, sample_kind::uint8}, false},
      {{image_format::png, 4, sample_kind::uint16}, false},
      {{image_format::png, 3, sample_kind::uint8}, true},
      {{image_format::tiff, 1, sample_kind::uint16}, false},
      {{image_format::tiff, 3, sample_kind::uint8}, false},
      {{image_format::tiff, 3, sample_kind::uint8}, true},
      {{image_format::tiff, 4, sample_kind::uint8}, false},
      {{image_format::ppm, 3, sample_kind::uint8}, false},
      {{image_format::ppm, 3, sample_kind::uint16}, false},
  };
  const int W = 150;
  const int H = 97;
  temp_dir out_of_core;
  temp_dir piped;
  for (const input& in : inputs_table) {
    const std::string ext = format_extension(in.l.format);
    const raster_image image = test_image(W, H, in.l.channels, in.l.kind);
    const fs::path path = inputs.path / ("in." + ext);
    if (in.tiled && in.l.format == image_format::tiff) {
      write_tiled_tiff(path, image, 32);
    } else if (in.tiled) {
      write_interlaced_png(path, image);
    } else {
      write_image(in.l.format, path, image);
    }
    for (const bool floats : {false, true}) {
      SCOPED_TRACE(ext + " " + std::to_string(in.l.channels) + " channels, " +
                   std::to_string(sample_size(in.l.kind)) + " bytes" +
                   (in.tiled ? ", tiled or interlaced" : "") + (floats ? ", --float" : ""));
      for (const fs::path& d : {work.path, out_of_core.path, piped.path}) {
        for (const std::string& name : names_in(d)) fs::remove(d / name);
      }
      std::vector<std::string> args;
      if (floats) args.emplace_back("--float");
      std::vector<std::string> with_path = args;
      with_path.push_back(path.string());
      const run_result memory = run(with_path, work.path);
      ASSERT_EQ(memory.status, 0) << memory.out;

      // Under a cap of the raster's size (which an interlaced PNG, held whole, needs to be
      // opened at all) but far below the least, the refusal says the least.
      std::vector<std::string> capped = {"--memory", std::to_string(raster_bytes(image.shape))};
      capped.insert(capped.end(), with_path.begin(), with_path.end());
      const std::string least = least_memory(run(capped, out_of_core.path));
      ASSERT_NE(least, "");
      capped[1] = least;
      capped.insert(capped.begin(), "--progress");
      const run_result streamed = run(capped, out_of_core.path);
      EXPECT_EQ(streamed.status, 0);
      EXPECT_NE(streamed.err.find("out of core"), std::string::npos) << streamed.err;
      EXPECT_EQ(streamed.out, memory.out);
      EXPECT_EQ(names_in(out_of_core.path), names_in(work.path));
      for (const std::string& name : names_in(work.path)) {
        EXPECT_EQ(read_file(out_of_core.path / name), read_file(work.path / name)) << name;
      }

      run_options pipe;
      pipe.input = read_file(path);
      std::vector<std::string> from_pipe = args;
      from_pipe.emplace_back("/dev/stdin");
      const run_result through = run(from_pipe, piped.path, pipe);
      std::string want = memory.out;
      want.replace(want.find(path.string()), path.string().size(), "/dev/stdin");
      EXPECT_EQ(through.status, 0);
      EXPECT_EQ(through.out, want);
      EXPECT_EQ(names_in(piped.path), names_in(work.path));
      for (const std::string& name : names_in(work.path)) {
        EXPECT_EQ(read_file(piped.path / name), read_file(work.path / name)) << name;
      }
    }
  }
}

// A colour PNG through a pipe cannot be read again for each channel: out of core it is refused
// in one line, before anything is written; a grey one streams through. A TIFF through a pipe is
// held whole, within --memory.
TEST_F(Formats, PipesOutOfCoreStreamAGreyPngAndRefuseWhatTheyCannotRead) {
  const raster_image colour = test_image(150, 97, 3, sample_kind::uint8);
  const raster_image grey = test_image(150, 97, 1, sample_kind::uint8);
  const fs::path colour_png = inputs.path / "colour.png";
  const fs::path grey_png = inputs.path / "grey.png";
  const fs::path tiff = inputs.path / "colour.tiff";
  write_image(image_format::png, colour_png, colour);
  write_image(image_format::png, grey_png, grey);
  write_image(image_format::tiff, tiff, colour);
  run_options pipe;
  pipe.input = read_file(colour_png);
  run_result r = run({"--memory", "100K", "/dev/stdin"}, work.path, pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("/dev/stdin is too large: 150 x 97 pixels: the run needs ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(", and a PNG image of more than one channel cannot be read again from a "
                       "pipe\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(names_in(work.path).empty());

  const run_result memory = run({grey_png.string()}, grey_work.path);
  const std::string least = least_memory(run({"--memory", "1K", grey_png.string()}, work.path));
  ASSERT_NE(least, "");
  pipe.input = read_file(grey_png);
  r = run({"--progress", "--memory", least, "/dev/stdin"}, work.path, pipe);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("out of core"), std::string::npos);
  std::string want = memory.out;
  want.replace(want.find(grey_png.string()), grey_png.string().size(), "/dev/stdin");
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(read_file(work.path / "Reconstructed.png"),
            read_file(grey_work.path / "Reconstructed.png"));
  for (const std::string& name : names_in(work.path)) fs::remove(work.path / name);

  pipe.input = read_file(tiff);
  r = run({"--memory", "1K", "/dev/stdin"}, work.path, pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "/dev/stdin is a TIFF image of a kind not read here: through a pipe, more than "
            "the 1024 bytes that may be held in memory\n");
  EXPECT_TRUE(names_in(work.path).empty());
}

// The CRC-32 of PNG chunks, to make files libpng reads up to the point a test wants.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

// Cut, corrupt and lying files: one line naming the fault, exit 1, no output. The 1 KB PNG
// that declares 100000 x 100000 pixels is refused before anything is allocated (under a 100 MB
// address space limit).
TEST_F(Formats, CutCorruptAndLyingFilesWriteNothing) {
  const raster_image in = test_image(40, 30, 3, sample_kind::uint8);
  const fs::path png = inputs.path / "good.png";
  const fs::path tiff = inputs.path / "good.tiff";
  write_image(image_format::png, png, in);
  write_image(image_format::tiff, tiff, in);
  const std::string png_bytes = read_file(png);
  const std::string tiff_bytes = read_file(tiff);
  const auto file = [this](const std::string& name, const std::string& bytes) {
    const fs::path p = inputs.path / name;
    write_file(p, bytes);
    return p.string();
  };
  std::string flipped = png_bytes;
  flipped[png_bytes.find("IDAT") + 20] ^= 0x55;
  const std::string cut_png = file("cut.png", png_bytes.substr(0, png_bytes.size() / 2));
  const std::string bad_png = file("crc.png", flipped);
  const std::string cut_tiff = file("cut.tiff", tiff_bytes.substr(0, tiff_bytes.size() / 2));
  const std::string junk_tiff =
      file("junk.tiff", std::string("II*\0", 4) + std::string(60, '\x7f'));
  const std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\0\0\0", 5);
  const std::string bomb_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                                 chunk("IDAT", std::string(950, '\0')) + chunk("IEND", "");
  const std::string bomb = file("bomb.png", bomb_bytes);
  const fs::path floats = inputs.path / "float.tiff";
  write_image(image_format::tiff, floats,
              {{3, 2, 1, sample_kind::float32}, std::vector<std::uint8_t>(24, 0)});
  ASSERT_LT(bomb_bytes.size(), 1024u);
  struct refusal {
    std::string path;
    std::string starts;
  };
  const refusal cases[] = {
      {cut_png, cut_png + " is not a valid PNG image: "},
      {bad_png, bad_png + " is not a valid PNG image: "},
      {cut_tiff, cut_tiff + " is not a valid TIFF image: "},
      {junk_tiff, junk_tiff + " is not a valid TIFF image: "},
      {floats.string(),
       floats.string() + " is a float TIFF image: the image run takes 8 or 16-bit samples\n"},
      {bomb, bomb +
                 " is too large: 100000 x 100000 pixels need 30000100000 bytes of image data, "
                 "more than its " +
                 std::to_string(bomb_bytes.size()) + " bytes can hold\n"},
  };
  for (const refusal& c : cases) {
    run_options limited;
    if (!address_sanitizer) limited.address_space_limit = 100L << 20;
    const run_result r = run({c.path}, work.path, limited);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(names_in(work.path).empty());
  }
}

}  // namespace
