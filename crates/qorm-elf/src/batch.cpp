/*
 * Runs a whole relocation table through the shared core and turns its refusals into BatchError
 * values. apply_relocations patches an image and reports one refusal, while check_relocations
 * needs only the image's size and lists refusals up to a limit.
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
  // Base and size are the same for the whole table, so the checks are set up once.
  const core::Checks checks(image_base, image_size);
  // An index at or past the table's end means nothing more is refused. Each search resumes after
  // the last hit, so errors come out in ascending order, and a limit of 0 gives an empty list even
  // when entries are refused.
  for (std::size_t index = checks.first_refused(relocations, 0);
       index < relocations.size() && errors.size() < limit;
       index = checks.first_refused(relocations, index + 1)) {
    errors.push_back(to_error(checks.refusal(relocations, index)));
  }
  return errors;
}

}  // namespace qorm_elf
