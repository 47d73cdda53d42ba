#include "json_io.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "numbers.hpp"

namespace qorm_elf::tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Hands the JSON reader one character at a time and remembers how far it has read, since the
// reader tells positions only with its own syntax errors. The reader takes a NUL byte for the
// end of the text, so it is handed 0xFF instead: a byte JSON holds nowhere, so reading stops
// with a syntax error at that very byte.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  using Position = std::string_view::const_iterator;

  TrackedIterator(Position at, Position* furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_ == '\0' ? '\xFF' : *at_; }
  TrackedIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  Position at_;
  Position* furthest_;
};

// The line and column (from 1) of the last of the first `read` characters of `text`, counted as
// the JSON reader counts them: a read past the end counts as one more column.
Json json_error(std::string message, std::string_view text, std::size_t read) {
  const std::string_view before = text.substr(0, std::min(read, text.size()));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
  return Json{.message = std::move(message),
              .line = lines + 1,
              .column = std::max<std::size_t>(read - line_start, 1)};
}

// Messages quote at most this many bytes of the file, cut at a character boundary and marked
// by "...": a name keeps its start, the text read before a syntax error its end.
constexpr std::size_t excerpt_bytes = 32;

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

std::string excerpt_of_name(std::string_view name) {
  if (name.size() <= excerpt_bytes) return std::string(name);
  std::size_t end = excerpt_bytes;
  while (end > 0 && continues_character(name[end])) --end;
  return std::string(name.substr(0, end)) + "...";
}

// `read` is the reader's rendering of what it last read, control bytes written as <U+00XX>;
// the excerpt does not start inside one.
std::string excerpt_of_read(std::string_view read) {
  if (read.size() <= excerpt_bytes) return std::string(read);
  constexpr std::string_view escape = "<U+0000>";
  std::size_t start = read.size() - excerpt_bytes;
  const std::size_t opening = read.rfind("<U+", start - 1);
  if (opening != std::string_view::npos && opening + escape.size() > start)
    start = opening + escape.size();
  while (start < read.size() && continues_character(read[start])) ++start;
  return "..." + std::string(read.substr(start));
}

// The reader's own text without its "[json.exception...] parse error at line L, column C: "
// prefix, which Json carries apart, and with what it last read cut to an excerpt.
std::string reader_message(const nlohmann::detail::exception& error, std::string_view last_read) {
  const std::string_view what = error.what();
  const std::size_t colon = what.find(": ");
  std::string message(colon == std::string_view::npos ? what : what.substr(colon + 2));
  const std::string quoted = "last read: '" + std::string(last_read) + "'";
  const std::size_t at = message.find(quoted);
  if (at != std::string::npos)
    message.replace(at, quoted.size(), "last read: '" + excerpt_of_read(last_read) + "'");
  return message;
}

constexpr std::string_view not_an_object = "expected an object of symbol names and addresses";
constexpr std::string_view not_an_address = "an address is a JSON integer or a 0x string";
constexpr std::string_view not_hexadecimal = "an address string is 0x and hexadecimal digits";
constexpr std::string_view too_large = "address above 2^64 - 1";
constexpr std::string_view negative = "an address is not negative";
constexpr std::string_view not_whole = "an address is a whole number";
constexpr std::string_view nul_byte = "unexpected NUL byte";

// The refusal of a number that is not a 64-bit unsigned integer, by how it is written: a
// negative integer, a fraction or exponent, or digits alone (too large, however many).
std::string_view number_refusal(std::string_view written) {
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(written)) return too_large;
  if (written.starts_with('-') && digits(written.substr(1))) return negative;
  return not_whole;
}

// Builds the symbol table from the reader's events, refusing at the first event that does not
// fit the file's shape; every callback answers whether reading goes on.
class SymbolsReader {
 public:
  explicit SymbolsReader(std::string_view text) : text_(text), furthest_(text.begin()) {}

  [[nodiscard]] std::expected<SymbolAddresses, ElfError> read() {
    const TrackedIterator first(text_.begin(), &furthest_);
    const TrackedIterator last(text_.end(), &furthest_);
    if (json::sax_parse(first, last, this)) return std::move(symbols_);
    return std::unexpected(std::move(error_));
  }

  bool start_object(std::size_t /*elements*/) {
    if (in_object_) return refuse(not_an_address, read_so_far());
    in_object_ = true;
    return true;
  }
  static bool end_object() { return true; }
  bool key(std::string& name) {
    if (symbols_.contains(name))
      return refuse("symbol \"" + excerpt_of_name(name) + "\" given twice", read_so_far());
    name_ = std::move(name);
    return true;
  }

  bool number_unsigned(std::uint64_t address) {
    if (!in_object_) return refuse(not_an_object, number_end());
    symbols_.emplace(std::move(name_), address);
    return true;
  }
  bool number_integer(std::int64_t /*address*/) {
    return refuse(in_object_ ? negative : not_an_object, number_end());
  }
  // Also what the reader makes of an integer too large for 64 bits.
  bool number_float(double /*address*/, const std::string& written) {
    return refuse(in_object_ ? number_refusal(written) : not_an_object, number_end());
  }
  bool string(std::string& written) {
    if (!in_object_) return refuse(not_an_object, read_so_far());
    const auto address =
        written.starts_with("0x") ? parse_number(written) : std::unexpected(NumberError::malformed);
    if (!address) {
      const bool large = address.error() == NumberError::too_large;
      return refuse(large ? too_large : not_hexadecimal, read_so_far());
    }
    symbols_.emplace(std::move(name_), *address);
    return true;
  }
  bool null() { return refuse(in_object_ ? not_an_address : not_an_object, read_so_far()); }
  bool boolean(bool /*value*/) { return null(); }
  bool binary(json::binary_t& /*value*/) { return null(); }
  bool start_array(std::size_t /*elements*/) { return null(); }
  static bool end_array() { return true; }

