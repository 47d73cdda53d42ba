/*
 * Runs the `relocations` subcommand, which lists an ELF object's relocation entries as aligned
 * text or as JSON. setup_relocations ties the options to a RelocationsCommand, and run_relocations
 * reads the object and picks the writer. The text form visits the entries twice, because column
 * widths depend on every row of a section: measure collects one Shape per section, then write_text
 * prints with them. Shapes are matched to sections by position, so both passes must see the same
 * entries in the same order. Both writers append to StandardOutput's buffer and let it drain
 * between entries.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "input_file.hpp"
#include "paths.hpp"
#include "printable.hpp"
#include "qorm_elf/object.hpp"
#include "relocations_json.hpp"
#include "standard_output.hpp"

namespace qorm_elf::tool {
namespace {

// The columns of the text listing, as `readelf -r` shows them: numbers to the right, the symbol
// to the left. The addend only for RELA, the MIPS types only for ELF64 MIPS.
enum Column : std::uint8_t { index, offset, type, type2, type3, ssym, symbol, addend, reads };
// Must equal the number of Column enumerators, which index the headings, the cells and the widths
// alike; a new column needs its place in all of them.
constexpr std::size_t column_count = 9;
constexpr std::array<std::string_view, column_count> headings{
    "Index", "Offset", "Type", "Type2", "Type3", "Ssym", "Symbol", "Addend", "Reads"};
using Cells = std::array<std::string, column_count>;

// One relocation section of the listing: its entry count and each column's width.
struct Shape {
  std::size_t entries = 0;
  // This flag and `mips` are taken from the section's first entry and decide the columns for all
  // its rows.
  bool addends = false;
  bool mips = false;
  std::array<std::size_t, column_count> widths{};

  [[nodiscard]] bool shown(std::size_t column) const {
    if (column == addend) return addends;
    if (column == type2 || column == type3 || column == ssym) return mips;
    return true;
  }
};

// `value` is the magnitude and the sign is passed apart, so that it lands before the prefix: 8
// with `negative` gives `-0x8`. The 24 characters are enough for the 20 decimal digits of the
// largest 64-bit value.
void set_number(std::string& cell, std::uint64_t value, bool as_hex, bool negative = false) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.begin(), digits.end(), value, as_hex ? 16 : 10);
  cell.clear();
  if (negative) cell += '-';
  if (as_hex) cell += "0x";
  cell.append(digits.begin(), written.ptr);
}

// The cells of `entry`'s row; the symbol's name made printable.
void fill_cells(Cells& cells, const RelocationEntry& entry) {
  set_number(cells[index], entry.index, false);
  set_number(cells[offset], entry.offset, true);
  set_number(cells[type], entry.type, false);
  // Without MIPS types these three cells become `0`, but Shape::shown keeps their columns out of
  // the row.
  const RelocationEntry::MipsTypes mips = entry.mips.value_or(RelocationEntry::MipsTypes{});
  set_number(cells[type2], mips.type2, false);
  set_number(cells[type3], mips.type3, false);
  set_number(cells[ssym], mips.special_symbol, false);
  // The cells are reused from entry to entry, so the ones that may stay empty are cleared first,
  // or the previous entry's text would remain.
  cells[symbol].clear();
  append_printable(cells[symbol], entry.symbol);
  cells[addend].clear();
  if (entry.addend) {
    const auto magnitude = static_cast<std::uint64_t>(*entry.addend);
    const bool negative = *entry.addend < 0;
    // Negating in unsigned arithmetic also works for the lowest int64 value, whose magnitude does
    // not fit the signed type. For -8 the cast gives 2^64 - 8, and subtracting that from 0 gives
    // 8.
    set_number(cells[addend], negative ? 0 - magnitude : magnitude, true, negative);
  }
  cells[reads].clear();
  if (entry.reads) set_number(cells[reads], *entry.reads, true);
}

// Appends one row, each shown cell after two spaces and padded to its column's width, with no
// trailing spaces.
template <typename Cell>
void append_row(std::string& out, const Shape& shape, const std::array<Cell, column_count>& cells) {
  const std::size_t start = out.size();
  for (std::size_t column = 0; column < column_count; ++column) {
    if (!shape.shown(column)) continue;
    const std::string_view cell = cells[column];
    // Unsigned, so a cell wider than its column would wrap to a huge padding. The widths from
    // measure prevent this, being the maximum over the heading and every cell.
    const std::size_t padding = shape.widths[column] - cell.size();
    out += "  ";
    if (column != symbol) out.append(padding, ' ');
    out += cell;
    if (column == symbol) out.append(padding, ' ');
  }
  // An empty last cell, such as a missing reading, leaves only padding. The trim stops at `start`
  // because the buffer may already hold earlier rows.
  const std::size_t end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos || end < start ? start : end + 1);
  out += '\n';
}

// The first pass: each section's entry count and column widths, headings included.
std::expected<std::vector<Shape>, ElfError> measure(std::span<const std::uint8_t> object) {
  std::vector<Shape> shapes;
  Cells cells;
  auto measured = for_each_relocation(object, [&](const RelocationEntry& entry) {
    // Index 0 marks the start of a section, and `shapes.back()` below relies on it having come
    // first. A section without entries gets no Shape.
    if (entry.index == 0) {
      Shape& shape = shapes.emplace_back();
      shape.addends = entry.addend.has_value();
      shape.mips = entry.mips.has_value();
      for (std::size_t column = 0; column < column_count; ++column) {
        shape.widths[column] = headings[column].size();
      }
    }
    Shape& shape = shapes.back();
    ++shape.entries;
    fill_cells(cells, entry);
    for (std::size_t column = 0; column < column_count; ++column) {
      shape.widths[column] = std::max(shape.widths[column], cells[column].size());
    }
  });
  if (!measured) return std::unexpected(std::move(measured.error()));
  return shapes;
}

// The listing as aligned columns, each section under a heading, sections apart by a blank line.
Outcome write_text(std::span<const std::uint8_t> object, StandardOutput& output,
                   const std::string& path) {
  const auto shapes = measure(object);
  // Nothing has been appended to the output yet, so an object refused in the first pass prints no
  // partial listing.
  if (!shapes) return std::unexpected(failure(path, refused_entry(object), shapes.error()));
  std::string& out = output.buffer();
  if (shapes->empty()) out += "There are no relocations in this file.\n";
  std::size_t section = 0;
  Cells cells;
  // The object was checked by the first pass: the second visits the same entries.
  const auto written = for_each_relocation(object, [&](const RelocationEntry& entry) {
    // `section` counts the sections begun, so the current one's Shape is at `section - 1`, and the
    // blank line is left out before the first.
    if (entry.index == 0) {
      const Shape& shape = (*shapes)[section++];
      if (section > 1) out += '\n';
      out += "Relocation section '";
      append_printable(out, entry.section);
      out += "' for '";
      append_printable(out, entry.target);
      out += "' contains " + std::to_string(shape.entries) +
             (shape.entries == 1 ? " entry:\n" : " entries:\n");
      append_row(out, shape, headings);
    }
    fill_cells(cells, entry);
    append_row(out, (*shapes)[section - 1], cells);
    // Flushed only between rows, since append_row holds an offset into the buffer while it builds
    // one.
    output.flush_if_full();
  });
  if (!written) return std::unexpected(failure(path, refused_entry(object), written.error()));
  return output.finish();
}

Outcome write_json(std::span<const std::uint8_t> object, StandardOutput& output,
                   const std::string& path) {
  // JSON has no widths to align, so one pass is enough. The same RelocationsJson must serve the
  // whole array, as it carries state from one entry to the next.
  RelocationsJson json;
  std::string& out = output.buffer();
  const auto written = for_each_relocation(object, [&](const RelocationEntry& entry) {
    json.append(out, entry);
    output.flush_if_full();
  });
  if (!written) return std::unexpected(failure(path, refused_entry(object), written.error()));
  json.finish(out);
  return output.finish();
}

}  // namespace

// CLI11 keeps references to the fields of `command` and fills them during parsing, so `command`
// must outlive the parse.
void setup_relocations(CLI::App& app, RelocationsCommand& command) {
  CLI::App* relocations =
      app.add_subcommand("relocations", "List every relocation entry of an ELF object");
  relocations->add_option("OBJECT", command.object, "The ELF object, for any machine")
      ->required()
      ->check(file_name());
  relocations->add_flag("--json", command.json, "Write one JSON array instead of columns");
}

// `object` owns the bytes the writers view through a span, so it stays alive until the chosen
// writer returns.
Outcome run_relocations(const RelocationsCommand& command) {
  const auto object = InputFile::read(command.object, object_read_limit);
  if (!object) return std::unexpected(object.error());
  StandardOutput output;
  return command.json ? write_json(object->bytes(), output, command.object)
                      : write_text(object->bytes(), output, command.object);
}

}  // namespace qorm_elf::tool
