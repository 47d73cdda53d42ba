#include "image/executable_layout.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace qorm_elf::executable_layout {

bool allocated(const ExecutableSection& section) { return (section.flags & SHF_ALLOC) != 0; }
bool no_bits(const ExecutableSection& section) { return section.type == SHT_NOBITS; }

namespace {

// Every section index must stay below SHN_LORESERVE; extended numbering is not written.
constexpr std::size_t most_sections = SHN_LORESERVE - table_sections;
// The first value that 32 bits cannot hold. The end of an allocated section is exclusive and may
// equal it, while an entry point, a symbol's value and its size must stay below it.
constexpr std::uint64_t elf32_end = std::uint64_t{1} << 32;
// Zeros that alignment may put between the parts of the file; beyond this the file is refused
// rather than written (an alignment of 2^40 would otherwise ask for a terabyte).
constexpr std::uint64_t padding_limit = std::uint64_t{1} << 30;

[[nodiscard]] ElfError refused(std::string message) { return Tool{std::move(message)}; }

[[nodiscard]] std::string hex(std::uint64_t value) {
  // Sixteen digits hold any 64-bit value, so to_chars cannot run out of room and its error code is
  // not consulted.
  std::array<char, 16> digits{};
  auto* const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.begin(), end);
}

// ELF lets both 0 and 1 mean no constraint. Turning 0 into 1 gives padding a mask of 0, where 0 -
// 1 would give a mask of all ones.
[[nodiscard]] std::uint64_t alignment_of(const ExecutableSection& section) {
  return std::max<std::uint64_t>(section.alignment, 1);
}

// The padding that takes `from` up to the next value congruent to `target` modulo `alignment`,
// a power of two.
[[nodiscard]] std::uint64_t padding(std::uint64_t from, std::uint64_t target,
                                    std::uint64_t alignment) {
  // The subtraction may wrap, which does no harm under a power-of-two mask. From offset 0x1234
  // towards address 0x401000 at alignment 0x1000 it gives 0xDCC, so the content starts at 0x2000.
  return (target - from) & (alignment - 1);
}

[[nodiscard]] std::expected<void, ElfError> check_section(const ExecutableSection& section,
                                                          bool is64) {
  const std::string& name = section.name;
  if (no_bits(section) && !section.bytes.empty()) {
    return std::unexpected(refused("section " + name + ": bytes given for SHT_NOBITS"));
  }
  // The layout reserves file space by `size` and never looks at `bytes`, so the two have to agree.
  if (!no_bits(section) && section.bytes.size() != section.size) {
    return std::unexpected(refused("section " + name + ": " + std::to_string(section.bytes.size()) +
                                   " bytes for a size of " + std::to_string(section.size)));
  }
  // Lets 0 through as well as the powers of two, since 0 & (0 - 1) is 0. For 24 the result is 24 &
  // 23 = 16, and the section is refused.
  if ((section.alignment & (section.alignment - 1)) != 0) {
    return std::unexpected(refused("section " + name + ": alignment " +
                                   std::to_string(section.alignment) + " is not a power of two"));
  }
  // Outside memory the addresses play no part in the layout, so only the size is held to 32 bits.
  if (!allocated(section)) {
    if (!is64 && section.size >= elf32_end) {
      return std::unexpected(refused("section " + name + " does not fit ELF32"));
    }
    return {};
  }
  // The highest start from which `size` bytes still end within 64 bits. Comparing against it
  // avoids a sum that could wrap, and the sums in the ELF32 test below need this test to come
  // first.
  const std::uint64_t last = UINT64_MAX - section.size;
  if (section.address > last || section.load_address > last) {
    return std::unexpected(refused("section " + name + " wraps past the end of the address space"));
  }
  // A section of 0x1000 bytes at 0xFFFFF000 ends at exactly 2^32 and passes.
  if (!is64 &&
      (section.address + section.size > elf32_end ||
       section.load_address + section.size > elf32_end || section.alignment >= elf32_end)) {
    return std::unexpected(refused("section " + name + " does not fit ELF32"));
  }
  return {};
}

// Whether the note, its header and a sum of its style included, lies in a section with bytes.
bool build_id_fits(const Executable& executable, const ExecutableBuildId& note) {
  std::uint64_t least = 16;
  if (note.style == BuildId::Style::sha1) least += 20;
  if (note.style == BuildId::Style::md5) least += 16;
  if (note.section >= executable.sections.size()) return false;
  const ExecutableSection& section = executable.sections[note.section];
  return !no_bits(section) && note.size >= least && note.offset <= section.size &&
         note.size <= section.size - note.offset;
}

}  // namespace

