/*
 * Tells whether a token opens an assignment, and reads assignments and ASSERT into values that
 * carry their location. starts_assignment() only looks ahead; assignment() then reads the same
 * token again and relies on the answer having been true. The tables also serve assignment_text()
 * and visibility_text(), which give the printer its words.
 */
#include <array>
#include <utility>

#include "script/parser.hpp"
#include "script/text.hpp"

// Statements found at every level: assignments and ASSERT.
namespace qorm_elf::script::parsing {
namespace {

constexpr std::array<std::pair<std::string_view, AssignmentOperator>, 10> assignment_operators{{
    {"=", AssignmentOperator::assign},
    {"+=", AssignmentOperator::add},
    {"-=", AssignmentOperator::subtract},
    {"*=", AssignmentOperator::multiply},
    {"/=", AssignmentOperator::divide},
    {"%=", AssignmentOperator::modulo},
    {"<<=", AssignmentOperator::shift_left},
    {">>=", AssignmentOperator::shift_right},
    {"&=", AssignmentOperator::bitwise_and},
    {"|=", AssignmentOperator::bitwise_or},
}};

// The plain visibility has no word here, so the printer tests for it before asking for the text.
constexpr std::array<std::pair<std::string_view, Visibility>, 3> visibility_words{{
    {"PROVIDE", Visibility::provide},
    {"PROVIDE_HIDDEN", Visibility::provide_hidden},
    {"HIDDEN", Visibility::hidden},
}};

const AssignmentOperator* assignment_operator(const Token& token) {
  for (const auto& [text, op] : assignment_operators) {
    if (token.is(text)) return &op;
  }
  return nullptr;
}

}  // namespace

std::string_view assignment_text(AssignmentOperator op) {
  return word_of(assignment_operators, op);
}

std::string_view visibility_text(Visibility visibility) {
  return word_of(visibility_words, visibility);
}

// Takes nothing. A quoted name skips the keyword tests, so "PROVIDE" in quotes is an ordinary
// symbol.
Result<bool> Parser::starts_assignment(const Token& token) const {
  if (token.kind == lexing::Kind::name) {
    for (const auto& [word, visibility] : visibility_words) {
      // One of these words is enough by itself; a missing '(' is reported later by assignment().
      if (token.text == word) return true;
    }
    if (keyword(token.text)) return false;
  } else if (token.kind != lexing::Kind::quoted) {
    return false;
  }
  // What an expression cannot start with (the '[' of a file pattern) follows no assignment.
  const auto after = peek_after(token, Mode::expression);
  // A failed look ahead counts as no assignment and not as an error, so the caller goes on to read
  // the token as a section name or file pattern.
  return after && assignment_operator(*after) != nullptr;
}

// `mode` applies to the first token alone, which must be split as the caller split it when
// peeking. What follows is read the same way at every level.
Result<Assignment> Parser::assignment(Mode mode) {
  const auto first = next(mode);
  if (!first) return std::unexpected(first.error());
  Assignment result;
  result.location = location(*first);
  bool wrapped = false;
  for (const auto& [word, visibility] : visibility_words) {
    if (first->is_word(word)) {
      result.visibility = visibility;
      wrapped = true;
    }
  }
  if (wrapped) {
    if (auto open = expect("(", first->text); !open) return std::unexpected(open.error());
    auto symbol = name(Mode::expression, text::concat("a symbol within ", first->text, "()"));
    if (!symbol) return std::unexpected(symbol.error());
    result.symbol = std::move(*symbol);
    // Only a plain "=" is accepted in the wrapped form, so `PROVIDE(x += 1)` fails here and `op`
    // keeps its default.
    if (auto equals = expect("=", text::concat("the symbol of ", first->text)); !equals) {
      return std::unexpected(equals.error());
    }
  } else {
    result.symbol = std::string(first->text);
    const auto op = next(Mode::expression);
    if (!op) return std::unexpected(op.error());
    // The lookup must not give null here, which holds because starts_assignment() has already seen
    // an operator after this name.
    result.op = *assignment_operator(*op);
  }
  auto value = expression();
  if (!value) return std::unexpected(value.error());
  result.value = std::move(*value);
  if (wrapped) {
    if (auto close = expect(")", text::concat("the expression of ", first->text)); !close) {
      return std::unexpected(close.error());
    }
  }
  // In the wrapped form the semicolon comes after the parenthesis, as in `PROVIDE(x = 1);`.
  if (auto semicolon = expect(";", "assignment"); !semicolon)
    return std::unexpected(semicolon.error());
  return result;
}

Result<Assert> Parser::assertion(bool needs_semicolon) {
  // The keyword is taken without a check, so call this only after ASSERT has been peeked.
  const auto keyword_token = next(Mode::script);
  if (!keyword_token) return std::unexpected(keyword_token.error());
  Assert result;
  result.location = location(*keyword_token);
  if (auto open = expect("(", "ASSERT"); !open) return std::unexpected(open.error());
  auto condition = expression();
  if (!condition) return std::unexpected(condition.error());
  result.condition = std::move(*condition);
  if (auto comma = expect(",", "the condition of ASSERT"); !comma)
    return std::unexpected(comma.error());
  auto message = name(Mode::script, "a message within ASSERT()");
  if (!message) return std::unexpected(message.error());
  result.message = std::move(*message);
  if (auto close = expect(")", "the message of ASSERT"); !close)
    return std::unexpected(close.error());
  // When no semicolon is asked for, one that follows is left unread for the caller to deal with.
  if (needs_semicolon) {
    if (auto semicolon = expect(";", "ASSERT within an output section"); !semicolon) {
      return std::unexpected(semicolon.error());
    }
  }
  return result;
}

}  // namespace qorm_elf::script::parsing
