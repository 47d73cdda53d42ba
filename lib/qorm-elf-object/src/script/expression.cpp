#include <algorithm>
#include <array>
#include <utility>

#include "script/parser.hpp"
#include "script/text.hpp"

// Expressions: C's operators and precedence as GNU ld takes them (no `^`), numbers, symbols,
// `.`, and the builtin functions with their argument counts.
namespace qorm_elf::script::parsing {
namespace {

struct BinaryOperator {
  std::string_view text;
  Operator op;
};

// From the loosest binding to the tightest; each level is left-associative.
constexpr std::array<std::array<BinaryOperator, 4>, 9> binary_levels{{
    {{{"||", Operator::logical_or}}},
    {{{"&&", Operator::logical_and}}},
    {{{"|", Operator::bitwise_or}}},
    {{{"&", Operator::bitwise_and}}},
    {{{"==", Operator::equal}, {"!=", Operator::not_equal}}},
    {{{"<", Operator::less},
      {"<=", Operator::less_equal},
      {">", Operator::greater},
      {">=", Operator::greater_equal}}},
    {{{"<<", Operator::shift_left}, {">>", Operator::shift_right}}},
    {{{"+", Operator::add}, {"-", Operator::subtract}}},
    {{{"*", Operator::multiply}, {"/", Operator::divide}, {"%", Operator::modulo}}},
}};

constexpr std::array<std::pair<std::string_view, Operator>, 4> unary_operators{{
    {"-", Operator::negate},
    {"~", Operator::complement},
    {"!", Operator::logical_not},
    {"+", Operator::unary_plus},
}};

enum class Arguments : std::uint8_t { none, one, one_or_two, two, name, segment, constant };

struct FunctionSpelling {
  std::string_view word;
  Function function;
  Arguments arguments;
};

constexpr std::array functions{
    FunctionSpelling{"ABSOLUTE", Function::absolute, Arguments::one},
    FunctionSpelling{"ADDR", Function::addr, Arguments::name},
    FunctionSpelling{"ALIGN", Function::align, Arguments::one_or_two},
    FunctionSpelling{"ALIGNOF", Function::align_of, Arguments::name},
    FunctionSpelling{"BLOCK", Function::block, Arguments::one},
    FunctionSpelling{"DEFINED", Function::defined, Arguments::name},
    FunctionSpelling{"LENGTH", Function::length, Arguments::name},
    FunctionSpelling{"LOADADDR", Function::loadaddr, Arguments::name},
    FunctionSpelling{"LOG2CEIL", Function::log2ceil, Arguments::one},
    FunctionSpelling{"MAX", Function::max, Arguments::two},
    FunctionSpelling{"MIN", Function::min, Arguments::two},
    FunctionSpelling{"NEXT", Function::next, Arguments::one},
    FunctionSpelling{"ORIGIN", Function::origin, Arguments::name},
    FunctionSpelling{"SEGMENT_START", Function::segment_start, Arguments::segment},
    FunctionSpelling{"SIZEOF", Function::size_of, Arguments::name},
    FunctionSpelling{"SIZEOF_HEADERS", Function::sizeof_headers, Arguments::none},
    FunctionSpelling{"CONSTANT", Function::max_page_size, Arguments::constant},
};

std::string_view count_text(Arguments arguments) {
  switch (arguments) {
    case Arguments::one_or_two: return "1 or 2 arguments";
    case Arguments::two: return "2 arguments";
    default: return "1 argument";
  }
}

// A node of `kind` at `location`, its other fields to be filled in.
Expression make_node(Expression::Kind kind, Location location) {
  Expression node;
  node.kind = kind;
  node.location = std::move(location);
  return node;
}

Expression make_leaf(Expression::Kind kind, Location location, std::uint64_t number,
                     std::string_view name) {
  Expression node = make_node(kind, std::move(location));
  node.number = number;
  node.name = std::string(name);
  return node;
}

}  // namespace

std::string_view function_word(Function function) {
  if (function == Function::common_page_size || function == Function::max_page_size)
    return "CONSTANT";
  for (const auto& spelling : functions) {
    if (spelling.function == function) return spelling.word;
  }
  return {};
}

OperatorSpelling operator_spelling(Operator op) {
  for (std::size_t level = 0; level < binary_levels.size(); ++level) {
    for (const auto& candidate : binary_levels[level]) {
      if (!candidate.text.empty() && candidate.op == op) return {candidate.text, level};
    }
  }
  for (const auto& [text, candidate] : unary_operators) {
    if (candidate == op) return {text, binary_levels.size()};
  }
  return {};
}

Result<Expression> Parser::expression() { return conditional(); }

Result<Expression> Parser::conditional() {
  auto condition = binary(0);
  if (!condition) return condition;
  const auto question = peek(Mode::expression);
  if (!question) return std::unexpected(question.error());
  if (!question->is("?")) return condition;
  lexer_.take(*question);
  if (auto entered = enter(*question); !entered) return std::unexpected(entered.error());
  const Nesting nesting(*this);
  auto then = conditional();
  if (!then) return then;
  if (auto colon = expect(":", "the '?' branch of a conditional"); !colon)
    return std::unexpected(colon.error());
  auto otherwise = conditional();
  if (!otherwise) return otherwise;
  Expression node = make_node(Expression::Kind::conditional, location(*question));
  node.operands = {std::move(*condition), std::move(*then), std::move(*otherwise)};
  return node;
}

Result<Expression> Parser::binary(std::size_t level) {
  if (level == binary_levels.size()) return unary();
  auto left = binary(level + 1);
  if (!left) return left;
  for (;;) {
    const auto token = peek(Mode::expression);
    if (!token) return std::unexpected(token.error());
    const BinaryOperator* found = nullptr;
    for (const auto& candidate : binary_levels[level]) {
      if (!candidate.text.empty() && token->is(candidate.text)) found = &candidate;
    }
    if (found == nullptr) return left;
    lexer_.take(*token);
    auto right = binary(level + 1);
    if (!right) return right;
    Expression node = make_node(Expression::Kind::binary, location(*token));
    node.op = found->op;
    node.operands = {std::move(*left), std::move(*right)};
    left = std::move(node);
  }
}

Result<Expression> Parser::unary() {
  const auto token = peek(Mode::expression);
  if (!token) return std::unexpected(token.error());
  for (const auto& [text, op] : unary_operators) {
    if (!token->is(text)) continue;
    lexer_.take(*token);
    if (auto entered = enter(*token); !entered) return std::unexpected(entered.error());
    const Nesting nesting(*this);
    auto operand = unary();
    if (!operand) return operand;
    Expression node = make_node(Expression::Kind::unary, location(*token));
    node.op = op;
    node.operands.push_back(std::move(*operand));
    return node;
  }
  return primary();
}

Result<Expression> Parser::primary() {
  const auto token = next(Mode::expression);
  if (!token) return std::unexpected(token.error());
  const Location at = location(*token);
  switch (token->kind) {
    case lexing::Kind::number: return make_leaf(Expression::Kind::number, at, token->value, {});
    case lexing::Kind::quoted: return make_leaf(Expression::Kind::symbol, at, 0, token->text);
    case lexing::Kind::name: {
      if (token->text == ".") return make_node(Expression::Kind::location_counter, at);
      if (auto unsupported = refuse_unsupported(*token); !unsupported)
        return std::unexpected(unsupported.error());
      for (const auto& spelling : functions) {
        if (token->text == spelling.word) return call(*token, spelling.function);
      }
      return make_leaf(Expression::Kind::symbol, at, 0, token->text);
    }
    case lexing::Kind::punctuation:
      if (token->is("(")) {
        if (auto entered = enter(*token); !entered) return std::unexpected(entered.error());
        const Nesting nesting(*this);
        auto inner = expression();
        if (!inner) return inner;
        if (auto close = expect(")", "a parenthesized expression"); !close)
          return std::unexpected(close.error());
        return inner;
      }
      break;
    case lexing::Kind::end: break;
  }
  return std::unexpected(
      error(*token, text::concat("expected an expression, found ", lexing::describe(*token))));
}

Result<Expression> Parser::call(const Token& token, Function function) {
  const auto& spelling = *std::ranges::find(functions, function, &FunctionSpelling::function);
  Expression node = make_node(Expression::Kind::call, location(token));
  node.function = function;
  if (spelling.arguments == Arguments::none) return node;
  const std::string after = text::concat(token.text);
  if (auto open = expect("(", after); !open) return std::unexpected(open.error());
  if (auto entered = enter(token); !entered) return std::unexpected(entered.error());
  const Nesting nesting(*this);
  const auto too_many = [&](const Token& at) {
    return std::unexpected(
        error(at, text::concat(token.text, " takes ", count_text(spelling.arguments))));
  };
  if (spelling.arguments == Arguments::name || spelling.arguments == Arguments::constant) {
    auto argument = name(Mode::expression, text::concat("a name within ", token.text, "()"));
    if (!argument) return std::unexpected(argument.error());
    if (spelling.arguments == Arguments::constant) {
      if (*argument == "COMMONPAGESIZE") {
        node.function = Function::common_page_size;
      } else if (*argument != "MAXPAGESIZE") {
        return std::unexpected(error(token, text::concat("unknown constant '", *argument, "'")));
      }
    } else {
      node.name = std::move(*argument);
    }
  } else {
    if (spelling.arguments == Arguments::segment) {
      // GNU ld reads the segment's name as a file name: `text,` is one name.
      auto segment = name(Mode::script, "a segment name within SEGMENT_START()");
      if (!segment) return std::unexpected(segment.error());
      node.name = std::move(*segment);
      if (auto comma = expect(",", "the segment name"); !comma)
        return std::unexpected(comma.error());
    }
    for (;;) {
      auto argument = expression();
      if (!argument) return argument;
      node.operands.push_back(std::move(*argument));
      const auto separator = peek(Mode::expression);
      if (!separator) return std::unexpected(separator.error());
      if (!separator->is(",")) break;
      const std::size_t most =
          spelling.arguments == Arguments::one_or_two || spelling.arguments == Arguments::two ? 2
                                                                                              : 1;
      if (node.operands.size() >= most) return too_many(*separator);
      lexer_.take(*separator);
    }
    if (spelling.arguments == Arguments::two && node.operands.size() < 2) {
      const auto close = peek(Mode::expression);
      if (!close) return std::unexpected(close.error());
      return too_many(*close);
    }
  }
  const auto close = peek(Mode::expression);
  if (!close) return std::unexpected(close.error());
  if (close->is(",")) return too_many(*close);
  if (auto closed = expect(")", text::concat("the arguments of ", token.text)); !closed) {
    return std::unexpected(closed.error());
  }
  return node;
}

}  // namespace qorm_elf::script::parsing
