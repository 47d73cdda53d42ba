#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "bytes.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace qorm_elf {
namespace {

// How a code places its quantity in the image. The group sets how many bytes the field spans;
// apply_relocation places fields of one or two bytes one way and of four or eight another, so
// that a mix of codes costs it at most two well-predicted branches.
enum class Group : std::uint8_t {
  rejected,    // not a Zelkon relocation
  none,        // places nothing
  byte,        // 1-byte store; a byte outside the image is refused as a value it cannot place
  halfword,    // 2-byte store
  word,        // bits of a 32-bit word, the others kept (all 32 bits: a plain store)
  doubleword,  // 8-byte store
};

// What the code table says about one code.
struct Facts {
  std::uint32_t code = 0;
  Group group = Group::rejected;
  std::uint8_t bits = 0;   // width of the quantity the field holds
  std::uint8_t shift = 0;  // the quantity is the value divided by 2^shift
  bool image_relative = false;
  // The run relocation tests the alignment of the address itself, not of its distance from
  // the image base, so an unaligned base still yields a word offset.
  bool aligns_absolute_value = false;
  // The quantity's bits from `split_at` up move `split_gap` bits higher in the word.
  std::uint8_t split_at = 0;
  std::uint8_t split_gap = 0;
};

constexpr std::array<Facts, 19> code_table{{
    {.code = 0, .group = Group::none, .bits = 64},  // holds any value: it places nothing
    {.code = 1, .group = Group::byte, .bits = 8},
    {.code = 2, .group = Group::halfword, .bits = 16},
    {.code = 3, .group = Group::word, .bits = 20},
    {.code = 4, .group = Group::word, .bits = 32},
    {.code = 5, .group = Group::doubleword, .bits = 64},
    {.code = 6, .group = Group::halfword, .bits = 16, .shift = 2, .image_relative = true},
    {.code = 7, .group = Group::word, .bits = 18, .shift = 2},
    {.code = 8, .group = Group::word, .bits = 19, .shift = 2},
    // The run relocation: a word offset from the image base, its low 12 bits in bits 0-11
    // of the word and its high 4 bits in bits 16-19.
    {.code = 9,
     .group = Group::word,
     .bits = 16,
     .shift = 2,
     .image_relative = true,
     .aligns_absolute_value = true,
     .split_at = 12,
     .split_gap = 4},
    {.code = 10},
    {.code = 11},
    {.code = 12},
    {.code = 13},
    {.code = 14, .group = Group::halfword, .bits = 16, .shift = 3},
    {.code = 15, .group = Group::halfword, .bits = 16, .shift = 4},
    {.code = 16, .group = Group::halfword, .bits = 16, .shift = 5},
    {.code = 17, .group = Group::word, .bits = 21},
    {.code = 18},  // stands for every code from 18 up
}};

constexpr std::uint8_t field_bytes(Group group) {
  switch (group) {
    case Group::byte: return 1;
    case Group::halfword: return 2;
    case Group::word: return 4;
    case Group::doubleword: return 8;
    case Group::rejected:
    case Group::none: break;
  }
  return 0;
}

// The facts turned into the masks and limits the hot path uses, so that it only loads them.
struct Encoding {
  std::uint64_t limit = 0;      // the largest quantity the field holds
  std::uint32_t base_mask = 0;  // all ones for image-relative codes
  std::uint32_t word_mask = 0;  // the bits of the word the field takes
  std::uint32_t split_low = 0;  // the quantity's bits that stay in place
  Group group = Group::rejected;
  std::uint8_t width = 0;  // bytes the field spans
  std::uint8_t shift = 0;
  std::uint8_t split_gap = 0;
  std::uint8_t absolute_alignment_mask = 0;
  std::uint8_t distance_alignment_mask = 0;

  [[nodiscard]] constexpr std::uint64_t field(std::uint64_t quantity) const {
    return (quantity & split_low) | ((quantity & ~std::uint64_t{split_low}) << split_gap);
  }
};
static_assert(sizeof(Encoding) == 32, "keep the table dense");

constexpr Encoding derive(const Facts& facts) {
  const auto alignment_mask = static_cast<std::uint8_t>((1U << facts.shift) - 1);
  Encoding encoding{
      .limit = facts.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << facts.bits) - 1,
      .base_mask = facts.image_relative ? ~std::uint32_t{0} : 0,
      .split_low = facts.split_gap == 0 ? ~std::uint32_t{0} : (1U << facts.split_at) - 1,
      .group = facts.group,
      .width = field_bytes(facts.group),
      .shift = facts.shift,
      .split_gap = facts.split_gap,
      .absolute_alignment_mask = facts.aligns_absolute_value ? alignment_mask : std::uint8_t{0},
      .distance_alignment_mask = facts.aligns_absolute_value ? std::uint8_t{0} : alignment_mask,
  };
  encoding.word_mask = static_cast<std::uint32_t>(encoding.field(encoding.limit));
  return encoding;
}

constexpr std::array<Encoding, code_table.size()> encodings = [] {
  std::array<Encoding, code_table.size()> derived{};
  std::ranges::transform(code_table, derived.begin(), derive);
  return derived;
}();

