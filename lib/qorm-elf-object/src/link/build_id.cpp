/*
 * Reads a --build-id style and builds the matching note as a small ELF relocatable object in
 * memory. parse_build_id turns the text into a style, with the bytes when they are given in
 * hexadecimal; build_id_size derives the descriptor's length from that, and build_id_object writes
 * the file header, note, section names and section headers field by field in little-endian order
 * for either ELF class.
 */
#include "build_id.hpp"

#include <elf.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace qorm_elf {

std::expected<BuildId, std::string> parse_build_id(std::string_view style) {
  if (style == "none") return BuildId{};
  if (style == "sha1") return BuildId{.style = BuildId::Style::sha1, .bytes = {}};
  if (style == "md5") return BuildId{.style = BuildId::Style::md5, .bytes = {}};
  if (style == "uuid") return BuildId{.style = BuildId::Style::uuid, .bytes = {}};
  const auto refused = [style] {
    return std::unexpected("unrecognized --build-id style '" + std::string(style) + "'");
  };
  if (!style.starts_with("0x")) return refused();
  BuildId given{.style = BuildId::Style::hex, .bytes = {}};
  const auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Expects a character that digit has accepted: 'c' gives 2 + 10 = 12.
  const auto value = [](char c) {
    return static_cast<std::uint8_t>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                         ? c - '0'
                                         : (std::tolower(static_cast<unsigned char>(c)) - 'a') +
                                               10);
  };
  for (std::size_t at = 2; at < style.size();) {
    // Separators may stand between byte pairs but not inside one: "0x12-34" gives 0x12 and 0x34,
    // while "0x1-23" and "0x123" are refused.
    if (style[at] == '-' || style[at] == ':') {
      ++at;
    } else if (at + 1 < style.size() && digit(style[at]) && digit(style[at + 1])) {
      given.bytes.push_back(
          static_cast<std::uint8_t>((value(style[at]) << 4) | value(style[at + 1])));
      at += 2;
    } else {
      return refused();
    }
  }
  // Reached by "0x" alone or followed only by separators.
  if (given.bytes.empty()) return refused();
  return given;
}

namespace linking {
namespace {

// `value` in `width` little-endian bytes at `at`.
void put_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  // width may be at most 8, the size of raw. Shifting makes the order independent of the host:
  // 0x1234 in two bytes is 34 12.
  std::array<std::uint8_t, 8> raw{};
  for (std::size_t i = 0; i < width; ++i) raw[i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::memcpy(at, raw.data(), width);
}

// The length is explicit because the literal starts with a NUL, where a view made from the pointer
// alone would end. 1 + 18 + 1 puts the second name at 20, and 9 + 1 more make 30.
constexpr std::string_view section_names{"\0.note.gnu.build-id\0.shstrtab\0", 30};
constexpr std::uint32_t note_name = 1;  // offsets in section_names
constexpr std::uint32_t strings_name = 20;

// The descriptor GNU ld's uuid style writes: 16 random bytes, no UUID version bits set.
void fill_random(std::span<std::uint8_t> descriptor) {
  std::random_device random;
  for (std::uint8_t& byte : descriptor) byte = static_cast<std::uint8_t>(random());
}

}  // namespace

std::size_t build_id_size(const BuildId& build_id) {
  switch (build_id.style) {
    case BuildId::Style::sha1: return 20;
    case BuildId::Style::md5:
    case BuildId::Style::uuid: return 16;
    case BuildId::Style::hex: return build_id.bytes.size();
    case BuildId::Style::none: break;
  }
  return 0;
}

std::vector<std::uint8_t> build_id_object(bool is64, std::uint16_t machine,
                                          const BuildId& build_id) {
  const std::size_t descriptor = build_id_size(build_id);
  const std::size_t note_size = note_header_size + descriptor;  // unpadded, as GNU ld sizes it
  const std::size_t header = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::size_t entry = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  const std::size_t strings = header + note_size;
  // Section headers start at a multiple of 8. For a 64-bit object with sha1: header 64, note 36,
  // names at 100 to 130, rounded up to 136, and three headers of 64 end the object at 328.
  const std::size_t headers = (strings + section_names.size() + 7) & ~std::size_t{7};
  // The vector starts zeroed, and the code relies on it: the null section header, unset header
  // fields and a sha1 or md5 descriptor are never written.
  std::vector<std::uint8_t> object(headers + (3 * entry));
  std::uint8_t* const out = object.data();
  const auto word = [is64](std::uint8_t* at, std::uint64_t value) {
    put_le(at, value, is64 ? 8 : 4);
  };
  const std::array<std::uint8_t, 7> ident{ELFMAG0,
                                          ELFMAG1,
                                          ELFMAG2,
                                          ELFMAG3,
                                          static_cast<std::uint8_t>(is64 ? ELFCLASS64 : ELFCLASS32),
                                          ELFDATA2LSB,
                                          EV_CURRENT};
  std::memcpy(out, ident.data(), ident.size());
  put_le(out + 16, ET_REL, 2);
  put_le(out + 18, machine, 2);
  put_le(out + 20, EV_CURRENT, 4);
  const std::size_t section_headers_at = is64 ? 40 : 32;  // e_shoff, after e_entry and e_phoff
  word(out + section_headers_at, headers);
  // The position of e_ehsize: 52 in the 64-bit header, 40 in the 32-bit one. The offsets from here
  // on are the same in both classes.
  std::uint8_t* const sizes = out + section_headers_at + (is64 ? 8 : 4) + 4;  // after e_flags
  put_le(sizes, header, 2);
  put_le(sizes + 6, entry, 2);
  put_le(sizes + 8, 3, 2);   // e_shnum
  put_le(sizes + 10, 2, 2);  // e_shstrndx

  std::uint8_t* const note = out + header;
  put_le(note, 4, 4);
  put_le(note + 4, descriptor, 4);
  put_le(note + 8, NT_GNU_BUILD_ID, 4);
  // Four bytes, so the literal's closing NUL is copied too, matching the name size of 4 above.
  std::memcpy(note + 12, "GNU", 4);
  const std::span<std::uint8_t> bytes(note + note_header_size, descriptor);
  if (build_id.style == BuildId::Style::hex) {
    std::memcpy(bytes.data(), build_id.bytes.data(), descriptor);
  } else if (build_id.style == BuildId::Style::uuid) {
    fill_random(bytes);
  }
  std::memcpy(out + strings, section_names.data(), section_names.size());

  // Section headers: the null one, the note, the names.
  const auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type,
                           std::uint64_t flags, std::size_t offset, std::size_t size,
                           std::uint64_t alignment) {
    // Name and type take 4 bytes each in both classes; the fields from flags to size are step
    // bytes wide. The offset field thus lands at 24 in 64-bit and 16 in 32-bit headers, the
    // alignment at 48 and 32.
    std::uint8_t* at = out + headers + (index * entry);
    const std::size_t step = is64 ? 8 : 4;
    put_le(at, name, 4);
    put_le(at + 4, type, 4);
    word(at + 8, flags);
    word(at + 8 + (2 * step), offset);  // after sh_addr
    word(at + 8 + (3 * step), size);
    word(at + 16 + (4 * step), alignment);  // after sh_link and sh_info
  };
  section(1, note_name, SHT_NOTE, SHF_ALLOC, header, note_size, 4);
  // Index 2 must agree with the e_shstrndx written above.
  section(2, strings_name, SHT_STRTAB, 0, strings, section_names.size(), 1);
  return object;
}

}  // namespace linking
}  // namespace qorm_elf
