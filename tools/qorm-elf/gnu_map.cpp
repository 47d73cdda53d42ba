#include "gnu_map.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ranges>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorm_elf/script.hpp"

namespace qorm_elf::tool {
namespace {

// GNU ld's column of section names, and the columns of archive members and common symbols.
constexpr std::size_t name_column = 16;
constexpr std::size_t member_column = 30;
constexpr std::size_t common_column = 20;
constexpr std::size_t common_size_column = 16;
constexpr std::size_t region_column = 19;
// GNU ld's column of an assignment's value, before its text.
constexpr std::size_t assignment_value_column = 34;
constexpr std::size_t file_column = 50;  // of the cross reference table

// Pads `text` from `start` to `column`; a name that reaches the column minus one goes on a line
// of its own, as GNU ld sets it.
void pad(std::string& text, std::size_t start, std::size_t column) {
  std::size_t length = text.size() - start;
  if (length >= column - 1) {
    text += '\n';
    length = 0;
  }
  text.append(column - length, ' ');
}

class MapText {
 public:
  explicit MapText(bool is64) : digits_(is64 ? 16 : 8), mask_(is64 ? ~0ULL : 0xFFFF'FFFFULL) {}

  // `0x` and the address in the full width of an address, of the class's bits.
  [[nodiscard]] std::string address(std::uint64_t value) const {
    std::array<char, 24> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "0x%0*" PRIx64, digits_, value & mask_);
    return buffer.data();
  }

  // A size right-aligned in the width of an address, `0x` included.
  [[nodiscard]] std::string size(std::uint64_t value) const {
    std::array<char, 24> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "0x%" PRIx64, value);
    const std::string text = buffer.data();
    const std::size_t width = 2 + static_cast<std::size_t>(digits_);
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
  }

  // ` NAME` (or `NAME`) in the name column, then the address and the size.
  void section_line(std::string& text, std::string_view name, std::uint64_t at,
                    std::uint64_t size_value) const {
    const std::size_t start = text.size();
    text += name;
    pad(text, start, name_column);
    text += address(at) + ' ' + size(size_value);
  }

  void symbol_line(std::string& text, const LinkedSymbol& symbol) const {
    text.append(name_column, ' ');
    text += address(symbol.address);
    text.append(name_column, ' ');
    text += symbol.name + '\n';
  }

  void assignment_line(std::string& text, const ScriptAssignment& made) const {
    text.append(name_column, ' ');
    std::string value = made.value ? address(*made.value) : "[!provide]";
    value.resize(std::max(value.size(), assignment_value_column), ' ');
    text += value + script::map_text(made.assignment) + '\n';
  }

 private:
  int digits_;
  std::uint64_t mask_;
};

void archive_members(std::string& text, const LinkedImage& image) {
  if (image.extracted().empty()) return;
  text += "Archive member included to satisfy reference by file (symbol)\n\n";
  for (const Extraction& extraction : image.extracted()) {
    const std::size_t start = text.size();
    text += extraction.member;
    pad(text, start, member_column);
    // A name undefined from the start (-u, EXTERN) was referred to by no file.
    if (!extraction.referenced_by.empty()) text += extraction.referenced_by + ' ';
    text += "(" + extraction.symbol + ")\n";
  }
  text += '\n';
}

void common_symbols(std::string& text, const LinkedImage& image) {
  if (image.commons().empty()) return;
  text += "Allocating common symbols\nCommon symbol       size              file\n\n";
  for (const ListedCommon& common : image.commons()) {
    std::size_t start = text.size();
    text += common.name;
    pad(text, start, common_column);
    std::array<char, 24> size{};
    std::snprintf(size.data(), size.size(), "0x%" PRIx64, common.size);
    start = text.size() + 2;
    text += size.data();
    text.append(
        text.size() - start < common_size_column ? common_size_column - (text.size() - start) : 0,
        ' ');
    text += common.input + '\n';
  }
  text += '\n';
}

void discarded_sections(std::string& text, const LinkedImage& image, const MapText& map) {
  if (image.dropped().empty()) return;
  // Nothing before: GNU ld's blank line that opens each part still starts the file.
  if (text.empty()) text += '\n';
  text += "Discarded input sections\n\n";
  for (const DroppedSection& dropped : image.dropped()) {
    map.section_line(text, " " + dropped.name, 0, dropped.size);
    text += ' ' + dropped.input + '\n';
  }
  text += '\n';
}

// A region's attributes as GNU ld's map shows them: the section flags they stand for, `a x r w l`
// in that order (`i` is `l`), then `!` and those refused.
[[nodiscard]] std::string gnu_attributes(std::string_view written) {
  constexpr std::string_view shown = "axrwl";
  std::array<bool, 5> wanted{};
  std::array<bool, 5> refused{};
  bool inverted = false;
  for (const char attribute : written) {
    if (attribute == '!') inverted = true;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(attribute)));
    const std::size_t flag = shown.find(lower == 'i' ? 'l' : lower);
    if (flag != std::string_view::npos) (inverted ? refused : wanted).at(flag) = true;
  }
  std::string text;
  for (std::size_t flag = 0; flag < shown.size(); ++flag) {
    if (wanted.at(flag)) text += shown[flag];
  }
  if (std::ranges::find(refused, true) != refused.end()) text += '!';
  for (std::size_t flag = 0; flag < shown.size(); ++flag) {
    if (refused.at(flag)) text += shown[flag];
  }
  return text;
}

