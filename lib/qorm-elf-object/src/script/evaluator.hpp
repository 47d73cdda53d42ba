#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/script_eval.hpp"

// The expression evaluator that evaluate_expression, evaluate_memory and evaluate_script share.
namespace qorm_elf::script::evaluating {

// A symbol as the caller sees it at one point of the script: its value, not known yet (a forward
// reference a later round resolves), or defined nowhere.
struct SymbolState {
  enum class Kind : std::uint8_t { known, pending, undefined };
  Kind kind = Kind::undefined;
  Value value;
};

struct Scope {
  const Environment& environment;
  const std::vector<Region>& regions;
  const EvaluationLimits& limits;
  std::function<SymbolState(std::string_view name)> symbol;
  std::function<bool(std::string_view name)> defined;
  // Whether a region missing from `regions` is still to be evaluated (a pending reference) rather
  // than unknown.
  std::function<bool(std::string_view name)> region_pending;
};

// An expression's value, and whether GNU ld would place a symbol assigned it in the section `.`
// lies in: an absolute result that `.`, ALIGN(e), BLOCK, ORIGIN or SEGMENT_START went into, and
// after them no ABSOLUTE, LOADADDR, NEXT or making of operands absolute (ld forgets it there).
struct Result {
  Value value;
  bool in_dot_section = false;
  bool pending = false;  // a forward reference not known yet: no value
  bool number = false;   // a plain number, which an assignment places in the section it stands in
};

using Outcome = std::expected<Result, EvaluationError>;

[[nodiscard]] Outcome evaluate(const Expression& expression, const Scope& scope);

// Calls `visit` on every node of an expression.
template <typename Visit>
void for_each_node(const Expression& root, Visit&& visit) {
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression* node = stack.back();
    stack.pop_back();
    visit(*node);
    for (const Expression& operand : node->operands) stack.push_back(&operand);
  }
}

// Every name an expression refers to.
void collect_names(const Expression& root, std::set<std::string, std::less<>>& names);

// The output sections an expression takes the address of (ADDR, LOADADDR): GNU ld makes those
// sections, as it makes every one it places something in.
void collect_addressed(const Expression& root, std::set<std::string, std::less<>>& sections);

// The output sections an expression takes the load address of (LOADADDR), in order, each added
// to `sections` unless there already.
void collect_load_addressed(const Expression& root, std::vector<std::string>& sections);

// `s op= e` as the tree `s op (e)`, located at the assignment, as GNU ld reads it.
[[nodiscard]] Expression assigned_value(const Assignment& assignment);

// The value a symbol assigned `result` shows in the output.
[[nodiscard]] Value placed(const Result& result, const Environment& environment);

}  // namespace qorm_elf::script::evaluating