constexpr bool table_matches_codes() {
  std::size_t accepted = 0;
  for (std::size_t code = 0; code < code_table.size(); ++code) {
    const Facts& facts = code_table[code];
    const Encoding& encoding = encodings[code];
    const bool should_accept = code <= 9 || (code >= 14 && code <= 17);
    if (facts.code != code || (facts.group != Group::rejected) != should_accept) return false;
    accepted += should_accept ? 1 : 0;
    // Plain stores fill their bytes; word fields, split or not, stay inside their word.
    const std::uint64_t width_bits = std::uint64_t{8} * encoding.width;
    if (facts.group == Group::word) {
      if (encoding.field(encoding.limit) > 0xFFFFFFFF) return false;
    } else if (should_accept && facts.group != Group::none && facts.bits != width_bits) {
      return false;
    }
    // The hot path relies on a value below the image base wrapping the distance past the
    // limit, so that the limit test refuses it.
    const std::uint64_t smallest_wrapped_distance = ~std::uint64_t{0} - 0xFFFFFFFF;
    if (facts.image_relative && (smallest_wrapped_distance >> facts.shift) <= encoding.limit) {
      return false;
    }
  }
  return accepted == 14 && encodings[9].word_mask == 0x000F0FFF &&
         encodings[9].field(0x1000) == 0x10000;
}
static_assert(table_matches_codes(), "the code table must describe exactly codes 0-9 and 14-17");

[[nodiscard]] const Encoding& encoding_of(std::uint32_t relocation) {
  return encodings[std::min<std::size_t>(relocation, encodings.size() - 1)];
}

// Finds the first check, in the documented order, that refuses a call the hot path flagged.
// It takes only what the hot path still holds in argument registers.
[[gnu::cold, gnu::noinline]] std::expected<void, ElfError> refusal(std::uint32_t relocation,
                                                                   std::uint64_t value,
                                                                   std::uint32_t image_base) {
  const Encoding& encoding = encoding_of(relocation);
  const auto unrepresentable = [relocation](std::uint64_t reported) {
    return std::unexpected(refusals::unrepresentable(relocation, reported));
  };
  if (encoding.group == Group::rejected) {
    return std::unexpected(refusals::unknown_relocation(relocation));
  }
  if ((value & encoding.absolute_alignment_mask) != 0) return unrepresentable(value);
  const std::uint64_t base = image_base & encoding.base_mask;
  if (value < base) return unrepresentable(value);
  const std::uint64_t distance = value - base;
  if ((distance & encoding.distance_alignment_mask) != 0) return unrepresentable(distance);
  const std::uint64_t quantity = distance >> encoding.shift;
  if (quantity > encoding.limit) return unrepresentable(quantity);
  // The value fits, so the field lies outside the image; code 1 reports that as its value.
  if (encoding.group == Group::byte) return unrepresentable(value);
  return std::unexpected(refusals::outside_section());
}

// Stores the low `width` bytes, one or two, of `bytes`: the first byte, then the last, which
// for a single byte is the same byte again.
void store_short(std::uint8_t* field, std::size_t width, std::uint64_t bytes) {
  field[0] = static_cast<std::uint8_t>(bytes);
  field[width - 1] = static_cast<std::uint8_t>(bytes >> (8 * (width - 1)));
}

// Merges a word field into the word at `field` under `mask`, or stores a doubleword: the high
// word first, which for a word field is the merged word itself, then the low word.
void store_long(std::uint8_t* field, std::size_t width, std::uint32_t mask, std::uint64_t bytes) {
  const auto old_word = raw::load_le<std::uint32_t>(field);
  const std::uint32_t low = (old_word & ~mask) | (static_cast<std::uint32_t>(bytes) & mask);
  const std::uint32_t high = width == 8 ? static_cast<std::uint32_t>(bytes >> 32) : low;
  raw::store_le<std::uint32_t>(field + width - 4, high);
  raw::store_le<std::uint32_t>(field, low);
}

}  // namespace

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  const Encoding& encoding = encoding_of(relocation);
  const std::uint64_t distance = value - (image_base & encoding.base_mask);
  const std::uint64_t quantity = distance >> encoding.shift;
  // Every check folds into one flag, so that an accepted call pays for a single predictable
  // branch; the cold path works out which check refused. A value below the image base wraps
  // the distance past every limit, so the limit test covers it. Code 0 spans no bytes and so
  // is never outside.
  const std::uint64_t misalignment =
      (value & encoding.absolute_alignment_mask) | (distance & encoding.distance_alignment_mask);
  const bool refused = (encoding.group == Group::rejected) | (misalignment != 0) |
                       (quantity > encoding.limit) |
                       (encoding.width > raw::room_from(image.size(), offset));
  if (refused) return refusal(relocation, value, image_base);

  // Code 0 places nothing and may carry any offset, so it must not form the field's address.
  if (encoding.width == 0) return {};
  std::uint8_t* field = image.data() + offset;
  if (encoding.width >= 4) {
    store_long(field, encoding.width, encoding.word_mask, encoding.field(quantity));
  } else {
    store_short(field, encoding.width, quantity);
  }
  return {};
}

}  // namespace qorm_elf
