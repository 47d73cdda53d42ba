#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "script/evaluator.hpp"
#include "script/text.hpp"

namespace qorm_elf::script::evaluating {
namespace {

using Kind = Expression::Kind;

EvaluationError error_at(const Expression& expression, std::string message) {
  return EvaluationError{.message = std::move(message), .location = expression.location};
}

// GNU ld's align_n: up to a multiple of `alignment`, which may be any number; 0 and 1 leave it.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// The smallest n with 2^n >= value (0 for 0 and 1), as GNU ld's LOG2CEIL.
std::uint64_t log2_ceiling(std::uint64_t value) {
  return value <= 1 ? 0 : 64 - static_cast<std::uint64_t>(std::countl_zero(value - 1));
}

std::int64_t as_signed(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }
std::uint64_t as_unsigned(std::int64_t value) { return std::bit_cast<std::uint64_t>(value); }

// A value as GNU ld carries it within an expression: besides absolute and relative addresses,
// a plain number (SIZEOF, LENGTH, a comparison...), which takes the section of the operand it
// meets; `constant` marks a tree of literals alone, which ld folds while reading the script.
struct Term {
  Value value;
  bool number = false;
  bool constant = false;
  bool pending = false;  // a forward reference not known yet
};

constexpr Term pending_term() { return Term{.value = {}, .pending = true}; }

Term address_term(std::uint64_t address) {
  return Term{.value = {.offset = address, .section = {}}};
}
Term number_term(std::uint64_t number) {
  return Term{.value = {.offset = number, .section = {}}, .number = true};
}

using Step = std::expected<Term, EvaluationError>;

class Evaluator {
 public:
  explicit Evaluator(const Scope& scope) : scope_(scope) {}

  Outcome run(const Expression& root) {
    auto term = value(root, 0);
    if (!term) return std::unexpected(term.error());
    return Result{.value = std::move(term->value),
                  .in_dot_section = in_dot_section_,
                  .pending = term->pending,
                  .number = term->number};
  }

 private:
  Step value(const Expression& node, std::size_t depth) {
    if (depth > scope_.limits.nesting) {
      return std::unexpected(
          error_at(node, text::concat("expression nested deeper than ", scope_.limits.nesting)));
    }
    switch (node.kind) {
      case Kind::number: return constant(node.number);
      case Kind::location_counter:
        if (inside()) return Term{.value = scope_.environment.dot};
        in_dot_section_ = true;
        return address_term(dot_address());
      case Kind::symbol: return symbol(node);
      case Kind::unary: return unary(node, depth);
      case Kind::binary: return binary(node, depth);
      case Kind::conditional: return conditional(node, depth);
      case Kind::call: return call(node, depth);
    }
    return std::unexpected(error_at(node, "unknown expression"));
  }

  [[nodiscard]] std::expected<SectionFacts, EvaluationError> section(std::string_view name,
                                                                     const Expression& node) const {
    if (scope_.environment.section) {
      if (auto facts = scope_.environment.section(name)) return *facts;
    }
    return std::unexpected(
        error_at(node, text::concat("undefined section `", name, "' referenced in expression")));
  }

  // The absolute address of a value; a section the environment does not know is an error.
  [[nodiscard]] std::expected<std::uint64_t, EvaluationError> address(
      const Value& value, const Expression& node) const {
    if (value.absolute()) return value.offset;
    const auto facts = section(value.section, node);
    if (!facts) return std::unexpected(facts.error());
    return facts->address + value.offset;
  }

  // GNU ld's make_abs, which also forgets that `.` went into the value. Not folded while reading,
  // as ld does not fold ABSOLUTE.
  std::expected<Term, EvaluationError> made_absolute(const Term& term, const Expression& node) {
    auto at = address(term.value, node);
    if (!at) return std::unexpected(at.error());
    in_dot_section_ = false;
    return address_term(*at);
  }

  [[nodiscard]] std::uint64_t dot_address() const {
    const Value& dot = scope_.environment.dot;
    if (dot.absolute() || !scope_.environment.section) return dot.offset;
    const auto facts = scope_.environment.section(dot.section);
    return facts ? facts->address + dot.offset : dot.offset;
  }

