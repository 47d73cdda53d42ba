#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "driver.hpp"

// GNU ld's command line, as compiler drivers and build systems write it, read into a link
// request: one dash or two before a long option, its value after `=` or as the next argument,
// the short forms with their value attached or not (`-lc`, `-L lib`, `-Tboard.ld`), options
// applied in the order given, the last of a repeated one winning. Response files are read before.
namespace qorm_elf::tool {

// What the command line asks for besides a link.
enum class LdInformation : std::uint8_t { none, help, version, short_version, emulations };

struct LdCommand {
  LinkRequest request;
  LdInformation information = LdInformation::none;
  std::vector<std::string> warnings;  // accepted with a word, as `-z KEYWORD` that means nothing
};

// The emulations -m takes and -V lists.
inline constexpr std::array<std::string_view, 2> ld_emulations{"elf32zelkon", "elf64zelkon"};

// The command line after the program's name. Refuses as GNU ld does, each refusal a line or two
// in its words: `unrecognized option '--frobnicate'` and `use the --help option for usage
// information`, `-o: missing argument`; an option a static Zelkon image cannot honour, or one
// not taken yet, with what stands in its way; no input file: `no input files`.
[[nodiscard]] std::expected<LdCommand, Failure> parse_ld_arguments(
    std::span<const std::string> arguments);

// --help: every option taken, accepted and ignored, or refused, a line each.
[[nodiscard]] std::string ld_help(std::string_view program);

}  // namespace qorm_elf::tool
