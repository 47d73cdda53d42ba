#include <cstddef>
#include <cstdint>
#include <qorm_elf/qorm_elf.hpp>
#include <span>

// A shared object built on the static library: it links only if that was built as
// position-independent code.
extern "C" int qorm_elf_consumer_patch_word(std::uint8_t* image, std::size_t size) {
  return qorm_elf::apply_relocation(std::span(image, size), 0, 4, 0xDEADBEEF, 0) ? 0 : 1;
}
