// The archive reader against the test writer: what the writer puts in (names, bytes, the symbol
// index) is what the reader gives back, in place; each broken archive is refused with its own
// message; and archives that GNU ar and llvm-ar write read back as they were made.
#include "archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/archive_writer.hpp"
#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"

namespace {

using archive_writer::Written;
using qorm_elf::archive::Archive;

// Bytes of a member header. The helpers below use three of its fields: the name in bytes 0 to 15,
// the decimal size in 48 to 57 and the terminator in 58 and 59.
constexpr std::size_t header_size = 60;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// An error of another kind comes back as text that starts with "not an Object error", so a
// comparison with an expected message fails and shows what came instead.
std::string message_of(const qorm_elf::ElfError& error) {
  const auto* object = std::get_if<qorm_elf::Object>(&error);
  return object == nullptr ? std::string("not an Object error: ").append(qorm_elf::to_string(error))
                           : std::string(object->message);
}

// The index the writer gives: each member's names in member order, at its header.
std::vector<std::pair<std::string, std::size_t>> written_index(
    const std::vector<archive_writer::Member>& members, const std::vector<std::size_t>& headers) {
  // A name defined by two members gives two entries, as the index itself holds them; nothing is
  // merged or sorted.
  std::vector<std::pair<std::string, std::size_t>> index;
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (const std::string& name : members[i].defines) index.emplace_back(name, headers[i]);
  }
  return index;
}

// Opens `bytes` and expects `members` at `headers`, their bytes read in place, and `index`.
void expect_reads_back(std::span<const std::uint8_t> bytes,
                       const std::vector<archive_writer::Member>& members,
                       const std::vector<std::size_t>& headers,
                       const std::vector<std::pair<std::string, std::size_t>>& index) {
  // A failed ASSERT leaves only this helper, so a caller's loop goes on to its next case.
  ASSERT_TRUE(qorm_elf::archive::is_archive(bytes));
  const auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive) << message_of(archive.error());
  EXPECT_EQ(archive->members(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto member = archive->member(headers[i]);
    ASSERT_TRUE(member) << members[i].name << ": " << message_of(member.error());
    EXPECT_EQ(member->name, members[i].name);
    EXPECT_TRUE(std::ranges::equal(member->bytes, members[i].bytes)) << members[i].name;
    // Equal pointers, not just equal contents, show that the member is a view into the archive and
    // no copy: its bytes start 60 past its header.
    EXPECT_EQ(member->bytes.data(), bytes.data() + headers[i] + header_size) << members[i].name;
  }
  std::vector<std::pair<std::string, std::size_t>> read;
  for (const auto& entry : archive->index()) read.emplace_back(entry.name, entry.member);
  // Compared as sequences, so the order of the index counts as well as its entries.
  EXPECT_EQ(read, index);
}

