/*
 * Turns the failures of a link into text and sorts each into one kind. A LinkError can carry
 * several failures at once: kind() picks the first present in a fixed order, while the stream
 * operator prints them all in that same order, so the first line printed belongs to the kind
 * reported. The message() overloads build the text without a final newline, which the operator
 * adds.
 */
#include <ostream>
#include <sstream>
#include <string>
#include <variant>

#include "qorm_elf/link.hpp"

namespace qorm_elf {
namespace {

std::string place(const Definition& definition) {
  std::ostringstream text;
  // The offset is in hex: 26 in .text of a.o gives "a.o (.text+0x1a)".
  text << definition.input << " (" << definition.section << "+0x" << std::hex << definition.offset
       << ')';
  return std::move(text).str();
}

// The applier's refusal of an entry against a name that nothing defines.
bool undefined_reference(const LinkProblem& problem) {
  // Told apart by the exact text, so rewording that message where it is made would turn these
  // problems into relocation errors in kind().
  const auto* refusal = std::get_if<Link>(&problem.problem.error);
  return refusal != nullptr && refusal->message == "undefined symbol";
}

}  // namespace

std::string_view link_error_kind_name(LinkErrorKind kind) noexcept {
  switch (kind) {
    case LinkErrorKind::options: return "options";
    case LinkErrorKind::input: return "input";
    case LinkErrorKind::undefined_reference: return "undefined reference";
    case LinkErrorKind::multiple_definition: return "multiple definition";
    case LinkErrorKind::relocation: return "relocation";
    case LinkErrorKind::region_overflow: return "region overflow";
    case LinkErrorKind::script: return "script";
    case LinkErrorKind::layout: return "layout";
    case LinkErrorKind::image_too_large: return "image too large";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

LinkErrorKind kind(const LinkError& error) noexcept {
  if (error.input) return LinkErrorKind::input;
  if (error.error) return error.error->kind;
  if (error.script) return LinkErrorKind::script;
  if (!error.overflows.empty()) return LinkErrorKind::region_overflow;
  if (!error.duplicates.empty()) return LinkErrorKind::multiple_definition;
  // Only the first problem decides, even when later ones differ. An error with nothing set also
  // falls through to undefined_reference.
  if (!error.problems.empty() && !undefined_reference(error.problems.front())) {
    return LinkErrorKind::relocation;
  }
  return LinkErrorKind::undefined_reference;
}

std::string message(const InputError& error) {
  // An empty `has` means there is no mismatch to describe, so the text comes from `at` and
  // `error`. Otherwise both sides are named, with "asked for" standing in when no other input is
  // known.
  if (error.has.empty()) return error.input + ": " + qorm_elf::message(error.at, error.error);
  const std::string wanted =
      error.other.empty() ? "asked for " + error.wanted : error.other + ": " + error.wanted;
  return error.input + ": " + error.has + ", " + wanted;
}

std::string message(const DuplicateSymbol& duplicate) {
  return "duplicate symbol " + duplicate.name + ": defined in " + place(duplicate.first) +
         " and in " + place(duplicate.second);
}

std::string message(const RegionOverflow& overflow) {
  std::string text = "region " + overflow.region + " overflowed by " + std::to_string(overflow.by) +
                     (overflow.by == 1 ? " byte" : " bytes");
  // Each input goes on an indented line of its own, so one overflow can span several lines.
  for (const PlacedInputSection& input : overflow.largest) {
    text += "\n  " + input.input + "(" + input.name + ") " + std::to_string(input.size) + " bytes";
  }
  return text;
}

std::string message(const LinkProblem& problem) {
  return problem.input + ": " + message(problem.problem);
}

std::ostream& operator<<(std::ostream& out, const LinkError& error) {
  if (error.input) out << message(*error.input) << '\n';
  if (error.error) out << error.error->message << '\n';
  if (error.script) out << error.script->to_string() << '\n';
  for (const RegionOverflow& overflow : error.overflows) out << message(overflow) << '\n';
  for (const DuplicateSymbol& duplicate : error.duplicates) out << message(duplicate) << '\n';
  for (const LinkProblem& problem : error.problems) out << message(problem) << '\n';
  if (error.omitted != 0) out << omitted_problems(error.omitted) << '\n';
  return out;
}

}  // namespace qorm_elf
