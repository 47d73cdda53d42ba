#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "qorm_elf/script.hpp"

// The linker scripts of -T, read and parsed, and what in them is the caller's to act on rather
// than the link's: the files they add to the link and the output they name.
namespace qorm_elf::tool {

struct ScriptFiles {
  std::vector<script::Script> scripts;  // in the order given
  // The files the scripts add, found: each script's INPUT and GROUP files in order, and each
  // file that an input rule names without wildcards and that no input of that name was given
  // as, which GNU ld adds after every other input.
  std::vector<std::vector<std::string>> inputs_of;
  std::vector<std::string> rule_inputs;
  std::string output;  // the first OUTPUT's file; empty when none
  // Where libraries are found: the -L directories, then those of every SEARCH_DIR, in order.
  std::vector<std::string> directories;
};

// `cannot find NAME: No such file or directory`, as GNU ld says it of a file or `-lNAME`.
[[nodiscard]] std::string cannot_find(std::string_view name);

// Reads each script, found as named or else in the -L directories (`library_paths`), and its
// INCLUDE files, found the same way. INPUT and GROUP files are found as named, then in the -L
// directories and those of every SEARCH_DIR; `-lNAME` as libNAME.a in those directories only.
// `given` are the files named on the command line. Refuses a script that cannot be read or
// parsed (`board.ld:3:5: message`) and a file that cannot be found (cannot_find).
// Adds `path` to `files` as GNU ld takes a file of the link: an ELF object or an archive as it
// is; anything else as a linker script whose INPUT and GROUP files (found in `directories`, and
// taken the same way in turn) stand in its place. OUTPUT_FORMAT and the other commands read and
// ignored may stand beside them; any other command is refused: such a script is for -T.
[[nodiscard]] std::expected<void, Failure> add_link_file(const std::string& path,
                                                         std::span<const std::string> library_paths,
                                                         std::span<const std::string> directories,
                                                         std::vector<std::string>& files,
                                                         std::size_t depth = 0);

[[nodiscard]] std::expected<ScriptFiles, Failure> read_scripts(
    std::span<const std::string> paths, std::span<const std::string> library_paths,
    std::span<const std::string> given);

}  // namespace qorm_elf::tool
