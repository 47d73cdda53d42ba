/*
 * Gathers the names a linker script uses, evaluates its expressions and stores the symbols it
 * assigns, over repeated layout passes. The name sets filled by collect_references decide what
 * provides and symbol_state answer, so it has to run before expressions are evaluated. An
 * expression goes through evaluate, which asks symbol_state for each name; a value not yet known
 * counts as 0 and sets unsettled_. Known results land in slots_ through record, where later
 * evaluations find them. made_ and order_ keep the sequence of assignments, from which
 * made_assignments and symbol_list build their results.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "image/load_chunks.hpp"
#include "script_layouter.hpp"

// The passes' evaluation of expressions and the symbols they assign.
namespace qorm_elf::linking::layouting {

// Names the script assigns and refers to, for PROVIDE and forward references.
void Layouter::collect_references() {
  for (const Item& item : items_) {
    if (item.assignment != nullptr) note_assignment(*item.assignment);
    if (item.assertion != nullptr) note_assertion(*item.assertion);
    // An output section without a statement in the script has no expressions to scan.
    if (!item.output || outputs_[*item.output].statement == nullptr) continue;
    const std::string& name = outputs_[*item.output].name;
    // Several statements may share a name, which is listed once, at its first place.
    if (std::ranges::find(made_order_, name) == made_order_.end()) made_order_.push_back(name);
    note_statement(*outputs_[*item.output].statement);
  }
}

void Layouter::note_assertion(const script::Assert& assertion) {
  evaluating::collect_names(assertion.condition, referenced_);
  evaluating::collect_addressed(assertion.condition, addressed_);
}

void Layouter::note_assignment(const script::Assignment& assignment) {
  evaluating::collect_names(assignment.value, referenced_);
  evaluating::collect_addressed(assignment.value, addressed_);
  evaluating::collect_load_addressed(assignment.value, made_order_);
  // Dot is the location counter and not a symbol: its expression is scanned above, but it gets no
  // entry in assigned_ or plain_.
  if (assignment.symbol == ".") return;
  assigned_.insert(assignment.symbol);
  // PROVIDE forms stay out of plain_, since provides takes a name found there as defined elsewhere
  // and would turn down each PROVIDE.
  if (assignment.visibility == script::Visibility::plain ||
      assignment.visibility == script::Visibility::hidden) {
    plain_.insert(assignment.symbol);
  }
}

// The names an output section statement's expressions and commands refer to or assign.
void Layouter::note_statement(const script::OutputSection& statement) {
  for (const auto& expression : {statement.address, statement.load_address, statement.align,
                                 statement.subalign, statement.fill}) {
    if (expression) evaluating::collect_names(*expression, referenced_);
  }
  for (const script::OutputSectionCommand& command : statement.commands) {
    if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
      note_assignment(*assignment);
    }
    if (const auto* data = std::get_if<script::Data>(&command)) {
      evaluating::collect_names(data->value, referenced_);
    }
    if (const auto* check = std::get_if<script::Assert>(&command)) note_assertion(*check);
  }
}

// Whether a PROVIDE of `name` defines it: something refers to it and nothing else defines it.
bool Layouter::provides(const std::string& name) const {
  if (plain_.contains(name)) return false;
  const Global* global = inputs_.globals.find(name);
  if (global != nullptr && global->kind != Global::Kind::undefined) return false;
  // An undefined global is itself a reference from an input; without one, a mention in a script
  // expression is enough.
  return global != nullptr || referenced_.contains(name);
}

script::Environment Layouter::top_environment() const {
  script::Environment environment = base_environment();
  if (dot_output_) {
    const PlacedOutput& output = outputs_[*dot_output_];
    // Inside an output section dot is passed as an offset from its start: with dot_ at 0x1040 and
    // the section at 0x1000, the offset is 0x40.
    environment.dot = {.offset = dot_ - output.facts.address, .section = output.name};
  } else {
    environment.dot = {.offset = dot_, .section = {}};
  }
  return environment;
}

script::Environment Layouter::base_environment() const {
  script::Environment environment;
  // The lookup captures this and reads outputs_ when called, so the environment must not outlive
  // the layouter, and it sees the facts as they stand at that moment. The first output of a given
  // name wins.
  environment.section = [this](std::string_view name) -> std::optional<SectionFacts> {
    const auto found = std::ranges::find(outputs_, name, &PlacedOutput::name);
    if (found == outputs_.end()) return std::nullopt;
    return found->facts;
  };
  return environment;
}

// The value of an expression, pending ones as 0 for this pass.
std::expected<evaluating::Result, LinkError> Layouter::evaluate(
    const Expression& expression, const script::Environment& environment) {
  const script::EvaluationLimits limits;
  const evaluating::Scope scope{
      .environment = environment,
      .regions = regions_,
      .limits = limits,
      .symbol = [this](std::string_view name) { return symbol_state(name); },
      .defined = [this](std::string_view name) { return defined(name); },
      .region_pending = {}};
  auto result = evaluating::evaluate(expression, scope);
  if (!result) return refused(std::move(result.error()));
  if (result->pending) {
    // The pass goes on with 0 and unsettled_ tells that its layout can't be final. The result's
    // pending flag stays set, so that record and check can tell this 0 from a real one.
    unsettled_ = true;
    unsettled_at_ = expression.location;
    result->value = {};
  }
  return *result;
}

// A script symbol counts once record has stored it, not merely because the script assigns it
// somewhere, which is where this differs from the forward references symbol_state reports as
// pending.
bool Layouter::defined(std::string_view name) const {
  if (const auto slot = slots_.find(std::string(name));
      slot != slots_.end() && slot->second.assigned) {
    return true;
  }
  const Global* global = inputs_.globals.find(name);
  return global != nullptr && global->kind != Global::Kind::undefined;
}

evaluating::SymbolState Layouter::symbol_state(std::string_view name) {
  using State = evaluating::SymbolState;
  const std::string key(name);
  // A value the script stored comes first, ahead of any definition by an input.
  if (const auto slot = slots_.find(key); slot != slots_.end() && slot->second.known) {
    return {.kind = State::Kind::known, .value = slot->second.value};
  }
  const Global* global = inputs_.globals.find(name);
  // A plain assignment wins over an input's definition, so its name stays pending until it has a
  // value. A name only PROVIDEd is pending just while no input defines it; otherwise the input's
  // value below is used.
  const bool script_defines =
      assigned_.contains(key) &&
      (plain_.contains(key) || (global == nullptr || global->kind == Global::Kind::undefined));
  if (script_defines) return {.kind = State::Kind::pending, .value = {}};
  if (global == nullptr || global->kind == Global::Kind::undefined) return {};
  if (const auto value = input_value(*global)) return {.kind = State::Kind::known, .value = *value};
  // The input defines the name, but its section or common has no place yet.
  return {.kind = State::Kind::pending, .value = {}};
}

// An input's definition, relative to the output section it went into.
std::optional<Value> Layouter::input_value(const Global& global) const {
  if (global.kind == Global::Kind::common) {
    const auto found = common_at_.find(&global);
    if (found == common_at_.end()) return std::nullopt;
    return relative_to(found->second.first, found->second.second);
  }
  const LinkObject& object = inputs_.objects[global.object];
  const elf::Symbol& symbol = object.symbols[global.symbol];
  if (symbol.place == elf::Place::absolute) return Value{.offset = symbol.value, .section = {}};
  if (symbol.place != elf::Place::section) return Value{};
  const auto found = section_at_.find(&object.file.sections()[symbol.section]);
  if (found == section_at_.end()) return std::nullopt;
  std::uint64_t offset = symbol.value;
  // Merging moves contents within the output, so the symbol's offset in its input section is
  // translated through its merged piece instead of being added as it is.
  if (const auto merged = merged_.find(found->first); merged != merged_.end()) {
    const PlacedOutput& output = outputs_[found->second.first];
    const MergeGroup& group = output.groups[merged->second.group];
    offset = group.pieces[merged->second.member].output_offset(symbol.value).value_or(0);
  }
  return relative_to(found->second.first, found->second.second + offset);
}

// Keeping an offset lets a value follow its section: 0x1040 in an output at 0x1000 is stored as
// 0x40, and gives 0x2040 from address_of if the output moves to 0x2000. An address below the start
// wraps around, and the unsigned addition in address_of undoes it.
Value Layouter::relative_to(std::size_t output, std::uint64_t address) const {
  const PlacedOutput& placed = outputs_[output];
  return {.offset = address - placed.facts.address, .section = placed.name};
}

std::uint64_t Layouter::address_of(const Value& value) const {
  if (value.absolute()) return value.offset;
  const auto found = std::ranges::find(outputs_, value.section, &PlacedOutput::name);
  // A section name no output carries leaves the offset as the address.
  return found == outputs_.end() ? value.offset : found->facts.address + value.offset;
}

// A failing ASSERT refuses the layout once it has settled: an earlier pass may not know yet.
std::expected<void, LinkError> Layouter::check(const script::Assert& assertion,
                                               const script::Environment& environment) {
  auto result = evaluate(assertion.condition, environment);
  if (!result) return std::unexpected(std::move(result.error()));
  const std::uint64_t value = result->number ? result->value.offset : address_of(result->value);
  // A pending condition was set to 0 by evaluate, so without the pending test an ASSERT on a
  // forward reference would fail before its value is known.
  if (value == 0 && !result->pending) defer(error_at(assertion.location, assertion.message));
  return {};
}

void Layouter::defer(script::EvaluationError error) {
  // The first failure is kept; later ones don't replace it.
  if (!deferred_) deferred_ = std::move(error);
}

std::expected<void, LinkError> Layouter::assign_at_top(const script::Assignment& assignment) {
  const script::Environment environment = top_environment();
  auto result = evaluate(evaluating::assigned_value(assignment), environment);
  if (!result) return std::unexpected(std::move(result.error()));
  if (assignment.symbol == ".") {
    // dot_ holds an absolute address, so a section-relative result is converted first. A pending
    // result puts dot at 0 for this pass.
    dot_ = address_of(result->value);
    default_current_ = dot_;
    note_made(assignment, dot_, std::nullopt);
    return {};
  }
  record(assignment, evaluating::placed(*result, environment), result->pending, std::nullopt);
  return {};
}

void Layouter::record(const script::Assignment& assignment, Value value, bool pending,
                      std::optional<std::size_t> inside) {
  if ((assignment.visibility == script::Visibility::provide ||
       assignment.visibility == script::Visibility::provide_hidden) &&
      !provides(assignment.symbol)) {
    // A PROVIDE that isn't needed is still noted, without a value, and makes no slot.
    note_made(assignment, std::nullopt, inside);
    return;
  }
  note_made(assignment, address_of(value), inside);
  // A pending result leaves the slot as it was, so the placeholder 0 doesn't become a known value.
  if (pending) return;
  auto [slot, added] = slots_.try_emplace(assignment.symbol);
  // A symbol assigned again keeps its first place in order_, while its slot takes the newest
  // value.
  if (added) order_.push_back(assignment.symbol);
  // The address is taken before the value is moved from.
  slot->second.address = address_of(value);
  slot->second.value = std::move(value);
  slot->second.hidden = assignment.visibility == script::Visibility::hidden ||
                        assignment.visibility == script::Visibility::provide_hidden;
  slot->second.overrides = plain_.contains(assignment.symbol);
  slot->second.assigned = true;
  slot->second.known = true;
}

void Layouter::note_made(const script::Assignment& assignment, std::optional<std::uint64_t> value,
                         std::optional<std::size_t> inside) {
  if (options_.scripts.empty()) return;
  // Only a pointer to the assignment is kept, so the script must outlive made_. The two counts fix
  // where the assignment stands among the inputs and outputs placed so far.
  made_.push_back({.assignment = &assignment,
                   .value = value,
                   .output = inside,
                   .inputs_before = inside ? outputs_[*inside].inputs.size() : 0,
                   .outputs_before = placed_outputs_.size()});
}

std::vector<ScriptAssignment> Layouter::made_assignments() const {
  // Each output's place among the image's sections, and how many come before each placed one.
  std::vector<std::optional<std::size_t>> section_of(outputs_.size());
  std::vector<std::size_t> emitted_before;
  std::size_t emitted = 0;
  for (const std::size_t output : placed_outputs_) {
    // Outputs that aren't emitted get no section number. For three placed outputs of which the
    // second isn't emitted, emitted_before becomes 0, 1, 1, 2 and the numbers are 0, none, 1.
    emitted_before.push_back(emitted);
    if (outputs_[output].emitted) section_of[output] = emitted++;
  }
  // One more entry serves assignments made after the last placed output, whose outputs_before
  // equals the number of placed outputs.
  emitted_before.push_back(emitted);
  std::vector<ScriptAssignment> made;
  made.reserve(made_.size());
  for (const MadeAssignment& assignment : made_) {
    const auto section = assignment.output ? section_of[*assignment.output] : std::nullopt;
    // Each assignment of a symbol shows the value it ended with, as in GNU ld's map.
    std::optional<std::uint64_t> value = assignment.value;
    // With `x = 1` followed by `x = 2`, both entries show 2. An unused PROVIDE has no value and
    // stays so, even if the symbol has a slot.
    if (const auto slot = slots_.find(assignment.assignment->symbol);
        value && slot != slots_.end()) {
      value = slot->second.address;
    }
    made.push_back({.assignment = *assignment.assignment,
                    .value = value,
                    .section = section,
                    .inputs_before = section ? assignment.inputs_before : 0,
                    .sections_before = emitted_before[assignment.outputs_before]});
  }
  return made;
}

std::vector<PlacedSymbol> Layouter::symbol_list() const {
  std::vector<PlacedSymbol> symbols;
  for (const std::string& name : order_) {
    // record adds a name to order_ together with its slot, so at finds it.
    const Slot& slot = slots_.at(name);
    symbols.push_back({.name = name,
                       .value = slot.value,
                       .address = slot.address,
                       .hidden = slot.hidden,
                       .overrides = slot.overrides});
  }
  return symbols;
}

std::expected<std::optional<std::uint64_t>, LinkError> Layouter::evaluated_number(
    const std::optional<Expression>& expression) {
  // A missing expression is a success holding no number, distinct from both an error and a value
  // of 0.
  if (!expression) return std::optional<std::uint64_t>{};
  auto address = evaluated_address(*expression);
  if (!address) return std::unexpected(std::move(address.error()));
  return std::optional<std::uint64_t>{*address};
}

std::expected<std::uint64_t, LinkError> Layouter::evaluated_address(const Expression& expression) {
  auto result = evaluate(expression, top_environment());
  if (!result) return std::unexpected(std::move(result.error()));
  // A pending expression comes back as 0 here without its flag; unsettled_ is what still records
  // it.
  return address_of(result->value);
}

}  // namespace qorm_elf::linking::layouting
