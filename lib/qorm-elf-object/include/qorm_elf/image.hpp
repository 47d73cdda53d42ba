#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/link.hpp"

// The files that boards, programmers and debuggers take, written from a linked image: a flat
// binary, Intel HEX, Motorola S-records and an ELF executable. Each writer refuses (a Tool error)
// what it cannot write; nothing is written on a refusal. The binary and the executable can also
// be had as a FileImage, whose pieces are the image's own bytes where they lie, so that a caller
// writes each byte once; write_binary and write_executable give the same bytes in one buffer.
namespace qorm_elf {

// Bytes of a file at `offset`, in memory the file does not own.
struct FilePiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// A file of `size` bytes: its pieces, in offset order and disjoint, and `fill` in every byte
// that no piece covers. Pieces point into the caller's image or into `owned` (the headers and
// tables a writer made), which a move keeps where it is.
struct FileImage {
  std::uint64_t size = 0;
  std::uint8_t fill = 0;
  std::vector<FilePiece> pieces;
  std::vector<std::uint8_t> owned;

  // Every byte of the file in one buffer.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;
};

// The bytes of one section at the address they are loaded at (its LMA).
struct LoadChunk {
  std::string_view name;
  std::uint64_t load_address = 0;
  std::span<const std::uint8_t> bytes;
};

struct BinaryOptions {
  std::uint8_t gap_fill = 0;
  // Pads the file with gap_fill up to this load address (exclusive); below the end of the last
  // chunk, refused (GNU objcopy ignores such a request).
  std::optional<std::uint64_t> pad_to = std::nullopt;
  // A file larger than this is refused, naming the two sections whose distance makes it so and
  // suggesting the formats that hold only the sections' bytes.
  std::uint64_t size_limit = std::uint64_t{1} << 30;
  // How the refusal names the limit, such as the option that set it; empty: `the limit of N
  // bytes`.
  std::string_view size_limit_name = {};  // NOLINT(readability-redundant-member-init)
};

// The bytes from the lowest load address of a chunk with bytes to the end of the last one, in
// load-address order, gaps filled. Chunks without bytes are left out; overlapping chunks are
// refused ("sections NAME and NAME overlap").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> write_binary(
    std::span<const LoadChunk> chunks, const BinaryOptions& options = {});
// The same file as pieces: the chunks' bytes where they lie, the gaps `fill`.
[[nodiscard]] std::expected<FileImage, ElfError> binary_file(std::span<const LoadChunk> chunks,
                                                             const BinaryOptions& options = {});

// Intel HEX as GNU objcopy writes it: per chunk in load-address order, 16 data bytes a record,
// never across a 64 KiB boundary; extended segment records while every address so far is at
// most 0xFFFFF, extended linear ones from the first address above (a segment base left non-zero
// is first reset by a segment record of 0); a start record when `entry` is set and not 0 (start
// segment, CS:IP, up to 0xFFFFF, start linear above); the end record; uppercase hex, CRLF line
// ends. Addresses past 2^32 - 1, the entry's included, are refused.
[[nodiscard]] std::expected<std::string, ElfError> write_ihex(std::span<const LoadChunk> chunks,
                                                              std::optional<std::uint64_t> entry);

// Motorola S-records as GNU objcopy writes them: an S0 header at address 0 holding `header` (at
// most 40 bytes of it: objcopy writes the output file's name), S1, S2 or S3 data records chosen
// by the highest address any chunk's last byte reaches, 16 bytes a record per chunk in
// load-address order, and the matching S9, S8 or S7 with the entry (0 when none) in the same
// width: an entry wider than that keeps only its low bytes, as objcopy's does. Checksums are
// the ones' complement of the sum; CRLF line ends. Addresses past 2^32 - 1 are refused.
[[nodiscard]] std::expected<std::string, ElfError> write_srec(std::span<const LoadChunk> chunks,
                                                              std::string_view header,
                                                              std::optional<std::uint64_t> entry);

