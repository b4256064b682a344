// libFuzzer harness for the TIFF reader: any input must end in one of the codec's answers,
// with a whole image of a valid shape exactly when one was read, and nothing else, and then
// the same samples channel by channel through its row source; a shape is
// allocated only after the check and the input's size have accepted it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec_checks.h"
#include "codecs/row_source.h"
#include "codecs/tiff.h"
#include "netpbm/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  raster_image image;
  const codec_status status = read_tiff_bytes(data, size, fuzz::small_shape, &image);
  fuzz::check_read(status, image, size);
  if (status.ok()) {
    // The rows again through the row source, channel by channel, from a stream of the bytes.
    std::vector<input_file> streams;
    fuzz::check_channels(image, [&]() -> std::unique_ptr<row_source> {
      streams.push_back(open_bytes(data, size));
      const input_file& f = streams.back();
      std::unique_ptr<row_source> source;
      if (!f || !open_tiff_rows(f.get(), fuzz::small_shape, size, &source).ok()) return nullptr;
      return source;
    });
  }
  return 0;
}