std::expected<void, ElfError> check(const Executable& executable) {
  const std::size_t count = executable.sections.size();
  if (count > most_sections) {
    return std::unexpected(refused("too many sections: " + std::to_string(count) + " (at most " +
                                   std::to_string(most_sections) + ")"));
  }
  for (const ExecutableSection& section : executable.sections) {
    if (auto checked = check_section(section, executable.is64); !checked) return checked;
  }
  if (!executable.is64 && executable.entry >= elf32_end) {
    return std::unexpected(refused("entry " + hex(executable.entry) + " does not fit ELF32"));
  }
  if (executable.build_id && !build_id_fits(executable, *executable.build_id)) {
    return std::unexpected(refused("build ID note outside its section"));
  }
  for (const ExecutableSymbol& symbol : executable.symbols) {
    if (symbol.section && *symbol.section >= count) {
      return std::unexpected(refused("symbol " + symbol.name + ": section index " +
                                     std::to_string(*symbol.section) + " out of range"));
    }
    if (symbol.binding > 0xF || symbol.type > 0xF) {
      return std::unexpected(refused("symbol " + symbol.name + ": binding or type out of range"));
    }
    if (!executable.is64 && (symbol.value >= elf32_end || symbol.size >= elf32_end)) {
      return std::unexpected(refused("symbol " + symbol.name + " does not fit ELF32"));
    }
  }
  return {};
}

