#pragma once

// The linker scripts the script tests share: scripts in the style of vendor SDKs and of every
// construct, which must be read; malformed scripts, which must be refused with their message.
// GNU ld is held to the same verdicts, apart from the refusals marked as this parser's choice.
#include <string_view>
#include <vector>

#include "qorm_elf/script.hpp"

namespace script_cases {

// A file an INCLUDE may name.
struct File {
  std::string_view name;
  std::string_view text;
};

struct Accepted {
  std::string_view name;  // the script's file name, also the test's
  std::string_view text;
  std::vector<File> includes;
};

struct Refused {
  std::string_view name;
  std::string_view text;
  std::vector<File> includes;
  std::string_view message;  // ScriptError::to_string()
  bool ld_accepts = false;   // a refusal of this parser's own, where GNU ld reads on
};

[[nodiscard]] const std::vector<Accepted>& accepted();
[[nodiscard]] const std::vector<Refused>& refused();

// Parses `text` as `name`, INCLUDE finding the files of `includes`.
[[nodiscard]] std::expected<qorm_elf::script::Script, qorm_elf::script::ScriptError> parse(
    std::string_view name, std::string_view text, const std::vector<File>& includes);

}  // namespace script_cases
