/*
 * Builds the archive in memory in two passes. The first gathers the long-name table and the
 * index's names, which fixes the size of both special members, so that each member's header offset
 * can be summed before any output exists. The second emits the magic, the index, the long names
 * and the members in the same order as the sum; changing one order without the other would make
 * the index point at the wrong bytes.
 */
#include "archive_writer.hpp"

#include <string_view>

namespace archive_writer {
namespace {

constexpr std::size_t header_size = 60;
// The name field is 16 bytes wide and one of them goes to the closing `/`.
constexpr std::size_t short_name_limit = 15;

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A member header: each field left-aligned and padded with spaces; a fixed date, owner and mode.
void append_header(std::vector<std::uint8_t>& out, std::string_view name, std::size_t size) {
  // The text must fit its width, because the padding count is an unsigned subtraction. The widths
  // plus the two closing bytes add up to header_size: 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60.
  const auto field = [&out](std::string_view text, std::size_t width) {
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), width - text.size(), ' ');
  };
  field(name, 16);
  field("0", 12);  // date
  field("0", 6);   // owner
  field("0", 6);   // group
  field("644", 8);
  field(std::to_string(size), 10);
  append_text(out, "`\n");
}

void append_member(std::vector<std::uint8_t>& out, std::string_view name,
                   const std::vector<std::uint8_t>& bytes) {
  append_header(out, name, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The header's size field leaves this padding byte out.
  if (out.size() % 2 != 0) out.push_back('\n');
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::size_t padded(std::size_t size) { return size + (size % 2); }

}  // namespace

Written write(const std::vector<Member>& members, bool index) {
  // Long names first: each member's name field is `name/` or `/offset` into `//`.
  std::vector<std::uint8_t> long_names;
  std::vector<std::string> fields;
  for (const Member& member : members) {
    if (member.name.size() <= short_name_limit) {
      fields.push_back(member.name + "/");
    } else {
      fields.emplace_back(1, '/');
      // Read before the name is appended, so it is the offset at which this name starts.
      fields.back() += std::to_string(long_names.size());
      append_text(long_names, member.name + "/\n");
    }
  }

  std::vector<std::uint8_t> symbol_index;
  std::size_t symbols = 0;
  std::vector<std::uint8_t> names;
  if (index) {
    for (const Member& member : members) {
      for (const std::string& name : member.defines) {
        append_text(names, name);
        names.push_back(0);
        ++symbols;
      }
    }
  }
  // A count, one offset per symbol, then the zero-terminated names: for `a` and `bc` that is 4 + 8
  // + 5 = 17, padded to 18.
  const std::size_t index_size = index ? 4 + (4 * symbols) + names.size() : 0;

  // Where each member's header will lie.
  std::size_t at = 8;
  if (index) at += header_size + padded(index_size);
  if (!long_names.empty()) at += header_size + padded(long_names.size());
  Written written;
  for (const Member& member : members) {
    written.headers.push_back(at);
    at += header_size + padded(member.bytes.size());
  }

  append_text(written.bytes, "!<arch>\n");
  if (index) {
    append_be32(symbol_index, static_cast<std::uint32_t>(symbols));
    for (std::size_t member = 0; member < members.size(); ++member) {
      // A member's offset is repeated for each name it defines, keeping offsets and names
      // parallel.
      for (std::size_t name = 0; name < members[member].defines.size(); ++name) {
        append_be32(symbol_index, static_cast<std::uint32_t>(written.headers[member]));
      }
    }
    symbol_index.insert(symbol_index.end(), names.begin(), names.end());
    written.index_header = written.bytes.size();
    append_member(written.bytes, "/", symbol_index);
  }
  if (!long_names.empty()) append_member(written.bytes, "//", long_names);
  for (std::size_t member = 0; member < members.size(); ++member) {
    append_member(written.bytes, fields[member], members[member].bytes);
  }
  return written;
}

}  // namespace archive_writer
