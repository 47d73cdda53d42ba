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

}  // namespace

bool is_archive(std::span<const std::uint8_t> bytes) {
  return text(bytes).starts_with(magic) || text(bytes).starts_with(thin_magic);
}

std::expected<Archive, ElfError> Archive::open(std::span<const std::uint8_t> bytes) {
  const std::string_view file = text(bytes);
  if (file.starts_with(thin_magic)) return std::unexpected(refusal("thin archive"));
  if (!file.starts_with(magic)) {
    const bool cut = file.size() < magic.size() && magic.starts_with(file);
    return std::unexpected(refusal(cut ? cut_short : "not an archive"));
  }

  Archive archive;
  archive.bytes_ = bytes;
  std::optional<std::span<const std::uint8_t>> index32;
  std::optional<std::span<const std::uint8_t>> index64;
  bool long_names = false;
  for (std::size_t at = magic.size(); at < bytes.size();) {
    if (!fits(bytes.size(), at, header_size)) return std::unexpected(refusal(cut_short));
    const std::string_view header = file.substr(at, header_size);
    const auto size = decimal(header.substr(size_at, size_width));
    if (!size || header.substr(terminator_at) != terminator) {
      return std::unexpected(refusal(header_malformed));
    }
    const std::size_t data_at = at + header_size;
    if (!fits(bytes.size(), data_at, *size)) return std::unexpected(refusal(cut_short));
    const auto data = bytes.subspan(data_at, static_cast<std::size_t>(*size));

    const std::string_view name =
        header.substr(0, header.find_last_not_of(' ', name_width - 1) + 1);
    if (name == "/" || name == "/SYM64/") {
      // The index comes first, once.
      if (at != magic.size()) return std::unexpected(refusal(index_malformed));
      (name == "/" ? index32 : index64) = data;
    } else if (name == "//") {
      if (long_names) return std::unexpected(refusal("archive long-name table repeated"));
      long_names = true;
      archive.long_names_ = data;
    } else {
      archive.members_.push_back({.header = at, .bytes = data});
    }
    // The next header is on an even offset; the last member's padding may be missing.
    at = data_at + data.size() + (data.size() % 2);
  }

  if (index32 || index64) {
    auto index = index32 ? read_index<std::uint32_t>(*index32, archive.members_)
                         : read_index<std::uint64_t>(*index64, archive.members_);
    if (!index) return std::unexpected(std::move(index.error()));
    archive.index_ = std::move(*index);
  } else if (!archive.members_.empty()) {
    return std::unexpected(refusal("archive without a symbol index"));
  }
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
