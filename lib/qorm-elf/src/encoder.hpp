#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.hpp"
#include "code_table.hpp"
#include "refusals.hpp"

// The checks and stores of one relocation, on a code's row of the table.
namespace qorm_elf::codes {

// Whether apply_relocation refuses the call. Each check is a branch of its own, never taken
// on an accepted call: folding them would take registers that the accepted path then has to
// save. A value below the origin wraps the distance past the largest one.
[[nodiscard, gnu::always_inline]] inline bool refuses(const Encoding& encoding,
                                                      std::size_t image_size, std::size_t offset,
                                                      std::uint64_t value,
                                                      std::uint32_t image_base) {
  const std::uint64_t distance = value - encoding.origin(image_base);
  std::size_t room = 0;
  return encoding.rejected || (static_cast<std::uint8_t>(distance) & encoding.misaligned) != 0 ||
         distance > encoding.max_distance ||
         __builtin_sub_overflow(image_size, encoding.width, &room) ||
         offset > (room | encoding.spans_nothing);
}

// Why apply_relocation refuses a call that refuses() flagged: the first check, in the
// documented order, that fails.
[[nodiscard, gnu::cold]] refusals::Refusal refusal(std::uint32_t relocation, std::uint64_t value,
                                                   std::uint32_t image_base);

// What a word field that takes all 32 bits of its word is merged with instead of the image's
// word: any word would do, so that a plain store does not wait for the bytes it overwrites.
// Never written, and not const, so that the compiler cannot turn the choice into a branch.
inline std::array<std::uint8_t, 4> unread_word{};

// Stores the field's word at `target`: the field's bits from `bits`, the others from the
// field's own word when the field keeps some of them.
[[gnu::always_inline]] inline void store_word(std::uint8_t* target, const std::uint8_t* field,
                                              const Encoding& encoding, std::uint64_t bits) {
  const auto old = raw::load_le<std::uint32_t>(encoding.merges ? field : unread_word.data());
  raw::store_le<std::uint32_t>(
      target, (old & encoding.keep_mask) | (static_cast<std::uint32_t>(bits) & encoding.word_mask));
}

// Places an accepted field of `quantity` at `offset`, and writes no byte of the image outside
// the field, but for a bit field's word, whose other bits it writes back as they were. Halfwords
// and words, most fields by far, are placed without branching on the code: both a halfword and a
// merged word are stored, the one that fits the field into the image and the other into a scratch
// buffer. Code 0 sends both there. Bytes and doublewords, rare in any table, take a branch of their
// own.
[[gnu::always_inline]] inline void place(std::span<std::uint8_t> image, std::size_t offset,
                                         const Encoding& encoding, std::uint64_t quantity) {
  const std::uint64_t bits = encoding.field(quantity);
  // Code 0 may carry any offset: its field's address must not even be formed.
  std::uint8_t* const field = image.data() + (offset & encoding.offset_mask);
  if (encoding.stores_byte || encoding.stores_doubleword) [[unlikely]] {
    if (encoding.stores_byte) {
      raw::store_le<std::uint8_t>(field, static_cast<std::uint8_t>(bits));
    } else {
      raw::store_le<std::uint64_t>(field, bits);
    }
    return;
  }
  std::array<std::uint8_t, sizeof(std::uint32_t)> scratch;  // NOLINT: written, never read
  std::uint8_t* const halfword = encoding.stores_halfword ? field : scratch.data();
  std::uint8_t* const word = encoding.stores_word ? field : scratch.data();
  raw::store_le<std::uint16_t>(halfword, static_cast<std::uint16_t>(bits));
  store_word(word, field, encoding, bits);
}

// The same placement, branching on how the field is written: cheaper when most fields of a
// table are words, as the branch is then predicted.
[[gnu::always_inline]] inline void place_predicted(std::span<std::uint8_t> image,
                                                   std::size_t offset, const Encoding& encoding,
                                                   std::uint64_t quantity) {
  if (encoding.stores_word) [[likely]] {
    std::uint8_t* const field = image.data() + offset;
    store_word(field, field, encoding, encoding.field(quantity));
  } else if (encoding.group != Group::none) {
    place(image, offset, encoding, quantity);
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