// Counts up from `first` and wraps after 255, so neighbouring bytes differ and a read that is off
// by one shows up.
std::vector<std::uint8_t> filler(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

struct WellFormed {
  const char* what;
  std::vector<archive_writer::Member> members;
  // Whether the writer adds a symbol index. Only the case without members turns it off, since
  // members without an index are refused.
  bool index = true;
};

TEST(ArchiveReader, ReadsWhatTheWriterWrote) {
  // The cases sit on the edges of the format. A short name shares its 16-byte field with a closing
  // slash, so 15 bytes still fit and 16 need the long-name table; odd sizes need a pad byte, which
  // the size field does not count.
  const std::vector<WellFormed> cases = {
      {"no member, no index", {}, false},
      {"an index of no names alone", {}},
      {"short names", {{"a.o", filler(4, 1), {"alpha"}}, {"b.o", filler(6, 9), {"beta", "gamma"}}}},
      {"long names beside short ones",
       {{"a_rather_long_member_name.o", filler(8, 1), {"x"}},
        {"b.o", filler(2, 3), {"y"}},
        {"another_long_member_name.o", filler(4, 5), {"z"}}}},
      {"names of 15 and 16 bytes, either side of the header's field",
       {{"fifteen_bytes.o", filler(2, 1), {"p"}}, {"sixteen_bytes_.o", filler(2, 1), {"q"}}}},
      {"several names per member, and members with none",
       {{"a.o", filler(4, 1), {"one", "two", "three"}},
        {"b.o", filler(4, 2), {}},
        {"c.o", filler(4, 3), {"four", "five"}}}},
      {"odd-sized members, padded, and an empty one",
       {{"a.o", filler(1, 1), {"a"}},
        {"b.o", {}, {"b"}},
        {"c.o", filler(3, 7), {"c"}},
        {"d_with_a_long_name.o", filler(5, 2), {"d"}}}},
      {"the same name in two members",
       {{"a.o", filler(2, 1), {"s"}}, {"b.o", filler(2, 1), {"s"}}}},
  };
  for (const WellFormed& c : cases) {
    SCOPED_TRACE(c.what);
    // `written` must stay alive while it is checked, as the archive reads its bytes in place.
    const Written written = archive_writer::write(c.members, c.index);
    expect_reads_back(written.bytes, c.members, written.headers,
                      written_index(c.members, written.headers));
  }
}

// Random members, names of 1 to 30 bytes, sizes odd and even, zero to three names each.
TEST(ArchiveReader, ReadsRandomArchivesOfTheWriter) {
  // The fixed seed gives the same archives on every run, so a failing round can be repeated by its
  // number.
  std::mt19937 random(0xA5C1);
  for (int round = 0; round < 200; ++round) {
    std::vector<archive_writer::Member> members(random() % 6);
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The member's number keeps names distinct within an archive. With 0 to 29 x's they fall on
      // both sides of the 15 bytes that fit in a header.
      members[i].name =
          std::string("m").append(std::to_string(i)).append(random() % 30, 'x') + ".o";
      members[i].bytes = filler(random() % 12, static_cast<std::uint8_t>(random()));
      for (std::size_t n = random() % 4; n > 0; --n) {
        // Out of only a thousand names, so one may come up twice, even in the same member; the
        // index must then list it twice.
        members[i].defines.push_back(std::string("s").append(std::to_string(random() % 1000)));
      }
    }
    const Written written = archive_writer::write(members);
    SCOPED_TRACE(round);
    expect_reads_back(written.bytes, members, written.headers,
                      written_index(members, written.headers));
  }
}

TEST(ArchiveReader, TakesALastMemberWithoutItsPadding) {
  const std::vector<archive_writer::Member> members = {{"a.o", filler(3, 1), {"a"}}};
  Written written = archive_writer::write(members);
  // Makes sure there is a pad byte to remove: three bytes of data are odd, so the writer must have
  // added a newline. Without this check the next line could cut into the data.
  ASSERT_EQ(written.bytes.back(), '\n');
  written.bytes.pop_back();
  expect_reads_back(written.bytes, members, written.headers, {{"a", written.headers[0]}});
}

// A header as the writer lays it out, for archives the writer cannot make.
std::string header(std::string_view name, std::size_t size) {
  // Starts as 60 spaces, and each replacement has the length of what it replaces, so the fields
  // keep their places. The name may take 16 bytes and the size 10 digits; the fields not set here
  // stay blank.
  std::string text(header_size, ' ');
  text.replace(0, name.size(), name);
  const std::string size_text = std::to_string(size);
  text.replace(48, size_text.size(), size_text);
  text.replace(58, 2, "`\n");
  return text;
}

// Writes the highest byte first: the value 3 with a width of 8 gives seven zero bytes, then 3. The
// width is at most 8, since a larger one would shift by 64 bits or more.
void append_be(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t byte = width; byte > 0; --byte) {
    out.push_back(static_cast<char>(value >> (8 * (byte - 1))));
  }
}

// Reads the 10-byte decimal size of the header at `at`. stoul stops at the spaces that fill the
// field, and throws if it holds no digit.
std::size_t size_field(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::stoul(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 48),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + 58)));
}

// Members start at even offsets: 5 bytes of data take up 6, and 6 stay 6.
std::size_t padded(std::size_t size) { return size + (size % 2); }

