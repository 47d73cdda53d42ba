#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "codes.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

// The checks of every code with this batch's image base and size applied, built once.
class Checks {
 public:
  Checks(std::uint32_t image_base, std::size_t image_size) : image_base_(image_base) {
    for (std::size_t i = 0; i < codes::encodings.size(); ++i) {
      bounds_[i] = codes::bounds(codes::encodings[i], image_base, image_size);
    }
  }

  [[nodiscard]] static std::size_t row(std::uint32_t code) {
    return std::min<std::size_t>(code, codes::encodings.size() - 1);
  }
  [[nodiscard]] const codes::Bounds& bounds(std::size_t row) const { return bounds_[row]; }

  [[nodiscard]] bool refuses(const Relocation& entry) const {
    return codes::refuses(bounds_[row(entry.code)], entry.offset, entry.value);
  }

  // Whether any entry is refused. No early exit: the flags of a whole table fold into one,
  // so that an accepted table costs no branch per entry.
  [[nodiscard]] bool any_refused(std::span<const Relocation> relocations) const {
    bool refused = false;
    for (const Relocation& entry : relocations) refused |= refuses(entry);
    return refused;
  }

  [[nodiscard, gnu::cold]] BatchError error(std::size_t index, const Relocation& entry) const {
    return {index, codes::refusal(entry.code, entry.value, image_base_), entry.offset};
  }

  [[nodiscard, gnu::cold, gnu::noinline]] BatchError first_refused(
      std::span<const Relocation> relocations) const {
    std::size_t index = 0;
    while (!refuses(relocations[index])) ++index;
    return error(index, relocations[index]);
  }

 private:
  std::array<codes::Bounds, codes::encodings.size()> bounds_{};
  std::uint32_t image_base_;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
  const auto flags = out.flags();
  out << "relocation " << std::dec << error.index << " at offset 0x" << std::hex << error.offset;
  out.flags(flags);
  return out << ": " << error.error;
}

std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
  const Checks checks(image_base, image.size());
  if (checks.any_refused(relocations)) [[unlikely]] {
    return std::unexpected(checks.first_refused(relocations));
  }
  const std::size_t word_end = codes::word_end(image.size());
  for (const Relocation& entry : relocations) {
    const std::size_t row = Checks::row(entry.code);
    codes::place(image, word_end, entry.offset, codes::encodings[row],
                 codes::quantity(checks.bounds(row), entry.value));
  }
  return {};
}

std::vector<BatchError> check_relocations(std::size_t image_size,
                                          std::span<const Relocation> relocations,
                                          std::uint32_t image_base, std::size_t limit) {
  std::vector<BatchError> errors;
  const Checks checks(image_base, image_size);
  if (!checks.any_refused(relocations)) return errors;
  for (std::size_t index = 0; index < relocations.size() && errors.size() < limit; ++index) {
    if (checks.refuses(relocations[index])) {
      errors.push_back(checks.error(index, relocations[index]));
    }
  }
  return errors;
}

}  // namespace qorm_elf
