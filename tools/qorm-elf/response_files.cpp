/*
 * Expands `@FILE` arguments depth first into one flat list. expand_into() copies plain arguments;
 * for a response file it reads the text, splits it with response_file_arguments() and calls itself
 * on the result. Every level appends to the same vector, which keeps the arguments in order, and
 * shares the stack of open files that detects inclusion cycles. The first failure ends the whole
 * expansion and the partial list is dropped.
 */
#include "response_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "input_file.hpp"

namespace qorm_elf::tool {
namespace {

// Text no build writes into a response file; a longer one from a pipe is refused.
constexpr std::size_t response_file_read_limit = std::size_t{64} << 20;

[[nodiscard]] bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The response files being read, outer first, by device and inode.
using Open = std::vector<std::pair<dev_t, ino_t>>;

[[nodiscard]] std::expected<void, Failure> expand_into(const std::vector<std::string>& arguments,
                                                       std::vector<std::string>& expanded,
                                                       Open& open) {
  for (const std::string& argument : arguments) {
    if (!argument.starts_with('@')) {
      expanded.push_back(argument);
      continue;
    }
    const std::string path = argument.substr(1);
    if (path.empty()) return std::unexpected(usage_failure("@", "a response file needs a name"));
    const auto file = InputFile::read(path, response_file_read_limit);
    if (!file) return std::unexpected(file.error());
    // Device and inode identify a file however its path is spelled, so `@a` and `@./a` match. If
    // stat fails, the file is neither looked up nor pushed.
    struct stat status{};
    const bool known = ::stat(path.c_str(), &status) == 0;
    const std::pair identity{status.st_dev, status.st_ino};
    if (known && std::ranges::find(open, identity) != open.end()) {
      return std::unexpected(Failure{.file = path, .lines = {"response file includes itself"}});
    }
    const std::span<const std::uint8_t> bytes = file->bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) {
      return std::unexpected(Failure{.file = path, .lines = {"NUL byte in a response file"}});
    }
    // On the stack only while its contents are expanded: naming a file twice side by side is
    // allowed, and only one still being expanded is refused.
    if (known) open.push_back(identity);
    if (auto inner = expand_into(response_file_arguments(text), expanded, open); !inner) {
      return inner;
    }
    if (known) open.pop_back();
  }
  return {};
}

}  // namespace

std::vector<std::string> response_file_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string argument;
  bool in_argument = false;
  char quote = 0;  // the open quote, or 0
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // Tested before quotes, so an escaped quote neither opens nor closes one. A final backslash
    // fails the bounds check and is appended below like an ordinary character.
    if (c == '\\' && at + 1 < text.size()) {
      argument += text[++at];
      in_argument = true;
    } else if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        argument += c;
      }
    } else if (c == '\'' || c == '"') {
      // Quotes switch the mode without ending the argument: `a'b c'd` gives the single argument
      // `ab cd`.
      quote = c;
      in_argument = true;
    } else if (is_space(c)) {
      if (in_argument) arguments.push_back(std::exchange(argument, {}));
      in_argument = false;
    } else {
      argument += c;
      in_argument = true;
    }
  }
  if (in_argument) arguments.push_back(std::move(argument));
  return arguments;
}

std::expected<std::vector<std::string>, Failure> expand_response_files(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> expanded;
  Open open;
  if (auto done = expand_into(arguments, expanded, open); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return expanded;
}

}  // namespace qorm_elf::tool