// An ELF executable's parts.
struct ExecutableSection {
  std::string name;
  std::uint32_t type = 0;  // SHT_PROGBITS, SHT_NOBITS, ...
  std::uint64_t flags = 0;
  std::uint64_t address = 0;       // VMA; written as 0 for a section that is not allocated
  std::uint64_t load_address = 0;  // LMA
  std::uint64_t alignment = 1;
  std::uint64_t size = 0;
  std::span<const std::uint8_t> bytes;  // size bytes; empty for SHT_NOBITS
  // Allocated sections in one region (and with one LMA - VMA difference) may share a segment;
  // sections of different regions never do.
  std::size_t region = 0;
  std::uint64_t entry_size = 0;  // sh_entsize: of a SHF_MERGE section's entries, else 0
};

struct ExecutableSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = 0;  // STB_*
  std::uint8_t type = 0;     // STT_*
  // Index into Executable::sections (its header is the one after it: index + 1); none for an
  // absolute symbol (SHN_ABS).
  std::optional<std::size_t> section;
};

// A build ID note in one of an executable's sections (BuildIdNote). For the sha1 and md5
// styles, executable_file writes the sum of the file into its descriptor (the section's bytes
// as given are left as they are: the file takes a copy of the section); the other styles'
// descriptors are the bytes given.
struct ExecutableBuildId {
  BuildId::Style style = BuildId::Style::none;
  std::size_t section = 0;   // index into Executable::sections
  std::uint64_t offset = 0;  // of the note in that section
  std::uint64_t size = 0;    // the note's
};

struct Executable {
  bool is64 = false;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
  // Allocated sections in address order, then the others (debug information).
  std::vector<ExecutableSection> sections;
  // Written after the null symbol: the STB_LOCAL ones first, then the others, each group in this
  // order.
  std::vector<ExecutableSymbol> symbols;
  std::optional<ExecutableBuildId> build_id;
};

// An ET_EXEC file, little-endian, ELF64 or ELF32 by `is64`. A PT_LOAD segment for each run of
// allocated sections of non-zero size that follow each other in the list and in memory (each
// starts where the one before ends, rounded up to its own alignment) in one region with one
// LMA - VMA difference, SHT_NOBITS only at a run's end: p_vaddr the VMA, p_paddr the LMA,
// p_filesz up to the end of the last section with bytes, p_memsz to the end of the last one,
// flags R plus W and X from the sections, p_align the largest alignment of the run and
// p_offset = p_vaddr modulo p_align. An allocated section of size 0 is in no run; its file
// offset is its place in the bytes of the segment whose addresses (the end included) hold it,
// where checkers look for it. Section headers: the null one, each of `sections` in order,
// then .symtab (sh_info one past the last local), .strtab and .shstrtab. Refused, with a Tool
// error: bytes that are not `size` long (any for SHT_NOBITS), an alignment that is not 0 or a
// power of two, a section that wraps past the top of the address space, more than
// SHN_LORESERVE - 4 sections, a symbol's section index out of range or binding or type above 15,
// addresses, sizes or the entry that do not fit ELF32, more than 1 GiB of padding that
// alignment would ask for, and a build ID note that is not inside its section with a
// descriptor of its style's size.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> write_executable(
    const Executable& executable);
// The same file as pieces: the headers and tables it makes, and the sections' bytes where they
// lie.
[[nodiscard]] std::expected<FileImage, ElfError> executable_file(const Executable& executable);

// A linked image's sections that have bytes (not SHT_NOBITS, not empty), at their load
// addresses, in load-address order.
[[nodiscard]] std::vector<LoadChunk> load_chunks(const LinkedImage& image);

// A linked image as an executable: its output sections in address order (each region's sections
// marked so), the debug sections unless `strip_debug`, its locals then its global symbols with
// an address (a weak one left undefined included, absolute at 0; a script's hidden one local),
// e_entry the image's entry, and its build ID note.
[[nodiscard]] Executable executable_of(const LinkedImage& image, bool strip_debug = false);

}  // namespace qorm_elf

#endif  // QORM_ELF_REQUIREMENTS_MET