// The writer's archive with its `/` index written again as `/SYM64/`, the members moved along.
std::pair<std::vector<std::uint8_t>, std::vector<std::size_t>> with_sym64_index(
    const Written& written) {
  const std::span<const std::uint8_t> bytes = written.bytes;
  const std::size_t old_size = size_field(bytes, written.index_header);
  const auto index = bytes.subspan(written.index_header + header_size, old_size);
  // The 32-bit index is a big-endian count, then one offset of 4 bytes per name, then the names,
  // each ended by a zero byte.
  const std::size_t count = (std::size_t{index[0]} << 24) | (std::size_t{index[1]} << 16) |
                            (std::size_t{index[2]} << 8) | index[3];
  // The count and each offset grow from 4 to 8 bytes, and the names keep their size. Three names
  // add 4 + 12 = 16 bytes.
  const std::size_t new_size = old_size + 4 + (4 * count);
  // How far everything after the index moves, measured with padding since the next header follows
  // the pad byte.
  const std::size_t moved = padded(new_size) - padded(old_size);
  std::string data;
  append_be(data, count, 8);
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = index.subspan(4 + (4 * i), 4);
    const std::size_t offset =
        (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
    // The offsets count from the start of the archive, so each must move along with the member it
    // points to.
    append_be(data, offset + moved, 8);
  }
  data.append(index.begin() + static_cast<std::ptrdiff_t>(4 + (4 * count)), index.end());
  // The pad byte is added to the data only; the header written next gives new_size, which leaves
  // it out.
  if (data.size() % 2 != 0) data.push_back('\n');
  std::string text = std::string("!<arch>\n").append(header("/SYM64/", new_size)) + data;
  // Copies the rest unchanged from the first header after the old index and its padding. Long
  // names need no correction, as they are offsets into their own table.
  text.append(bytes.begin() + static_cast<std::ptrdiff_t>(written.index_header + header_size +
                                                          padded(old_size)),
              bytes.end());
  std::vector<std::size_t> headers = written.headers;
  for (std::size_t& at : headers) at += moved;
  return {bytes_of(text), headers};
}

TEST(ArchiveReader, ReadsA64BitIndex) {
  const std::vector<archive_writer::Member> members = {
      {"a.o", filler(3, 1), {"alpha", "beta"}},
      {"a_rather_long_member_name.o", filler(8, 2), {"gamma"}}};
  const auto [bytes, headers] = with_sym64_index(archive_writer::write(members));
  expect_reads_back(bytes, members, headers, written_index(members, headers));

  std::vector<std::uint8_t> broken = bytes;
  // Byte 68 is the highest byte of the 64-bit count: 8 bytes of magic and 60 of header come before
  // it. The count must be refused by comparing it with the bytes present, not by trying to read
  // that many names.
  broken[8 + header_size] = 1;  // a count of 2^56 names
  const auto refused = Archive::open(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "archive symbol index malformed");
}

// The base of the broken archives: an odd-sized member with a short name and two index names,
// a member with a long name and one, a third with no names.
const std::vector<archive_writer::Member> base_members = {
    {"a.o", filler(5, 1), {"alpha", "beta"}},
    {"a_rather_long_member_name.o", filler(8, 2), {"gamma"}},
    {"c.o", filler(4, 3), {}}};

// Where each part of the base lies.
std::size_t index_data(const Written& written) { return written.index_header + header_size; }
// The long-name table directly follows the index. In the base archive the index holds 4 + 12 + 17
// = 33 bytes, padded to 34, which puts this header at 8 + 60 + 34 = 102.
std::size_t long_names_header(const Written& written) {
  return index_data(written) + padded(size_field(written.bytes, written.index_header));
}
std::size_t long_names_data(const Written& written) {
  return long_names_header(written) + header_size;
}

