#include <array>
#include <cstdint>
#include <cstdio>
#include <qorm_elf/qorm_elf.hpp>

// Applies the run relocation to the word 0xFFF0F000 and checks the patched word.
int main() {
  std::array<std::uint8_t, 4> image{0x00, 0xF0, 0xF0, 0xFF};
  const auto applied = qorm_elf::apply_relocation(image, 0, 9, 0x50000, 0x4C000);
  const auto word = qorm_elf::read_u32(image, 0);
  if (!applied || !word || *word != 0xFFF1F000) {
    std::fprintf(stderr, "the installed library patched the word wrongly\n");
    return 1;
  }
  std::puts("patched 0xFFF1F000");
  return 0;
}
