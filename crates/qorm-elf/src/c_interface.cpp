// The C interface: each function checks the pointers C can get wrong, calls the operation that
// serves the C++ interface too, and turns its refusal into a return code and a message in
// the caller's buffer. Nothing here allocates or throws.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "batch.hpp"
#include "core.hpp"
#include "qorm_elf/qorm_elf.h"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace {

// The C table is read in place, so its layout must be the C++ one.
static_assert(std::is_standard_layout_v<qorm_elf_relocation> &&
              std::is_standard_layout_v<qorm_elf::Relocation>);
static_assert(sizeof(qorm_elf_relocation) == sizeof(qorm_elf::Relocation) &&
              alignof(qorm_elf_relocation) == alignof(qorm_elf::Relocation));
static_assert(offsetof(qorm_elf_relocation, offset) == offsetof(qorm_elf::Relocation, offset) &&
              offsetof(qorm_elf_relocation, code) == offsetof(qorm_elf::Relocation, code) &&
              offsetof(qorm_elf_relocation, value) == offsetof(qorm_elf::Relocation, value));
static_assert(qorm_elf::refusals::message_capacity == QORM_ELF_MESSAGE_SIZE);
// Each return code names the error's alternative: its index plus one.
template <int code, typename Alternative>
constexpr bool names =
    std::is_same_v<std::variant_alternative_t<code - 1, qorm_elf::ElfError::variant>, Alternative>;
static_assert(names<QORM_ELF_IO, qorm_elf::Io> && names<QORM_ELF_OBJECT, qorm_elf::Object> &&
              names<QORM_ELF_JSON, qorm_elf::Json> && names<QORM_ELF_TOOL, qorm_elf::Tool> &&
              names<QORM_ELF_LINK, qorm_elf::Link>);

// The caller's buffer; none when it is null, whatever size comes with it.
std::span<char> buffer(char* message, std::size_t message_size) noexcept {
  return message == nullptr ? std::span<char>{} : std::span<char>(message, message_size);
}

int refused(const qorm_elf::refusals::Refusal& refusal, char* message,
            std::size_t message_size) noexcept {
  qorm_elf::refusals::write_message(refusal, buffer(message, message_size));
  return QORM_ELF_LINK;
}

int bad_argument(std::string_view what, char* message, std::size_t message_size) noexcept {
  qorm_elf::refusals::write_text(what, buffer(message, message_size));
  return QORM_ELF_ARGUMENT;
}

constexpr std::string_view null_image = "null image with a nonzero size";

}  // namespace

extern "C" {

const char* qorm_elf_version(void) { return qorm_elf::version.data(); }

int qorm_elf_apply_relocation(uint8_t* image, size_t image_size, size_t offset, uint32_t relocation,
                              uint64_t value, uint32_t image_base, char* message,
                              size_t message_size) {
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  const auto applied =
      qorm_elf::core::apply(std::span(image, image_size), offset, relocation, value, image_base);
  return applied ? QORM_ELF_OK : refused(applied.error(), message, message_size);
}

int qorm_elf_apply_relocations(uint8_t* image, size_t image_size,
                               const qorm_elf_relocation* relocations, size_t count,
                               uint32_t image_base, size_t* failed_index, char* message,
                               size_t message_size) {
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  if (relocations == nullptr && count != 0) {
    return bad_argument("null relocation table with a nonzero count", message, message_size);
  }
  const auto applied = qorm_elf::core::apply_all(std::span(image, image_size),
                                                 std::span(relocations, count), image_base);
  if (applied) return QORM_ELF_OK;
  if (failed_index != nullptr) *failed_index = applied.error().index;
  return refused(applied.error().refusal, message, message_size);
}

int qorm_elf_read_relocation(const uint8_t* image, size_t image_size, size_t offset,
                             uint32_t relocation, uint32_t image_base, uint64_t* value,
                             char* message, size_t message_size) {
  if (image == nullptr && image_size != 0) return bad_argument(null_image, message, message_size);
  const auto read =
      qorm_elf::core::read(std::span(image, image_size), offset, relocation, image_base);
  if (!read) return refused(read.error(), message, message_size);
  if (value != nullptr) *value = *read;
  return QORM_ELF_OK;
}

}  // extern "C"
