/*
 * Passes buffered output to stdio and holds the first error until finish() turns it into the
 * Outcome.
 */
#include "standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qorm_elf::tool {

void StandardOutput::write_out() {
  if (error_ == 0 && !buffer_.empty()) {
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) {
      // EIO stands in when errno was left at 0, so the failure is still recorded.
      error_ = errno != 0 ? errno : EIO;
    }
  }
  // Cleared after a failure too: later output is dropped instead of piling up.
  buffer_.clear();
}

Outcome StandardOutput::finish() {
  write_out();
  errno = 0;
  if (error_ == 0 && std::fflush(stdout) != 0) error_ = errno != 0 ? errno : EIO;
  if (error_ != 0) {
    return std::unexpected(
        failure("standard output", Io{std::error_code(error_, std::system_category())}));
  }
  return {};
}

}  // namespace qorm_elf::tool