  [[nodiscard]] Step symbol(const Expression& node) const {
    const SymbolState state = scope_.symbol(node.name);
    switch (state.kind) {
      case SymbolState::Kind::known:
        if (inside() && state.value.absolute()) return number_term(state.value.offset);
        return Term{.value = state.value};
      case SymbolState::Kind::pending: return pending_term();
      case SymbolState::Kind::undefined: break;
    }
    return std::unexpected(error_at(
        node, text::concat("undefined symbol `", node.name, "' referenced in expression")));
  }

  // Unary operators act on the offset and keep the operand's section.
  Step unary(const Expression& node, std::size_t depth) {
    auto operand = value(node.operands.at(0), depth + 1);
    if (!operand || operand->pending) return operand;
    Term result = *operand;
    std::uint64_t& offset = result.value.offset;
    switch (node.op) {
      case Operator::negate: offset = 0 - offset; break;
      case Operator::complement: offset = ~offset; break;
      case Operator::logical_not: offset = offset == 0 ? 1 : 0; break;
      default: break;
    }
    return result;
  }

  // Both operands evaluated, left first; nullopt while either is pending.
  std::expected<std::pair<Term, Term>, EvaluationError> both(const Expression& left,
                                                             const Expression& right,
                                                             std::size_t depth) {
    auto a = value(left, depth + 1);
    if (!a) return std::unexpected(a.error());
    auto b = value(right, depth + 1);
    if (!b) return std::unexpected(b.error());
    return std::pair{std::move(*a), std::move(*b)};
  }

  // The operands as GNU ld's fold_binary leaves them: in two different sections (an absolute
  // address counting as one) both absolute; a plain number against an address takes its
  // section. `same` tells whether the sections agreed from the start.
  struct Operands {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    Term shape;  // the section (or plain number) of the result before the operator's own rule
    bool same = false;
  };

  std::expected<Operands, EvaluationError> operands(const Term& left, const Term& right,
                                                    const Expression& node) {
    if (left.number == right.number && left.value.section == right.value.section) {
      return Operands{.left = left.value.offset,
                      .right = right.value.offset,
                      .shape = Term{.value = {.offset = 0, .section = left.value.section},
                                    .number = left.number},
                      .same = true};
    }
    if (left.number || right.number) {
      const Term& address_side = left.number ? right : left;
      return Operands{.left = left.value.offset,
                      .right = right.value.offset,
                      .shape = Term{.value = {.offset = 0, .section = address_side.value.section}},
                      .same = false};
    }
    auto a = made_absolute(left, node);
    if (!a) return std::unexpected(a.error());
    auto b = made_absolute(right, node);
    if (!b) return std::unexpected(b.error());
    // Made absolute, they meet as a plain number inside output sections, as two absolute
    // addresses do.
    return Operands{.left = a->value.offset,
                    .right = b->value.offset,
                    .shape = inside() ? number_term(0) : address_term(0),
                    .same = false};
  }

  Step binary(const Expression& node, std::size_t depth) {
    auto pair = both(node.operands.at(0), node.operands.at(1), depth);
    if (!pair) return std::unexpected(pair.error());
    const auto& [left, right] = *pair;
    if (left.pending || right.pending) return pending_term();
    auto ready = operands(left, right, node);
    if (!ready) return std::unexpected(ready.error());
    auto number = arithmetic(node, node.op, ready->left, ready->right);
    if (!number) return std::unexpected(number.error());
    Term result = ready->shape;
    result.value.offset = *number;
    if (is_comparison(node.op)) {
      result = number_term(*number);
    } else if (ready->same && !result.number) {
      // Two addresses of one section: a number inside output sections, else an absolute address.
      result = inside() ? number_term(*number) : address_term(*number);
    }
    if (left.constant && right.constant) result = constant(result.value.offset);
    return result;
  }

  // GNU ld folds a tree of literals into a literal while reading it: an absolute address outside
  // output sections, a plain number inside them.
  [[nodiscard]] Term constant(std::uint64_t value) const {
    Term literal = inside() ? number_term(value) : address_term(value);
    literal.constant = true;
    return literal;
  }

  [[nodiscard]] bool inside() const { return scope_.environment.inside_output_section; }

  // GNU ld's new_rel_from_abs: an address relative to the section `.` lies in. Inside an output
  // section at once; outside, the expression sees the absolute address and only a symbol
  // assigned it shows in that section (placed()).
  Term in_dot_section(std::uint64_t address) {
    const Value& dot = scope_.environment.dot;
    if (inside() && !dot.absolute() && scope_.environment.section) {
      if (const auto facts = scope_.environment.section(dot.section)) {
        return Term{.value = {.offset = address - facts->address, .section = dot.section}};
      }
    }
    in_dot_section_ = true;
    return address_term(address);
  }

