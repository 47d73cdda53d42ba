#include <qorm_elf/qorm_elf.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <qorm_elf/qorm_elf.hpp>
#include <string>
#include <string_view>

// Checks that the headers, the library and the package it was found in (whose version is
// QORM_ELF_EXPECTED_VERSION) name one version, then applies the run relocation to the word
// 0xFFF0F000 and checks the patched word.
int main() {
  const std::string numbers = std::to_string(qorm_elf::version_major) + '.' +
                              std::to_string(qorm_elf::version_minor) + '.' +
                              std::to_string(qorm_elf::version_patch);
  if (qorm_elf::version != QORM_ELF_EXPECTED_VERSION || numbers != qorm_elf::version ||
      std::string_view(qorm_elf_version()) != qorm_elf::version) {
    std::fprintf(stderr, "versions differ: package %s, headers %s (%s), library %s\n",
                 QORM_ELF_EXPECTED_VERSION, qorm_elf::version.data(), numbers.c_str(),
                 qorm_elf_version());
    return 1;
  }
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