// Writes `value` over a header's field from `at`, `width` bytes, padded with spaces.
void set_field(Written& written, std::size_t header, std::size_t at, std::size_t width,
               std::string_view value) {
  // The value must fit in `width`: a longer one would make the string grow and spill into the next
  // field. The spaces wipe out whatever the field held before.
  std::string field(width, ' ');
  field.replace(0, value.size(), value);
  std::ranges::copy(field, written.bytes.begin() + static_cast<std::ptrdiff_t>(header + at));
}
void set_name(Written& written, std::size_t header, std::string_view name) {
  set_field(written, header, 0, 16, name);
}
void set_size(Written& written, std::size_t header, std::string_view size) {
  set_field(written, header, 48, 10, size);
}
// Index offset `entry` (big-endian, 32 bits) set to `offset`.
void set_index_offset(Written& written, std::size_t entry, std::uint32_t offset) {
  // The offsets start after the 4-byte count, so entry 1 lies 8 bytes into the index data. In the
  // base archive entries 0 and 1 are alpha and beta, and entry 2 is gamma.
  for (std::size_t byte = 0; byte < 4; ++byte) {
    written.bytes[index_data(written) + 4 + (4 * entry) + byte] =
        static_cast<std::uint8_t>(offset >> (8 * (3 - byte)));
  }
}
// Changes the count alone, so that it no longer agrees with the offsets and names behind it.
void set_index_count(Written& written, std::uint32_t count) {
  for (std::size_t byte = 0; byte < 4; ++byte) {
    written.bytes[index_data(written) + byte] =
        static_cast<std::uint8_t>(count >> (8 * (3 - byte)));
  }
}

// One way to break the base archive and the message it must give. `member` tells at which step the
// refusal comes: on opening, or only when that member is read.
struct Malformed {
  const char* what;
  // Either patches bytes in place or replaces the whole archive. Once it has run, `headers` must
  // still be right for the member that is read.
  std::function<void(Written&)> breaks;
  std::string_view message;
  // The member whose reading is refused; none when opening the archive is.
  std::optional<std::size_t> member{};
};

