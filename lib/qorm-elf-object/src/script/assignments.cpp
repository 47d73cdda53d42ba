/*
 * Evaluates what a linker script defines outside SECTIONS: first the regions of its MEMORY
 * commands, then its top-level assignments and ASSERTs. Both go by rounds, since an expression may
 * refer to something written further down: a reference not yet known makes the result pending, and
 * a later round tries again. evaluate_script passes the finished regions to Rounds, which repeats
 * the assignments until two rounds agree and then makes one checking pass. The lists built on the
 * way hold pointers into the parsed script, so the script has to outlive the evaluation.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "qorm_elf/script_eval.hpp"
#include "script/evaluator.hpp"
#include "script/text.hpp"

namespace qorm_elf::script {
namespace {

using evaluating::assigned_value;
using evaluating::collect_names;
using evaluating::Scope;
using evaluating::SymbolState;

// An environment without a lookup function counts as one whose inputs name no symbol.
std::optional<InputSymbol> input_symbol(const Environment& environment, std::string_view name) {
  return environment.symbol ? environment.symbol(name) : std::nullopt;
}

// An input that names a symbol without giving it a value yields the same default state as no input
// at all; takes_effect() calls input_symbol() itself because it has to tell the two apart.
SymbolState from_inputs(const Environment& environment, std::string_view name) {
  const auto input = input_symbol(environment, name);
  if (input && input->value) return {.kind = SymbolState::Kind::known, .value = *input->value};
  return {};
}

// A scope whose symbols are the inputs' alone, as before any assignment of the script.
Scope inputs_scope(const Environment& environment, const std::vector<Region>& regions,
                   const EvaluationLimits& limits,
                   std::function<bool(std::string_view name)> region_pending) {
  // The lambdas keep a reference to `environment`, so the scope must not outlive it.
  return Scope{
      .environment = environment,
      .regions = regions,
      .limits = limits,
      .symbol = [&environment](std::string_view name) { return from_inputs(environment, name); },
      .defined =
          [&environment](std::string_view name) {
            return from_inputs(environment, name).kind == SymbolState::Kind::known;
          },
      .region_pending = std::move(region_pending)};
}

using Statement = std::variant<const Assignment*, const Assert*>;

// The top-level assignments and ASSERTs in order, compound assignments spelled out.
struct Program {
  // Pointers into the script's commands, valid only while the script is neither changed nor
  // destroyed.
  std::vector<Statement> statements;
  std::vector<Expression> values;  // one per assignment, in order
  // Names mentioned by the top-level expressions; a PROVIDE can take effect for one of these even
  // if no input mentions it.
  std::set<std::string, std::less<>> referenced;
  std::set<std::string, std::less<>> assigned_plainly;
  std::set<std::string, std::less<>> provided;
};

Program program_of(const Script& script) {
  Program program;
  for (const Command& command : script.commands) {
    if (const auto* assignment = std::get_if<Assignment>(&command)) {
      program.statements.emplace_back(assignment);
      program.values.push_back(assigned_value(*assignment));
      // The names come from the expression as written, so `s += 1` does not count as a reference
      // to `s`.
      collect_names(assignment->value, program.referenced);
      // A hidden assignment counts as plain here; only the two provide kinds depend on whether the
      // symbol is wanted.
      const bool provide = assignment->visibility == Visibility::provide ||
                           assignment->visibility == Visibility::provide_hidden;
      (provide ? program.provided : program.assigned_plainly).insert(assignment->symbol);
    } else if (const auto* check = std::get_if<Assert>(&command)) {
      program.statements.emplace_back(check);
      collect_names(check->condition, program.referenced);
    }
  }
  return program;
}

// Repeats the assignments until their values stop changing. For `a = b; b = 1;` without inputs,
// round one leaves a pending and sets b, round two takes b from the round before and sets a to 1,
// and round three finds the same values and settles. The object keeps references to its
// constructor arguments, so all of them must live until run() returns.
class Rounds {
 public:
  Rounds(const Program& program, const Environment& environment, const std::vector<Region>& regions,
         const EvaluationLimits& limits)
      : program_(program), environment_(environment), regions_(regions), limits_(limits) {}

  std::expected<std::vector<ScriptSymbol>, EvaluationError> run() {
    // Even `a = 1;` needs two rounds, as the first is compared with an empty map; a script without
    // assignments settles in the first. The checking pass does not count against the limit.
    for (std::size_t round = 0; round < limits_.passes; ++round) {
      auto settled = pass(false);
      if (!settled) return std::unexpected(settled.error());
      if (*settled) {
        if (auto last = pass(true); !last) return std::unexpected(last.error());
        return symbols();
      }
    }
    return std::unexpected(EvaluationError{
        .message = text::concat("symbol values do not settle in ", limits_.passes, " rounds"),
        .location = {}});
  }

 private:
  // Whether the script, and not an input, defines `name` by this assignment.
  [[nodiscard]] bool takes_effect(const Assignment& assignment) const {
    // A PROVIDE yields to a value from the inputs and to a plain assignment anywhere in the
    // script, even one further down. The test uses no values computed by the rounds, so a symbol
    // does not come and go between them.
    if (assignment.visibility != Visibility::provide &&
        assignment.visibility != Visibility::provide_hidden) {
      return true;
    }
    const auto input = input_symbol(environment_, assignment.symbol);
    if (input && input->value) return false;
    if (program_.assigned_plainly.contains(assignment.symbol)) return false;
    // An input that names the symbol without a value counts as a reference to it.
    return input.has_value() || program_.referenced.contains(assignment.symbol);
  }

  [[nodiscard]] bool defined_by_script(std::string_view name) const {
    return program_.assigned_plainly.contains(name) || program_.provided.contains(name);
  }

  [[nodiscard]] SymbolState lookup(std::string_view name) const {
    // The order of the lookups matters. A value of this round wins, so `a = 1; a = a + 1;` gives 2
    // in each round. The round before serves references to symbols assigned further down, and the
    // inputs come after both. Pending is the answer only when all three fail, so a name the script
    // merely provides still resolves to an input's value.
    if (const auto found = current_.find(name); found != current_.end()) {
      return {.kind = SymbolState::Kind::known, .value = found->second};
    }
    if (const auto found = previous_.find(name); found != previous_.end()) {
      return {.kind = SymbolState::Kind::known, .value = found->second};
    }
    if (auto input = from_inputs(environment_, name); input.kind == SymbolState::Kind::known) {
      return input;
    }
    if (defined_by_script(name)) return {.kind = SymbolState::Kind::pending, .value = {}};
    return {};
  }

  // One round over the statements; true when it leaves every value as the round before did (a
  // reference still pending then waits on itself). The last round checks the ASSERTs and turns
  // a reference still pending into an error.
  std::expected<bool, EvaluationError> pass(bool last) {
    // previous_ is left alone, as lookup() falls back on it during the round and the comparison at
    // the end needs it.
    current_.clear();
    std::size_t value_index = 0;
    const Scope scope{.environment = environment_,
                      .regions = regions_,
                      .limits = limits_,
                      .symbol = [this](std::string_view name) { return lookup(name); },
                      .defined =
                          [this](std::string_view name) {
                            // Unlike lookup(), this ignores the round before: a symbol assigned
                            // only further down does not count as defined yet, so the answer
                            // depends on the place in the script.
                            return current_.contains(name) ||
                                   from_inputs(environment_, name).kind == SymbolState::Kind::known;
                          },
                      .region_pending = {}};
    for (const Statement& statement : program_.statements) {
      if (const auto* check = std::get_if<const Assert*>(&statement)) {
        // Values may still change in the earlier rounds, so conditions are judged only on settled
        // ones.
        if (!last) continue;
        if (auto held = holds(**check, scope); !held) return std::unexpected(held.error());
        continue;
      }
      const Assignment& assignment = *std::get<const Assignment*>(statement);
      // The index has to advance before the skips below, since `values` has an entry for each
      // assignment, even a PROVIDE without effect. ASSERTs have none: in assignment, ASSERT,
      // assignment the two assignments use entries 0 and 1.
      const Expression& value = program_.values.at(value_index++);
      if (assignment.symbol == ".") {
        return std::unexpected(EvaluationError{.message = "`.' is assigned only within SECTIONS",
                                               .location = assignment.location});
      }
      if (!takes_effect(assignment)) continue;
      auto result = evaluating::evaluate(value, scope);
      if (!result) return std::unexpected(result.error());
      // A pending assignment stores nothing. With no input a, `a = a + 1;` therefore ends round
      // one with both maps empty, which counts as settled, and the last pass then reports the
      // cycle.
      if (result->pending) {
        if (last) return std::unexpected(cycle(assignment));
        continue;
      }
      current_.insert_or_assign(assignment.symbol, result->value);
      shown_.insert_or_assign(assignment.symbol, evaluating::placed(*result, environment_));
      note_first(assignment);
    }
    const bool settled = current_ == previous_;
    previous_ = current_;
    return settled;
  }

  // A failing ASSERT is an error with its message, at the ASSERT.
  static std::expected<void, EvaluationError> holds(const Assert& check, const Scope& scope) {
    auto condition = evaluating::evaluate(check.condition, scope);
    if (!condition) return std::unexpected(condition.error());
    // Only the offset decides. A pending condition is let through: in `ASSERT(a, "m"); a = a + 1;`
    // without an input a, the assignment that follows reports the cycle instead.
    if (!condition->pending && condition->value.offset == 0) {
      return std::unexpected(EvaluationError{.message = check.message, .location = check.location});
    }
    return {};
  }

  static EvaluationError cycle(const Assignment& assignment) {
    return EvaluationError{
        .message = text::concat("symbol `", assignment.symbol, "' is defined through itself"),
        .location = assignment.location};
  }

  // Visibility and location come from the assignment that first yields a value; later ones change
  // only the value. The list follows the order of first values, not that of the text: `a = b; b =
  // 1;` without inputs lists b before a, because a is still pending in round one.
  void note_first(const Assignment& assignment) {
    if (std::ranges::any_of(
            order_, [&](const ScriptSymbol& symbol) { return symbol.name == assignment.symbol; })) {
      return;
    }
    ScriptSymbol symbol;
    symbol.name = assignment.symbol;
    symbol.hidden = assignment.visibility == Visibility::hidden ||
                    assignment.visibility == Visibility::provide_hidden;
    symbol.location = assignment.location;
    order_.push_back(std::move(symbol));
  }

  [[nodiscard]] std::vector<ScriptSymbol> symbols() const {
    std::vector<ScriptSymbol> out = order_;
    // at() finds each name, because pass() fills shown_ just before it calls note_first().
    for (ScriptSymbol& symbol : out) symbol.value = shown_.at(symbol.name);
    return out;
  }

  const Program& program_;
  const Environment& environment_;
  const std::vector<Region>& regions_;
  const EvaluationLimits& limits_;
  std::map<std::string, Value, std::less<>> current_;
  std::map<std::string, Value, std::less<>> previous_;
  // As the output shows them: GNU ld places a symbol that `.` went into in the section of `.`
  // only once all is evaluated, so that the script's expressions see an absolute address.
  std::map<std::string, Value, std::less<>> shown_;
  std::vector<ScriptSymbol> order_;
};

// The regions of every MEMORY command in order; a name given twice is an error.
std::expected<std::vector<const MemoryRegion*>, EvaluationError> written_regions(
    const Script& script) {
  std::vector<const MemoryRegion*> written;
  for (const Command& command : script.commands) {
    const auto* memory = std::get_if<Memory>(&command);
    if (memory == nullptr) continue;
    for (const MemoryRegion& region : memory->regions) {
      // The search covers the regions of earlier MEMORY commands too, and the error carries the
      // place of the second definition.
      const bool twice = std::ranges::any_of(
          written, [&](const MemoryRegion* other) { return other->name == region.name; });
      if (twice) {
        return std::unexpected(
            EvaluationError{.message = text::concat("region `", region.name, "' is defined twice"),
                            .location = region.location});
      }
      written.push_back(&region);
    }
  }
  return written;
}

}  // namespace

std::string EvaluationError::to_string() const {
  return text::concat(location.file, ":", location.line, ":", location.column, ": ", message);
}

std::expected<Value, EvaluationError> evaluate_expression(const Expression& expression,
                                                          const Environment& environment,
                                                          const std::vector<Region>& regions,
                                                          const EvaluationLimits& limits) {
  const Scope scope = inputs_scope(environment, regions, limits, {});
  auto result = evaluating::evaluate(expression, scope);
  if (!result) return std::unexpected(result.error());
  // There is no further round here, so a result still pending becomes a default Value and not an
  // error.
  if (result->pending) return Value{};
  return evaluating::placed(*result, environment);
}

std::expected<std::vector<Region>, EvaluationError> evaluate_memory(
    const Script& script, const Environment& environment, const EvaluationLimits& limits) {
  auto regions = written_regions(script);
  if (!regions) return std::unexpected(regions.error());
  const std::vector<const MemoryRegion*>& written = *regions;
  // Each round evaluates the regions whose references are known; one that learns nothing new
  // leaves only regions defined through themselves.
  std::vector<Region> evaluated(written.size());
  std::vector<bool> done(written.size(), false);
  // Grows in the order of discovery, while `evaluated` keeps the order of the script. If A starts
  // at ORIGIN(B) + LENGTH(B) and B is written after it, round one finds B and round two A: `known`
  // ends as B, A and the result as A, B.
  std::vector<Region> known;
  // True for each written region, evaluated or not, so that a reference to one still missing from
  // `known` can wait for a later round.
  const auto pending = [&](std::string_view name) {
    return std::ranges::any_of(written,
                               [&](const MemoryRegion* region) { return region->name == name; });
  };
  while (known.size() < written.size()) {
    const Scope scope = inputs_scope(environment, known, limits, pending);
    const std::size_t before = known.size();
    // New regions are held back until the round ends, so that `known`, on which the scope was
    // built, does not change while the scope is in use.
    std::vector<Region> found;
    for (std::size_t index = 0; index < written.size(); ++index) {
      if (done[index]) continue;
      const MemoryRegion& region = *written[index];
      auto origin = evaluating::evaluate(region.origin, scope);
      if (!origin) return std::unexpected(origin.error());
      auto length = evaluating::evaluate(region.length, scope);
      if (!length) return std::unexpected(length.error());
      // Both halves must be known before the region counts; otherwise the next round evaluates
      // both again.
      if (origin->pending || length->pending) continue;
      evaluated[index] = Region{.name = region.name,
                                .attributes = region.attributes,
                                .origin = origin->value.offset,
                                .length = length->value.offset};
      done[index] = true;
      found.push_back(evaluated[index]);
    }
    known.insert(known.end(), found.begin(), found.end());
    if (known.size() == before) {
      // The loop condition guarantees an unfinished region, so the search finds one. As each round
      // either adds a region or ends here, the loop is bounded by the number of regions and does
      // not use limits.passes.
      const auto stuck = std::ranges::find(done, false);
      const MemoryRegion& region = *written.at(static_cast<std::size_t>(stuck - done.begin()));
      return std::unexpected(EvaluationError{
          .message = text::concat("region `", region.name, "' is defined through itself"),
          .location = region.location});
    }
  }
  return evaluated;
}

std::expected<Evaluation, EvaluationError> evaluate_script(const Script& script,
                                                           const Environment& environment,
                                                           const EvaluationLimits& limits) {
  // Regions come first because symbol expressions may use them. In turn, a region expression sees
  // the symbols of the inputs but not those the script assigns.
  auto regions = evaluate_memory(script, environment, limits);
  if (!regions) return std::unexpected(regions.error());
  const Program program = program_of(script);
  auto symbols = Rounds(program, environment, *regions, limits).run();
  if (!symbols) return std::unexpected(symbols.error());
  return Evaluation{.regions = std::move(*regions), .symbols = std::move(*symbols)};
}

namespace evaluating {

// Every name an expression refers to, for PROVIDE; an explicit stack, as trees may be deep.
void collect_names(const Expression& root, std::set<std::string, std::less<>>& names) {
  for_each_node(root, [&](const Expression& node) {
    if (node.kind == Expression::Kind::symbol) names.insert(node.name);
  });
}

void collect_addressed(const Expression& root, std::set<std::string, std::less<>>& sections) {
  for_each_node(root, [&](const Expression& node) {
    // ADDR and LOADADDR both count here; collect_load_addressed() takes LOADADDR alone.
    if (node.kind == Expression::Kind::call &&
        (node.function == Function::addr || node.function == Function::loadaddr)) {
      sections.insert(node.name);
    }
  });
}

void collect_load_addressed(const Expression& root, std::vector<std::string>& sections) {
  for_each_node(root, [&](const Expression& node) {
    // The vector keeps the order in which the walk meets the names, so repeats are filtered by a
    // search: `LOADADDR(.b) + LOADADDR(.b)` adds one entry.
    if (node.kind == Expression::Kind::call && node.function == Function::loadaddr &&
        std::ranges::find(sections, node.name) == sections.end()) {
      sections.push_back(node.name);
    }
  });
}

namespace {

std::optional<Operator> compound_operator(AssignmentOperator op) {
  // Plain `=` has no operator, and nullopt tells assigned_value() to return the expression
  // unchanged.
  switch (op) {
    case AssignmentOperator::assign: return std::nullopt;
    case AssignmentOperator::add: return Operator::add;
    case AssignmentOperator::subtract: return Operator::subtract;
    case AssignmentOperator::multiply: return Operator::multiply;
    case AssignmentOperator::divide: return Operator::divide;
    case AssignmentOperator::modulo: return Operator::modulo;
    case AssignmentOperator::shift_left: return Operator::shift_left;
    case AssignmentOperator::shift_right: return Operator::shift_right;
    case AssignmentOperator::bitwise_and: return Operator::bitwise_and;
    case AssignmentOperator::bitwise_or: return Operator::bitwise_or;
  }
  return std::nullopt;
}

}  // namespace

// `s op= e` as the tree `s op (e)`, located at the assignment, as GNU ld reads it.
Expression assigned_value(const Assignment& assignment) {
  const auto op = compound_operator(assignment.op);
  if (!op) return assignment.value;
  Expression node;
  node.kind = Expression::Kind::binary;
  node.op = *op;
  node.location = assignment.location;
  Expression current;
  // The location counter has a node kind of its own, so `. += 4` must not turn into a reference to
  // a symbol named `.`.
  current.kind =
      assignment.symbol == "." ? Expression::Kind::location_counter : Expression::Kind::symbol;
  current.name = assignment.symbol;
  current.location = assignment.location;
  // The right side stays a single operand: with s at 5, `s -= 1 - 2` gives 5 - (1 - 2) = 6, not 5
  // - 1 - 2 = 2.
  node.operands = {std::move(current), assignment.value};
  return node;
}

}  // namespace evaluating

}  // namespace qorm_elf::script
