// Holds read_relocation against the model's reading rule on inputs decoded from the fuzzer's
// bytes, and checks that applying the value read puts back the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz/picks.hpp"
#include "model/differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto image_size = input.ConsumeIntegralInRange<std::size_t>(0, 24);
  const std::size_t offset = picks::pick_offset(input, image_size);
  const std::uint32_t code = picks::pick_code(input);
  const std::uint32_t image_base = picks::pick_base(input);
  const std::vector<std::uint8_t> image = picks::pick_image(input, image_size);

  picks::trap_on_difference(
      reference::read_differences(image, offset, code, image_base, reference::Layout::exact));
  return 0;
}