TEST(ArchiveReader, RefusesEachBrokenArchiveWithItsMessage) {
  // Grouped by the part that is broken: magic, headers and sizes, symbol index, long-name table,
  // member names. Each case breaks one thing and leaves the rest well formed, so that no other
  // check can refuse first with a different message.
  const std::vector<Malformed> cases = {
      {"magic cut short", [](Written& w) { w.bytes.resize(5); }, "archive cut short"},
      {"another magic", [](Written& w) { w.bytes[2] = 'x'; }, "not an archive"},
      {"a thin archive",
       [](Written& w) { std::ranges::copy(std::string_view("thin"), w.bytes.begin() + 2); },
       "thin archive"},
      {"header cut short", [](Written& w) { w.bytes.resize(w.headers[1] + header_size - 1); },
       "archive cut short"},
      {"a stray byte after the last member", [](Written& w) { w.bytes.push_back('\n'); },
       "archive cut short"},
      {"member cut short", [](Written& w) { w.bytes.resize(w.headers[2] + header_size + 3); },
       "archive cut short"},
      {"size not decimal", [](Written& w) { set_size(w, w.headers[0], "5x"); },
       "archive member header malformed"},
      {"size in hexadecimal", [](Written& w) { set_size(w, w.headers[0], "0x5"); },
       "archive member header malformed"},
      {"size empty, of an empty member",
       [](Written& w) {
         // The base has no empty member, so one is added as number 3. Its true size is 0, which
         // means that reading a blank field as 0 would go unnoticed; the blank itself must be
         // refused.
         std::vector<archive_writer::Member> members = base_members;
         members.push_back({"e.o", {}, {}});
         w = archive_writer::write(members);
         set_size(w, w.headers[3], "");
       },
       "archive member header malformed"},
      {"size after a space", [](Written& w) { set_size(w, w.headers[0], " 5"); },
       "archive member header malformed"},
      {"size with a sign", [](Written& w) { set_size(w, w.headers[0], "+5"); },
       "archive member header malformed"},
      {"size of ten nines", [](Written& w) { set_size(w, w.headers[0], "9999999999"); },
       "archive cut short"},
      {"size one past the end", [](Written& w) { set_size(w, w.headers[2], "5"); },
       "archive cut short"},
      {"header without its terminator", [](Written& w) { w.bytes[w.headers[1] + 58] = '\''; },
       "archive member header malformed"},
      {"index count far past its bytes", [](Written& w) { set_index_count(w, 0xFFFFFFFF); },
       "archive symbol index malformed"},
      {"index count one past its bytes",
       [](Written& w) {
         // 4 bytes of count, 4 per offset, at least... the names "alpha beta gamma" take 17.
         const std::size_t size = size_field(w.bytes, w.index_header);
         // With 33 bytes of index this gives (33 - 4) / 4 + 1 = 8 offsets, which need 32 bytes
         // where only 29 follow the count.
         set_index_count(w, static_cast<std::uint32_t>((size - 4) / 4) + 1);
       },
       "archive symbol index malformed"},
      {"index shorter than its count",
       [](Written& w) {
         // An index of 2 bytes, too short to hold even its 4-byte count.
         w.bytes = bytes_of(std::string("!<arch>\n").append(header("/", 2)).append(2, '\0'));
       },
       "archive symbol index malformed"},
      {"index names unterminated",
       [](Written& w) { w.bytes[index_data(w) + size_field(w.bytes, w.index_header) - 1] = 'x'; },
       "archive symbol index malformed"},
      {"index offset at no member", [](Written& w) { set_index_offset(w, 1, 0x100000); },
       "archive symbol index names no member"},
      {"index offset inside a header",
       [](Written& w) { set_index_offset(w, 0, static_cast<std::uint32_t>(w.headers[1] + 2)); },
       "archive symbol index names no member"},
      {"index offset inside a member's bytes",
       [](Written& w) {
         // Gamma's offset now points at the data of its own member, 60 bytes past the header:
         // inside the right member, yet not at a header.
         set_index_offset(w, 2, static_cast<std::uint32_t>(w.headers[1] + header_size));
       },
       "archive symbol index names no member"},
      {"index offset at the index", [](Written& w) { set_index_offset(w, 0, 8); },
       "archive symbol index names no member"},
      {"index offset at the long-name table",
       [](Written& w) { set_index_offset(w, 0, static_cast<std::uint32_t>(long_names_header(w))); },
       "archive symbol index names no member"},
      {"index offset past the end",
       [](Written& w) { set_index_offset(w, 0, static_cast<std::uint32_t>(w.bytes.size())); },
       "archive symbol index names no member"},
      {"an index of no names after a member",
       [](Written& w) {
         // Turns the third member, c.o, into an index by name. Its 4 bytes are then cleared to a
         // count of zero, which would be a well-formed index of no names, so that its position is
         // the only thing wrong.
         set_name(w, w.headers[2], "/");
         std::fill_n(w.bytes.begin() + static_cast<std::ptrdiff_t>(w.headers[2] + header_size), 4,
                     0);
       },
       "archive symbol index malformed"},
      {"a 64-bit index after a member", [](Written& w) { set_name(w, w.headers[2], "/SYM64/"); },
       "archive symbol index malformed"},
      {"a second long-name table", [](Written& w) { set_name(w, w.headers[2], "//"); },
       "archive long-name table repeated"},
      {"members without an index",
       [](Written& w) { w = archive_writer::write(base_members, false); },
       "archive without a symbol index (run 'ar s' or ranlib)"},
      {"long name past the table", [](Written& w) { set_name(w, w.headers[1], "/999"); },
       "archive member name malformed", 1},
      {"long name at the table's end",
       [](Written& w) {
         // An offset equal to the table's size is the first one outside it; the case before this
         // one lies far beyond.
         set_name(
             w, w.headers[1],
             std::string("/").append(std::to_string(size_field(w.bytes, long_names_header(w)))));
       },
       "archive member name malformed", 1},
      {"long name offset not decimal", [](Written& w) { set_name(w, w.headers[1], "/0x"); },
       "archive member name malformed", 1},
      {"long name unterminated",
       [](Written& w) {
         // Overwrites the last byte of the table, the newline that ends its only name.
         w.bytes[long_names_data(w) + size_field(w.bytes, long_names_header(w)) - 1] = 'x';
       },
       "archive member name malformed", 1},
      {"long name ending in a newline alone",
       [](Written& w) {
         // Overwrites the slash before that newline. A long name ends in both characters, so the
         // newline alone must not end it.
         w.bytes[long_names_data(w) + size_field(w.bytes, long_names_header(w)) - 2] = 'x';
       },
       "archive member name malformed", 1},
      {"long name empty",
       [](Written& w) {
         // Puts the ending at offset 0, where the second member's name starts, which leaves a name
         // of no bytes.
         w.bytes[long_names_data(w)] = '/';
         w.bytes[long_names_data(w) + 1] = '\n';
       },
       "archive member name malformed", 1},
      {"long name without a table",
       [](Written& w) {
         // Both members left have short names, so the writer has no long names to store and offset
         // 0 refers to a table that is not there.
         w = archive_writer::write({base_members[0], base_members[2]});
         set_name(w, w.headers[0], "/0");
       },
       "archive member name malformed", 0},
      {"short name without its slash", [](Written& w) { set_name(w, w.headers[0], "a.o"); },
       "archive member name malformed", 0},
      {"short name with text after its slash",
       [](Written& w) { set_name(w, w.headers[0], "a.o/x"); }, "archive member name malformed", 0},
      {"a BSD long name", [](Written& w) { set_name(w, w.headers[0], "#1/20"); },
       "archive member name malformed", 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so no damage carries over to the next.
    Written written = archive_writer::write(base_members);
    c.breaks(written);
    const auto archive = Archive::open(written.bytes);
    // Faults in the layout or the index refuse the whole archive. A bad member name does not: the
    // archive opens, and the error comes from reading that member.
    if (!c.member) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(message_of(archive.error()), c.message);
      continue;
    }
    ASSERT_TRUE(archive) << message_of(archive.error());
    // Usable after the damage, because the cases that get here rename members in place or replace
    // the headers together with the bytes.
    const auto member = archive->member(written.headers[*c.member]);
    ASSERT_FALSE(member) << member->name;
    EXPECT_EQ(message_of(member.error()), c.message);
  }
}

