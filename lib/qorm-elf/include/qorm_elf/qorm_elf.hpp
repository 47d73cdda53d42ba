#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/version.hpp"

// Relocation patching for ELF images of the Zelkon architecture. An image is a section's bytes,
// lent by the caller for one call; every multi-byte field is little-endian. No call keeps
// state, and none allocates unless it fails.
namespace qorm_elf {

// The accepted relocation codes, as qorm_elf/codes.def lists them, named for what they place:
// a field of so many bits or bytes, holding the value divided by its scale (`_by_N`), or
// measured from the image base (`relative_halfword`, and `run`, whose quantity is split). Every
// function that takes a code takes one of these or any std::uint32_t; describe_code tells what
// each one is.
enum class Code : std::uint32_t {  // NOLINT(performance-enum-size): a code is 32 bits wide
#define QORM_ELF_CODE(NUMBER, NAME, ...) NAME = NUMBER,
#include "qorm_elf/codes.def"
#undef QORM_ELF_CODE
};

// A relocation code as a table entry holds it: any std::uint32_t, named or not. Converts
// implicitly from a number and from a Code, and to std::uint32_t, so that it reads and
// compares as the number it is.
class CodeNumber {
 public:
  constexpr CodeNumber() = default;
  constexpr CodeNumber(std::uint32_t number) : number_(number) {}  // NOLINT: implicit by design
  constexpr CodeNumber(Code code) : number_(std::to_underlying(code)) {}  // NOLINT: implicit
  constexpr operator std::uint32_t() const { return number_; }  // NOLINT: implicit by design
  friend constexpr bool operator==(CodeNumber number, Code code) {
    return number.number_ == std::to_underlying(code);
  }

 private:
  std::uint32_t number_ = 0;
};

// What the code table says about one relocation code.
struct CodeFacts {
  // False for a code that qorm_elf/codes.def does not list, which every call refuses; every
  // other member is then empty, 0 or false.
  bool accepted = false;
  // The Code enumerator's name, e.g. "run".
  std::string_view name = {};  // NOLINT(readability-redundant-member-init)
  // The bytes from the offset that must lie inside the image: 0 for code 0, 4 for every word
  // field, whose bits may take fewer of them.
  std::size_t bytes = 0;
  // The bits of those bytes, read as a little-endian number, that the field takes: 0x000F0FFF
  // for code 9; 0 for code 0.
  std::uint64_t mask = 0;
  // The field holds the value (less the image base when image-relative) divided by this: 1, 4,
  // 8, 16 or 32.
  std::uint64_t scale = 0;
  bool image_relative = false;  // measured from the image base: codes 6 and 9
  // The quantity's bits from `split_at` up move `split_gap` bits higher in the field: 12 and 4
  // for code 9; both 0 for a code whose quantity is not split.
  unsigned split_at = 0;
  unsigned split_gap = 0;
};

// Answers for any code, accepted or not, from the table that every call uses. Allocates
// nothing and never fails.
[[nodiscard]] QORM_ELF_API CodeFacts describe_code(std::uint32_t relocation) noexcept;
[[nodiscard]] inline CodeFacts describe_code(Code relocation) noexcept {
  return describe_code(std::to_underlying(relocation));
}

// Reads the 32-bit little-endian word at `offset`. Refuses with Link("relocation outside
// section") when the four bytes do not all lie inside `image`, however large the offset.
[[nodiscard]] QORM_ELF_API std::expected<std::uint32_t, ElfError> read_u32(
    std::span<const std::uint8_t> image, std::size_t offset);

// Copies `bytes` into `image` from `offset` on, as memmove does: `bytes` may lie in `image`,
// overlapping the window on either side. Refuses with Link("relocation outside section") and
// writes nothing when they do not all fit; an empty run fits at the image's end.
[[nodiscard]] QORM_ELF_API std::expected<void, ElfError> write(std::span<std::uint8_t> image,
                                                               std::size_t offset,
                                                               std::span<const std::uint8_t> bytes);

// Encodes `value` into the field at `offset` as relocation code `relocation` prescribes:
//   0 nothing; 1, 2, 4, 5 plain 1-, 2-, 4- and 8-byte stores; 3, 17 the low 20 and 21 bits
//   of the word; 7, 8 value / 4 in the low 18 and 19 bits; 14, 15, 16 value / 8, 16, 32 in a
//   halfword; 6 (value - image_base) / 4 in a halfword; 9 (value - image_base) / 4 with its
//   low 12 bits in bits 0-11 and its high 4 bits in bits 16-19. Bit fields keep the word's
//   other bits.
// Refuses, leaving every byte of `image` as it was, with a Link carrying:
//   "unknown Zelkon relocation N" for a code that qorm_elf/codes.def does not list;
//   "unrepresentable relocation type N value 0xV" for a value the field cannot hold, where V
//     is the number that failed the first check to fail, in this order: `value` when it is
//     misaligned for code 9, or below the image base for codes 6 and 9; for code 6 the
//     distance from the base when it is not a multiple of 4; for the other scaled codes
//     (7, 8, 14, 15, 16) `value` when it is not a multiple of the scale; the quotient when
//     it is too large for a scaled or image-relative code (6, 7, 8, 9, 14, 15, 16), `value`
//     when it is too large for any other; and `value` for code 1 at an offset outside;
//   "relocation outside section" for any other field that does not lie wholly inside `image`.
// Reads and writes only the field's bytes, except that the bit fields of codes 3, 7, 8, 9 and
// 17 read and rewrite the whole 4-byte word at `offset`, keeping the bits they do not take. So
// different threads may patch different fields of one image at once as long as no bit field's
// word holds a byte of another thread's field.
[[nodiscard]] QORM_ELF_API std::expected<void, ElfError> apply_relocation(
    std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
    std::uint64_t value, std::uint32_t image_base);
[[nodiscard]] inline std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                                    std::size_t offset,
                                                                    Code relocation,
                                                                    std::uint64_t value,
                                                                    std::uint32_t image_base) {
  return apply_relocation(image, offset, std::to_underlying(relocation), value, image_base);
}

