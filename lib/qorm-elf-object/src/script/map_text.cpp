/*
 * Writes one assignment as a line of map text. map_text puts down the symbol and the PROVIDE
 * wrapper, and a MapPrinter walks the value's expression tree, appending to one string as it goes.
 * At each node it first asks folds whether the subtree is made of literals alone; if so, it
 * evaluates it and prints a single number, otherwise it prints the node and recurses into its
 * operands.
 */
#include <string>
#include <variant>

#include "qorm_elf/script_eval.hpp"
#include "script/evaluator.hpp"
#include "script/parser.hpp"
#include "script/text.hpp"

// An assignment in the words GNU ld's map writes it with (ldexp.c's exp_print_tree).
namespace qorm_elf::script {
namespace {

// Whether GNU ld folds the expression to a number while reading it: literals joined by
// operators, conditionals, MAX, MIN and LOG2CEIL.
bool folds(const Expression& e) {
  switch (e.kind) {
    case Expression::Kind::number: return true;
    case Expression::Kind::unary:
    case Expression::Kind::binary:
    case Expression::Kind::conditional: break;
    case Expression::Kind::call:
      // Other functions stay as calls even when their arguments are literals.
      if (e.function != Function::max && e.function != Function::min &&
          e.function != Function::log2ceil) {
        return false;
      }
      break;
    case Expression::Kind::location_counter:
    case Expression::Kind::symbol: return false;
  }
  for (const Expression& operand : e.operands) {
    if (!folds(operand)) return false;
  }
  // With no operands the loop above has checked nothing, so such a node does not count as literal.
  return !e.operands.empty();
}

class MapPrinter {
 public:
  std::string out;

  void expression(const Expression& e) {
    // Asked again at each level, so in `. + 2 * 3` the sum stays and its right side is printed as
    // 6 in hexadecimal. If evaluation fails, the switch below prints the node and its operands get
    // their own try: `1 / (2 - 2)` keeps the division but shows 0 as its divisor.
    if (e.kind != Expression::Kind::number && folds(e)) {
      // A literal that cannot be folded (a division by zero) stays as written.
      if (const auto value = evaluate_expression(e, Environment{})) {
        out += text::concat(text::Hex{value->offset});
        return;
      }
    }
    switch (e.kind) {
      case Expression::Kind::number: out += text::concat(text::Hex{e.number}); return;
      case Expression::Kind::location_counter: out += '.'; return;
      case Expression::Kind::symbol: out += e.name; return;
      case Expression::Kind::unary:
        // A unary plus leaves no trace; only its operand is printed.
        if (e.op == Operator::unary_plus) {
          expression(e.operands[0]);
          return;
        }
        out += text::concat(parsing::operator_spelling(e.op).text, " (");
        expression(e.operands[0]);
        out += ')';
        return;
      case Expression::Kind::binary:
        // Each binary node brings its own parentheses, so `a + b * c` becomes `(a + (b * c))` and
        // precedence needs no thought.
        out += '(';
        expression(e.operands[0]);
        out += text::concat(" ", parsing::operator_spelling(e.op).text, " ");
        expression(e.operands[1]);
        out += ')';
        return;
      case Expression::Kind::conditional:
        // Unlike a binary node, a conditional gets neither blanks nor parentheses.
        expression(e.operands[0]);
        out += '?';
        expression(e.operands[1]);
        out += ':';
        expression(e.operands[2]);
        return;
      case Expression::Kind::call: call(e); return;
    }
  }

 private:
  void call(const Expression& e) {
    // BLOCK is ALIGN to GNU ld, which reads it as such.
    out += e.function == Function::block ? "ALIGN" : parsing::function_word(e.function);
    // Written as a bare word, without an argument list.
    if (e.function == Function::sizeof_headers) return;
    out += " (";
    if (e.function == Function::max_page_size || e.function == Function::common_page_size) {
      out += e.function == Function::max_page_size ? "MAXPAGESIZE" : "COMMONPAGESIZE";
    } else if (e.operands.empty()) {
      // Without operands, the argument is the name held in the node.
      out += e.name;
    } else {
      if (e.function == Function::segment_start) out += text::concat("\"", e.name, "\", ");
      for (std::size_t i = 0; i < e.operands.size(); ++i) {
        if (i != 0) out += ", ";
        expression(e.operands[i]);
      }
    }
    out += ')';
  }
};

}  // namespace

std::string map_text(const Assignment& assignment) {
  MapPrinter printer;
  // HIDDEN alone is not marked: such an assignment prints like a plain one.
  const bool provided = assignment.visibility == Visibility::provide ||
                        assignment.visibility == Visibility::provide_hidden;
  if (provided) printer.out += "PROVIDE (";
  // The sign is ` = ` whatever operator the script used; the value comes from assigned_value, not
  // straight from the assignment's expression.
  printer.out += assignment.symbol + " = ";
  printer.expression(evaluating::assigned_value(assignment));
  if (provided) printer.out += ')';
  // Returning a member of a local would copy it without the move.
  return std::move(printer.out);
}

}  // namespace qorm_elf::script