TEST(ArchiveReader, RefusesAMemberAtNoHeader) {
  const Written written = archive_writer::write(base_members);
  const auto archive = Archive::open(written.bytes);
  ASSERT_TRUE(archive) << message_of(archive.error());
  // In turn: the magic, the index, the long-name table, one byte into a header, a member's data,
  // the end of the archive, and the largest offset, to which adding a header's 60 bytes would wrap
  // around to 59. The index and the table do have headers, but are not members.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{8}, long_names_header(written), written.headers[0] + 1,
        written.headers[1] + header_size, written.bytes.size(), ~std::size_t{0}}) {
    const auto member = archive->member(at);
    ASSERT_FALSE(member) << at;
    EXPECT_EQ(message_of(member.error()), "no archive member at that offset") << at;
  }
}

// Every prefix of an archive that does not end where a member ends is cut short.
TEST(ArchiveReader, RefusesEveryPrefixThatCutsAMember) {
  const Written written = archive_writer::write(base_members);
  // The sizes that are not tested, as nothing is cut there. The magic alone is the first of them.
  std::set<std::size_t> ends = {8};
  for (std::size_t at = 8; at < written.bytes.size();) {
    // Walks from header to header, through the index and the long-name table too. The index starts
    // at 8 and holds 33 bytes, so it ends at 101, and at 102 with its padding; both go into the
    // set.
    at += header_size + size_field(written.bytes, at);
    ends.insert(at);  // a missing pad byte is let pass
    at = padded(at);
    ends.insert(at);
  }
  // From the empty prefix up to one byte short of the whole. Prefixes of less than 8 bytes cut the
  // magic and must give the same message.
  for (std::size_t size = 0; size < written.bytes.size(); ++size) {
    if (ends.contains(size)) continue;
    const auto archive = Archive::open(std::span(written.bytes).first(size));
    ASSERT_FALSE(archive) << size;
    EXPECT_EQ(message_of(archive.error()), "archive cut short") << size;
  }
}