  static bool is_comparison(Operator op) {
    switch (op) {
      case Operator::less:
      case Operator::less_equal:
      case Operator::greater:
      case Operator::greater_equal:
      case Operator::equal:
      case Operator::not_equal:
      case Operator::logical_and:
      case Operator::logical_or: return true;
      default: return false;
    }
  }

  // `/` and `%` on bfd_signed_vma, as GNU ld; -2^63 / -1 wraps (ld itself dies of it).
  static std::expected<std::uint64_t, EvaluationError> signed_division(const Expression& node,
                                                                       Operator op, std::uint64_t a,
                                                                       std::uint64_t b) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    if (b == 0) {
      return std::unexpected(error_at(node, op == Operator::divide ? "/ by zero" : "% by zero"));
    }
    if (as_signed(a) == lowest && as_signed(b) == -1) return op == Operator::divide ? a : 0;
    return as_unsigned(op == Operator::divide ? as_signed(a) / as_signed(b)
                                              : as_signed(a) % as_signed(b));
  }

  static std::expected<std::uint64_t, EvaluationError> arithmetic(const Expression& node,
                                                                  Operator op, std::uint64_t a,
                                                                  std::uint64_t b) {
    switch (op) {
      case Operator::multiply: return a * b;
      case Operator::divide:
      case Operator::modulo: return signed_division(node, op, a, b);
      case Operator::add: return a + b;
      case Operator::subtract: return a - b;
      case Operator::shift_left: return a << (b & 63U);
      case Operator::shift_right: return a >> (b & 63U);
      case Operator::less: return a < b ? 1 : 0;
      case Operator::less_equal: return a <= b ? 1 : 0;
      case Operator::greater: return a > b ? 1 : 0;
      case Operator::greater_equal: return a >= b ? 1 : 0;
      case Operator::equal: return a == b ? 1 : 0;
      case Operator::not_equal: return a != b ? 1 : 0;
      case Operator::bitwise_and: return a & b;
      case Operator::bitwise_or: return a | b;
      case Operator::logical_and: return a != 0 && b != 0 ? 1 : 0;
      case Operator::logical_or: return a != 0 || b != 0 ? 1 : 0;
      default: break;
    }
    return std::unexpected(error_at(node, "not a binary operator"));
  }

  // Only the branch taken; but ld folds every tree of literals while reading the script, so a
  // division by zero among literals in the other branch is refused too.
  Step conditional(const Expression& node, std::size_t depth) {
    auto condition = value(node.operands.at(0), depth + 1);
    if (!condition || condition->pending) return condition;
    const bool taken = condition->value.offset != 0;
    if (auto folded = fold_literals(node.operands.at(taken ? 2 : 1), depth); !folded) {
      return std::unexpected(folded.error());
    }
    return value(node.operands.at(taken ? 1 : 2), depth + 1);
  }

  // Evaluates each largest tree of literals within `root`, for the errors ld finds folding it.
  std::expected<void, EvaluationError> fold_literals(const Expression& root, std::size_t depth) {
    std::vector<const Expression*> stack{&root};
    const bool saved = in_dot_section_;
    while (!stack.empty()) {
      const Expression* node = stack.back();
      stack.pop_back();
      if (literal_tree(*node)) {
        if (auto folded = value(*node, depth + 1); !folded) return std::unexpected(folded.error());
        continue;
      }
      for (const Expression& operand : node->operands) stack.push_back(&operand);
    }
    in_dot_section_ = saved;
    return {};
  }

  // Whether a tree holds literals alone, under operators and the functions of numbers; walked
  // with a stack of its own, as trees may be deep.
  static bool literal_tree(const Expression& root) {
    std::vector<const Expression*> stack{&root};
    while (!stack.empty()) {
      const Expression* node = stack.back();
      stack.pop_back();
      const bool folds = node->kind == Kind::number || node->kind == Kind::unary ||
                         node->kind == Kind::binary || node->kind == Kind::conditional ||
                         (node->kind == Kind::call &&
                          (node->function == Function::log2ceil ||
                           node->function == Function::max || node->function == Function::min ||
                           (node->function == Function::align && node->operands.size() == 2)));
      if (!folds) return false;
      for (const Expression& operand : node->operands) stack.push_back(&operand);
    }
    return true;
  }

