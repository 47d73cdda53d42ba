/*
 * Turns the tokens of a linker script expression into a tree of Expression nodes by recursive
 * descent, and maps operators and functions back to their spelling from the same tables. An
 * expression starts at the conditional level, descends through the binary levels to prefix
 * operators and primaries, and comes back up as finished subtrees. A token is peeked first and
 * taken once it is known to belong to the current rule, so whatever ends an expression stays in
 * the lexer for the caller. The first error is returned unchanged through the callers. Prefix
 * operators, parentheses, conditionals and calls with arguments pass enter() before they recurse.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "script/parser.hpp"
#include "script/text.hpp"

// Expressions: C's operators and precedence as GNU ld takes them (no `^`), numbers, symbols,
// `.`, and the builtin functions with their argument counts.
namespace qorm_elf::script::parsing {
namespace {

// Rows of the table below with fewer than four operators are filled up with entries whose text is
// empty, so each search has to skip those.
struct BinaryOperator {
  std::string_view text;
  Operator op;
};

// From the loosest binding to the tightest; each level is left-associative.
constexpr std::array<std::array<BinaryOperator, 4>, 9> binary_levels{{
    {{{.text = "||", .op = Operator::logical_or}}},
    {{{.text = "&&", .op = Operator::logical_and}}},
    {{{.text = "|", .op = Operator::bitwise_or}}},
    {{{.text = "&", .op = Operator::bitwise_and}}},
    {{{.text = "==", .op = Operator::equal}, {.text = "!=", .op = Operator::not_equal}}},
    {{{.text = "<", .op = Operator::less},
      {.text = "<=", .op = Operator::less_equal},
      {.text = ">", .op = Operator::greater},
      {.text = ">=", .op = Operator::greater_equal}}},
    {{{.text = "<<", .op = Operator::shift_left}, {.text = ">>", .op = Operator::shift_right}}},
    {{{.text = "+", .op = Operator::add}, {.text = "-", .op = Operator::subtract}}},
    {{{.text = "*", .op = Operator::multiply},
      {.text = "/", .op = Operator::divide},
      {.text = "%", .op = Operator::modulo}}},
}};

// `-` and `+` also stand in the binary table, under different Operator values. Position decides
// which is meant: here where an operand is due, there after one.
constexpr std::array<std::pair<std::string_view, Operator>, 4> unary_operators{{
    {"-", Operator::negate},
    {"~", Operator::complement},
    {"!", Operator::logical_not},
    {"+", Operator::unary_plus},
}};

// What follows the function's word. `none` means no parentheses at all, `segment` a name, a comma
// and one expression, and `constant` a name that selects the function itself.
enum class Arguments : std::uint8_t { none, one, one_or_two, two, name, segment, constant };

struct FunctionSpelling {
  std::string_view word;
  Function function;
  Arguments arguments;
};

// Parser::call() finds its row by Function and dereferences the result unchecked, so a function
// passed to it needs a row here, and two rows must not share one. common_page_size has none:
// CONSTANT enters as max_page_size and call_name() switches it.
constexpr std::array functions{
    FunctionSpelling{
        .word = "ABSOLUTE", .function = Function::absolute, .arguments = Arguments::one},
    FunctionSpelling{.word = "ADDR", .function = Function::addr, .arguments = Arguments::name},
    FunctionSpelling{
        .word = "ALIGN", .function = Function::align, .arguments = Arguments::one_or_two},
    FunctionSpelling{
        .word = "ALIGNOF", .function = Function::align_of, .arguments = Arguments::name},
    FunctionSpelling{.word = "BLOCK", .function = Function::block, .arguments = Arguments::one},
    FunctionSpelling{
        .word = "DEFINED", .function = Function::defined, .arguments = Arguments::name},
    FunctionSpelling{.word = "LENGTH", .function = Function::length, .arguments = Arguments::name},
    FunctionSpelling{
        .word = "LOADADDR", .function = Function::loadaddr, .arguments = Arguments::name},
    FunctionSpelling{
        .word = "LOG2CEIL", .function = Function::log2ceil, .arguments = Arguments::one},
    FunctionSpelling{.word = "MAX", .function = Function::max, .arguments = Arguments::two},
    FunctionSpelling{.word = "MIN", .function = Function::min, .arguments = Arguments::two},
    FunctionSpelling{.word = "NEXT", .function = Function::next, .arguments = Arguments::one},
    FunctionSpelling{.word = "ORIGIN", .function = Function::origin, .arguments = Arguments::name},
    FunctionSpelling{.word = "SEGMENT_START",
                     .function = Function::segment_start,
                     .arguments = Arguments::segment},
    FunctionSpelling{.word = "SIZEOF", .function = Function::size_of, .arguments = Arguments::name},
    FunctionSpelling{.word = "SIZEOF_HEADERS",
                     .function = Function::sizeof_headers,
                     .arguments = Arguments::none},
    FunctionSpelling{
        .word = "CONSTANT", .function = Function::max_page_size, .arguments = Arguments::constant},
};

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
  // Both page sizes are written with the same word, and common_page_size would not be found in the
  // table.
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
      // A filler entry's `op` is zero, so without the test on its text it could match the operator
      // whose value is zero and return an empty spelling.
      if (!candidate.text.empty() && candidate.op == op)
        return {.text = candidate.text, .level = level};
    }
  }
  for (const auto& [text, candidate] : unary_operators) {
    // One level above the tightest binary one: `+` is level 7, `*` level 8, and the prefix
    // operators level 9.
    if (candidate == op) return {.text = text, .level = binary_levels.size()};
  }
  return {};
}

// There is no comma operator, so a ',' ends the expression; call_arguments() relies on that to
// separate arguments.
Result<Expression> Parser::expression() { return conditional(); }

// Both branches are read by conditional() again, which makes `?:` group to the right: `a ? b : c ?
// d : e` is `a ? b : (c ? d : e)`. The condition comes from binary(0), so a conditional there
// needs parentheses.
Result<Expression> Parser::conditional() {
  auto condition = binary(0);
  if (!condition) return condition;
  const auto question = peek(Mode::expression);
  if (!question) return std::unexpected(question.error());
  if (!question->is("?")) return condition;
  lexer_.take(*question);
  if (auto entered = enter(*question); !entered) return std::unexpected(entered.error());
  // Lives until the function returns and so spans both branches.
  const Nesting nesting(*this);
  auto then = conditional();
  if (!then) return then;
  if (auto colon = expect(":", "the '?' branch of a conditional"); !colon)
    return std::unexpected(colon.error());
  auto otherwise = conditional();
  if (!otherwise) return otherwise;
  Expression node = make_node(Expression::Kind::conditional, location(*question));
  // The evaluator picks by position: operand 1 for a nonzero condition, operand 2 for zero.
  node.operands = {std::move(*condition), std::move(*then), std::move(*otherwise)};
  return node;
}

// Reads operands one level tighter than its own, so tighter operators end up deeper in the tree.
// For `1 + 2 * 3`, level 7 reads 1, takes `+`, and binary(8) returns `2 * 3` whole as the right
// side, giving 7.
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
    // The token is not taken: a looser level may still claim it, or the caller expects it, as with
    // ')' or ':'.
    if (found == nullptr) return left;
    lexer_.take(*token);
    // Reading the right side at `level + 1` leaves the next operator of this level to the loop,
    // which groups to the left: `10 - 3 - 2` becomes `(10 - 3) - 2`, which is 5, not 9. Each turn
    // deepens the tree by one node without enter(), so a long chain is deep although the parser
    // did not recurse for it; the evaluator counts depth itself.
    auto right = binary(level + 1);
    if (!right) return right;
    Expression node = make_node(Expression::Kind::binary, location(*token));
    node.op = found->op;
    node.operands = {std::move(*left), std::move(*right)};
    left = std::move(node);
  }
}

// Recurses once per prefix operator, so the innermost applies first: `-~5` complements 5 to -6,
// then negates it to 6. `-2 * 3` is `(-2) * 3`, as the operand is never a binary expression
// without parentheses.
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
    // A quoted name skips the checks below, so `"ALIGN"` or `"."` in quotes is an ordinary symbol.
    case lexing::Kind::quoted: return make_leaf(Expression::Kind::symbol, at, 0, token->text);
    case lexing::Kind::name: {
      if (token->text == ".") return make_node(Expression::Kind::location_counter, at);
      if (auto unsupported = refuse_unsupported(*token); !unsupported)
        return std::unexpected(unsupported.error());
      // A function's word wins over a symbol of that name, even with no '(' after it, which call()
      // then refuses unless the function takes no arguments.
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
        // Parentheses leave no node; the shape of the tree alone keeps the grouping.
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
  // Returns before looking for '(', so one that follows is left to the caller.
  if (spelling.arguments == Arguments::none) return node;
  if (auto open = expect("(", token.text); !open) return std::unexpected(open.error());
  if (auto entered = enter(token); !entered) return std::unexpected(entered.error());
  const Nesting nesting(*this);
  Done read;
  switch (spelling.arguments) {
    case Arguments::name: read = call_name(node, token, false); break;
    case Arguments::constant: read = call_name(node, token, true); break;
    case Arguments::segment: {
      // GNU ld reads the segment's name as a file name: `text,` is one name.
      auto segment = name(Mode::script, "a segment name within SEGMENT_START()");
      if (!segment) return std::unexpected(segment.error());
      // The name is not an operand: `operands` holds the value alone, which is what the evaluator
      // reads.
      node.name = std::move(*segment);
      read = expect(",", "the segment name");
      if (read) read = call_arguments(node, token, 1, 1);
      break;
    }
    case Arguments::one: read = call_arguments(node, token, 1, 1); break;
    // The evaluator tells the two forms of ALIGN apart by the number of operands stored here.
    case Arguments::one_or_two: read = call_arguments(node, token, 1, 2); break;
    default: read = call_arguments(node, token, 2, 2); break;
  }
  if (!read) return std::unexpected(read.error());
  // Also catches a missing separator: in `ALIGN(4 5)` the count is fine after 4, and the 5 is
  // refused here.
  if (auto closed = expect(")", text::concat("the arguments of ", token.text)); !closed) {
    return std::unexpected(closed.error());
  }
  return node;
}

// A section, region or symbol name; for CONSTANT, MAXPAGESIZE or COMMONPAGESIZE.
Done Parser::call_name(Expression& node, const Token& token, bool constant) {
  auto argument = name(Mode::expression, text::concat("a name within ", token.text, "()"));
  if (!argument) return std::unexpected(argument.error());
  if (!constant) {
    node.name = std::move(*argument);
  } else if (*argument == "COMMONPAGESIZE") {
    // MAXPAGESIZE needs no change, as the node already carries max_page_size from the table.
    node.function = Function::common_page_size;
  } else if (*argument != "MAXPAGESIZE") {
    return std::unexpected(error(token, text::concat("unknown constant '", *argument, "'")));
  }
  return argument_count(token, 1, 1, 1);
}

// `fewest` to `most` expressions separated by commas.
Done Parser::call_arguments(Expression& node, const Token& token, std::size_t fewest,
                            std::size_t most) {
  // At least one expression is read, so empty parentheses fail in primary() rather than in the
  // count. The count is checked before the comma is taken, so a surplus argument is refused
  // without being parsed.
  for (;;) {
    auto argument = expression();
    if (!argument) return std::unexpected(argument.error());
    node.operands.push_back(std::move(*argument));
    if (auto count = argument_count(token, node.operands.size(), fewest, most); !count)
      return count;
    auto comma = accept(",", Mode::expression);
    if (!comma) return std::unexpected(comma.error());
    if (!*comma) return {};
  }
}

// Refuses a call that has `read` arguments and a ',' after them with more than `most`, or a ')'
// with fewer than `fewest`.
Done Parser::argument_count(const Token& token, std::size_t read, std::size_t fewest,
                            std::size_t most) {
  const auto next_token = peek(Mode::expression);
  if (!next_token) return std::unexpected(next_token.error());
  const bool more = next_token->is(",");
  // Anything but a ',' counts as the end of the list. `MAX(a)` stops with 1 read of 2 needed, and
  // `ALIGN(a, b, c)` is refused at the second comma, with 2 read of at most 2.
  if ((more && read < most) || (!more && read >= fewest)) return {};
  const std::string count = fewest == most
                                ? text::concat(most, most == 1 ? " argument" : " arguments")
                                : text::concat(fewest, " or ", most, " arguments");
  return std::unexpected(error(*next_token, text::concat(token.text, " takes ", count)));
}

}  // namespace qorm_elf::script::parsing
