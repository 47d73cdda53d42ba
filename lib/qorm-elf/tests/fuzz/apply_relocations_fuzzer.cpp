// Holds apply_relocations and check_relocations against the model's fold of the single call,
// on tables decoded from the fuzzer's bytes: crowded into small images so that fields overlap,
// with the same biased offsets, codes, bases and values as the single call's fuzzer.
#include <cstdint>
#include <vector>

#include "fuzz/picks.hpp"
#include "model/differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto image_size = input.ConsumeIntegralInRange<std::size_t>(0, 40);
  const std::uint32_t image_base = picks::pick_base(input);
  const auto limit = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  const std::vector<qorm_elf::Relocation> table =
      picks::pick_table(input, image_size, image_base, 16);
  const std::vector<std::uint8_t> image = picks::pick_image(input, image_size);

  picks::trap_on_difference(
      reference::batch_differences(image, table, image_base, reference::Layout::exact, limit));
  return 0;
}
