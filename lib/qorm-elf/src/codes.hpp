#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "bytes.hpp"
#include "qorm_elf/qorm_elf.hpp"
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
  // The qorm_elf::Code enumerator's name; empty for a rejected code, whose row leaves it out
  // (the initializer spares that row GCC's -Wmissing-field-initializers).
  std::string_view name = {};  // NOLINT(readability-redundant-member-init)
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
    // Holds any value: it places nothing.
    {.code = 0, .name = "none", .group = Group::none, .bits = 64},
    {.code = 1, .name = "byte", .group = Group::byte, .bits = 8},
    {.code = 2, .name = "halfword", .group = Group::halfword, .bits = 16},
    {.code = 3, .name = "field20", .group = Group::word, .bits = 20},
    {.code = 4, .name = "word", .group = Group::word, .bits = 32},
    {.code = 5, .name = "doubleword", .group = Group::doubleword, .bits = 64},
    {.code = 6,
     .name = "relative_halfword",
     .group = Group::halfword,
     .bits = 16,
     .shift = 2,
     .image_relative = true},
    {.code = 7, .name = "field18_by_4", .group = Group::word, .bits = 18, .shift = 2},
    {.code = 8, .name = "field19_by_4", .group = Group::word, .bits = 19, .shift = 2},
    // The run relocation: a word offset from the image base, its low 12 bits in bits 0-11
    // of the word and its high 4 bits in bits 16-19.
    {.code = 9,
     .name = "run",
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
    {.code = 14, .name = "halfword_by_8", .group = Group::halfword, .bits = 16, .shift = 3},
    {.code = 15, .name = "halfword_by_16", .group = Group::halfword, .bits = 16, .shift = 4},
    {.code = 16, .name = "halfword_by_32", .group = Group::halfword, .bits = 16, .shift = 5},
    {.code = 17, .name = "field21", .group = Group::word, .bits = 21},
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
struct alignas(64) Encoding {
  // The largest distance from the origin that the field holds: the largest quantity, scaled.
  std::uint64_t max_distance = 0;
  // The origin is the image base plus `origin_round`, masked by `origin_mask`: zero for a code
  // that is not image-relative. The run relocation measures from the base rounded up to its
  // alignment: for a value that is a multiple of 4, (value - base) / 4 rounded down is
  // (value - rounded base) / 4.
  std::uint64_t origin_mask = 0;
  std::uint64_t offset_mask = 0;    // zero for code 0, which may carry any offset
  std::uint64_t spans_nothing = 0;  // ~offset_mask: code 0 lies inside any image at any offset
  // 2^split_gap - 1 for a code whose quantity is split, 0 for any other: the moved bits are
  // added this many times more.
  std::uint64_t split_factor = 0;
  std::uint32_t word_mask = 0;  // the bits of the field's first word that it takes
  // ~word_mask, kept apart so that a merge is (old & keep_mask) | (bits & word_mask): two steps
  // after the old word arrives rather than the three of ((old ^ bits) & mask) ^ old.
  std::uint32_t keep_mask = 0;
  Group group = Group::rejected;
  std::uint8_t width = 0;  // bytes the field spans
  std::uint8_t shift = 0;
  std::uint8_t misaligned = 0;  // the distance's bits that the scale divides away: 2^shift - 1
  std::uint8_t origin_round = 0;
  bool rejected = false;
  // Which store places the field: a halfword or a word placement makes both of those stores,
  // the other one into scratch; a byte or a doubleword takes a branch of its own. A word field
  // that keeps some of its word's bits reads the word first (`merges`).
  bool stores_byte = false;
  bool stores_halfword = false;
  bool stores_word = false;
  bool stores_doubleword = false;
  bool merges = false;

  // The largest quantity the field holds.
  [[nodiscard]] constexpr std::uint64_t limit() const { return max_distance >> shift; }
  // The quantity's bits as they lie in the field: the bits that move, times 2^gap - 1, are
  // added once more, which takes fewer instructions than taking them out and shifting them.
  [[nodiscard]] constexpr std::uint64_t field(std::uint64_t quantity) const {
    return quantity + ((quantity & split_high) * split_factor);
  }
  // The inverse of field() on the bits the field takes: the bits that moved, found in their
  // new place, are taken away again.
  [[nodiscard]] constexpr std::uint64_t quantity_of(std::uint64_t field_bits) const {
    return field_bits - (((field_bits >> split_gap) & split_high) * split_factor);
  }
  // Every split quantity splits at the same bit and moves its high bits by the same gap, so
  // that the hot paths mask by a constant; the table's check holds every code to it.
  static constexpr std::uint8_t split_gap = 4;
  static constexpr std::uint64_t split_high = 0xF000;
  [[nodiscard]] constexpr bool image_relative() const { return origin_mask != 0; }
  // The image base as this code measures from it, before any rounding.
  [[nodiscard]] constexpr std::uint64_t base(std::uint32_t image_base) const {
    return image_relative() ? image_base : 0;
  }
  // Where the quantity's value 0 lies, so that the quantity is (value - origin) / 2^shift and
  // the value is accepted when that division leaves no remainder.
  [[nodiscard]] constexpr std::uint64_t origin(std::uint32_t image_base) const {
    return (std::uint64_t{image_base} + origin_round) & origin_mask;
  }
  // The quantity an accepted value places.
  [[nodiscard]] constexpr std::uint64_t quantity(std::uint64_t value,
                                                 std::uint32_t image_base) const {
    return (value - origin(image_base)) >> shift;
  }
};
static_assert(sizeof(Encoding) == 64, "one cache line a code");

constexpr Encoding derive(const Facts& facts) {
  const auto alignment_mask = static_cast<std::uint8_t>((1U << facts.shift) - 1);
  const std::uint8_t round = facts.aligns_absolute_value ? alignment_mask : std::uint8_t{0};
  const std::uint64_t limit =
      facts.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << facts.bits) - 1;
  Encoding encoding{
      .max_distance = limit << facts.shift,
      .origin_mask = facts.image_relative ? ~std::uint64_t{round} : 0,
      .offset_mask = facts.group == Group::none ? 0 : ~std::uint64_t{0},
      .spans_nothing = facts.group == Group::none ? ~std::uint64_t{0} : 0,
      .split_factor = facts.split_gap == 0 ? 0 : (std::uint64_t{1} << facts.split_gap) - 1,
      .group = facts.group,
      .width = field_bytes(facts.group),
      .shift = facts.shift,
      .misaligned = alignment_mask,
      .origin_round = round,
      .rejected = facts.group == Group::rejected,
      .stores_byte = facts.group == Group::byte,
      .stores_halfword = facts.group == Group::halfword,
      .stores_word = facts.group == Group::word,
      .stores_doubleword = facts.group == Group::doubleword,
  };
  encoding.word_mask =
      encoding.width == 0 ? 0 : static_cast<std::uint32_t>(encoding.field(encoding.limit()));
  encoding.keep_mask = ~encoding.word_mask;
  encoding.merges = encoding.stores_word && encoding.word_mask != ~std::uint32_t{0};
  return encoding;
}

