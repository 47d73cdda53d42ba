#pragma once

// What the tests that hold the library against other tools (binutils, lld, srecord) share: a
// temporary directory, whether a tool is installed, running a command line, reading and writing
// a file.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace external_tools {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  // Empty when the directory could not be made.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether `program` is found on PATH.
[[nodiscard]] bool installed(const std::string& program);

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line; `status` is as waitpid gives it, 0 when the whole line succeeded.
[[nodiscard]] Ran run(const std::string& command);

[[nodiscard]] std::vector<unsigned char> read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole of the file at `path`.
void write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

}  // namespace external_tools