  Step call(const Expression& node, std::size_t depth) {
    switch (node.function) {
      case Function::addr:
      case Function::loadaddr:
      case Function::size_of:
      case Function::align_of: return section_call(node);
      case Function::origin:
      case Function::length: return region_call(node);
      case Function::defined: return number_term(scope_.defined(node.name) ? 1 : 0);
      case Function::max_page_size: return number_term(scope_.environment.max_page_size);
      case Function::common_page_size: return number_term(scope_.environment.common_page_size);
      case Function::sizeof_headers: return number_term(scope_.environment.sizeof_headers);
      default: break;
    }
    if (node.operands.size() == 2) {
      auto pair = both(node.operands[0], node.operands[1], depth);
      if (!pair) return std::unexpected(pair.error());
      if (pair->first.pending || pair->second.pending) return pending_term();
      return combined(node, pair->first, pair->second);
    }
    auto argument = value(node.operands.at(0), depth + 1);
    if (!argument || argument->pending) return argument;
    return computed_call(node, *argument);
  }

  Step computed_call(const Expression& node, const Term& argument) {
    const std::uint64_t number = argument.value.offset;
    switch (node.function) {
      case Function::absolute: {
        auto result = made_absolute(argument, node);
        if (!result) return std::unexpected(result.error());
        return *result;
      }
      case Function::align:
      case Function::block: return in_dot_section(align_up(dot_address(), number));
      case Function::next:
        in_dot_section_ = false;  // ld's new_abs, as for LOADADDR
        return address_term(align_up(dot_address(), number));
      case Function::segment_start: return in_dot_section(number);
      case Function::log2ceil: {
        // A plain number, of the offset where the operand is relative.
        if (argument.constant) return constant(log2_ceiling(number));
        return number_term(log2_ceiling(number));
      }
      default: break;
    }
    return std::unexpected(error_at(node, "unknown function"));
  }

  // MAX, MIN and ALIGN(e, n): binary operators to GNU ld that keep their operands' section.
  Step combined(const Expression& node, const Term& left, const Term& right) {
    auto ready = operands(left, right, node);
    if (!ready) return std::unexpected(ready.error());
    const std::uint64_t a = ready->left;
    const std::uint64_t b = ready->right;
    // Addresses of two sections, made absolute, stay an absolute address here, even inside an
    // output section, where the arithmetic operators give a plain number.
    Term result = !ready->same && !left.number && !right.number ? address_term(0) : ready->shape;
    switch (node.function) {
      case Function::max: result.value.offset = a > b ? a : b; break;
      case Function::min: result.value.offset = a < b ? a : b; break;
      default: result.value.offset = align_up(a, b); break;
    }
    if (left.constant && right.constant) result = constant(result.value.offset);
    return result;
  }

  Step section_call(const Expression& node) {
    const auto facts = section(node.name, node);
    if (!facts) return std::unexpected(facts.error());
    switch (node.function) {
      case Function::addr: return Term{.value = {.offset = 0, .section = node.name}};
      case Function::loadaddr: in_dot_section_ = false; return address_term(facts->load_address);
      case Function::size_of: return number_term(facts->size);
      default: return number_term(facts->alignment);
    }
  }

  Step region_call(const Expression& node) {
    for (const Region& region : scope_.regions) {
      if (region.name != node.name) continue;
      if (node.function == Function::length) return number_term(region.length);
      return in_dot_section(region.origin);
    }
    if (scope_.region_pending && scope_.region_pending(node.name)) return pending_term();
    return std::unexpected(error_at(
        node, text::concat("undefined memory region `", node.name, "' referenced in expression")));
  }

  const Scope& scope_;
  bool in_dot_section_ = false;
};

}  // namespace

Outcome evaluate(const Expression& expression, const Scope& scope) {
  return Evaluator(scope).run(expression);
}

Value placed(const Result& result, const Environment& environment) {
  const Value& dot = environment.dot;
  if (!result.in_dot_section || !result.value.absolute() || dot.absolute() ||
      !environment.section) {
    return result.value;
  }
  const auto facts = environment.section(dot.section);
  if (!facts) return result.value;
  return Value{.offset = result.value.offset - facts->address, .section = dot.section};
}

}  // namespace qorm_elf::script::evaluating