constexpr std::array<Encoding, code_table.size()> encodings = [] {
  std::array<Encoding, code_table.size()> derived{};
  std::ranges::transform(code_table, derived.begin(), derive);
  return derived;
}();

// The masks kept side by side agree with each other, and reading a field back undoes placing it.
constexpr bool derived_consistently(const Encoding& encoding) {
  return encoding.quantity_of(encoding.field(encoding.limit())) == encoding.limit() &&
         encoding.max_distance >> encoding.shift == encoding.limit() &&
         encoding.misaligned == (1U << encoding.shift) - 1 &&
         encoding.keep_mask == ~encoding.word_mask &&
         encoding.spans_nothing == ~encoding.offset_mask;
}

// What the hot paths rely on in one code's facts and row.
constexpr bool row_fits_facts(const Facts& facts, const Encoding& encoding) {
  // Plain stores fill their bytes; word fields, split or not, stay inside their word.
  const std::uint64_t width_bits = std::uint64_t{8} * encoding.width;
  if (facts.group == Group::word) {
    if (encoding.field(encoding.limit()) > 0xFFFFFFFF) return false;
  } else if (facts.group != Group::rejected && facts.group != Group::none &&
             facts.bits != width_bits) {
    return false;
  }
  if (facts.split_gap != 0 &&
      (facts.split_gap != Encoding::split_gap ||
       (encoding.limit() & ~((std::uint64_t{1} << facts.split_at) - 1)) != Encoding::split_high)) {
    return false;
  }
  // A value below the origin wraps the distance past the largest one, and a remainder,
  // rotated into the top bits, exceeds the largest quantity.
  const std::uint64_t smallest_wrapped_distance = ~std::uint64_t{0} - 0xFFFFFFFF - 3;
  if (facts.image_relative && smallest_wrapped_distance <= encoding.max_distance) return false;
  if (facts.shift != 0 && (encoding.limit() >> (64 - facts.shift)) != 0) return false;
  return derived_consistently(encoding);
}

