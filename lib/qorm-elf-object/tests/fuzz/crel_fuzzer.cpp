// Any bytes into the CREL decoder, read as an ELF32 section when the first byte is odd and as an
// ELF64 one otherwise. Nothing may crash or trip a sanitizer; a header may not make it take
// more memory than its bytes warrant (libFuzzer's malloc limit); and what it accepts must come
// back the same when the test writer encodes the entries again and the decoder reads them.
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "crel.hpp"
#include "support/elf_writer.hpp"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "CREL decoder: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is64 = (data[0] & 1U) == 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto decoded = qorm_elf::elf::decode_crel(bytes, is64);
  if (!decoded) {
    check(std::holds_alternative<qorm_elf::Object>(decoded.error()), "not an Object error");
    return 0;
  }
  check(decoded->entries.size() <= bytes.size(), "more entries than bytes");

  std::vector<elf_writer::Relocation> entries;
  entries.reserve(decoded->entries.size());
  for (const qorm_elf::elf::RawRelocation& entry : decoded->entries) {
    check(is64 || entry.offset <= 0xFFFFFFFFU, "an ELF32 offset past 32 bits");
    check(decoded->addends || entry.addend == 0, "an addend without the header's flag");
    entries.push_back({.offset = entry.offset,
                       .type = entry.type,
                       .symbol = entry.symbol,
                       .addend = entry.addend});
  }
  const std::vector<std::uint8_t> again = elf_writer::crel_bytes(
      is64 ? elf_writer::Class::elf64 : elf_writer::Class::elf32, entries, decoded->addends);
  const auto redecoded = qorm_elf::elf::decode_crel(again, is64);
  check(redecoded.has_value(), "the entries encoded again are refused");
  check(redecoded->addends == decoded->addends, "the addend flag changed");
  check(redecoded->entries.size() == decoded->entries.size(), "the count changed");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& want = decoded->entries[i];
    const auto& got = redecoded->entries[i];
    check(want.offset == got.offset && want.type == got.type && want.symbol == got.symbol &&
              want.addend == got.addend,
          "an entry changed when encoded again");
  }
  return 0;
}
