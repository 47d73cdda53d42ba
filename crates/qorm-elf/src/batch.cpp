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

  // The index of the first entry from `start` on that is refused; the table's size if none.
  // On an accepted table the branch is never taken, so it costs less than folding flags.
  [[nodiscard]] std::size_t first_refused(std::span<const Relocation> relocations,
                                          std::size_t start = 0) const {
    for (std::size_t index = start; index < relocations.size(); ++index) {
      if (refuses(relocations[index])) [[unlikely]]
        return index;
    }
    return relocations.size();
  }

  [[nodiscard, gnu::cold]] BatchError error(std::span<const Relocation> relocations,
                                            std::size_t index) const {
    const Relocation& entry = relocations[index];
    return {.index = index,
            .error = codes::refusal(entry.code, entry.value, image_base_),
            .offset = entry.offset};
  }

 private:
  std::array<codes::Bounds, codes::encodings.size()> bounds_{};
  std::uint32_t image_base_;
};

// Larger images than this are unlikely to sit in a core's cache, so the placing loop asks
// for the field of an entry some way ahead while it places the current one.
constexpr std::size_t prefetch_above = std::size_t{1} << 20;
constexpr std::size_t prefetch_distance = 16;

template <bool prefetch>
void place_all(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
               const Checks& checks) {
  const std::size_t word_end = codes::word_end(image.size());
  for (std::size_t index = 0; index < relocations.size(); ++index) {
    if constexpr (prefetch) {
      if (index + prefetch_distance < relocations.size()) {
        // Clamped: code 0 may carry an offset far past the image.
        const std::size_t ahead = relocations[index + prefetch_distance].offset;
        __builtin_prefetch(image.data() + std::min(ahead, image.size()), 1);
      }
    }
    const Relocation& entry = relocations[index];
    const std::size_t row = Checks::row(entry.code);
    codes::place(image, word_end, entry.offset, codes::encodings[row],
                 codes::quantity(checks.bounds(row), entry.value));
  }
}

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
  if (const std::size_t refused = checks.first_refused(relocations); refused != relocations.size())
      [[unlikely]] {
    return std::unexpected(checks.error(relocations, refused));
  }
  if (image.size() > prefetch_above) {
    place_all<true>(image, relocations, checks);
  } else {
    place_all<false>(image, relocations, checks);
  }
  return {};
}

std::vector<BatchError> check_relocations(std::size_t image_size,
                                          std::span<const Relocation> relocations,
                                          std::uint32_t image_base, std::size_t limit) {
  std::vector<BatchError> errors;
  const Checks checks(image_base, image_size);
  for (std::size_t index = checks.first_refused(relocations);
       index < relocations.size() && errors.size() < limit;
       index = checks.first_refused(relocations, index + 1)) {
    errors.push_back(checks.error(relocations, index));
  }
  return errors;
}

}  // namespace qorm_elf
