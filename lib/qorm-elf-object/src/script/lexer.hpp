#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The script's tokens, read one at a time in the mode the parser is in, as GNU ld's lexer
// switches states: what a name may hold depends on where it stands.
namespace qorm_elf::script::lexing {

enum class Mode : std::uint8_t {
  script,      // commands, file names: a name runs through - = , : + & ! < > and more
  wildcard,    // within SECTIONS: names also hold * ? [ ] ^ ! but not =
  expression,  // within expressions: a name is letters, digits, _ . $ / \ ~
};

enum class Kind : std::uint8_t { end, name, quoted, number, punctuation };

struct Token {
  Kind kind = Kind::end;
  std::string_view text;  // as written (a quoted name without its quotes)
  std::uint64_t value = 0;
  std::size_t begin = 0;  // offsets into the text, `end` past the token
  std::size_t end = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  [[nodiscard]] bool is(std::string_view punctuation) const {
    return kind == Kind::punctuation && text == punctuation;
  }
  // A keyword is a name written bare, never quoted.
  [[nodiscard]] bool is_word(std::string_view word) const {
    return kind == Kind::name && text == word;
  }
};

struct LexError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text);
  // The next token in `mode`, without moving past it.
  [[nodiscard]] std::expected<Token, LexError> peek(Mode mode) const {
    return peek(mode, position_);
  }
  // The token in `mode` starting at or after `offset`.
  [[nodiscard]] std::expected<Token, LexError> peek(Mode mode, std::size_t offset) const;
  // Moves past a token peek returned.
  void take(const Token& token) { position_ = token.end; }
  // Moves on to `offset`, past characters read raw (region attributes).
  void skip_to(std::size_t offset) { position_ = offset; }
  [[nodiscard]] std::size_t position() const { return position_; }
  // Line and column of an offset.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> where(std::size_t offset) const;
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] LexError error_at(std::size_t offset, std::string message) const;
  // The offset of the next character that is not a blank or within a comment.
  [[nodiscard]] std::expected<std::size_t, LexError> skip_blanks(std::size_t offset) const;

 private:
  [[nodiscard]] std::expected<Token, LexError> number(std::size_t begin) const;
  [[nodiscard]] Token token(Kind kind, std::string_view text, std::uint64_t value,
                            std::size_t begin, std::size_t end) const;
  std::string_view text_;
  std::size_t position_ = 0;
  std::vector<std::size_t> line_starts_;
};

// Whether `name` reads back in `mode` as one bare name.
[[nodiscard]] bool bare_name(Mode mode, std::string_view name);

// How a token is named in a message: 'text', "quoted", or "end of file".
[[nodiscard]] std::string describe(const Token& token);

}  // namespace qorm_elf::script::lexing
