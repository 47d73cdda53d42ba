// The C interface: each function checks the pointers C can get wrong, calls the operation that
// serves the C++ interface too, and turns its refusal into a return code and a message in
// the caller's buffer. Nothing here allocates or throws.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "batch.hpp"
#include "code_table.hpp"
#include "core.hpp"
#include "qorm_elf/qorm_elf.h"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace {

// The C table is read in place, so its layout must be the C++ one.
static_assert(std::is_standard_layout_v<qorm_elf_relocation> &&
              std::is_standard_layout_v<qorm_elf::Relocation>);
// Equal sizes give both types the same stride, so that entry i of the C array is entry i of the
// C++ one; equal alignment keeps any address valid for one valid for the other.
static_assert(sizeof(qorm_elf_relocation) == sizeof(qorm_elf::Relocation) &&
              alignof(qorm_elf_relocation) == alignof(qorm_elf::Relocation));
// Size and alignment would still match if two fields of one type traded places, so each field's
// position is compared as well.
static_assert(offsetof(qorm_elf_relocation, offset) == offsetof(qorm_elf::Relocation, offset) &&
              offsetof(qorm_elf_relocation, code) == offsetof(qorm_elf::Relocation, code) &&
              offsetof(qorm_elf_relocation, value) == offsetof(qorm_elf::Relocation, value));
// C callers size their buffers by the macro, so the two numbers have to change together.
static_assert(qorm_elf::refusals::message_capacity == QORM_ELF_MESSAGE_SIZE);
// No table can have an entry at the largest size_t, so this value cannot be mistaken for a real
// index.
static_assert(QORM_ELF_NO_INDEX == std::numeric_limits<std::size_t>::max());
// qorm_elf.h has a constant for every listed code, numbered as the list numbers it.
#define QORM_ELF_CODE(NUMBER, NAME, C_NAME, ...)                                     \
  static_assert(QORM_ELF_RELOC_##C_NAME == std::to_underlying(qorm_elf::Code::NAME), \
                "QORM_ELF_RELOC_" #C_NAME " numbers qorm_elf::Code::" #NAME);
#include "qorm_elf/codes.def"
#undef QORM_ELF_CODE
// Each return code names the error's alternative: its index plus one.
template <int code, typename Alternative>
constexpr bool names =
    std::is_same_v<std::variant_alternative_t<code - 1, qorm_elf::ElfError::variant>, Alternative>;
// Reordering the variant's alternatives or renumbering a macro stops the build here: a return code
// of 3, say, must find its type at index 2.
static_assert(names<QORM_ELF_IO, qorm_elf::Io> && names<QORM_ELF_OBJECT, qorm_elf::Object> &&
              names<QORM_ELF_JSON, qorm_elf::Json> && names<QORM_ELF_TOOL, qorm_elf::Tool> &&
              names<QORM_ELF_LINK, qorm_elf::Link>);

// The caller's buffer; none when it is null, whatever size comes with it.
std::span<char> buffer(char* message, std::size_t message_size) noexcept {
  return message == nullptr ? std::span<char>{} : std::span<char>(message, message_size);
}

// The code that names a refusal: a table in the image is an argument C can get wrong.
int code_of(const qorm_elf::refusals::Refusal& refusal) noexcept {
  return refusal.kind == qorm_elf::refusals::Refusal::Kind::table_overlaps_image ? QORM_ELF_ARGUMENT
                                                                                 : QORM_ELF_LINK;
}

int refused(const qorm_elf::refusals::Refusal& refusal, char* message,
            std::size_t message_size) noexcept {
  qorm_elf::refusals::write_message(refusal, buffer(message, message_size));
  return code_of(refusal);
}

// For arguments turned down before the core is called: there is no Refusal to word yet, so a fixed
// text goes out instead.
int bad_argument(std::string_view what, char* message, std::size_t message_size) noexcept {
  qorm_elf::refusals::write_text(what, buffer(message, message_size));
  return QORM_ELF_ARGUMENT;
}

constexpr std::string_view null_image = "null image with a nonzero size";
constexpr std::string_view null_table = "null relocation table with a nonzero count";

// Outputs passed through here are optional: a null pointer skips the write. T is deduced from both
// arguments, which must agree exactly, hence size_t{0} at a call below where a plain 0 would
// deduce int and not compile.
template <typename T>
void store(T* output, T value) noexcept {
  if (output != nullptr) *output = value;
}

}  // namespace

