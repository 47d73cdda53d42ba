/*
 * Computes the SHA-1 or MD5 sum of an executable's headers and section contents and stores it in
 * the build ID note. The headers must already hold their final values, and the note's section is
 * changed only in the writable copy that the caller supplies. The sum cannot cover itself, so the
 * note is zeroed in that copy before hashing and rebuilt afterwards.
 */
#include "image/build_id_sum.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/digests.hpp"

namespace qorm_elf::build_id_sum {
namespace {

template <typename Digest>
void sum(const Executable& executable, const ExecutableBuildId& note, const WrittenParts& parts) {
  const bool is64 = executable.is64;
  const std::size_t word = is64 ? 8 : 4;
  const std::size_t header_size = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::size_t entry = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  const std::size_t program_offset = is64 ? 32 : 28;  // e_phoff, then e_shoff
  const std::size_t section_offset = is64 ? 24 : 16;  // sh_offset in a section header
  Digest digest;
  // parts.head is read-only, so the offsets are cleared in a copy of the ELF header.
  std::vector<std::uint8_t> copy(parts.head.begin(),
                                 parts.head.begin() + static_cast<std::ptrdiff_t>(header_size));
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(program_offset), 2 * word, 0);
  digest.update(copy);
  digest.update(parts.head.subspan(header_size));
  // The null entry, each of the executable's sections, then the tables': contents for the first.
  const std::size_t headers = parts.section_headers.size() / entry;
  const std::span<std::uint8_t> own = parts.note_section.subspan(
      static_cast<std::size_t>(note.offset), static_cast<std::size_t>(note.size));
  std::ranges::fill(own, 0);
  for (std::size_t index = 0; index < headers; ++index) {
    copy.assign(parts.section_headers.begin() + static_cast<std::ptrdiff_t>(index * entry),
                parts.section_headers.begin() + static_cast<std::ptrdiff_t>((index + 1) * entry));
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(section_offset), word, 0);
    digest.update(copy);
    // Header n describes sections[n - 1]: with two sections, headers 1 and 2 bring contents and
    // the later ones only themselves.
    if (index == 0 || index > executable.sections.size()) continue;
    const ExecutableSection& section = executable.sections[index - 1];
    if (executable_layout::no_bits(section)) continue;
    digest.update(index - 1 == note.section ? parts.note_section : section.bytes);
  }
  // The note as it is written: its header, then the sum.
  const std::span<const std::uint8_t> original =
      executable.sections[note.section].bytes.subspan(static_cast<std::size_t>(note.offset), 16);
  std::ranges::copy(original, own.begin());
  const auto bytes = digest.finish();
  // The note needs room for 16 bytes and the digest: 36 in all for SHA-1, 32 for MD5.
  std::ranges::copy(bytes, own.begin() + 16);
}

}  // namespace

void write(const Executable& executable, const ExecutableBuildId& note, const WrittenParts& parts) {
  // Any style other than sha1 is summed as MD5, so the caller must pass only those two.
  if (note.style == BuildId::Style::sha1) {
    sum<digests::Sha1>(executable, note, parts);
  } else {
    sum<digests::Md5>(executable, note, parts);
  }
}

}  // namespace qorm_elf::build_id_sum
