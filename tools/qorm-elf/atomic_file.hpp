#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/image.hpp"
#include "qorm_elf/link.hpp"

namespace qorm_elf::tool {

// A file to write: its pieces, in memory of the caller's, and `fill` everywhere else.
struct Output {
  std::string path;
  std::uint64_t size = 0;
  std::uint8_t fill = 0;
  std::vector<FilePiece> pieces;  // in offset order, disjoint, within `size`

  [[nodiscard]] static Output whole(std::string path, std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Output whole(std::string path, std::string_view text);
  [[nodiscard]] static Output of(std::string path, const FileImage& file);
};

// A replaced file left under a hidden name beside its output, and why: it could not be put
// back after a failure, or not removed once the new output was in.
struct LeftFile {
  std::string path;  // the output
  std::string kept_as;
  ElfError error;  // Io
};

struct OutputError {
  std::string path;
  ElfError error;              // Io, with the system's error code of the step that failed
  std::vector<LeftFile> kept;  // replaced files that could not be put back
};

struct Written {
  std::vector<LeftFile> left;  // replaced files that could not be removed
};

// Writes each output where its path leads, following symbolic links: a regular file (or a new
// one) through a temporary file beside it (a unique hidden name, created with O_EXCL), given the
// replaced file's mode (and owner, for root) or a new file's, with runs of zero blocks left as
// holes, synced. Only when every temporary is complete: each replaced file is renamed to a
// hidden name beside it (`.NAME.old-PID-N`), then each temporary to its target, which so
// replaces nothing (on ext4 a rename over a file flushes the new one), then the replaced files
// are removed. A failed run therefore leaves every target as it was (a missing or read-only
// directory, a full disk, a failed sync, a target that is a directory, a rename that fails
// after another has been done: the replaced files are renamed back), and no temporary behind,
// also when SIGINT, SIGTERM or SIGHUP stops it (exit status 128 + N; the renames run with those
// signals held). A replaced file that cannot be renamed back is named in the error's `kept`.
// A device or a pipe is written in place, and /dev/stdout, /dev/fd/N and /proc/self/fd/N write
// to that descriptor. `observe` is told of each output's write ("write PATH") and of the renames
// ("rename outputs").
[[nodiscard]] std::expected<Written, OutputError> write_atomically(
    std::span<const Output> outputs, const PhaseObserver& observe = {});

}  // namespace qorm_elf::tool