// GNU ar and llvm-ar (asked for a 64-bit index) over objects with short and long names.
class ArchiveTools : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    // Builds a small ELF object that defines the given names as global functions in .text, so that
    // the ar tools find symbols to index.
    const auto object = [](std::vector<std::string> names) {
      elf_writer::Object written{.elf_class = elf_writer::Class::elf64, .machine = 0x5A4B};
      written.sections = {{.name = ".text",
                           .flags = SHF_ALLOC | SHF_EXECINSTR,
                           .addralign = 4,
                           .bytes = std::vector<std::uint8_t>(4, 0)}};
      for (std::string& name : names) {
        // Section 1 is .text, the first one listed, since ELF keeps index 0 for no section. The
        // names are moved out of the lambda's own copy.
        written.symbols.push_back(
            {.name = std::move(name), .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1});
      }
      // An undefined reference, which no index lists.
      written.symbols.push_back({.name = "elsewhere", .binding = STB_GLOBAL});
      return elf_writer::write(written).bytes;
    };
    // The last list of each member repeats the names its object defines; check() compares the
    // tool's index with it.
    members_ = {{"a.o", object({"alpha", "beta"}), {"alpha", "beta"}},
                {"a_rather_long_member_name.o", object({"gamma"}), {"gamma"}},
                {"c.o", object({"delta"}), {"delta"}}};
    for (const archive_writer::Member& member : members_) {
      // The files carry the member names, because ar names a member after its file.
      external_tools::write_file(directory_.path() / member.name, member.bytes);
    }
  }
  // Runs `command` in the directory on the members, then reads back lib.a.
  void check(const std::string& command) {
    // Changing into the directory first lets the files be given by bare name and puts lib.a next
    // to them. With && a failed cd also gives a nonzero status.
    std::string line =
        std::string("cd '").append(directory_.path().string()) + "' && " + command + " lib.a";
    for (const archive_writer::Member& member : members_) line += " " + member.name;
    const auto ran = external_tools::run(line);
    ASSERT_EQ(ran.status, 0) << line << "\n" << ran.output;
    // Kept in a variable because the archive and its members are views into these bytes.
    const std::vector<std::uint8_t> bytes = external_tools::read_file(directory_.path() / "lib.a");
    const auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive) << message_of(archive.error());
    ASSERT_EQ(archive->members(), members_.size());
    // Each index name belongs to the member whose object defines it, every name once.
    std::multiset<std::string> indexed;
    for (const auto& entry : archive->index()) {
      const auto member = archive->member(entry.member);
      ASSERT_TRUE(member) << message_of(member.error());
      // Found by name, not by position, so this also shows that long names read back whole.
      const auto owner = std::ranges::find(members_, member->name, &archive_writer::Member::name);
      ASSERT_NE(owner, members_.end()) << member->name;
      EXPECT_TRUE(std::ranges::equal(member->bytes, owner->bytes)) << member->name;
      EXPECT_NE(std::ranges::find(owner->defines, entry.name), owner->defines.end())
          << entry.name << " in " << member->name;
      indexed.emplace(entry.name);
    }
    // A multiset keeps repeats, so a name that is missing, listed twice or not expected fails
    // here; "elsewhere", undefined in every object, must not appear.
    EXPECT_EQ(indexed, (std::multiset<std::string>{"alpha", "beta", "gamma", "delta"}));
  }

  const external_tools::TemporaryDirectory directory_;
  std::vector<archive_writer::Member> members_;
};

TEST_F(ArchiveTools, ReadsWhatGnuArWrites) {
  if (!external_tools::installed("ar")) GTEST_SKIP() << "ar (binutils) is not installed";
  check("ar rcs");
}

TEST_F(ArchiveTools, ReadsThe64BitIndexLlvmArWrites) {
  if (!external_tools::installed("llvm-ar-19")) GTEST_SKIP() << "llvm-ar-19 is not installed";
  // llvm-ar switches to the 64-bit index once offsets reach SYM64_THRESHOLD, so 0 forces it for
  // this small archive. The variable stands after the && and so applies to llvm-ar.
  check("SYM64_THRESHOLD=0 llvm-ar-19 rcs --format=gnu");
  std::ifstream in(directory_.path() / "lib.a", std::ios::binary);
  // The 8 bytes of magic and the 16-byte name field of the first header.
  std::string start(8 + 16, '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  // check() would pass with a 32-bit index just as well, so this proves that the 64-bit one was
  // really read.
  EXPECT_EQ(start.substr(8), "/SYM64/         ") << "llvm-ar wrote a 32-bit index";
}

}  // namespace