namespace {

// Whether `next` continues the segment that ends with `last`: one region, one LMA - VMA
// difference, no bytes after SHT_NOBITS, and `next` where `last` ends, or where an empty section
// between them (`empty_at`, 0 for none) stands, rounded up to its alignment. Both are allocated
// and checked not to wrap.
[[nodiscard]] bool continues(const ExecutableSection& last, const ExecutableSection& next,
                             std::uint64_t empty_at) {
  if (next.region != last.region) return false;
  if (next.load_address - next.address != last.load_address - last.address) return false;
  if (no_bits(last) && !no_bits(next)) return false;
  std::uint64_t end = last.address + last.size;
  if (empty_at >= end && empty_at <= next.address) end = empty_at;
  const std::uint64_t gap = padding(end, 0, alignment_of(next));
  return gap <= UINT64_MAX - end && next.address == end + gap;
}

// Sections of size 0 take no memory and are in no segment; their headers still give their place.
[[nodiscard]] std::vector<Segment> segments_of(const std::vector<ExecutableSection>& sections) {
  std::vector<Segment> segments;
  std::uint64_t empty_at = 0;  // the last empty section since one with a size, or 0
  for (std::size_t index = 0; index < sections.size(); ++index) {
    const ExecutableSection& section = sections[index];
    if (!allocated(section)) continue;
    if (section.size == 0) {
      empty_at = section.address;
      continue;
    }
    if (segments.empty() || !continues(sections[segments.back().last], section, empty_at)) {
      segments.push_back({.first = index, .last = index});
    }
    empty_at = 0;
    Segment& segment = segments.back();
    segment.last = index;
    const std::uint64_t start = sections[segment.first].address;
    segment.memory_size = section.address + section.size - start;
    if (!no_bits(section)) segment.file_size = segment.memory_size;
    segment.alignment = std::max(segment.alignment, alignment_of(section));
    if ((section.flags & SHF_WRITE) != 0) segment.flags |= PF_W;
    if ((section.flags & SHF_EXECINSTR) != 0) segment.flags |= PF_X;
  }
  return segments;
}

// A cursor through the file that keeps count of the padding it adds.
class Placer {
 public:
  explicit Placer(std::uint64_t start) : cursor_(start) {}
  // Takes the cursor up to the next offset congruent to `target` modulo `alignment`.
  [[nodiscard]] std::expected<std::uint64_t, ElfError> place(std::uint64_t target,
                                                             std::uint64_t alignment) {
    if (auto skipped = skip(padding(cursor_, target, alignment)); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
    return cursor_;
  }
  // Takes the cursor over `gap` bytes of padding.
  [[nodiscard]] std::expected<void, ElfError> skip(std::uint64_t gap) {
    // padded_ never exceeds the limit, so the subtraction cannot wrap, and a huge gap is refused
    // before it reaches cursor_.
    if (gap > padding_limit - padded_) {
      return std::unexpected(refused("alignment padding beyond 1 GiB"));
    }
    padded_ += gap;
    cursor_ += gap;
    return {};
  }
  void take(std::uint64_t size) { cursor_ += size; }
  [[nodiscard]] std::uint64_t cursor() const { return cursor_; }

 private:
  std::uint64_t cursor_;
  std::uint64_t padded_ = 0;
};

// Places each segment's bytes, and the sections in it, where p_offset = p_vaddr modulo p_align;
// answers which sections it placed.
[[nodiscard]] std::expected<std::vector<bool>, ElfError> place_segments(
    Placer& placer, const std::vector<ExecutableSection>& sections, Layout& layout) {
  std::vector<bool> in_segment(sections.size());
  for (Segment& segment : layout.segments) {
    const std::uint64_t start = sections[segment.first].address;
    auto offset = placer.place(start, segment.alignment);
    if (!offset) return std::unexpected(std::move(offset.error()));
    segment.offset = *offset;
    std::uint64_t bytes = 0;  // the rest of the segment's file size is padding between sections
    for (std::size_t index = segment.first; index <= segment.last; ++index) {
      // The range can span sections that segments_of passed over. They stay unmarked here and get
      // their offsets later, in lay_out.
      if (!allocated(sections[index]) || sections[index].size == 0) continue;
      // Keeps the same distance from the segment's start in the file as in memory. An SHT_NOBITS
      // section gets an offset this way too, though no bytes are stored for it.
      layout.section_offsets[index] = *offset + (sections[index].address - start);
      in_segment[index] = true;
      if (!no_bits(sections[index])) bytes += sections[index].size;
    }
    // Gaps inside a segment count against the padding limit as well. Sections of 5 and 8 bytes,
    // the second aligned to 8, make a file size of 16 with 13 bytes of content and 3 of padding.
    if (auto skipped = placer.skip(segment.file_size - bytes); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
    placer.take(bytes);
  }
  return in_segment;
}

// The file offset of an empty allocated section inside the segment that holds its address
// (its end included), within the segment's bytes; none when no segment holds it.
[[nodiscard]] std::optional<std::uint64_t> offset_in_segment(
    const std::vector<ExecutableSection>& sections, const Layout& layout,
    const ExecutableSection& empty) {
  if (!allocated(empty) || empty.size != 0) return std::nullopt;
  for (const Segment& segment : layout.segments) {
    const std::uint64_t start = sections[segment.first].address;
    if (empty.address < start || empty.address - start > segment.memory_size) continue;
    return segment.offset + std::min(empty.address - start, segment.file_size);
  }
  return std::nullopt;
}

// Places the sections that place_segments did not: an empty allocated one in its segment, the
// others after the segments' bytes, in order.
[[nodiscard]] std::expected<void, ElfError> place_others(
    Placer& placer, const std::vector<ExecutableSection>& sections,
    const std::vector<bool>& in_segment, Layout& layout) {
  for (std::size_t index = 0; index < sections.size(); ++index) {
    if (in_segment[index]) continue;
    const ExecutableSection& section = sections[index];
    if (const auto inside = offset_in_segment(sections, layout, section)) {
      layout.section_offsets[index] = *inside;
      continue;
    }
    auto offset = placer.place(0, no_bits(section) ? 1 : alignment_of(section));
    if (!offset) return std::unexpected(std::move(offset.error()));
    layout.section_offsets[index] = *offset;
    if (!no_bits(section)) placer.take(section.size);
  }
  return {};
}

}  // namespace

std::expected<Layout, ElfError> lay_out(const Executable& executable, std::uint64_t symbols_size,
                                        std::uint64_t names_size,
                                        std::uint64_t section_names_size) {
  const bool is64 = executable.is64;
  const std::uint64_t word = is64 ? 8 : 4;
  const std::vector<ExecutableSection>& sections = executable.sections;
  Layout layout;
  layout.segments = segments_of(sections);
  layout.section_offsets.resize(sections.size());
  const std::uint64_t header_size = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::uint64_t program_header_size = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  Placer placer(header_size + (layout.segments.size() * program_header_size));

  auto in_segment = place_segments(placer, sections, layout);
  if (!in_segment) return std::unexpected(std::move(in_segment.error()));
  if (auto placed = place_others(placer, sections, *in_segment, layout); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  const std::array<std::pair<std::uint64_t*, std::uint64_t>, 3> tables = {
      {{&layout.symbols_offset, symbols_size},
       {&layout.names_offset, names_size},
       {&layout.section_names_offset, section_names_size}}};
  for (const auto& [offset, size] : tables) {
    auto placed = placer.place(0, word);
    if (!placed) return std::unexpected(std::move(placed.error()));
    *offset = *placed;
    placer.take(size);
  }
  auto headers = placer.place(0, word);
  if (!headers) return std::unexpected(std::move(headers.error()));
  layout.headers_offset = *headers;
  const std::uint64_t section_header_size = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  placer.take((sections.size() + table_sections) * section_header_size);
  layout.file_size = placer.cursor();
  if (!is64 && layout.file_size >= elf32_end) {
    return std::unexpected(refused("file too large for ELF32"));
  }
  return layout;
}

}  // namespace qorm_elf::executable_layout
