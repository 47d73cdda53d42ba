#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qorm_elf/error.hpp"

namespace qorm_elf::tool {

struct Output {
  std::string path;
  std::span<const std::uint8_t> bytes;
};

struct OutputError {
  std::string path;
  ElfError error;  // Io, with the system's error code of the step that failed
};

// Writes each output where its path leads, following symbolic links: a regular file (or a new
// one) through a temporary file beside it (a unique hidden name, created with O_EXCL), given the
// replaced file's mode (and owner, for root) or a new file's, with runs of zero blocks left as
// holes, synced; only when every temporary is complete is each renamed over its target. A failed
// run therefore leaves every target as it was (a missing or read-only directory, a full disk, a
// failed sync, a target that is a directory, a rename that fails after another has been done:
// the replaced file is kept as a hard link until every rename is done), and no temporary behind,
// also when SIGINT, SIGTERM or SIGHUP stops it (exit status 128 + N). A device or a pipe is
// written in place, and /dev/stdout, /dev/fd/N and /proc/self/fd/N write to that descriptor.
[[nodiscard]] std::expected<void, OutputError> write_atomically(std::span<const Output> outputs);

}  // namespace qorm_elf::tool
