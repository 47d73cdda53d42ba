// Any bytes into the archive reader. Nothing may crash or trip a sanitizer, nor take memory its
// bytes do not warrant (libFuzzer's malloc limit); every refusal is an Object error; every
// index entry names a member; each member's bytes lie in the archive after its header; and what
// it accepts, written again by the test writer, reads back as the same members and index.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive.hpp"
#include "support/archive_writer.hpp"

namespace {

using qorm_elf::archive::Archive;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "archive reader: %s\n", what);
  __builtin_trap();
}

bool no_member_there(const qorm_elf::ElfError& error) {
  return std::get<qorm_elf::Object>(error).message == "no archive member at that offset";
}

// The index as (name, member number in the archive's order), sorted.
std::vector<std::pair<std::string, std::size_t>> numbered_index(
    const Archive& archive, const std::vector<std::size_t>& headers) {
  std::vector<std::pair<std::string, std::size_t>> index;
  for (const auto& entry : archive.index()) {
    const auto at = std::ranges::lower_bound(headers, entry.member);
    check(at != headers.end() && *at == entry.member, "an index entry names no member");
    index.emplace_back(entry.name, static_cast<std::size_t>(at - headers.begin()));
  }
  std::ranges::sort(index);
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto archive = Archive::open(bytes);
  if (!archive) {
    check(std::holds_alternative<qorm_elf::Object>(archive.error()), "not an Object error");
    return 0;
  }
  check(qorm_elf::archive::is_archive(bytes), "opened without the magic");

  // The members, found by asking at every offset.
  std::vector<std::size_t> headers;
  std::vector<archive_writer::Member> members;
  bool rewritable = true;
  for (std::size_t at = 0; at <= size; ++at) {
    const auto member = archive->member(at);
    if (!member) {
      check(std::holds_alternative<qorm_elf::Object>(member.error()), "not an Object error");
      if (no_member_there(member.error())) continue;
      rewritable = false;  // a name the reader refuses
    } else {
      check(
          member->bytes.data() >= data + at + 60 && member->bytes.data() <= data + size &&
              member->bytes.size() <= static_cast<std::size_t>(data + size - member->bytes.data()),
          "member bytes outside the archive");
      check(!member->name.empty(), "an empty name");
      // The writer puts a name of 15 bytes or fewer in the header, where it may not hold '/'.
      if (member->name.size() <= 15 && member->name.find('/') != std::string_view::npos) {
        rewritable = false;
      }
      members.push_back(
          {std::string(member->name), {member->bytes.begin(), member->bytes.end()}, {}});
    }
    headers.push_back(at);
  }
  check(headers.size() == archive->members(), "members() differs from the members found");
  const auto index = numbered_index(*archive, headers);
  if (!rewritable) return 0;

  for (const auto& [name, member] : index) members[member].defines.push_back(name);
  const archive_writer::Written written = archive_writer::write(members);
  const auto again = Archive::open(written.bytes);
  check(again.has_value(), "written again, it is refused");
  check(again->members() == members.size(), "written again, the member count changed");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto member = again->member(written.headers[i]);
    check(member.has_value() && member->name == members[i].name &&
              std::ranges::equal(member->bytes, members[i].bytes),
          "written again, a member changed");
  }
  check(numbered_index(*again, written.headers) == index, "written again, the index changed");
  return 0;
}
