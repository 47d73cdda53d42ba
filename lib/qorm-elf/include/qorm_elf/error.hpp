#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qorm_elf/export.h"

// The one error type of the module. Every refusal of read_u32, write and apply_relocation is
// a Link; the other alternatives are for the module's readers of files and JSON.
namespace qorm_elf {

// An I/O failure, with the system's error code.
struct Io {
  std::error_code code;
  friend bool operator==(const Io&, const Io&) = default;
};

// An unreadable or unsupported object file. The message is static text; nothing is owned.
struct Object {
  std::string_view message;
  friend bool operator==(const Object&, const Object&) = default;
};

// Unreadable JSON text, with the line and column (from 1) where reading stopped.
struct Json {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Json&, const Json&) = default;
};

// A failure of a tool, described by its message.
struct Tool {
  std::string message;
  friend bool operator==(const Tool&, const Tool&) = default;
};

// A relocation that cannot be applied, described by its message: "relocation outside
// section", "unrepresentable relocation type N value 0xV" or "unknown Zelkon relocation N".
struct Link {
  std::string message;
  friend bool operator==(const Link&, const Link&) = default;
};

// Exactly one of the five alternatives, in this order. Constructs implicitly from each, and
// answers std::holds_alternative, std::get, std::get_if, std::visit and index() as the
// std::variant it is.
class ElfError : public std::variant<Io, Object, Json, Tool, Link> {
 public:
  using variant::variant;
};

// Writes the alternative's name and its payload in parentheses: a message as a quoted string
// with `"` and `\` escaped and control characters written as \n, \t, \r, \0 or \xHH, e.g.
// Link("relocation outside section"), Json("expected value", line 3, column 7),
// Io(generic:2, "No such file or directory"). The text is the same whatever flags, fill or
// width the stream carries; its flags and fill are left as they were.
QORM_ELF_API std::ostream& operator<<(std::ostream& out, const ElfError& error);

// The rendering that operator<< writes, as a string: a form for debugging and logs.
[[nodiscard]] QORM_ELF_API std::string to_string(const ElfError& error);

// The error's plain text, for showing to a user: the message of Link, Tool and Object as it
// stands, the system's message for Io, and for Json the message followed by
// " at line L, column C". It builds a std::string, so it throws std::bad_alloc when that
// string cannot be allocated (and, as std::visit does, std::bad_variant_access for an error
// that a throwing assignment left valueless); it throws nothing else.
[[nodiscard]] QORM_ELF_API std::string message(const ElfError& error);

}  // namespace qorm_elf

#endif  // QORM_ELF_REQUIREMENTS_MET