// The attributes a script's MEMORY wrote for `name`, if it wrote the region.
[[nodiscard]] std::optional<std::string> written_attributes(const script::Script& script,
                                                            const std::string& name) {
  for (const script::Command& command : script.commands) {
    if (const auto* memory = std::get_if<script::Memory>(&command)) {
      for (const script::MemoryRegion& region : memory->regions) {
        if (region.name == name) return region.attributes;
      }
    }
  }
  return std::nullopt;
}

void memory_configuration(std::string& text, const LinkedImage& image, const MapText& map) {
  text +=
      "Memory Configuration\n\nName             Origin             Length             "
      "Attributes\n";
  const auto region_line = [&](const std::string& name, std::uint64_t origin, std::uint64_t length,
                               const std::string& attributes) {
    std::string line = name;
    line.append(name.size() < name_column ? name_column - name.size() : 0, ' ');
    line += ' ';
    const std::string origin_text = map.address(origin);
    line += origin_text + std::string(region_column - origin_text.size(), ' ');
    line += map.address(length);
    if (!attributes.empty()) {
      line.append(region_column - map.address(length).size(), ' ');
      line += attributes;
    }
    text += line + '\n';
  };
  for (const RegionUsage& usage : image.regions()) {
    const MemoryRegion& region = usage.region;
    std::string attributes;
    if (const auto written = written_attributes(image.script(), region.name)) {
      attributes = gnu_attributes(*written);
    } else {
      if (region.executable) attributes += 'x';
      if (region.readable) attributes += 'r';
      if (region.writable) attributes += 'w';
    }
    region_line(region.name, region.origin, region.length, attributes);
  }
  const std::uint64_t whole = image.is64() ? ~std::uint64_t{0} : 0xFFFF'FFFFU;
  region_line("*default*", 0, whole, {});
  text += '\n';
}

// Whether the global `symbol` lies in `input`: its file, and its address within it (at its
// start for an empty section).
[[nodiscard]] bool defined_in(const LinkedSymbol& symbol, const OutputSection& section,
                              const PlacedInputSection& input) {
  if (symbol.input != input.input || symbol.section != section.name) return false;
  if (input.size == 0) return symbol.address == input.address;
  return symbol.address >= input.address && symbol.address - input.address < input.size;
}

// The assignments made in output section `index` after `inputs_before` of its inputs.
void assignments_at(std::string& text, const LinkedImage& image, std::size_t index,
                    std::size_t inputs_before, const MapText& map) {
  for (const ScriptAssignment& made : image.assignments()) {
    if (made.section == index && made.inputs_before == inputs_before) {
      map.assignment_line(text, made);
    }
  }
}

