#include "archive.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "elf_file.hpp"

namespace qorm_elf::archive {
namespace {

using elf::refusal;

constexpr std::string_view magic = "!<arch>\n";
constexpr std::string_view thin_magic = "!<thin>\n";

// A member header's fields: the name, then date, owner, group and mode (not read), the size.
constexpr std::size_t header_size = 60;
constexpr std::size_t name_width = 16;
constexpr std::size_t size_at = 48;
constexpr std::size_t size_width = 10;
constexpr std::size_t terminator_at = 58;
constexpr std::string_view terminator = "`\n";

constexpr std::string_view cut_short = "archive cut short";
constexpr std::string_view header_malformed = "archive member header malformed";
constexpr std::string_view index_malformed = "archive symbol index malformed";
constexpr std::string_view name_malformed = "archive member name malformed";

// Whether `width` bytes from `offset` lie inside `size` bytes, however large the numbers.
constexpr bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t width) {
  return offset <= size && width <= size - offset;
}

std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A decimal number as the header writes it: at least one digit, then only spaces. The fields
// are at most 16 bytes wide, so the number stays below 10^16 < 2^64.
std::optional<std::uint64_t> decimal(std::string_view field) {
  const std::size_t digits = std::min(field.find_first_not_of("0123456789"), field.size());
  if (digits == 0 || field.find_first_not_of(' ', digits) != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : field.substr(0, digits)) value = (value * 10) + (digit - '0');
  return value;
}

// The big-endian number of type T at `at`, which the caller has checked.
template <std::unsigned_integral T>
T load_be(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// The symbol index's count, offsets and names, each offset checked to be a member's header.
template <std::unsigned_integral Word>
std::expected<std::vector<IndexEntry>, ElfError> read_index(
    std::span<const std::uint8_t> index, std::span<const Archive::Regular> members) {
  constexpr std::size_t width = sizeof(Word);
  if (index.size() < width) return std::unexpected(refusal(index_malformed));
  const Word count = load_be<Word>(index, 0);
  if (count > (index.size() - width) / width) return std::unexpected(refusal(index_malformed));
  const std::string_view names = text(index.subspan(width + (count * width)));
  std::vector<IndexEntry> entries;
  entries.reserve(count);
  std::size_t name_at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = names.find('\0', name_at);
    if (end == std::string_view::npos) return std::unexpected(refusal(index_malformed));
    const Word header = load_be<Word>(index, width * (i + 1));
    if (!std::ranges::binary_search(members, header, {}, &Archive::Regular::header)) {
      return std::unexpected(refusal("archive symbol index names no member"));
    }
    entries.push_back(
        {.name = names.substr(name_at, end - name_at), .member = static_cast<std::size_t>(header)});
    name_at = end + 1;
  }
  return entries;
}

// A member's header, checked, and its bytes, checked to lie inside the archive.
struct RawMember {
  std::string_view name;  // the header's name field without its padding
  std::span<const std::uint8_t> data;
};

std::expected<RawMember, ElfError> read_member(std::span<const std::uint8_t> bytes,
                                               std::size_t at) {
  if (!fits(bytes.size(), at, header_size)) return std::unexpected(refusal(cut_short));
  const std::string_view header = text(bytes.subspan(at, header_size));
  const auto size = decimal(header.substr(size_at, size_width));
  if (!size || header.substr(terminator_at) != terminator) {
    return std::unexpected(refusal(header_malformed));
  }
  const std::size_t data_at = at + header_size;
  if (!fits(bytes.size(), data_at, *size)) return std::unexpected(refusal(cut_short));
  return RawMember{.name = header.substr(0, header.find_last_not_of(' ', name_width - 1) + 1),
                   .data = bytes.subspan(data_at, static_cast<std::size_t>(*size))};
}

std::expected<void, ElfError> check_magic(std::string_view file) {
  if (file.starts_with(thin_magic)) return std::unexpected(refusal("thin archive"));
  if (file.starts_with(magic)) return {};
  const bool cut = file.size() < magic.size() && magic.starts_with(file);
  return std::unexpected(refusal(cut ? cut_short : "not an archive"));
}

}  // namespace

bool is_archive(std::span<const std::uint8_t> bytes) {
  return text(bytes).starts_with(magic) || text(bytes).starts_with(thin_magic);
}

std::expected<Archive, ElfError> Archive::open(std::span<const std::uint8_t> bytes) {
  if (auto checked = check_magic(text(bytes)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Archive archive;
  archive.bytes_ = bytes;
  std::optional<RawMember> index;
  bool long_names = false;
  for (std::size_t at = magic.size(); at < bytes.size();) {
    auto member = read_member(bytes, at);
    if (!member) return std::unexpected(std::move(member.error()));
    if (member->name == "/" || member->name == "/SYM64/") {
      // The index comes first, once.
      if (at != magic.size()) return std::unexpected(refusal(index_malformed));
      index = *member;
    } else if (member->name == "//") {
      if (long_names) return std::unexpected(refusal("archive long-name table repeated"));
      long_names = true;
      archive.long_names_ = member->data;
    } else {
      archive.members_.push_back({.header = at, .bytes = member->data});
    }
    // The next header is on an even offset; the last member's padding may be missing.
    at += header_size + member->data.size() + (member->data.size() % 2);
  }

  if (!index) {
    if (!archive.members_.empty()) {
      return std::unexpected(refusal("archive without a symbol index (run 'ar s' or ranlib)"));
    }
    return archive;
  }
  auto entries = index->name == "/" ? read_index<std::uint32_t>(index->data, archive.members_)
                                    : read_index<std::uint64_t>(index->data, archive.members_);
  if (!entries) return std::unexpected(std::move(entries.error()));
  archive.index_ = std::move(*entries);
  return archive;
}

std::expected<Member, ElfError> Archive::member(std::size_t header) const {
  const auto found = std::ranges::lower_bound(members_, header, {}, &Regular::header);
  if (found == members_.end() || found->header != header) {
    return std::unexpected(refusal("no archive member at that offset"));
  }
  const auto bytes = found->bytes;
  const std::string_view field = text(bytes_.subspan(header, name_width));
  if (field.starts_with('/')) {
    // `/N`: the name at offset N of the long-name table, ending in "/\n".
    const auto offset = decimal(field.substr(1));
    const std::string_view names = text(long_names_);
    if (!offset || *offset >= names.size()) return std::unexpected(refusal(name_malformed));
    const auto start = static_cast<std::size_t>(*offset);
    const std::size_t end = names.find('\n', start);
    if (end == std::string_view::npos || end < start + 2 || names[end - 1] != '/') {
      return std::unexpected(refusal(name_malformed));
    }
    return Member{.name = names.substr(start, end - 1 - start), .bytes = bytes};
  }
  // `name/`, padded with spaces.
  const std::size_t slash = field.find('/');
  if (slash == std::string_view::npos ||
      field.find_first_not_of(' ', slash + 1) != std::string_view::npos) {
    return std::unexpected(refusal(name_malformed));
  }
  return Member{.name = field.substr(0, slash), .bytes = bytes};
}

}  // namespace qorm_elf::archive
