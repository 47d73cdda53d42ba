#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "bytes.hpp"
#include "refusals.hpp"

// The one description of the Zelkon relocation codes. The single call, the batch and the
// reader all take a code's facts from here, so no code is described twice.
namespace qorm_elf::codes {

// How a code places its quantity in the image; the group sets how many bytes the field spans.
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

// The facts turned into the masks and limits the hot paths use, so that they only load them.
struct Encoding {
  std::uint64_t limit = 0;      // the largest quantity the field holds
  std::uint32_t base_mask = 0;  // all ones for image-relative codes
  std::uint32_t word_mask = 0;  // the bits of the field's first word that it takes
  std::uint32_t split_low = 0;  // the quantity's bits that stay in place
  Group group = Group::rejected;
  std::uint8_t width = 0;  // bytes the field spans
  std::uint8_t shift = 0;
  std::uint8_t split_gap = 0;
  // The run relocation measures from the image base rounded up to its alignment: for a value
  // that is a multiple of 4, (value - base) / 4 rounded down is (value - rounded base) / 4.
  std::uint8_t base_round = 0;
  std::uint8_t high_word = 0;     // where the field's last word starts: 4 for a doubleword
  std::uint8_t split_factor = 0;  // 2^split_gap - 1
  // How the field is written: its bytes one at a time (one or two bytes, the last at
  // `last_byte`), or as whole words, read first when the field keeps some of the word's bits.
  bool stores_bytes = false;
  bool stores_words = false;
  bool merges = false;
  std::uint8_t last_byte = 0;

  // The quantity's bits as they lie in the field: the bits that move, times 2^gap - 1, are
  // added once more, which takes fewer instructions than taking them out and shifting them.
  [[nodiscard]] constexpr std::uint64_t field(std::uint64_t quantity) const {
    return quantity + ((quantity & ~std::uint64_t{split_low}) * split_factor);
  }
  // The inverse of field() on the bits the field takes.
  [[nodiscard]] constexpr std::uint64_t quantity_of(std::uint64_t field_bits) const {
    return (field_bits & split_low) | ((field_bits >> split_gap) & ~std::uint64_t{split_low});
  }
  // The image base as this code measures from it: zero unless the code is image-relative.
  [[nodiscard]] constexpr std::uint64_t base(std::uint32_t image_base) const {
    return image_base & base_mask;
  }
  // Where the quantity's value 0 lies, so that the quantity is (value - origin) / 2^shift and
  // the value is accepted when that division leaves no remainder.
  [[nodiscard]] constexpr std::uint64_t origin(std::uint32_t image_base) const {
    const std::uint64_t measured_from = base(image_base);
    return measured_from + ((0 - measured_from) & base_round);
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
      .base_round = facts.aligns_absolute_value ? alignment_mask : std::uint8_t{0},
      .high_word = static_cast<std::uint8_t>(facts.group == Group::doubleword ? 4 : 0),
      .split_factor = static_cast<std::uint8_t>((1U << facts.split_gap) - 1),
  };
  encoding.word_mask =
      encoding.width == 0 ? 0 : static_cast<std::uint32_t>(encoding.field(encoding.limit));
  encoding.stores_bytes = encoding.width == 1 || encoding.width == 2;
  encoding.stores_words = encoding.width >= 4;
  encoding.merges = encoding.stores_words && encoding.word_mask != ~std::uint32_t{0};
  encoding.last_byte = static_cast<std::uint8_t>(encoding.stores_bytes ? encoding.width - 1 : 0);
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
    // Reading a field back undoes placing it.
    if (encoding.quantity_of(encoding.field(encoding.limit)) != encoding.limit) return false;
    // The hot paths rely on a value below the origin wrapping the distance past the limit,
    // and on a remainder, rotated into the top bits, doing the same.
    const std::uint64_t smallest_wrapped_distance = ~std::uint64_t{0} - 0xFFFFFFFF - 3;
    if (facts.image_relative && (smallest_wrapped_distance >> facts.shift) <= encoding.limit) {
      return false;
    }
    if (facts.shift != 0 && (encoding.limit >> (64 - facts.shift)) != 0) return false;
  }
  return accepted == 14 && encodings[9].word_mask == 0x000F0FFF &&
         encodings[9].field(0x1000) == 0x10000 && encodings[0].word_mask == 0;
}
static_assert(table_matches_codes(), "the code table must describe exactly codes 0-9 and 14-17");

[[nodiscard]] inline const Encoding& encoding_of(std::uint32_t relocation) {
  return encodings[std::min<std::size_t>(relocation, encodings.size() - 1)];
}

// What the checks of one code need, with the image's base and size already applied: a table
// of these is built once for a whole batch.
struct Bounds {
  std::uint64_t origin = 0;
  std::uint64_t limit = 0;
  std::size_t last_offset = 0;  // the largest offset at which the field lies inside the image
  std::uint8_t shift = 0;
  bool refuses_every_offset = false;  // a rejected code, or a field wider than the image
};

