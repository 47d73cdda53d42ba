/*
 * Formats the use of memory regions as a text table, one row for each region in the order given.
 */
#include "memory_usage.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace qorm_elf::tool {
namespace {

constexpr std::size_t name_width = 16;

// snprintf returns the length the whole text needs, which can exceed the buffer, so the count is
// capped at the 127 characters that were stored. A negative result appends nothing.
void append(std::string& text, const char* format, auto... values) {
  constexpr std::size_t longest = 128;
  char line[longest];  // NOLINT(*-c-arrays): snprintf's buffer
  const int written = std::snprintf(line, sizeof line, format, values...);
  if (written > 0) text.append(line, std::min<std::size_t>(written, sizeof line - 1));
}

// Takes the largest unit that divides the size exactly: 65536 gives `64 KB`, but 1536 gives `1536
// B`. The extra leading space for bytes makes up for the shorter unit, so each form is at least 13
// columns wide.
void append_size(std::string& text, std::uint64_t size) {
  if ((size & 0x3FFF'FFFFU) == 0) {
    append(text, "%10" PRIu64 " GB", size >> 30U);
  } else if ((size & 0xF'FFFFU) == 0) {
    append(text, "%10" PRIu64 " MB", size >> 20U);
  } else if ((size & 0x3FFU) == 0) {
    append(text, "%10" PRIu64 " KB", size >> 10U);
  } else {
    append(text, " %10" PRIu64 " B", size);
  }
}

}  // namespace

std::string memory_usage_table(std::span<const RegionUsage> regions) {
  std::string table;
  append(table, "%-16s %14s %12s %10s\n", "Memory region", "Used Size", "Region Size", "%age Used");
  for (const RegionUsage& usage : regions) {
    // Right-aligned in 16 columns, as "%16s" would, without cutting a long name.
    const std::string& name = usage.region.name;
    // The comparison guards an unsigned subtraction, which would wrap for a name longer than 16.
    table.append(name.size() < name_width ? name_width - name.size() : 0, ' ');
    table += name + ": ";
    append_size(table, usage.used);
    append_size(table, usage.region.length);
    if (usage.region.length != 0) {
      const double percent =
          static_cast<double>(usage.used) * 100.0 / static_cast<double>(usage.region.length);
      append(table, "    %6.2f%%", percent);
    }
    table += '\n';
  }
  return table;
}

}  // namespace qorm_elf::tool