  // A number beyond a double's range comes here (out_of_range 406) and not to number_float.
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    const std::size_t nul = text_.find('\0');
    if (nul < read_so_far()) return refuse(nul_byte, nul + 1);
    constexpr int number_overflow = 406;
    if (error.id == number_overflow) return number_float(0, last_token);
    return refuse(reader_message(error, last_token), position);
  }

 private:
  [[nodiscard]] std::size_t read_so_far() const {
    return static_cast<std::size_t>(furthest_ - text_.begin());
  }

  // The reader has seen the character after a number; unless the text ended, it is not the
  // number's own.
  [[nodiscard]] std::size_t number_end() const {
    const std::size_t read = read_so_far();
    const auto in_number = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    return read > 0 && !in_number(text_[read - 1]) ? read - 1 : read;
  }

  bool refuse(std::string_view message, std::size_t read) {
    error_ = json_error(std::string(message), text_, read);
    return false;
  }

  std::string_view text_;
  std::string_view::const_iterator furthest_;
  bool in_object_ = false;
  std::string name_;
  SymbolAddresses symbols_;
  Json error_;  // set before any callback answers false
};

std::string_view binding_name(Binding binding) {
  switch (binding) {
    case Binding::local: return "local";
    case Binding::global: return "global";
    case Binding::weak: return "weak";
  }
  return "local";
}

std::string dump(const ordered_json& value) {
  constexpr int indent = 2;
  return value.dump(indent, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::expected<SymbolAddresses, ElfError> read_symbols(std::string_view text) {
  return SymbolsReader(text).read();
}

std::string map_json(const LoadedImage& image) {
  ordered_json sections = ordered_json::array();
  for (const PlacedSection& section : image.sections()) {
    sections.push_back(
        {{"name", section.name}, {"address", section.address}, {"size", section.size}});
  }
  ordered_json symbols = ordered_json::array();
  for (const PlacedSymbol& symbol : image.symbols()) {
    symbols.push_back({{"name", symbol.name},
                       {"binding", binding_name(symbol.binding)},
                       {"address", symbol.address}});
  }
  return dump({{"image_base", image.image_base()},
               {"size", image.bytes().size()},
               {"sections", std::move(sections)},
               {"symbols", std::move(symbols)}});
}

std::string map_json(const LinkedImage& image, const MapOutput& output) {
  ordered_json sections = ordered_json::array();
  for (const OutputSection& section : image.sections()) {
    ordered_json inputs = ordered_json::array();
    for (const PlacedInputSection& input : section.inputs) {
      inputs.push_back({{"input", input.input},
                        {"name", input.name},
                        {"address", input.address},
                        {"size", input.size}});
    }
    sections.push_back(
        {{"name", section.name},
         {"region", section.region.empty() ? ordered_json() : ordered_json(section.region)},
         {"address", section.address},
         {"load_address", section.load_address},
         {"size", section.size},
         {"alignment", section.alignment},
         {"type", section.type},
         {"flags", section.flags},
         {"inputs", std::move(inputs)}});
  }
  ordered_json symbols = ordered_json::array();
  for (const LinkedSymbol& symbol : image.symbols()) {
    symbols.push_back(
        {{"name", symbol.name},
         {"binding", binding_name(symbol.binding)},
         {"address", symbol.address},
         {"input", symbol.input.empty() ? ordered_json() : ordered_json(symbol.input)},
         {"common", symbol.common}});
  }
  ordered_json extracted = ordered_json::array();
  for (const Extraction& extraction : image.extracted()) {
    extracted.push_back({{"member", extraction.member},
                         {"symbol", extraction.symbol},
                         {"referenced_by", extraction.referenced_by}});
  }
  ordered_json dropped = ordered_json::array();
  for (const DroppedSection& section : image.dropped()) {
    const bool comdat = section.reason == DroppedSection::Reason::comdat;
    dropped.push_back({{"input", section.input},
                       {"name", section.name},
                       {"reason", comdat ? "comdat" : "unused"}});
  }
  ordered_json regions = ordered_json::array();
  for (const RegionUsage& usage : image.regions()) {
    const MemoryRegion& region = usage.region;
    std::string attributes;
    if (region.readable) attributes += 'r';
    if (region.writable) attributes += 'w';
    if (region.executable) attributes += 'x';
    regions.push_back({{"name", region.name},
                       {"origin", region.origin},
                       {"length", region.length},
                       {"attributes", attributes},
                       {"used", usage.used}});
  }
  ordered_json outputs = ordered_json::array();
  outputs.push_back({{"format", output.format}, {"file", output.file}});
  return dump({{"image_base", image.image_base()},
               {"size", image.bytes().size()},
               {"outputs", std::move(outputs)},
               {"inputs", image.inputs()},
               {"regions", std::move(regions)},
               {"sections", std::move(sections)},
               {"symbols", std::move(symbols)},
               {"extracted", std::move(extracted)},
               {"dropped", std::move(dropped)},
               {"skipped", image.skipped()}});
}

}  // namespace qorm_elf::tool
