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
#include <variant>
#include <vector>

// GNU linker scripts read into a value: the commands in the order written, with INCLUDE replaced
// by the included file's commands (INCLUDE is read at the top level, in MEMORY, in SECTIONS and
// in an output section, each file holding what may stand there). Reading evaluates nothing and
// opens no file of its own; the link lays a program out from the value.
//
// The language is GNU ld's, lexed as GNU ld lexes it: outside expressions a name runs on through
// `-`, `=`, `,`, `:` and the like (`a=1;` is one name, as in ld; write `a = 1;`, and
// `REGION_ALIAS("a", b)`), inside SECTIONS it holds the wildcard characters and `:` but not `=`
// (write `.text :`), and inside expressions it ends at every operator but `/` (`a/b` is one name).
// `;` ends every assignment (PROVIDE and HIDDEN too) and an ASSERT within an output section; it
// may stand between the commands of an output section and of the top level, not directly within
// SECTIONS or MEMORY. Operators are C's with C's precedence, without `^`; `?:` nests to the
// right. Not taken: OVERLAY, PHDRS (and `:PHDR` after a section), INSERT, VERSION,
// INPUT_SECTION_FLAGS and the other commands ld has beyond these, refused by name. Refused where
// GNU ld reads on and makes something else of it: a number past 2^64 - 1, a digit outside its
// base (`08`, `102b`, which ld reads as 0 and 2), `0x` without digits, a quoted name never
// closed, a control character.
namespace qorm_elf::script {

// Where a piece of a script starts: its file (as named to parse_script or INCLUDE), line and
// column from 1. It takes no part in comparing values, so a script printed and read again
// compares equal to the value printed.
struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Location& /*unused*/, const Location& /*unused*/) { return true; }
};

enum class Operator : std::uint8_t {
  // Unary.
  negate,
  complement,
  logical_not,
  unary_plus,
  // Binary, by falling precedence groups as in C.
  multiply,
  divide,
  modulo,
  add,
  subtract,
  shift_left,
  shift_right,
  less,
  less_equal,
  greater,
  greater_equal,
  equal,
  not_equal,
  bitwise_and,
  bitwise_or,
  logical_and,
  logical_or,
};

// The builtin functions. Those taking a name (a section, region or symbol) hold it in
// Expression::name; SEGMENT_START holds its segment name there and its default as the operand.
enum class Function : std::uint8_t {
  absolute,
  addr,
  align,
  align_of,
  block,
  defined,
  length,
  loadaddr,
  log2ceil,
  max,
  min,
  next,
  origin,
  segment_start,
  size_of,
  sizeof_headers,
  max_page_size,
  common_page_size,
};

// An expression as a tree. A number is a number, `.` is the location counter, a symbol is
// written by name, unary and binary take one and two operands, a conditional three
// (condition, then, else), a call its function's arguments.
struct Expression {
  enum class Kind : std::uint8_t {
    number,
    location_counter,
    symbol,
    unary,
    binary,
    conditional,
    call
  };
  Kind kind = Kind::number;
  std::uint64_t number = 0;
  std::string name;
  Operator op = Operator::add;
  Function function = Function::absolute;
  std::vector<Expression> operands;
  Location location;
  friend bool operator==(const Expression&, const Expression&) = default;
};

enum class AssignmentOperator : std::uint8_t {
  assign,
  add,
  subtract,
  multiply,
  divide,
  modulo,
  shift_left,
  shift_right,
  bitwise_and,
  bitwise_or,
};
enum class Visibility : std::uint8_t { plain, provide, provide_hidden, hidden };

