#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "command.hpp"
#include "input_file.hpp"
#include "json_io.hpp"
#include "numbers.hpp"
#include "paths.hpp"
#include "qorm_elf/object.hpp"

namespace qorm_elf::tool {
namespace {

[[nodiscard]] std::string signed_hex(std::int64_t value) {
  const auto magnitude = static_cast<std::uint64_t>(value);
  return value < 0 ? "-" + hex(0 - magnitude) : hex(magnitude);
}

// A relocation section's entries as aligned columns, as `readelf -r` shows them: numbers to
// the right, names to the left, and the addend column only for RELA.
void write_table(std::string& out, std::span<const RelocationEntry> entries) {
  const RelocationEntry& first = entries.front();
  out += "Relocation section '" + first.section + "' for '" + first.target + "' contains " +
         std::to_string(entries.size()) + (entries.size() == 1 ? " entry:\n" : " entries:\n");

  constexpr std::size_t symbol_column = 3;
  constexpr std::size_t addend_column = 4;
  std::vector<std::vector<std::string>> rows{
      {"Index", "Offset", "Type", "Symbol", "Addend", "Reads"}};
  for (const RelocationEntry& entry : entries) {
    rows.push_back({std::to_string(entry.index), hex(entry.offset), std::to_string(entry.type),
                    entry.symbol, entry.addend ? signed_hex(*entry.addend) : "",
                    entry.reads ? hex(*entry.reads) : ""});
  }
  if (!first.addend) {
    for (auto& row : rows) row.erase(row.begin() + addend_column);
  }
  std::vector<std::size_t> widths(rows.front().size());
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string padding(widths[c] - row[c].size(), ' ');
      line += "  " + (c == symbol_column ? row[c] + padding : padding + row[c]);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
}

[[nodiscard]] std::string listing_text(std::span<const RelocationEntry> entries) {
  if (entries.empty()) return "There are no relocations in this file.\n";
  std::string out;
  // Each section's entries are numbered from 0, one section after another.
  auto section_start = entries.begin();
  while (section_start != entries.end()) {
    const auto section_end = std::find_if(section_start + 1, entries.end(),
                                          [](const RelocationEntry& e) { return e.index == 0; });
    if (section_start != entries.begin()) out += '\n';
    write_table(out, {section_start, section_end});
    section_start = section_end;
  }
  return out;
}

[[nodiscard]] Outcome write_standard_output(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected(
        failure("standard output", Io{std::error_code(code, std::system_category())}));
  }
  return {};
}

}  // namespace

void setup_relocations(CLI::App& app, RelocationsCommand& command) {
  CLI::App* relocations =
      app.add_subcommand("relocations", "List every relocation entry of an ELF object");
  relocations->add_option("OBJECT", command.object, "The ELF object, for any machine")
      ->required()
      ->check(file_name());
  relocations->add_flag("--json", command.json, "Write one JSON array instead of columns");
}

Outcome run_relocations(const RelocationsCommand& command) {
  const auto object = InputFile::read(command.object, object_read_limit);
  if (!object) return std::unexpected(object.error());
  const auto entries = list_relocations(object->bytes());
  if (!entries) return std::unexpected(failure(command.object, entries.error()));
  return write_standard_output(command.json ? relocations_json(*entries) : listing_text(*entries));
}

}  // namespace qorm_elf::tool
