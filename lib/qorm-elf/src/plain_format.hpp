#pragma once

#include <ios>
#include <ostream>

namespace qorm_elf {

// Puts a stream in its default format for the length of one rendering and gives the caller's
// flags and fill back afterwards, so that a rendering reads the same whatever format the
// stream carried. The width is used up, as by any formatted output.
class PlainFormat {
 public:
  explicit PlainFormat(std::ostream& out) : out_(out), flags_(out.flags()), fill_(out.fill()) {
    out.flags(std::ios_base::dec);
    out.fill(out.widen(' '));
    out.width(0);
  }
  ~PlainFormat() {
    out_.flags(flags_);
    out_.fill(fill_);
  }
  PlainFormat(const PlainFormat&) = delete;
  PlainFormat& operator=(const PlainFormat&) = delete;
  PlainFormat(PlainFormat&&) = delete;
  PlainFormat& operator=(PlainFormat&&) = delete;

 private:
  std::ostream& out_;
  std::ios_base::fmtflags flags_;
  char fill_;
};

}  // namespace qorm_elf