// `SYMBOL OP EXPR;`, `. = EXPR;` (symbol "."), or within PROVIDE, PROVIDE_HIDDEN or HIDDEN.
struct Assignment {
  std::string symbol;
  AssignmentOperator op = AssignmentOperator::assign;
  Visibility visibility = Visibility::plain;
  Expression value;
  Location location;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// ASSERT(EXPR, MESSAGE).
struct Assert {
  Expression condition;
  std::string message;
  Location location;
  friend bool operator==(const Assert&, const Assert&) = default;
};

// A region of MEMORY. Attributes as written, `r w x a i l` (either case) and `!` inverting those
// after it; an empty string when no parenthesis was written.
struct MemoryRegion {
  std::string name;
  std::string attributes;
  Expression origin;
  Expression length;
  Location location;
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct Memory {
  std::vector<MemoryRegion> regions;
  friend bool operator==(const Memory&, const Memory&) = default;
};

// How a wildcard's matches are sorted: `outer` is the sort written around it, `inner` the sort
// nested in that (GNU ld allows two levels of SORT_BY_NAME and SORT_BY_ALIGNMENT; SORT_NONE and
// SORT_BY_INIT_PRIORITY stand alone). SORT is SORT_BY_NAME.
enum class Sort : std::uint8_t { unsorted, by_name, by_alignment, by_init_priority, none };

// A file or section name pattern (`*`, `?`, `[...]`; a file may be `archive:member`) with its
// sorts and the files EXCLUDE_FILE written before it leaves out.
struct Wildcard {
  std::string pattern;
  Sort outer = Sort::unsorted;
  Sort inner = Sort::unsorted;
  std::vector<std::string> excluded_files;
  friend bool operator==(const Wildcard&, const Wildcard&) = default;
};

// `FILE(SECTION...)`, within KEEP or not; a file alone (no parenthesis) takes all its sections,
// which `whole_file` says. COMMON is the section pattern "COMMON".
struct InputSections {
  Wildcard file;
  std::vector<Wildcard> sections;
  bool whole_file = false;
  bool keep = false;
  Location location;
  friend bool operator==(const InputSections&, const InputSections&) = default;
};

// BYTE, SHORT, LONG, QUAD, SQUAD: 1, 2, 4, 8 and 8 bytes.
enum class DataWidth : std::uint8_t { byte, short_, long_, quad, squad };
struct Data {
  DataWidth width = DataWidth::byte;
  Expression value;
  Location location;
  friend bool operator==(const Data&, const Data&) = default;
};

// FILL(EXPR) within an output section.
struct Fill {
  Expression value;
  Location location;
  friend bool operator==(const Fill&, const Fill&) = default;
};

// A command read and ignored: OUTPUT_FORMAT, OUTPUT_ARCH, TARGET with their arguments, and
// CONSTRUCTORS, kept so that a printed script shows them.
struct Ignored {
  std::string command;
  std::vector<std::string> arguments;
  Location location;
  friend bool operator==(const Ignored&, const Ignored&) = default;
};

using OutputSectionCommand = std::variant<InputSections, Data, Fill, Assignment, Assert, Ignored>;

enum class SectionType : std::uint8_t { normal, noload, copy, info, readonly };
enum class SectionConstraint : std::uint8_t { none, only_if_ro, only_if_rw };

// `NAME [ADDRESS] [(TYPE)] : [AT(LMA)] [ALIGN(N)] [SUBALIGN(N)] [CONSTRAINT] { ... } [>REGION]
// [AT>REGION] [=FILL]`; `/DISCARD/` is an output section of that name.
struct OutputSection {
  std::string name;
  std::optional<Expression> address;
  SectionType type = SectionType::normal;
  std::optional<Expression> load_address;
  std::optional<Expression> align;
  std::optional<Expression> subalign;
  SectionConstraint constraint = SectionConstraint::none;
  std::vector<OutputSectionCommand> commands;
  std::string region;
  std::string load_region;
  std::optional<Expression> fill;
  Location location;
  friend bool operator==(const OutputSection&, const OutputSection&) = default;
};

using SectionsCommand = std::variant<OutputSection, Assignment, Assert>;
struct Sections {
  std::vector<SectionsCommand> commands;
  friend bool operator==(const Sections&, const Sections&) = default;
};

struct Entry {
  std::string symbol;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A file of INPUT or GROUP: a name, or `-lNAME` (library "NAME"), within AS_NEEDED or not.
struct InputFile {
  std::string name;
  bool library = false;
  bool as_needed = false;
  friend bool operator==(const InputFile&, const InputFile&) = default;
};
struct Input {
  bool group = false;
  std::vector<InputFile> files;
  friend bool operator==(const Input&, const Input&) = default;
};

struct SearchDir {
  std::string directory;
  friend bool operator==(const SearchDir&, const SearchDir&) = default;
};
struct Output {
  std::string file;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Extern {
  std::vector<std::string> symbols;
  friend bool operator==(const Extern&, const Extern&) = default;
};
struct RegionAlias {
  std::string alias;
  std::string region;
  friend bool operator==(const RegionAlias&, const RegionAlias&) = default;
};
struct NoCrossRefs {
  std::vector<std::string> sections;
  friend bool operator==(const NoCrossRefs&, const NoCrossRefs&) = default;
};
struct ForceCommonAllocation {
  friend bool operator==(const ForceCommonAllocation&, const ForceCommonAllocation&) = default;
};

using Command = std::variant<Memory, Sections, Assignment, Assert, Entry, Input, SearchDir, Output,
                             Extern, RegionAlias, NoCrossRefs, ForceCommonAllocation, Ignored>;

struct Script {
  std::vector<Command> commands;
  friend bool operator==(const Script&, const Script&) = default;
};

// Where an INCLUDE was written.
struct IncludeSite {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const IncludeSite&, const IncludeSite&) = default;
};

// Why a script was refused: the message, the place in the file it was found in, and the
// INCLUDE commands that led there, innermost first.
struct ScriptError {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::vector<IncludeSite> included_from;
  // "memory.ld:3:5: expected '=' after ORIGIN, found '0x0' (included from board.ld:2:1)".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

// The text of a file named by INCLUDE, or why it cannot be had. GNU ld looks in the current
// directory, then in the -L directories in order (SEARCH_DIR commands do not count): the
// caller's function does the same to agree with it.
using OpenInclude = std::function<std::expected<std::string, std::string>(std::string_view name)>;

struct ScriptLimits {
  std::size_t text_bytes = std::size_t{16} << 20;  // each file's text
  std::size_t nesting = 128;       // parentheses, braces and operators within each other
  std::size_t include_depth = 16;  // INCLUDE within INCLUDE
};

// Reads `text`, called `file` in messages. INCLUDE calls `open_include` with the name written
// (none given: every INCLUDE is refused). A file included again while it is being read is refused
// with its chain; so is a chain deeper than the limit.
[[nodiscard]] std::expected<Script, ScriptError> parse_script(std::string_view text,
                                                              std::string_view file,
                                                              const OpenInclude& open_include = {},
                                                              const ScriptLimits& limits = {});

// `SYMBOL=EXPRESSION`, as GNU ld's --defsym gives a symbol: the assignment `SYMBOL = EXPRESSION;`
// read as a script's, called `file` in messages. Refused: no `=` or no symbol before it, an
// expression the script language refuses, and anything besides that one assignment.
[[nodiscard]] std::expected<Assignment, ScriptError> parse_symbol_definition(
    std::string_view definition, std::string_view file);

// The script as text that parse_script reads back to an equal value: one command a line, names
// quoted where they would not read back as one name, numbers in hexadecimal.
[[nodiscard]] std::string print_script(const Script& script);

// The assignment in the words of GNU ld's map: `_sdata = .`, `x = (x + 0x4)` for `x += 4`,
// `PROVIDE (end = .)` for PROVIDE and PROVIDE_HIDDEN (HIDDEN shows as a plain assignment), every
// operation in parentheses, `a?b:c`, functions as `ALIGN (0x4)` and `MAX (a, b)` (BLOCK as
// ALIGN), and literals folded as GNU ld folds them while reading (`-1` is 0xffffffffffffffff).
[[nodiscard]] std::string map_text(const Assignment& assignment);

}  // namespace qorm_elf::script

#endif
