// libFuzzer harness for the PNG reader: any input must end in one of the codec's answers,
// with a whole image of a valid shape exactly when one was read, and nothing else; a shape is
// allocated only after the check and the input's size have accepted it.
#include <cstddef>
#include <cstdint>

#include "codec_checks.h"
#include "codecs/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  raster_image image;
  const codec_status status = read_png_bytes(data, size, fuzz::small_shape, &image);
  fuzz::check_read(status, image, size);
  return 0;
}
