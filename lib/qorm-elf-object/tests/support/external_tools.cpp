/*
 * Lets tests work with programs and files outside the process. A TemporaryDirectory keeps its
 * directory for as long as the object lives, and run hands a command line to the shell and gathers
 * what it prints, which installed uses too. Files are read and written whole, in binary.
 */
#include "support/external_tools.hpp"

#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace external_tools {

TemporaryDirectory::TemporaryDirectory() {
  std::string name = (std::filesystem::temp_directory_path() / "qorm-elf-test-XXXXXX").string();
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(name.data()) != nullptr) path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool installed(const std::string& program) {
  return run("command -v " + program + " > /dev/null").status == 0;
}

Ran run(const std::string& command) {
  Ran ran;
  // The parentheses make 2>&1 cover the whole line, even one such as a; b.
  std::FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");  // NOLINT(*-mt-unsafe)
  if (pipe == nullptr) return ran;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    ran.output.append(buffer.data(), read);
  }
  ran.status = pclose(pipe);
  return ran;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void write_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),  // NOLINT(*-reinterpret-cast)
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace external_tools