constexpr bool table_matches_codes() {
  std::size_t accepted = 0;
  for (std::size_t code = 0; code < code_table.size(); ++code) {
    const Facts& facts = code_table[code];
    const bool should_accept = code <= 9 || (code >= 14 && code <= 17);
    if (facts.code != code || (facts.group != Group::rejected) != should_accept) return false;
    if (!row_fits_facts(facts, encodings[code])) return false;
    accepted += should_accept ? 1 : 0;
  }
  return accepted == 14 && encodings[9].word_mask == 0x000F0FFF &&
         encodings[9].origin(0x4C001) == 0x4C004 && encodings[6].origin(0x4C001) == 0x4C001 &&
         encodings[9].field(0x1000) == 0x10000 && encodings[0].word_mask == 0;
}
static_assert(table_matches_codes(), "the code table must describe exactly codes 0-9 and 14-17");

// The row of the table that describes `relocation`: the last one stands for every code past it.
[[nodiscard]] constexpr std::size_t row_of(std::uint32_t relocation) {
  return std::min<std::size_t>(relocation, encodings.size() - 1);
}

[[nodiscard]] constexpr const Encoding& encoding_of(std::uint32_t relocation) {
  return encodings[row_of(relocation)];
}

// What the public interface tells about a code, from its facts and its row.
[[nodiscard]] constexpr CodeFacts described(std::uint32_t relocation) {
  const Facts& facts = code_table[row_of(relocation)];
  const Encoding& encoding = encodings[row_of(relocation)];
  if (encoding.rejected) return {};
  return {.accepted = true,
          .name = facts.name,
          .bytes = encoding.width,
          .mask = encoding.width == 0 ? 0 : encoding.field(encoding.limit()),
          .scale = std::uint64_t{1} << encoding.shift,
          .image_relative = encoding.image_relative(),
          .split_at = facts.split_at,
          .split_gap = facts.split_gap};
}

// Every accepted code has its name in the table, and the public names number those codes.
constexpr bool names_match_codes() {
  constexpr std::array named{
      Code::none,           Code::byte,       Code::halfword,          Code::field20,
      Code::word,           Code::doubleword, Code::relative_halfword, Code::field18_by_4,
      Code::field19_by_4,   Code::run,        Code::halfword_by_8,     Code::halfword_by_16,
      Code::halfword_by_32, Code::field21};
  for (const Code code : named) {
    if (!described(std::to_underlying(code)).accepted) return false;
  }
  return std::ranges::all_of(code_table, [](const Facts& facts) {
    return facts.name.empty() == (facts.group == Group::rejected);
  });
}
static_assert(names_match_codes(), "every accepted code, and only those, has a name");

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