extern "C" {

// Only the pointer crosses to C, without a length, so the version's text must end in a NUL.
const char* qorm_elf_version(void) { return qorm_elf::version.data(); }

int qorm_elf_apply_relocation(uint8_t* image, size_t image_size, size_t offset, uint32_t relocation,
                              uint64_t value, uint32_t image_base, char* message,
                              size_t message_size) {
  // A null image of size 0 goes on as an empty span: a code that places nothing needs no byte of
  // it.
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  const auto applied =
      qorm_elf::core::apply(std::span(image, image_size), offset, relocation, value, image_base);
  // The message buffer is written on refusal only; after QORM_ELF_OK it still holds whatever the
  // caller had there.
  return applied ? QORM_ELF_OK : refused(applied.error(), message, message_size);
}

qorm_elf_code_facts qorm_elf_describe_code(uint32_t relocation) {
  const qorm_elf::CodeFacts facts = qorm_elf::codes::described(relocation);
  // For the run relocation the mask comes out as 0x000F0FFF: the largest quantity, 0xFFFF, plus
  // its high bits 0xF000 times 15, which moves them 4 bits up.
  return {.accepted = facts.accepted ? 1 : 0,
          // Every name in the table is a string literal, so it ends in a NUL.
          .name = facts.accepted ? facts.name.data() : "",
          .bytes = facts.bytes,
          .mask = facts.mask,
          .scale = facts.scale,
          .image_relative = facts.image_relative ? 1 : 0,
          .split_at = facts.split_at,
          .split_gap = facts.split_gap};
}

int qorm_elf_apply_relocations(uint8_t* image, size_t image_size,
                               const qorm_elf_relocation* relocations, size_t count,
                               uint32_t image_base, size_t* failed_index, char* message,
                               size_t message_size) {
  // Set before the first check, so that every return that blames no entry leaves the index at
  // "none" rather than at the caller's old value.
  store(failed_index, size_t{QORM_ELF_NO_INDEX});
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  if (relocations == nullptr && count != 0) return bad_argument(null_table, message, message_size);
  const auto applied = qorm_elf::core::apply_all(std::span(image, image_size),
                                                 std::span(relocations, count), image_base);
  if (applied) return QORM_ELF_OK;
  const int code = refused(applied.error().refusal, message, message_size);
  // A table that overlaps the image is refused as a whole, with QORM_ELF_ARGUMENT, so no single
  // entry is to blame and the index stays at QORM_ELF_NO_INDEX.
  if (code == QORM_ELF_LINK) store(failed_index, applied.error().index);
  return code;
}

int qorm_elf_read_relocation(const uint8_t* image, size_t image_size, size_t offset,
                             uint32_t relocation, uint32_t image_base, uint64_t* value,
                             char* message, size_t message_size) {
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  const auto read =
      qorm_elf::core::read(std::span(image, image_size), offset, relocation, image_base);
  if (!read) return refused(read.error(), message, message_size);
  // Reached only after a successful read: on a refusal the caller's variable keeps its old value,
  // as nothing presets it.
  store(value, *read);
  return QORM_ELF_OK;
}

// Takes the image's size but not its bytes, so a table can be checked without an image at hand.
// Refused entries do not make the call fail: it still returns QORM_ELF_OK, and the caller has to
// look at `listed`. A count equal to `capacity` does not show that the list is complete.
int qorm_elf_check_relocations(size_t image_size, const qorm_elf_relocation* relocations,
                               size_t count, uint32_t image_base, qorm_elf_refusal* refusals,
                               size_t capacity, size_t* listed, char* message,
                               size_t message_size) {
  store(listed, size_t{0});
  if (relocations == nullptr && count != 0) return bad_argument(null_table, message, message_size);
  if (refusals == nullptr && capacity != 0) {
    return bad_argument("null refusal records with a nonzero capacity", message, message_size);
  }
  const std::span<qorm_elf_refusal> records(refusals, capacity);
  std::size_t written = 0;
  // The callback indexes the records without a bounds check of its own, so it depends on
  // `capacity` being the most times it is called.
  qorm_elf::core::each_refusal(image_size, std::span(relocations, count), image_base, capacity,
                               [&records, &written](const qorm_elf::core::BatchRefusal& refused) {
                                 qorm_elf_refusal& record = records[written++];
                                 record.index = refused.index;
                                 record.code = code_of(refused.refusal);
                                 // Each record carries its own message buffer, so the caller must
                                 // set `message` and `message_size` in every record before the
                                 // call. A null `message` counts as no buffer.
                                 record.message_length = qorm_elf::refusals::write_message(
                                     refused.refusal, buffer(record.message, record.message_size));
                               });
  store(listed, written);
  return QORM_ELF_OK;
}

}  // extern "C"