// The assignments outside output sections after `sections_before` of them.
void assignments_between(std::string& text, const LinkedImage& image, std::size_t sections_before,
                         const MapText& map) {
  for (const ScriptAssignment& made : image.assignments()) {
    if (!made.section && made.sections_before == sections_before) map.assignment_line(text, made);
  }
}

// `index` names the section among image.sections() for its assignments; none for a debug one.
void output_section(std::string& text, const LinkedImage& image, const OutputSection& section,
                    std::optional<std::size_t> index, const MapText& map) {
  text += '\n';
  map.section_line(text, section.name, section.address, section.size);
  if (section.load_address != section.address) {
    text += " load address " + map.address(section.load_address);
  }
  text += '\n';
  if (index) assignments_at(text, image, *index, 0, map);
  std::vector<bool> shown(image.symbols().size(), false);
  for (std::size_t placed = 0; placed < section.inputs.size(); ++placed) {
    const PlacedInputSection& input = section.inputs[placed];
    map.section_line(text, " " + input.name, input.address, input.size);
    text += ' ' + input.input + '\n';
    std::vector<const LinkedSymbol*> defined;
    for (std::size_t index = 0; index < image.symbols().size(); ++index) {
      const LinkedSymbol& symbol = image.symbols()[index];
      if (!shown[index] && defined_in(symbol, section, input)) {
        shown[index] = true;
        defined.push_back(&symbol);
      }
    }
    // By address, then by name (unique among globals): sorted by value, as load_chunks sorts.
    std::ranges::sort(defined, {}, [](const LinkedSymbol* symbol) {
      return std::pair(symbol->address, std::string_view(symbol->name));
    });
    for (const LinkedSymbol* symbol : defined) map.symbol_line(text, *symbol);
    if (index) assignments_at(text, image, *index, placed + 1, map);
  }
}

}  // namespace

std::string gnu_map(const LinkedImage& image, const GnuMapContext& context) {
  const MapText map(image.is64());
  std::string text;
  archive_members(text, image);
  common_symbols(text, image);
  discarded_sections(text, image, map);
  memory_configuration(text, image, map);
  text += "Linker script and memory map\n\n";
  const std::size_t first = std::min(context.loaded_first, context.loaded.size());
  for (const std::string& file : context.loaded.first(first)) text += "LOAD " + file + '\n';
  const std::vector<OutputSection>& sections = image.sections();
  for (std::size_t index = 0; index < sections.size(); ++index) {
    assignments_between(text, image, index, map);
    output_section(text, image, sections[index], index, map);
  }
  assignments_between(text, image, sections.size(), map);
  for (const std::string& file : context.loaded.subspan(first)) text += "LOAD " + file + '\n';
  text += "OUTPUT(" + std::string(context.output) + ' ' + std::string(context.format) + ")\n";
  for (const OutputSection& section : image.debug_sections()) {
    output_section(text, image, section, std::nullopt, map);
  }
  if (context.cross_references) text += cross_reference_table(image);
  return text;
}

std::string cross_reference_table(const LinkedImage& image) {
  // A name, a space, and the file in its column.
  const auto named = [](std::string& text, std::string_view name) {
    const std::size_t start = text.size();
    text += name;
    text += ' ';
    text.append(file_column - std::min(file_column, text.size() - start), ' ');
  };
  std::string text = "\nCross Reference Table\n\n";
  named(text, "Symbol");
  text += "File\n";
  for (const CrossReference& reference : image.cross_references()) {
    const auto symbol =
        std::ranges::lower_bound(image.symbols(), reference.symbol, {}, &LinkedSymbol::name);
    const bool listed = symbol != image.symbols().end() && symbol->name == reference.symbol;
    std::vector<std::string_view> files;
    if (listed && !symbol->input.empty()) files.push_back(symbol->input);
    for (const std::string& input : std::views::reverse(reference.inputs)) {
      if (files.empty() || input != files.front()) files.push_back(input);
    }
    named(text, reference.symbol);
    for (std::size_t at = 0; at < files.size(); ++at) {
      if (at != 0) text.append(file_column, ' ');
      text += std::string(files[at]) + '\n';
    }
  }
  return text;
}

}  // namespace qorm_elf::tool
