#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/script.hpp"

// Linker script expressions evaluated with GNU ld's meaning, as ld evaluates them outside output
// sections: 64-bit unsigned arithmetic that wraps, `/` and `%` signed (ld's bfd_signed_vma; the
// one quotient past 64 bits, -2^63 / -1, wraps to -2^63 and leaves 0 where ld dies), shifts by
// the count modulo 64 (as ld gives them on its hosts), `>>` logical, comparisons unsigned, `&&`
// and `||` evaluating both operands, `?:` only the branch taken.
//
// A value is absolute or relative to an output section. Outside output sections a literal is an
// absolute address; SIZEOF, ALIGNOF, LENGTH, DEFINED, LOG2CEIL, CONSTANT, SIZEOF_HEADERS and
// comparisons give plain numbers, which take the section of the address they meet. Operands in
// two sections (an absolute address counting as one) are made absolute first; two addresses of
// one section meet as offsets, and give an absolute result, but for MAX, MIN and ALIGN(e, n),
// which keep the section. Unary operators keep their operand's section. ADDR gives a relative
// address; LOADADDR, NEXT and ABSOLUTE an absolute one. An absolute result that `.`, ALIGN(e),
// BLOCK, ORIGIN or SEGMENT_START went into, with no ABSOLUTE, LOADADDR, NEXT or operands made
// absolute after them, is placed in the section `.` lies in: the symbol shows there, while the
// script's own expressions see its absolute address. Literals alone are folded first, as ld folds
// them while reading: a division by zero there is refused even in a branch not taken.
namespace qorm_elf::script {

// `offset` bytes from the start of output section `section`, or an absolute `offset` when
// `section` is empty.
struct Value {
  std::uint64_t offset = 0;
  std::string section;
  [[nodiscard]] bool absolute() const { return section.empty(); }
  friend bool operator==(const Value&, const Value&) = default;
};

// What the layout knows of an output section.
struct SectionFacts {
  std::uint64_t address = 0;
  std::uint64_t load_address = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
};

// A symbol of the input objects: defined with a value, or referenced and left undefined.
struct InputSymbol {
  std::optional<Value> value;
};

// The MEMORY region after evaluation.
struct Region {
  std::string name;
  std::string attributes;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// The page sizes of Zelkon, which CONSTANT() gives unless the caller says otherwise.
inline constexpr std::uint64_t zelkon_max_page_size = 0x1000;
inline constexpr std::uint64_t zelkon_common_page_size = 0x1000;

// What the expressions read from outside the script. A function left empty knows nothing: no
// section, no input symbol.
struct Environment {
  std::function<std::optional<SectionFacts>(std::string_view name)> section;
  std::function<std::optional<InputSymbol>(std::string_view name)> symbol;
  Value dot;  // the location counter, as the layout leaves it where the expression stands
  // Whether the expression stands among an output section's commands (dot.section): there, as
  // in GNU ld, `.` is relative to that section, literals and absolute symbols are plain numbers,
  // and two addresses of one section meet as a plain number.
  bool inside_output_section = false;
  std::uint64_t max_page_size = zelkon_max_page_size;
  std::uint64_t common_page_size = zelkon_common_page_size;
  std::uint64_t sizeof_headers = 0;
};

struct EvaluationLimits {
  std::size_t nesting = 256;  // operators and calls within each other
  std::size_t passes = 64;    // rounds over the assignments to resolve forward references
};

// Why evaluation stopped: the message and where in the script it was found.
struct EvaluationError {
  std::string message;
  Location location;
  // "board.ld:4:12: / by zero".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const EvaluationError&, const EvaluationError&) = default;
};

// A symbol the script defines, with the value its last assignment left.
struct ScriptSymbol {
  std::string name;
  Value value;
  bool hidden = false;  // by HIDDEN or PROVIDE_HIDDEN
  Location location;    // of its first assignment
  friend bool operator==(const ScriptSymbol&, const ScriptSymbol&) = default;
};

struct Evaluation {
  std::vector<Region> regions;        // in the order written
  std::vector<ScriptSymbol> symbols;  // in the order first assigned
};

// One expression, with `regions` for ORIGIN and LENGTH and the environment's symbols only.
// Errors: "/ by zero", "% by zero", "undefined symbol `s' referenced in expression", "undefined
// section `s' referenced in expression", "undefined memory region `r' referenced in expression",
// "expression nested deeper than N".
[[nodiscard]] std::expected<Value, EvaluationError> evaluate_expression(
    const Expression& expression, const Environment& environment,
    const std::vector<Region>& regions = {}, const EvaluationLimits& limits = {});

// The regions of every MEMORY command in order. A region's ORIGIN and LENGTH may name a region
// written further down (GNU ld reads that one as 0 and ~0; here it has its own values); a region
// defined through itself is an error, and so is a name given twice.
[[nodiscard]] std::expected<std::vector<Region>, EvaluationError> evaluate_memory(
    const Script& script, const Environment& environment, const EvaluationLimits& limits = {});

// The MEMORY regions, then the top-level assignments and ASSERTs in script order. As GNU ld, the
// assignments are gone over again until every forward reference holds its final value
// (`a = b + 1; b = 4;` leaves a 5); a symbol defined through itself is an error naming it.
// DEFINED(s) is 1 where an input defines s or an assignment before it in the script does.
// PROVIDE and PROVIDE_HIDDEN define a symbol only where no input and no plain assignment does,
// and an input or an expression of the script refers to it. Assigning `.` is the layout's and
// refused here. A failing ASSERT is an error with its own message.
[[nodiscard]] std::expected<Evaluation, EvaluationError> evaluate_script(
    const Script& script, const Environment& environment, const EvaluationLimits& limits = {});

}  // namespace qorm_elf::script

#endif
