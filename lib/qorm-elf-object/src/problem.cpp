/*
 * Turns relocation problems and load errors into text, as strings and on streams. Both forms of a
 * Problem share where() for the place and differ only in how the error itself is appended. A
 * LoadError prints its object error if it has one, and otherwise its problems, one a line, with a
 * count of those left out.
 */
#include <ostream>
#include <sstream>
#include <string>

#include "qorm_elf/object.hpp"

namespace qorm_elf {
namespace {

// Everything of the line before the error, whatever flags the stream carries.
std::string where(const Problem& problem) {
  std::ostringstream line;
  line << problem.relocation_section << " entry " << problem.entry << ": " << problem.target_section
       << "+0x" << std::hex << problem.offset;
  if (!problem.symbol.empty()) line << " against " << problem.symbol;
  line << ": ";
  return std::move(line).str();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Problem& problem) {
  return out << where(problem) << problem.error;
}

std::string message(const Problem& problem) { return where(problem) + message(problem.error); }

std::string omitted_problems(std::size_t count) {
  // A count of 1 gives `and 1 more problem`, 3 gives `and 3 more problems`.
  return "and " + std::to_string(count) + (count == 1 ? " more problem" : " more problems");
}

std::string message(const std::optional<EntryPlace>& at, const ElfError& error) {
  if (!at) return message(error);
  return at->section + " entry " + std::to_string(at->entry) + ": " + message(error);
}

std::ostream& operator<<(std::ostream& out, const LoadError& error) {
  if (error.object && error.at) {
    // On a stream left in hex, entry 16 would otherwise read as 10.
    return out << error.at->section << " entry " << std::dec << error.at->entry << ": "
               << *error.object << '\n';
  }
  if (error.object) return out << *error.object << '\n';
  for (const Problem& problem : error.problems) out << problem << '\n';
  if (error.omitted != 0) out << omitted_problems(error.omitted) << '\n';
  return out;
}

}  // namespace qorm_elf