// Reads back what the field at `offset` encodes: the smallest value that apply_relocation
// accepts for this field and that leaves every byte of the image as it is, so that applying
// the value read puts back the same bits. Bits of the word that the field does not take play
// no part. Code by code:
//   0 reads 0 at any offset; 1, 2, 4, 5 the byte, halfword, word or doubleword; 3, 17 the low
//   20 and 21 bits of the word; 7, 8 four times the low 18 and 19 bits; 14, 15, 16 the
//   halfword times 8, 16, 32; 6 image_base plus four times the halfword; 9 the word offset d
//   made of bits 0-11 (its low 12 bits) and 16-19 (its high 4 bits), as the smallest
//   multiple of 4 not below image_base + 4 * d (image_base + 4 * d for an aligned base).
// Refuses, in this order, with a Link carrying:
//   "unknown Zelkon relocation N" for a code that qorm_elf/codes.def does not list;
//   "relocation outside section" for a field that does not lie wholly inside `image`, code 1
//     included.
// Reads nothing outside `image`; allocates nothing unless it refuses.
[[nodiscard]] QORM_ELF_API std::expected<std::uint64_t, ElfError> read_relocation(
    std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
    std::uint32_t image_base);
[[nodiscard]] inline std::expected<std::uint64_t, ElfError> read_relocation(
    std::span<const std::uint8_t> image, std::size_t offset, Code relocation,
    std::uint32_t image_base) {
  return read_relocation(image, offset, std::to_underlying(relocation), image_base);
}

// One entry of a section's relocation table: the field's offset in the image, the relocation
// code (a number or a Code) and the value to place.
struct Relocation {
  std::size_t offset = 0;
  CodeNumber code;
  std::uint64_t value = 0;
};

// The entry of a table that apply_relocations refuses.
struct BatchError {
  std::size_t index = 0;   // position in the table of the first entry refused
  ElfError error;          // what apply_relocation returns for that entry
  std::size_t offset = 0;  // that entry's offset, so that the error can be shown alone
};

// Writes the index, the offset in hexadecimal and the error's rendering, e.g.
// relocation 3 at offset 0x10: Link("relocation outside section"). The text is the same
// whatever flags, fill or width the stream carries; its flags and fill are left as they were.
QORM_ELF_API std::ostream& operator<<(std::ostream& out, const BatchError& error);

// Patches a whole section: every entry of `relocations`, in table order, as apply_relocation
// would with the same `image` and `image_base`. Entries may come in any order, repeat an
// offset and overlap; where two fields share bits the later entry's bits win.
// All or nothing: when any entry would be refused, no byte of `image` changes and the result
// names the lowest such index with the very error apply_relocation gives for that entry.
// Whether an entry is refused depends only on the image's size, never on its bytes. An empty
// table succeeds. A table whose bytes overlap the image's is refused before anything is
// written, with Link("relocation table overlaps the image") naming the first entry that lies
// in the image: placing it could rewrite entries after they were checked. Allocates nothing
// unless it refuses; starts no threads.
[[nodiscard]] QORM_ELF_API std::expected<void, BatchError> apply_relocations(
    std::span<std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base);

// Every entry that apply_relocations would refuse for an image of `image_size` bytes, in
// table order, at most `limit` of them; writes nothing. Empty, without allocating, when the
// whole table would be accepted. A limit of 0 asks for nothing: the call returns at once,
// empty, without reading the table.
[[nodiscard]] QORM_ELF_API std::vector<BatchError> check_relocations(
    std::size_t image_size, std::span<const Relocation> relocations, std::uint32_t image_base,
    std::size_t limit = 20);

}  // namespace qorm_elf

#endif  // QORM_ELF_REQUIREMENTS_MET
