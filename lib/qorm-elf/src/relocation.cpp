#include <cstddef>
#include <cstdint>
#include <expected>

#include "core.hpp"
#include "encoder.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace qorm_elf {

refusals::Refusal codes::refusal(std::uint32_t relocation, std::uint64_t value,
                                 std::uint32_t image_base) {
  const Encoding& encoding = encoding_of(relocation);
  if (encoding.group == Group::rejected) return refusals::unknown_relocation(relocation);
  const std::uint64_t alignment_mask = (std::uint64_t{1} << encoding.shift) - 1;
  // Only the run relocation rounds its base, and it tests the value's own alignment.
  if (encoding.origin_round != 0 && (value & alignment_mask) != 0) {
    return refusals::unrepresentable(relocation, value);
  }
  const std::uint64_t base = encoding.base(image_base);
  if (value < base) return refusals::unrepresentable(relocation, value);
  const std::uint64_t distance = value - base;
  if (encoding.origin_round == 0 && (distance & alignment_mask) != 0) {
    return refusals::unrepresentable(relocation, distance);
  }
  const std::uint64_t quantity = distance >> encoding.shift;
  if (quantity > encoding.limit()) return refusals::unrepresentable(relocation, quantity);
  // The value fits, so the field lies outside the image; code 1 reports that as its value.
  if (encoding.group == Group::byte) return refusals::unrepresentable(relocation, value);
  return refusals::outside_section();
}

namespace {

// Places the field and returns true, or returns false having written nothing.
[[nodiscard, gnu::always_inline]] inline bool placed(std::span<std::uint8_t> image,
                                                     std::size_t offset, std::uint32_t relocation,
                                                     std::uint64_t value,
                                                     std::uint32_t image_base) {
  const codes::Encoding& encoding = codes::encoding_of(relocation);
  if (codes::refuses(encoding, image.size(), offset, value, image_base)) [[unlikely]] {
    return false;
  }
  codes::place(image, offset, encoding, encoding.quantity(value, image_base));
  return true;
}

// Out of line, so that the accepted path neither builds the error's frame nor keeps registers
// alive for it: it saves only the pointer to its result.
[[gnu::noinline, gnu::cold]] std::expected<void, ElfError> refused(std::uint32_t relocation,
                                                                   std::uint64_t value,
                                                                   std::uint32_t image_base) {
  return std::unexpected(refusals::to_error(codes::refusal(relocation, value, image_base)));
}

}  // namespace

std::expected<void, refusals::Refusal> core::apply(std::span<std::uint8_t> image,
                                                   std::size_t offset, std::uint32_t relocation,
                                                   std::uint64_t value,
                                                   std::uint32_t image_base) noexcept {
  if (placed(image, offset, relocation, value, image_base)) [[likely]] {
    return {};
  }
  return std::unexpected(codes::refusal(relocation, value, image_base));
}

CodeFacts describe_code(std::uint32_t relocation) noexcept { return codes::described(relocation); }

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  if (placed(image, offset, relocation, value, image_base)) [[likely]] {
    return {};
  }
  return refused(relocation, value, image_base);
}

}  // namespace qorm_elf
