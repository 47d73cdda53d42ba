/*
 * Turns linker script text into tokens on request. The caller names the mode for each one, so the
 * same characters can split differently from one call to the next. peek skips blanks and comments,
 * then tries the end of the text, a quoted name, a number, a name and last punctuation, in that
 * order. Peeking leaves the read position alone; the caller moves it with take or skip_to. Tokens
 * view the text instead of copying it, so the text has to outlive them and the lexer. Offsets
 * become lines and columns through a table built once in the constructor.
 */
#include "script/lexer.hpp"

#include <algorithm>
#include <array>

#include "script/text.hpp"

namespace qorm_elf::script::lexing {
namespace {

// Plain ASCII ranges, so the locale has no say and a byte above 0x7f is no letter, whether char is
// signed or not.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool among(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The characters GNU ld lets a name start with and continue with, by mode.
bool starts_name(Mode mode, char c) {
  // No set holds a digit, so a name beginning with one has to be quoted. ':' and ',' begin a name
  // only in wildcard mode, where they therefore do not come back as punctuation.
  switch (mode) {
    case Mode::script: return letter(c) || among(c, "/.\\$~");
    case Mode::wildcard: return letter(c) || among(c, "/.\\$~-+:[],?*^!");
    case Mode::expression: return letter(c) || among(c, ".$");
  }
  return false;
}
bool continues_name(Mode mode, char c) {
  if (letter(c) || digit(c)) return true;
  switch (mode) {
    // With '-' and '=' in the set, `a-b=c` is one name in script mode, while expression mode
    // splits it into `a`, `-`, `b`, `=` and `c`.
    case Mode::script: return among(c, "/.\\$~-+:[],=&!<>");
    case Mode::wildcard: return among(c, "/.\\$~-+:[],?*^!");
    // '/' continues a name here too: `a/b` is one name, and a division needs a blank before the
    // slash.
    case Mode::expression: return among(c, "./\\$~");
  }
  return false;
}

// Longest first, so that "<<=" is never read as "<<" and "=".
constexpr std::array punctuation{
    std::string_view{"<<="}, std::string_view{">>="}, std::string_view{"<<"},
    std::string_view{">>"},  std::string_view{"<="},  std::string_view{">="},
    std::string_view{"=="},  std::string_view{"!="},  std::string_view{"&&"},
    std::string_view{"||"},  std::string_view{"+="},  std::string_view{"-="},
    std::string_view{"*="},  std::string_view{"/="},  std::string_view{"%="},
    std::string_view{"&="},  std::string_view{"|="},  std::string_view{"+"},
    std::string_view{"-"},   std::string_view{"*"},   std::string_view{"/"},
    std::string_view{"%"},   std::string_view{"<"},   std::string_view{">"},
    std::string_view{"&"},   std::string_view{"|"},   std::string_view{"!"},
    std::string_view{"~"},   std::string_view{"?"},   std::string_view{":"},
    std::string_view{"="},   std::string_view{"("},   std::string_view{")"},
    std::string_view{","},   std::string_view{";"},   std::string_view{"{"},
    std::string_view{"}"},
};

// Expects a hexadecimal digit, which the scan in number_form ensures. The result can be as high as
// 15 whatever the base, so number compares it with the base.
unsigned digit_value(char c) {
  if (digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

bool hex_digit(char c) { return digit(c) || among(c, "abcdefABCDEF"); }

}  // namespace

Lexer::Lexer(std::string_view text) : text_(text) {
  // Holds offset 0 and the offset after each newline, in rising order, which the binary search in
  // where depends on.
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
  }
}

std::pair<std::uint32_t, std::uint32_t> Lexer::where(std::size_t offset) const {
  const auto after = std::ranges::upper_bound(line_starts_, offset);
  const auto line = static_cast<std::size_t>(after - line_starts_.begin());
  return {static_cast<std::uint32_t>(line),
          static_cast<std::uint32_t>(offset - line_starts_[line - 1] + 1)};
}

LexError Lexer::error_at(std::size_t offset, std::string message) const {
  const auto [line, column] = where(offset);
  return {.message = std::move(message), .line = line, .column = column};
}

std::expected<std::size_t, LexError> Lexer::skip_blanks(std::size_t offset) const {
  std::size_t at = offset;
  while (at < text_.size()) {
    const char c = text_[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
    } else if (c == '/' && at + 1 < text_.size() && text_[at + 1] == '*') {
      const std::size_t close = text_.find("*/", at + 2);
      if (close == std::string_view::npos)
        return std::unexpected(error_at(at, "unterminated comment"));
      at = close + 2;
    } else {
      break;
    }
  }
  return at;
}

namespace {

// How a number is written: its digits, base and scale, and where it ends.
struct NumberForm {
  std::size_t digits_begin = 0;
  std::size_t digits_end = 0;
  std::size_t end = 0;
  unsigned base = 10;
  std::uint64_t scale = 1;
};

// GNU ld's numbers: `0x`/`0X`/`$` hexadecimal, a leading 0 octal, else decimal; or digits
// ending in `h`, `o`, `b`, `d` for that base; `K` or `M` (either case) scales by 2^10 or 2^20
// and takes no base suffix.
NumberForm number_form(std::string_view text, std::size_t begin) {
  NumberForm form{.digits_begin = begin, .digits_end = begin, .end = begin, .base = 10, .scale = 1};
  // An alias of form.end, so each step below also moves the end of the number.
  std::size_t& at = form.end;
  const bool prefixed =
      text[at] == '$' || (text[at] == '0' && at + 1 < text.size() && among(text[at + 1], "xX"));
  if (prefixed) {
    at += text[at] == '$' ? 1 : 2;
    form.digits_begin = at;
    form.base = 16;
  }
  while (at < text.size() && hex_digit(text[at])) ++at;
  // The scan takes hexadecimal digits before the base is known, so the `b` of `101b` still counts
  // as a digit at this point.
  form.digits_end = at;
  bool base_suffix = false;
  if (at < text.size() && among(text[at], "kKmM")) {
    form.scale = among(text[at], "kK") ? std::uint64_t{1} << 10 : std::uint64_t{1} << 20;
    ++at;
  } else if (!prefixed && at < text.size() && among(text[at], "hHoO")) {
    // `h` and `o` are no hexadecimal digits and stopped the scan, so they are still ahead: `1Fh`
    // is read in base 16 as 31.
    form.base = among(text[at], "hH") ? 16 : 8;
    base_suffix = true;
    ++at;
  } else if (!prefixed && form.digits_end > form.digits_begin &&
             among(text[form.digits_end - 1], "bBdD")) {
    form.base = among(text[form.digits_end - 1], "bB") ? 2 : 10;
    base_suffix = true;
    // Hands the suffix back from the digits while form.end stays past it: `101b` keeps the digits
    // `101`, worth 5, but spans four characters.
    --form.digits_end;
  }
  // A scale does not cancel the octal reading: `010K` is 8 * 1024 = 8192. A lone `0` stays
  // decimal.
  if (!prefixed && !base_suffix && text[begin] == '0' && form.digits_end - form.digits_begin > 1)
    form.base = 8;
  return form;
}

}  // namespace

std::expected<Token, LexError> Lexer::number(std::size_t begin) const {
  const NumberForm form = number_form(text_, begin);
  const std::string_view written = text_.substr(begin, form.end - begin);
  // Reached by a bare `0x`, whose prefix is followed by no digit.
  if (form.digits_end == form.digits_begin) {
    return std::unexpected(error_at(begin, text::concat("number '", written, "' has no digits")));
  }
  const auto too_large = [&] {
    return std::unexpected(
        error_at(begin, text::concat("number '", written, "' exceeds 2^64 - 1")));
  };
  std::uint64_t value = 0;
  for (std::size_t i = form.digits_begin; i < form.digits_end; ++i) {
    const unsigned d = digit_value(text_[i]);
    // Also catches letters swept up by the scan: `12abc` fails on `a` in base 10, and `09` fails
    // on `9` in base 8.
    if (d >= form.base) {
      return std::unexpected(error_at(begin, text::concat("digit '", text_[i], "' in base ",
                                                          form.base, " number '", written, "'")));
    }
    // Tests before multiplying, since the product would wrap silently. In base 10, with
    // 1844674407370955161 read so far, a next digit 5 just fits and a 6 is refused.
    if (value > (UINT64_MAX - d) / form.base) return too_large();
    value = value * form.base + d;
  }
  // The scaled value needs a check of its own: with `K`, anything from 2^54 up is refused.
  if (value > UINT64_MAX / form.scale) return too_large();
  return token(Kind::number, written, value * form.scale, begin, form.end);
}

Token Lexer::token(Kind kind, std::string_view text, std::uint64_t value, std::size_t begin,
                   std::size_t end) const {
  const auto [line, column] = where(begin);
  return {.kind = kind,
          .text = text,
          .value = value,
          .begin = begin,
          .end = end,
          .line = line,
          .column = column};
}

std::expected<Token, LexError> Lexer::peek(Mode mode, std::size_t offset) const {
  const auto start = skip_blanks(offset);
  if (!start) return std::unexpected(start.error());
  const std::size_t begin = *start;
  // Peeking again at the end gives the same empty token, so a caller may ask repeatedly.
  if (begin == text_.size()) return token(Kind::end, {}, 0, begin, begin);
  const char c = text_[begin];
  if (c == '"') {
    // There are no escapes: the next quote closes the name, and newlines may lie in between. The
    // text leaves out the quotes, but the token's end is past the closing one.
    const std::size_t close = text_.find('"', begin + 1);
    if (close == std::string_view::npos) {
      return std::unexpected(error_at(begin, "unterminated quoted name"));
    }
    return token(Kind::quoted, text_.substr(begin + 1, close - begin - 1), 0, begin, close + 1);
  }
  // Tested ahead of names because '$' can begin either in an expression: `$ff` is 255, `$x` a
  // name. In the other modes '$' begins a name.
  if (digit(c) || (c == '$' && mode == Mode::expression && begin + 1 < text_.size() &&
                   hex_digit(text_[begin + 1]))) {
    return number(begin);
  }
  // `-lNAME` names a library in INPUT and GROUP.
  const bool library = mode == Mode::script && c == '-' && begin + 2 < text_.size() &&
                       text_[begin + 1] == 'l' && continues_name(mode, text_[begin + 2]);
  // '-' starts no name in script mode, so `-lc` gets in through the library test and is kept
  // whole, `-l` included.
  if (library || starts_name(mode, c)) {
    std::size_t end = begin + 1;
    // A comment's "/*" ends a name.
    while (end < text_.size() && continues_name(mode, text_[end]) &&
           (text_[end] != '/' || end + 1 == text_.size() || text_[end + 1] != '*')) {
      ++end;
    }
    return token(Kind::name, text_.substr(begin, end - begin), 0, begin, end);
  }
  for (const std::string_view p : punctuation) {
    // The first match wins, so the table's order decides between `<` and `<<`.
    if (text_.substr(begin).starts_with(p)) {
      return token(Kind::punctuation, text_.substr(begin, p.size()), 0, begin, begin + p.size());
    }
  }
  // A signed char above 0x7f is negative and fails the first test. The cast below keeps its
  // hexadecimal form to one byte.
  const bool printable = c >= 0x20 && c < 0x7f;
  return std::unexpected(error_at(
      begin, printable
                 ? text::concat("unexpected character '", c, "'")
                 : text::concat("unexpected byte ", text::Hex{static_cast<unsigned char>(c)})));
}

bool bare_name(Mode mode, std::string_view name) {
  if (name.empty() || !starts_name(mode, name.front()) ||
      name.find("/*") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(name.substr(1), [mode](char c) { return continues_name(mode, c); });
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::end: return "end of file";
    case Kind::quoted: return text::concat("\"", token.text, "\"");
    default: return text::concat("'", token.text, "'");
  }
}

}  // namespace qorm_elf::script::lexing
