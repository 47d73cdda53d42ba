#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "bytes.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace qorm_elf {
namespace {

// How a code places its quantity in the image. Each group is a few lines of apply_relocation.
enum class Group : std::uint8_t {
  rejected,    // not a Zelkon relocation
  none,        // places nothing
  byte,        // one byte; a byte outside the image is refused as a value it cannot place
  halfword,    // 2-byte store
  word,        // 4-byte store
  doubleword,  // 8-byte store
  field,       // low bits of a word, the rest of the word kept
  run,         // word offset split over bits 0-11 and 16-19, the rest of the word kept
};

struct Encoding {
  std::uint32_t code = 0;
  Group group = Group::rejected;
  std::uint8_t bits = 0;   // width of the quantity the field holds
  std::uint8_t shift = 0;  // the quantity is the value divided by 2^shift
  bool image_relative = false;
  // The run relocation tests the alignment of the address itself, not of its distance from
  // the image base, so an unaligned base still yields a word offset.
  bool aligns_absolute_value = false;

  [[nodiscard]] constexpr std::uint64_t limit() const {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
  [[nodiscard]] constexpr std::uint64_t alignment_mask() const {
    return (std::uint64_t{1} << shift) - 1;
  }
};

constexpr Encoding rejected_code{};

// Indexed by code. Code 0 holds any value: it has nothing to place.
constexpr std::array<Encoding, 18> encodings{{
    {.code = 0, .group = Group::none, .bits = 64},
    {.code = 1, .group = Group::byte, .bits = 8},
    {.code = 2, .group = Group::halfword, .bits = 16},
    {.code = 3, .group = Group::field, .bits = 20},
    {.code = 4, .group = Group::word, .bits = 32},
    {.code = 5, .group = Group::doubleword, .bits = 64},
    {.code = 6, .group = Group::halfword, .bits = 16, .shift = 2, .image_relative = true},
    {.code = 7, .group = Group::field, .bits = 18, .shift = 2},
    {.code = 8, .group = Group::field, .bits = 19, .shift = 2},
    {.code = 9,
     .group = Group::run,
     .bits = 16,
     .shift = 2,
     .image_relative = true,
     .aligns_absolute_value = true},
    {.code = 10},
    {.code = 11},
    {.code = 12},
    {.code = 13},
    {.code = 14, .group = Group::halfword, .bits = 16, .shift = 3},
    {.code = 15, .group = Group::halfword, .bits = 16, .shift = 4},
    {.code = 16, .group = Group::halfword, .bits = 16, .shift = 5},
    {.code = 17, .group = Group::field, .bits = 21},
}};

// Bytes a plain store writes; zero for the groups that are not plain stores.
constexpr std::size_t store_bytes(Group group) {
  switch (group) {
    case Group::byte: return 1;
    case Group::halfword: return 2;
    case Group::word: return 4;
    case Group::doubleword: return 8;
    case Group::rejected:
    case Group::none:
    case Group::field:
    case Group::run: break;
  }
  return 0;
}

constexpr bool table_matches_codes() {
  std::size_t accepted = 0;
  for (std::size_t code = 0; code < encodings.size(); ++code) {
    const Encoding& encoding = encodings[code];
    const bool should_accept = code <= 9 || code >= 14;
    if (encoding.code != code || (encoding.group != Group::rejected) != should_accept) {
      return false;
    }
    const std::size_t stored = store_bytes(encoding.group);
    if (stored != 0 && encoding.bits != 8 * stored) return false;
    if (encoding.group == Group::field && encoding.bits >= 32) return false;
    accepted += should_accept ? 1 : 0;
  }
  return accepted == 14;
}
static_assert(table_matches_codes(),
              "the encoding table must describe exactly codes 0-9 and 14-17");

constexpr std::uint32_t run_field_mask = 0x000F0FFF;

// The low 12 bits of the word offset stay at bits 0-11; the high 4 move up to bits 16-19.
[[nodiscard]] constexpr std::uint32_t split_run(std::uint64_t word_offset) {
  return static_cast<std::uint32_t>(((word_offset & 0xF000) << 4) | (word_offset & 0x0FFF));
}
static_assert(split_run(0xFFFF) == run_field_mask);

[[nodiscard]] const Encoding& encoding_of(std::uint32_t relocation) {
  return relocation < encodings.size() ? encodings[relocation] : rejected_code;
}

// The quantity the field will hold, or the value to report when the field cannot hold it.
[[nodiscard]] std::expected<std::uint64_t, std::uint64_t> checked_quantity(
    const Encoding& encoding, std::uint64_t value, std::uint32_t image_base) {
  if (encoding.aligns_absolute_value && (value & encoding.alignment_mask()) != 0) {
    return std::unexpected(value);
  }
  const std::uint64_t base = encoding.image_relative ? image_base : 0;
  if (value < base) return std::unexpected(value);
  const std::uint64_t distance = value - base;
  if (!encoding.aligns_absolute_value && (distance & encoding.alignment_mask()) != 0) {
    return std::unexpected(distance);
  }
  const std::uint64_t quantity = distance >> encoding.shift;
  if (quantity > encoding.limit()) return std::unexpected(quantity);
  return quantity;
}

template <std::unsigned_integral T>
[[nodiscard]] std::expected<void, ElfError> store(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::uint64_t quantity) {
  if (!raw::window_fits(image.size(), offset, sizeof(T))) {
    return std::unexpected(refusals::outside_section());
  }
  raw::store_le<T>(image.data() + offset, static_cast<T>(quantity));
  return {};
}

[[nodiscard]] std::expected<void, ElfError> merge_word(std::span<std::uint8_t> image,
                                                       std::size_t offset, std::uint32_t mask,
                                                       std::uint64_t field) {
  if (!raw::window_fits(image.size(), offset, sizeof(std::uint32_t))) {
    return std::unexpected(refusals::outside_section());
  }
  std::uint8_t* word = image.data() + offset;
  const auto old_word = raw::load_le<std::uint32_t>(word);
  raw::store_le<std::uint32_t>(word,
                               (old_word & ~mask) | (static_cast<std::uint32_t>(field) & mask));
  return {};
}

}  // namespace

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const Encoding& encoding = encoding_of(relocation);
  if (encoding.group == Group::rejected) [[unlikely]] {
    return std::unexpected(refusals::unknown_relocation(relocation));
  }
  const auto quantity = checked_quantity(encoding, value, image_base);
  if (!quantity) [[unlikely]] {
    return std::unexpected(refusals::unrepresentable(relocation, quantity.error()));
  }
  switch (encoding.group) {
    case Group::none: return {};
    case Group::byte:
      if (offset >= image.size()) [[unlikely]] {
        return std::unexpected(refusals::unrepresentable(relocation, value));
      }
      image[offset] = static_cast<std::uint8_t>(*quantity);
      return {};
    case Group::halfword: return store<std::uint16_t>(image, offset, *quantity);
    case Group::word: return store<std::uint32_t>(image, offset, *quantity);
    case Group::doubleword: return store<std::uint64_t>(image, offset, *quantity);
    case Group::field:
      return merge_word(image, offset, static_cast<std::uint32_t>(encoding.limit()), *quantity);
    case Group::run: return merge_word(image, offset, run_field_mask, split_run(*quantity));
    case Group::rejected: break;
  }
  std::unreachable();
}

}  // namespace qorm_elf
