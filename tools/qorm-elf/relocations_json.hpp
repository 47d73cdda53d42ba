#pragma once

#include <string>

#include "qorm_elf/object.hpp"

// The relocation listing as one JSON array, written an entry at a time: the text equals what
// nlohmann/json's dump with an indent of 2 gives for the whole array, so that no array is held.
namespace qorm_elf::tool {

class RelocationsJson {
 public:
  // Appends one entry, {"section", "target", "index", "offset", "type", "symbol", "addend",
  // "reads"}, null for a missing addend or reading; an ELF64 MIPS entry has "type2", "type3"
  // and "special_symbol" after "type". Names that are not UTF-8 are written as JSON's writer
  // writes them, each invalid sequence as U+FFFD.
  void append(std::string& out, const RelocationEntry& entry);
  // Closes the array, ending in a newline.
  void finish(std::string& out) const;

 private:
  bool empty_ = true;
};

}  // namespace qorm_elf::tool
