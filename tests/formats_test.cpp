// PNG, TIFF and colour PPM inputs through the built program: each colour channel gives the grey
// run's bits of that channel, alpha comes through unchanged, outputs take the input's format,
// and a cut, corrupt or lying file gives one line, exit 1 and no file.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/format.h"
#include "codecs/raster.h"
#include "netpbm/samples.h"
#include "support.h"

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
