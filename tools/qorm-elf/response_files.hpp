#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"

// Response files, `@FILE`, as GNU ld and lld read them, for command lines longer than a system
// takes (a build passing hundreds of objects).
namespace qorm_elf::tool {

// The arguments a response file holds: separated by whitespace (space, tab, newline, carriage
// return, form feed, vertical tab); single or double quotes keep whitespace in an argument (`''`
// is an empty one); a backslash, inside quotes or out, makes the next character its own,
// whitespace, a quote or a backslash. An unclosed quote runs to the end of the text, and a
// backslash at the very end stands for itself.
[[nodiscard]] std::vector<std::string> response_file_arguments(std::string_view text);

// `arguments` with each `@FILE` replaced in place by the arguments FILE holds, whose own `@FILE`s
// are replaced in turn; a relative FILE is found from the current directory. Refuses, naming
// FILE: one that cannot be read (as an input file), one that holds a NUL byte, or one that
// holds itself, directly or through others. `@` alone is a usage error.
[[nodiscard]] std::expected<std::vector<std::string>, Failure> expand_response_files(
    const std::vector<std::string>& arguments);

}  // namespace qorm_elf::tool
