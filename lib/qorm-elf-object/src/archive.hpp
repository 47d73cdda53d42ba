#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qorm_elf/error.hpp"

// `ar` archives in the System V (GNU) form, read in place: the magic `!<arch>\n`, then members,
// each a 60-byte header (name, date, owner, group, mode, a decimal size, "`\n") and its bytes,
// padded to an even offset. A `/` member first is the symbol index (a big-endian 32-bit count,
// as many member header offsets, as many NUL-terminated names; `/SYM64/` the same with 64-bit
// numbers), a `//` member holds the names too long for the header, each ending in "/\n".
// Every refusal is an Object error.
namespace qorm_elf::archive {

// Whether `bytes` start with the archive magic "!<arch>\n" (or the thin one "!<thin>\n").
[[nodiscard]] bool is_archive(std::span<const std::uint8_t> bytes);

// A name of the symbol index and the header offset of the member it names.
struct IndexEntry {
  std::string_view name;
  std::size_t member;
};

// A member's name, resolved, and its bytes, both over the archive's bytes.
struct Member {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

class Archive {
 public:
  // Checks the magic, walks every member header (inside the file, its size decimal, "`\n"
  // after it), reads the symbol index and the long-name table, and checks that every offset of
  // the index is the header of a regular member. Refuses a thin archive, and an archive with a
  // member but no symbol index.
  [[nodiscard]] static std::expected<Archive, ElfError> open(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const IndexEntry> index() const { return index_; }
  // The regular member whose header is at `header`, its name resolved: `name/` in the header,
  // or `/N` for the name at offset N of the long-name table.
  [[nodiscard]] std::expected<Member, ElfError> member(std::size_t header) const;
  // How many regular members (not the index, not the long-name table).
  [[nodiscard]] std::size_t members() const { return members_.size(); }

  // A regular member found by the walk: where its header lies, and its bytes.
  struct Regular {
    std::size_t header;
    std::span<const std::uint8_t> bytes;
  };
  // Every regular member, in the archive's order.
  [[nodiscard]] std::span<const Regular> regular_members() const { return members_; }

 private:
  Archive() = default;

  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> long_names_;
  std::vector<IndexEntry> index_;
  std::vector<Regular> members_;  // in the archive's order, so by ascending header
};

}  // namespace qorm_elf::archive
