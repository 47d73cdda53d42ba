#include "support/debug_objects.hpp"

#include <elf.h>

#include <array>
#include <string_view>

#include "support/elf_writer.hpp"

namespace debug_objects {
namespace {

using elf_writer::Relocation;
using elf_writer::Section;
using elf_writer::Symbol;
using Bytes = std::vector<std::uint8_t>;

// Symbol indices of every object.
constexpr std::uint32_t unused_section = 2;
constexpr std::uint32_t f_section = 3;
constexpr std::uint32_t start_symbol = 4;
constexpr std::uint32_t unused_symbol = 5;
constexpr std::uint32_t f_symbol = 6;
constexpr std::uint32_t start2_reference = 7;

struct Field {
  bool doubleword = true;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

struct DebugSection {
  std::string_view name;
  std::vector<Field> fields;
};

std::vector<DebugSection> debug_sections() {
  const std::vector<Field> two{{.symbol = unused_section, .addend = 4},
                               {.symbol = f_section, .addend = 4}};
  return {{".debug_info",
           {{.symbol = unused_section, .addend = 4},
            {.doubleword = false, .symbol = unused_section, .addend = 4},
            {.symbol = unused_symbol},
            {.symbol = f_section, .addend = 4},
            {.symbol = f_symbol},
            {.symbol = start_symbol, .addend = 2}}},
          {".debug_ranges", two},
          {".debug_loc", two},
          {".debug_line", two},
          {".debug_names",
           {{.doubleword = false, .symbol = unused_section, .addend = 4},
            {.doubleword = false, .symbol = f_section, .addend = 4}}}};
}

Section code(std::string name, std::size_t size, std::uint64_t extra_flags = 0) {
  return {.name = std::move(name),
          .flags = SHF_ALLOC | SHF_EXECINSTR | extra_flags,
          .addralign = 8,
          .bytes = Bytes(size, 0)};
}

Section relocations_of(const std::string& name, std::uint32_t target,
                       std::vector<Relocation> entries) {
  return {.name = ".rela" + name,
          .type = SHT_RELA,
          .addralign = 8,
          .target = target,
          .relocations = std::move(entries)};
}

}  // namespace

std::vector<std::uint8_t> write(const Target& target, int ordinal) {
  const std::string n = std::to_string(ordinal);
  const bool first = ordinal == 1;
  elf_writer::Object object{.machine = target.machine};
  object.symbols = {{.type = STT_SECTION, .section = 1},
                    {.type = STT_SECTION, .section = 2},
                    {.type = STT_SECTION, .section = 4},
                    {.name = "start" + n, .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1},
                    {.name = "unused" + n, .binding = STB_GLOBAL, .type = STT_FUNC, .section = 2},
                    {.name = "f", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 4}};
  std::vector<Relocation> start_entries{
      {.offset = 0, .type = target.doubleword, .symbol = f_symbol, .addend = 0}};
  if (first) {
    object.symbols.push_back({.name = "start2", .binding = STB_GLOBAL});
    start_entries.push_back(
        {.offset = 8, .type = target.doubleword, .symbol = start2_reference, .addend = 0});
  }
  object.sections.push_back(code(".text.start" + n, 8 * start_entries.size()));  // 1
  object.sections.push_back(code(".text.unused" + n, 8));                        // 2
  object.sections.push_back({.name = ".group",
                             .type = SHT_GROUP,
                             .addralign = 4,
                             .target = f_symbol,
                             .group_members = {4}});         // 3
  object.sections.push_back(code(".text.f", 8, SHF_GROUP));  // 4
  object.sections.back().bytes[0] = static_cast<std::uint8_t>(ordinal);
  object.sections.push_back(relocations_of(".text.start" + n, 1, std::move(start_entries)));
  for (const DebugSection& debug : debug_sections()) {
    std::vector<Relocation> entries;
    std::uint64_t offset = 0;
    for (const Field& field : debug.fields) {
      entries.push_back({.offset = offset,
                         .type = field.doubleword ? target.doubleword : target.word,
                         .symbol = field.symbol,
                         .addend = field.addend});
      offset += field.doubleword ? 8 : 4;
    }
    object.sections.push_back(
        {.name = std::string(debug.name), .addralign = 1, .bytes = Bytes(offset, 0)});
    const auto index = static_cast<std::uint32_t>(object.sections.size());
    object.sections.push_back(relocations_of(std::string(debug.name), index, std::move(entries)));
  }
  return elf_writer::write(object).bytes;
}

std::vector<std::string> debug_section_names() {
  std::vector<std::string> names;
  for (const DebugSection& debug : debug_sections()) names.emplace_back(debug.name);
  return names;
}

}  // namespace debug_objects
