#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Where a link finds the files it is given by name, as GNU ld looks for them.
namespace qorm_elf::tool {

// A file as named when it is there (a relative name from the current directory), else the first
// `directory/name` of the search directories in order; an absolute name is not searched. Found
// means there and not a directory: whether it can be read is for the reading to tell.
[[nodiscard]] std::optional<std::string> find_file(std::string_view name,
                                                   std::span<const std::string> directories);

// `-lNAME`: the first `directory/libNAME.a` of the search directories, never the current
// directory unless one names it; `-l:FILE` (`name` ":FILE"): the first `directory/FILE`.
[[nodiscard]] std::optional<std::string> find_library(std::string_view name,
                                                      std::span<const std::string> directories);

}  // namespace qorm_elf::tool
