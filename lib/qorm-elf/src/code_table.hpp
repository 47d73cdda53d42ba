#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "qorm_elf/qorm_elf.hpp"

// The Zelkon relocation codes as every path takes them: the list in qorm_elf/codes.def, made
// into a table indexed by code and into the masks and limits that the hot paths load.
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

// Where the quantity's value 0 lies.
enum class Origin : std::uint8_t {
  zero,
  image_base,
  // The image base rounded up to the scale: the value itself, not its distance from the base,
  // must be a multiple of the scale, so that an unaligned base still yields a word offset.
  image_base_rounded_up,
};

// What the code list says about one code.
struct Facts {
  std::uint32_t code = 0;
  // The qorm_elf::Code enumerator's name; empty for a rejected code.
  std::string_view name;
  Group group = Group::rejected;
  std::uint8_t bits = 0;   // width of the quantity the field holds
  std::uint8_t shift = 0;  // the quantity is the value divided by 2^shift
  Origin origin = Origin::zero;
  // The quantity's bits from `split_at` up move `split_gap` bits higher in the word.
  std::uint8_t split_at = 0;
  std::uint8_t split_gap = 0;
};

// The accepted codes, in the list's order.
constexpr std::array listed_codes{
#define QORM_ELF_CODE(NUMBER, NAME, C_NAME, GROUP, BITS, SHIFT, ORIGIN, SPLIT_AT, SPLIT_GAP) \
  Facts{NUMBER, #NAME, Group::GROUP, BITS, SHIFT, Origin::ORIGIN, SPLIT_AT, SPLIT_GAP},
#include "qorm_elf/codes.def"
#undef QORM_ELF_CODE
};

// The first listed code whose quantity is split, or no split at all: every split code splits
// as it does, so that the hot paths mask by constants (the table's check holds them to it).
constexpr Facts first_split = [] {
  for (const Facts& facts : listed_codes) {
    if (facts.split_gap != 0) return facts;
  }
  return Facts{};
}();

// One row per code up to the last one listed, and one more, rejected, that stands for every
// code past it; codes missing from the list are rejected.
constexpr std::array<Facts, listed_codes.back().code + 2> code_table = [] {
  std::array<Facts, listed_codes.back().code + 2> table{};
  for (std::uint32_t code = 0; code < table.size(); ++code) table[code].code = code;
  for (const Facts& facts : listed_codes) table[facts.code] = facts;
  return table;
}();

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
  // ~word_mask, kept so that a merge is (old & keep_mask) | (bits & word_mask).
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
  // The quantity's bits as they lie in the field: adding the bits that move times 2^gap - 1
  // moves them gap bits higher.
  [[nodiscard]] constexpr std::uint64_t field(std::uint64_t quantity) const {
    return quantity + ((quantity & split_high) * split_factor);
  }
  // The inverse of field() on the bits the field takes: the bits that moved, found in their
  // new place, are taken away again.
  [[nodiscard]] constexpr std::uint64_t quantity_of(std::uint64_t field_bits) const {
    return field_bits - (((field_bits >> split_gap) & split_high) * split_factor);
  }
  // How every split quantity splits: the gap its high bits move by, and those bits.
  static constexpr std::uint8_t split_gap = first_split.split_gap;
  static constexpr std::uint64_t split_high = ((std::uint64_t{1} << first_split.bits) - 1) &
                                              ~((std::uint64_t{1} << first_split.split_at) - 1);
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
  const std::uint8_t round =
      facts.origin == Origin::image_base_rounded_up ? alignment_mask : std::uint8_t{0};
  const std::uint64_t limit =
      facts.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << facts.bits) - 1;
  Encoding encoding{
      .max_distance = limit << facts.shift,
      .origin_mask = facts.origin == Origin::zero ? 0 : ~std::uint64_t{round},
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
  if (facts.origin != Origin::zero && smallest_wrapped_distance <= encoding.max_distance) {
    return false;
  }
  if (facts.shift != 0 && (encoding.limit() >> (64 - facts.shift)) != 0) return false;
  return derived_consistently(encoding);
}

// The list names each code once, in ascending order, and every row holds what the hot paths
// rely on.
constexpr bool table_matches_list() {
  for (std::size_t i = 1; i < listed_codes.size(); ++i) {
    if (listed_codes[i - 1].code >= listed_codes[i].code) return false;
  }
  for (std::size_t code = 0; code < code_table.size(); ++code) {
    const Facts& facts = code_table[code];
    if (facts.code != code || facts.name.empty() != (facts.group == Group::rejected)) return false;
    if (!row_fits_facts(facts, encodings[code])) return false;
  }
  return code_table.back().group == Group::rejected;
}
static_assert(table_matches_list(),
              "qorm_elf/codes.def lists each code once, in order, as the hot paths can place it");

// The row of the table that describes `relocation`: the last one stands for every code past it.
[[nodiscard]] constexpr std::size_t row_of(std::uint32_t relocation) {
  return std::min<std::size_t>(relocation, encodings.size() - 1);
}

[[nodiscard]] constexpr const Encoding& encoding_of(std::uint32_t relocation) {
  return encodings[row_of(relocation)];
}

// The split and the rounded origin of the run relocation come out of the derivation as the
// rules state them; a code placing nothing takes no bit.
static_assert(encoding_of(std::to_underlying(Code::run)).word_mask == 0x000F0FFF &&
              encoding_of(std::to_underlying(Code::run)).field(0x1000) == 0x10000 &&
              encoding_of(std::to_underlying(Code::run)).origin(0x4C001) == 0x4C004 &&
              encoding_of(std::to_underlying(Code::relative_halfword)).origin(0x4C001) == 0x4C001 &&
              encoding_of(std::to_underlying(Code::none)).word_mask == 0);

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

}  // namespace qorm_elf::codes
