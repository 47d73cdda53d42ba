#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "command.hpp"

namespace CLI {
class Validator;
}

// Where a file name given on the command line leads, before anything is opened.
namespace qorm_elf::tool {

struct ResolvedPath {
  // /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (reached directly or
  // through symbolic links): the descriptor the tool already holds.
  std::optional<int> descriptor;
  // Otherwise the path with every symbolic link of its last component followed, so that it
  // names the file itself (or the name a new file gets); its directories may still be links.
  std::string path;
};

// Refuses with an errno: ELOOP after 40 links, or the error of reading a link.
[[nodiscard]] std::expected<ResolvedPath, int> resolve_path(const std::string& given);

// A file named on the command line, and the option or operand that names it.
struct NamedFile {
  const std::string* path;
  const char* option;
};

// The first output (in order) that leads to the same file as one of `others` (in order: the
// same descriptor, or the same name in the same directory by device and inode, whether or not
// the file exists yet), a usage error `OUTPUT: --map and -o name the same file`; an output is
// not compared with itself (the same string), and an empty name with nothing.
[[nodiscard]] std::optional<Failure> clashing_files(std::span<const NamedFile> outputs,
                                                    std::span<const NamedFile> others);

// Refuses an empty file name as a usage error: it names no file.
[[nodiscard]] CLI::Validator file_name();

}  // namespace qorm_elf::tool
