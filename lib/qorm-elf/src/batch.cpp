/*
 * Turns the results of the table templates in batch.hpp into the public C++ types. Those templates
 * report a refusal as a small plain record, and only here does it become a BatchError, so an
 * accepted table never pays for building one.
 */
#include "batch.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "plain_format.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

[[nodiscard, gnu::cold]] BatchError to_error(const core::BatchRefusal& refused) {
  return {.index = refused.index,
          .error = refusals::to_error(refused.refusal),
          .offset = refused.offset};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
  // Comes before the first insertion, so that a stream left in hexadecimal still prints index 10
  // as 10.
  const PlainFormat plain_format(out);
  out << "relocation " << error.index << " at offset 0x" << std::hex << error.offset << std::dec;
  return out << ": " << error.error;
}

std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
  const auto applied = core::apply_all(image, relocations, image_base);
  if (applied) [[likely]]
    return {};
  return std::unexpected(to_error(applied.error()));
}

std::vector<BatchError> check_relocations(std::size_t image_size,
                                          std::span<const Relocation> relocations,
                                          std::uint32_t image_base, std::size_t limit) {
  std::vector<BatchError> errors;
  // With a limit of 2 and entries 1, 4 and 7 refused, the callback runs for 1 and 4 and the scan
  // ends there.
  core::each_refusal(
      image_size, relocations, image_base, limit,
      [&errors](const core::BatchRefusal& refused) { errors.push_back(to_error(refused)); });
  return errors;
}

}  // namespace qorm_elf
