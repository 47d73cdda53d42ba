/*
 * Carries a failure as a value: a variant of small structs, comparable by content and printed
 * through one stream operator.
 */
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qorm_elf {

struct Io {
  std::error_code code;
  friend bool operator==(const Io&, const Io&) = default;
};

struct Object {
  // Not owned, so the text must outlive the error.
  std::string_view message;
  friend bool operator==(const Object&, const Object&) = default;
};

struct Json {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Json&, const Json&) = default;
};

struct Tool {
  std::string message;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct Link {
  std::string message;
  friend bool operator==(const Link&, const Link&) = default;
};

// The C interface returns the alternative's index plus one, so their order is fixed: Link, at
// index 4, is 5.
class ElfError : public std::variant<Io, Object, Json, Tool, Link> {
 public:
  using variant::variant;
};

std::ostream& operator<<(std::ostream& out, const ElfError& error);

}  // namespace qorm_elf
