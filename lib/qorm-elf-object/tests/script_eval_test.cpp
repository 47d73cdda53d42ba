// The evaluator on its own: the behaviours of GNU ld that were found by trying it, the choices
// made where ld gives a wrong result or dies, and every refusal with its message and place.
// script_eval_vs_ld_test holds the same layout against GNU ld itself.
#include "qorm_elf/script_eval.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/script_eval_cases.hpp"

namespace {

using qorm_elf::script::Evaluation;
using qorm_elf::script::EvaluationError;
using qorm_elf::script::Value;

std::expected<Evaluation, EvaluationError> evaluate(const std::string& lines) {
  const std::string text = script_eval_cases::layout_script() + lines;
  auto script = qorm_elf::script::parse_script(text, "board.ld");
  EXPECT_TRUE(script.has_value()) << script.error().to_string();
  if (!script) return std::unexpected(EvaluationError{});
  return qorm_elf::script::evaluate_script(*script, script_eval_cases::environment());
}

Value symbol(const Evaluation& evaluation, const std::string& name) {
  for (const auto& defined : evaluation.symbols) {
    if (defined.name == name) return defined.value;
  }
  ADD_FAILURE() << name << " is not defined";
  return {};
}

Value absolute(std::uint64_t offset) { return Value{.offset = offset, .section = {}}; }
Value in(const char* section, std::uint64_t offset) {
  return Value{.offset = offset, .section = section};
}

struct Case {
  const char* lines;
  const char* symbol;
  Value value;
};

TEST(ScriptEvaluation, GivesGnuLdsValues) {
  const std::vector<Case> cases = {
      // Signed division; the one quotient past 64 bits wraps where ld dies of SIGFPE.
      {"x = -7 / 2;", "x", absolute(0xfffffffffffffffd)},
      {"x = 0x8000000000000000 / -1;", "x", absolute(0x8000000000000000)},
      {"x = 0x8000000000000000 % -1;", "x", absolute(0)},
      // Shifts count modulo 64; `>>` is logical; comparisons unsigned.
      {"x = 5 << 64;", "x", absolute(5)},
      {"x = 0x8000000000000000 >> 1;", "x", absolute(0x4000000000000000)},
      {"x = -1 < 1;", "x", absolute(0)},
      // An address and a literal: absolute; `.` keeps a result in its section, which the
      // script's own expressions still see as absolute.
      {"x = _start + 1;", "x", absolute(0x2001)},
      {"x = . + 1;", "x", in(".data", 5)},
      {"x = . + 1; y = x;", "y", absolute(0x3005)},
      {"x = ABSOLUTE(.) + 1;", "x", absolute(0x3005)},
      {"x = NEXT(.);", "x", absolute(0x3004)},
      // A plain number takes the section of the address it meets.
      {"x = SIZEOF(.text) + _start;", "x", in(".text", 5)},
      {"x = (1 == 1) + _start;", "x", absolute(0x2001)},
      {"x = (_start == 0) + _start;", "x", in(".text", 0)},
      {"x = MAX(_start, ADDR(.text));", "x", in(".text", 0)},
      {"x = _start - _start;", "x", absolute(0)},
      // LOG2CEIL is a plain number of the offset; ld folds literals but not ABSOLUTE.
      {"x = LOG2CEIL(ADDR(.data)) + _start;", "x", in(".text", 0)},
      {"x = ADDR(.text) + (ABSOLUTE(5) == 5);", "x", in(".text", 1)},
      // Forward references settle; DEFINED sees only what comes before it.
      {"x = y * 2; y = z + 1; z = 3;", "x", absolute(8)},
      {"x = DEFINED(y); y = 1;", "x", absolute(0)},
      {"y = 1; x = DEFINED(y);", "x", absolute(1)},
      {"x = 1 ? 2 : zz;", "x", absolute(2)},
      {"x = 1 ? 2 : _start / 0;", "x", absolute(2)},
      // PROVIDE never replaces an input's definition, even where the script named the symbol
      // first (GNU ld then lets it).
      {"x = _start; PROVIDE(_start = 1);", "x", in(".text", 0)},
      {"PROVIDE(needed = 7);", "needed", absolute(7)},
      {"x = ORIGIN(ram);", "x", in(".data", 0x11000 - 0x3000)},
  };
  for (const auto& [lines, name, value] : cases) {
    SCOPED_TRACE(lines);
    const auto evaluated = evaluate(lines);
    ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
    EXPECT_EQ(symbol(*evaluated, name), value);
  }
}

TEST(ScriptEvaluation, LeavesOutWhatIsNotDefined) {
  const auto evaluated = evaluate("PROVIDE(unused = 1);\nPROVIDE(_start = 2);\n");
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
  EXPECT_TRUE(evaluated->symbols.empty());
}

// A region may name one written further down: it has that region's values, where GNU ld reads
// 0 for its origin and ~0 for its length.
TEST(ScriptEvaluation, ResolvesRegionsWrittenFurtherDown) {
  const auto script = qorm_elf::script::parse_script(
      "MEMORY {\n  b : ORIGIN = ORIGIN(a) + LENGTH(a), LENGTH = LENGTH(a) / 2\n"
      "  a (rx) : ORIGIN = 0x1000, LENGTH = 0x400\n}\n",
      "memory.ld");
  ASSERT_TRUE(script.has_value()) << script.error().to_string();
  const auto regions = qorm_elf::script::evaluate_memory(*script, {});
  ASSERT_TRUE(regions.has_value()) << regions.error().to_string();
  const std::vector<qorm_elf::script::Region> expected = {
      {.name = "b", .attributes = "", .origin = 0x1400, .length = 0x200},
      {.name = "a", .attributes = "rx", .origin = 0x1000, .length = 0x400}};
  EXPECT_EQ(*regions, expected);
}

struct Refusal {
  const char* lines;
  const char* message;
  std::uint32_t line;  // within the lines, after the layout
  std::uint32_t column;
};

TEST(ScriptEvaluation, RefusesWithMessageAndPlace) {
  const std::vector<Refusal> refusals = {
      {"x = 1;\ny = x / (x - 1);", "/ by zero", 2, 7},
      {"x = 5 % 0;", "% by zero", 1, 7},
      {"x = 1 ? 2 : 1 / 0;", "/ by zero", 1, 15},
      {"x = 1 ? 2 : _start + 1 / 0;", "/ by zero", 1, 24},
      {"x = 0 && _start / (_start - _start);", "/ by zero", 1, 17},
      {"x = 1;\n  y = x + nothing;", "undefined symbol `nothing' referenced in expression", 2, 11},
      {"x = x + 1;", "symbol `x' is defined through itself", 1, 1},
      {"a = b;\nb = a;", "symbol `a' is defined through itself", 1, 1},
      {"x = ORIGIN(flash);", "undefined memory region `flash' referenced in expression", 1, 5},
      {"x = SIZEOF(.bss);", "undefined section `.bss' referenced in expression", 1, 5},
      {"x = 2;\nASSERT(x == 3, \"x must be three\");", "x must be three", 2, 1},
      {". = 0x100;", "`.' is assigned only within SECTIONS", 1, 1},
  };
  const std::uint32_t layout_lines = 8;
  for (const auto& [lines, message, line, column] : refusals) {
    SCOPED_TRACE(lines);
    const auto evaluated = evaluate(lines);
    ASSERT_FALSE(evaluated.has_value());
    EXPECT_EQ(evaluated.error().message, message);
    EXPECT_EQ(evaluated.error().location.file, "board.ld");
    EXPECT_EQ(evaluated.error().location.line, layout_lines + line);
    EXPECT_EQ(evaluated.error().location.column, column);
  }
}

TEST(ScriptEvaluation, RefusesRegionsDefinedThroughThemselvesOrTwice) {
  for (const char* text : {"MEMORY { a : ORIGIN = ORIGIN(b), LENGTH = 1 b : ORIGIN = ORIGIN(a), "
                           "LENGTH = 1 }",
                           "MEMORY { a : ORIGIN = 0, LENGTH = 1 a : ORIGIN = 2, LENGTH = 1 }"}) {
    SCOPED_TRACE(text);
    const auto script = qorm_elf::script::parse_script(text, "memory.ld");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    const auto regions = qorm_elf::script::evaluate_memory(*script, {});
    ASSERT_FALSE(regions.has_value());
    EXPECT_NE(regions.error().message.find("region `a' is defined"), std::string::npos)
        << regions.error().to_string();
  }
}

// A tree deeper than the limit, built by hand past the parser's own limit, is refused.
TEST(ScriptEvaluation, RefusesTreesDeeperThanTheLimit) {
  qorm_elf::script::Expression tree;
  for (int depth = 0; depth < 100000; ++depth) {
    qorm_elf::script::Expression node;
    node.kind = qorm_elf::script::Expression::Kind::unary;
    node.op = qorm_elf::script::Operator::negate;
    node.operands.push_back(std::move(tree));
    tree = std::move(node);
  }
  const auto value = qorm_elf::script::evaluate_expression(tree, {});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "expression nested deeper than 256");
  // The tree's destructor recurses too: take it apart from the top.
  while (!tree.operands.empty()) {
    qorm_elf::script::Expression below = std::move(tree.operands.front());
    tree = std::move(below);
  }
}

}  // namespace