[[nodiscard, gnu::always_inline]] inline Bounds bounds(const Encoding& encoding,
                                                       std::uint32_t image_base,
                                                       std::size_t image_size) {
  const std::size_t width = encoding.width;
  // Code 0 spans no bytes: any offset will do, so its last offset is all ones.
  const std::size_t spans_nothing = std::size_t{0} - static_cast<std::size_t>(width == 0);
  return {.origin = encoding.origin(image_base),
          .limit = encoding.limit,
          .last_offset = (image_size - width) | spans_nothing,
          .shift = encoding.shift,
          .refuses_every_offset =
              static_cast<bool>((encoding.group == Group::rejected) | (width > image_size))};
}

// Whether apply_relocation refuses the call, with every check folded into one flag so that
// an accepted call pays for a single predictable branch. The distance from the origin, rotated
// right by the scale, exceeds the limit when the value is below the origin (it wraps), when
// the division would leave a remainder (its bits land on top) and when the quantity is too
// large.
[[nodiscard, gnu::always_inline]] inline bool refuses(const Bounds& bounds, std::size_t offset,
                                                      std::uint64_t value) {
  const std::uint64_t rotated = std::rotr(value - bounds.origin, bounds.shift);
  return (rotated > bounds.limit) | (offset > bounds.last_offset) | bounds.refuses_every_offset;
}

// The quantity an accepted value places.
[[nodiscard]] inline std::uint64_t quantity(const Bounds& bounds, std::uint64_t value) {
  return (value - bounds.origin) >> bounds.shift;
}

// Why apply_relocation refuses a call that refuses() flagged: the first check, in the
// documented order, that fails.
[[nodiscard, gnu::cold]] refusals::Refusal refusal(std::uint32_t relocation, std::uint64_t value,
                                                   std::uint32_t image_base);

// What a field that takes all 32 bits of its word is merged with instead of the image's word:
// any word would do, so that a plain store does not wait for the bytes it overwrites. Never
// written, and not const, so that the compiler cannot turn the choice of source into a branch.
inline std::array<std::uint8_t, 4> unread_word{};

// Merges the field's first word, taken from `merged_with`, under its mask and stores it at
// `words`, with a doubleword's second word after it.
[[gnu::always_inline]] inline void store_words(std::uint8_t* words, const std::uint8_t* merged_with,
                                               const Encoding& encoding, std::uint64_t bits) {
  const std::uint32_t mask = encoding.word_mask;
  const std::uint32_t low = (raw::load_le<std::uint32_t>(merged_with) & ~mask) |
                            (static_cast<std::uint32_t>(bits) & mask);
  if (encoding.high_word != 0) {
    raw::store_le<std::uint32_t>(words + encoding.high_word,
                                 static_cast<std::uint32_t>(bits >> 32));
  }
  raw::store_le<std::uint32_t>(words, low);
}

// Stores the field's first and last byte at `bytes`: the same byte twice for a 1-byte field.
[[gnu::always_inline]] inline void store_bytes(std::uint8_t* bytes, const Encoding& encoding,
                                               std::uint64_t bits) {
  bytes[0] = static_cast<std::uint8_t>(bits);
  bytes[encoding.last_byte] = static_cast<std::uint8_t>(bits >> (8 * encoding.last_byte));
}

// Places an accepted field of `quantity` at `offset` without branching on the code, and writes
// no byte of the image outside the field. Every call stores a merged word and two bytes: a
// word field or a plain word stores its word into the image and its bytes into a scratch
// buffer, a field of one or two bytes the other way round, and code 0 both into the scratch
// buffer. Only the word fields that keep some of their word's bits read the image.
[[gnu::always_inline]] inline void place(std::span<std::uint8_t> image, std::size_t offset,
                                         const Encoding& encoding, std::uint64_t quantity) {
  const std::uint64_t bits = encoding.field(quantity);
  // Code 0 may carry any offset: its field's address must not even be formed.
  std::uint8_t* const field = image.data() + (encoding.width == 0 ? 0 : offset);
  std::array<std::uint8_t, sizeof(std::uint64_t)> scratch;  // NOLINT: written, never read
  store_words(encoding.stores_words ? field : scratch.data(),
              encoding.merges ? field : unread_word.data(), encoding, bits);
  store_bytes(encoding.stores_bytes ? field : scratch.data(), encoding, bits);
}

// The same placement, branching on how the field is written: cheaper when most fields of a
// table are written the same way, as the branch is then predicted.
[[gnu::always_inline]] inline void place_predicted(std::span<std::uint8_t> image,
                                                   std::size_t offset, const Encoding& encoding,
                                                   std::uint64_t quantity) {
  const std::uint64_t bits = encoding.field(quantity);
  if (encoding.stores_words) [[likely]] {
    std::uint8_t* const field = image.data() + offset;
    store_words(field, encoding.merges ? field : unread_word.data(), encoding, bits);
  } else if (encoding.stores_bytes) {
    store_bytes(image.data() + offset, encoding, bits);
  }
}

// The bits of the field at `field`, as they lie in it: the bits of its word that the field
// does not take are left out.
[[nodiscard]] inline std::uint64_t field_bits(const std::uint8_t* field, const Encoding& encoding) {
  switch (encoding.width) {
    case 1: return field[0];
    case 2: return raw::load_le<std::uint16_t>(field);
    case 4: return raw::load_le<std::uint32_t>(field) & encoding.word_mask;
    case 8: return raw::load_le<std::uint64_t>(field);
    default: return 0;
  }
}

}  // namespace qorm_elf::codes
