/*
 * Renders a Refusal as text in a fixed buffer, then copies that text into a caller's span or into
 * the string of a Link. Both ways out go through message_of, so a new Kind needs its wording only
 * there.
 */
#include "refusals.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace qorm_elf::refusals {
namespace {

// Appends to a buffer that always has room: the messages are bounded.
class Text {
 public:
  Text& operator<<(std::string_view part) {
    end_ = std::ranges::copy(part, end_).out;
    return *this;
  }
  Text& number(std::uint64_t number, int base) {
    // to_chars adds no NUL. The longest message takes 32 + 10 + 9 + 16 = 67 of the 96 characters.
    end_ = std::to_chars(end_, chars_.end(), number, base).ptr;
    return *this;
  }
  [[nodiscard]] std::string_view view() const {
    return {chars_.data(), static_cast<std::size_t>(end_ - chars_.data())};
  }

 private:
  std::array<char, message_capacity> chars_{};
  char* end_ = chars_.data();
};

Text message_of(const Refusal& refusal) {
  Text text;
  switch (refusal.kind) {
    case Refusal::Kind::outside_section: text << "relocation outside section"; break;
    case Refusal::Kind::unrepresentable:
      text << "unrepresentable relocation type ";
      text.number(refusal.relocation, 10) << " value 0x";
      text.number(refusal.reported, 16);
      break;
    case Refusal::Kind::unknown_relocation:
      text << "unknown Zelkon relocation ";
      text.number(refusal.relocation, 10);
      break;
    case Refusal::Kind::table_overlaps_image: text << "relocation table overlaps the image"; break;
  }
  return text;
}

}  // namespace

std::size_t write_text(std::string_view text, std::span<char> out) noexcept {
  // For an empty span, out.size() - 1 would wrap to the largest size.
  if (!out.empty()) {
    // The 26 characters of "relocation outside section" in a span of 8 keep 7, "relocat", and the
    // NUL. The result is still 26: a result of out.size() or more means that the text was cut.
    const std::size_t kept = std::min(text.size(), out.size() - 1);
    std::ranges::copy(text.substr(0, kept), out.begin());
    out[kept] = '\0';
  }
  return text.size();
}

std::size_t write_message(const Refusal& refusal, std::span<char> out) noexcept {
  return write_text(message_of(refusal).view(), out);
}

ElfError to_error(const Refusal& refusal) { return Link{std::string(message_of(refusal).view())}; }

}  // namespace qorm_elf::refusals
