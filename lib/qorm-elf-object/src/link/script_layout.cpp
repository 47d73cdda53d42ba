#include "script_layout.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "image/load_chunks.hpp"
#include "script/evaluator.hpp"
#include "script_image.hpp"

namespace qorm_elf::linking {
namespace {

using script::Expression;
using script::SectionFacts;
using script::Value;
namespace evaluating = script::evaluating;

constexpr std::uint64_t kept_flags = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t merge_flags = SHF_MERGE | SHF_STRINGS;
constexpr std::size_t most_passes = 16;

std::string hex(std::uint64_t value) { return image::hex_address(value); }

// GNU ld's section flags, which region attributes are matched against.
enum : std::uint8_t {
  sec_alloc = 1U << 0,
  sec_load = 1U << 1,
  sec_readonly = 1U << 2,
  sec_code = 1U << 3,
  sec_data = 1U << 4,
  sec_contents = 1U << 5,
};

// An input piece's flags as GNU ld's bfd gives them.
std::uint32_t piece_flags(const InputPiece& piece) {
  if (piece.section == nullptr) return sec_alloc;
  const elf::Section& section = *piece.section;
  std::uint32_t flags = sec_alloc;
  if (section.type != SHT_NOBITS) flags |= sec_contents | sec_load;
  if ((section.flags & SHF_WRITE) == 0) flags |= sec_readonly;
  if ((section.flags & SHF_EXECINSTR) != 0) {
    flags |= sec_code;
  } else if ((flags & sec_load) != 0) {
    flags |= sec_data;
  }
  return flags;
}

struct RegionFlags {
  std::uint32_t wanted = 0;
  std::uint32_t refused = 0;
};

RegionFlags region_flags(std::string_view attributes) {
  RegionFlags flags;
  std::uint32_t* into = &flags.wanted;
  for (const char attribute : attributes) {
    switch (attribute) {
      case '!': into = &flags.refused; break;
      case 'a':
      case 'A': *into |= sec_alloc; break;
      case 'r':
      case 'R': *into |= sec_readonly; break;
      case 'w':
      case 'W': *into |= sec_data; break;
      case 'x':
      case 'X': *into |= sec_code; break;
      case 'i':
      case 'I':
      case 'l':
      case 'L': *into |= sec_load; break;
      default: break;
    }
  }
  return flags;
}

// An output section's flags as GNU ld's lang_memory_default sees them.
std::uint32_t section_flags(std::uint32_t type, std::uint64_t flags) {
  std::uint32_t result = sec_alloc;
  if (type != SHT_NOBITS) result |= sec_load;
  if ((flags & SHF_WRITE) == 0) result |= sec_readonly;
  if ((flags & SHF_EXECINSTR) != 0) {
    result |= sec_code;
  } else if ((result & sec_load) != 0) {
    result |= sec_data;
  }
  if ((result & (sec_readonly | sec_code)) == 0) result |= sec_data;
  return result;
}

script::EvaluationError error_at(const script::Location& location, std::string message) {
  return {.message = std::move(message), .location = location};
}

std::unexpected<LinkError> refused(script::EvaluationError error) {
  LinkError link_error;
  link_error.script = std::move(error);
  return std::unexpected(std::move(link_error));
}

std::unexpected<LinkError> too_large() {
  LinkError error;
  error.error = elf::refusal("image too large");
  return std::unexpected(std::move(error));
}

std::uint64_t piece_alignment(const InputPiece& piece) {
  const std::uint64_t alignment =
      piece.section != nullptr ? piece.section->alignment : piece.global->common_alignment;
  return std::max<std::uint64_t>(alignment, 1);
}
std::uint64_t piece_size(const InputPiece& piece) {
  return piece.section != nullptr ? piece.section->size : piece.global->common_size;
}

// One top-level step of the script: an assignment, an ASSERT or an output section.
struct Item {
  const script::Assignment* assignment = nullptr;
  const script::Assert* assertion = nullptr;
  std::optional<std::size_t> output;
};

struct Merged {
  std::size_t group = 0;
  std::size_t member = 0;
};

// The script's symbol as the passes leave it.
struct Slot {
  Value value;
  std::uint64_t address = 0;
  bool hidden = false;
  bool overrides = false;
  bool assigned = false;  // in this pass
  bool known = false;     // in this pass or an earlier one
};

class Layouter {
 public:
  Layouter(const LinkInputs& inputs, const script::Script& script, const Routes& routes,
           const LinkOptions& options, const std::vector<std::size_t>& listing)
      : inputs_(inputs), script_(script), routes_(routes), options_(options), listing_(listing) {
    limit_ = std::min<std::uint64_t>(options.image_limit, std::numeric_limits<std::size_t>::max());
    statements_ = output_statements(script);
  }

  std::expected<LinkLayout, LinkError> run() && {
    if (auto read = read_script(); !read) return std::unexpected(std::move(read.error()));
    if (auto gathered = gather(); !gathered) return std::unexpected(std::move(gathered.error()));
    bool settled = false;
    for (std::size_t pass = 0; pass < most_passes && !settled; ++pass) {
      first_pass_ = pass == 0;
      auto before = snapshot();
      unsettled_ = false;
      if (auto laid = lay_out_once(); !laid) return std::unexpected(std::move(laid.error()));
      settled = !unsettled_ && !first_pass_ && snapshot() == before;
    }
    if (settled && deferred_) return refused(std::move(*deferred_));
    if (!settled) {
      return refused(error_at(unsettled_at_,
                              "the layout does not settle: a symbol or section "
                              "is defined through itself"));
    }
    return build_image({.inputs = inputs_,
                        .options = options_,
                        .regions = regions_,
                        .region_current = region_current_,
                        .outputs = outputs_,
                        .order = layout_order(),
                        .symbols = symbol_list(),
                        .written = written_,
                        .debug = routes_.debug,
                        .entry = entry_,
                        .warnings = warnings_});
  }

 private:
  // The regions, the aliases, the items in order with the orphans placed among them.
  std::expected<void, LinkError> read_script() {
    script::Environment environment;
    auto regions = script::evaluate_memory(script_, environment);
    if (!regions) return refused(std::move(regions.error()));
    regions_ = std::move(*regions);
    for (const script::Command& command : script_.commands) {
      if (const auto* alias = std::get_if<script::RegionAlias>(&command)) {
        const auto target = region_index(alias->region);
        if (!target) {
          return refused(error_at({}, "memory region `" + alias->region + "' for alias `" +
                                          alias->alias + "' does not exist"));
        }
        aliases_.emplace(alias->alias, *target);
      } else if (const auto* entry = std::get_if<script::Entry>(&command)) {
        entry_ = entry->symbol;
      }
    }
    const script::OutputSection* previous = nullptr;
    std::optional<std::size_t> previous_load_region;
    for (std::size_t at = 0; at < statements_.size(); ++at) {
      const script::OutputSection& statement = *statements_[at];
      if (routes_.left_out[at] || statement.name == "/DISCARD/") continue;
      PlacedOutput output;
      output.statement = &statement;
      output.statement_index = at;
      output.name = statement.name;
      for (const auto& [region, name] : {std::pair{&output.region, &statement.region},
                                         std::pair{&output.load_region, &statement.load_region}}) {
        if (name->empty()) continue;
        *region = region_index(*name);
        if (!*region) {
          return refused(
              error_at(statement.location, "memory region `" + *name + "' not declared"));
        }
      }
      // GNU ld gives a section with no address, AT or AT> the load region of the statement
      // before it when both go into one region.
      if (previous && !statement.address && !statement.load_address &&
          statement.load_region.empty() && statement.region == previous->region) {
        output.load_region = previous_load_region;
      }
      previous = &statement;
      previous_load_region = output.load_region;
      by_statement_.emplace(at, outputs_.size());
      layout_.push_back(outputs_.size());
      outputs_.push_back(std::move(output));
    }
    return {};
  }

  [[nodiscard]] std::optional<std::size_t> region_index(std::string_view name) const {
    for (std::size_t at = 0; at < regions_.size(); ++at) {
      if (regions_[at].name == name) return at;
    }
    if (const auto alias = aliases_.find(std::string(name)); alias != aliases_.end()) {
      return alias->second;
    }
    return std::nullopt;
  }

  // Each output section's inputs, kind, flags and merge groups, the orphans given output
  // sections of their own, and the items in the order the passes take them.
  std::expected<void, LinkError> gather() {
    for (PlacedOutput& output : outputs_) {
      const auto& taken = routes_.taken[output.statement_index];
      for (const auto& pieces : taken) {
        for (const InputPiece& piece : pieces) note_input(&output - outputs_.data(), piece);
      }
      for (const script::OutputSectionCommand& command : output.statement->commands) {
        if (std::holds_alternative<script::Data>(command))
          has_data_.insert(&output - outputs_.data());
      }
    }
    if (auto placed = place_orphans(); !placed) return placed;
    for (PlacedOutput& output : outputs_) {
      if (auto merged = merge_groups(output); !merged) return merged;
    }
    build_items();
    collect_references();
    return {};
  }

  void note_input(std::size_t index, const InputPiece& piece) {
    if (piece.section != nullptr &&
        inputs_.objects[piece.object].is_dropped(piece.section->index)) {
      return;
    }
    PlacedOutput& output = outputs_[index];
    const bool first = !has_inputs_.contains(index);
    has_inputs_.insert(index);
    // Read-only while every input is, as GNU ld's output section flags.
    const std::uint32_t added = piece_flags(piece);
    std::uint32_t& kept = bfd_flags_[index];
    const bool read_only = (first || (kept & sec_readonly) != 0) && (added & sec_readonly) != 0;
    kept = ((kept | added) & ~std::uint32_t{sec_readonly}) |
           (read_only ? std::uint32_t{sec_readonly} : 0U);
    const std::uint32_t type = piece.section != nullptr ? piece.section->type : SHT_NOBITS;
    const std::uint64_t flags =
        piece.section != nullptr ? piece.section->flags : (SHF_ALLOC | SHF_WRITE);
    const std::uint64_t merging = flags & merge_flags;
    const std::uint64_t entry_size =
        (merging & SHF_MERGE) != 0 && piece.section != nullptr ? piece.section->entry_size : 0;
    if (first) {
      output.type = type;
      output.kind = piece.section != nullptr ? kind_of(*piece.section) : Kind::no_bits;
      output.flags = flags & (kept_flags | merge_flags);
      output.entry_size = entry_size;
    } else {
      output.flags |= flags & kept_flags;
      if ((output.flags & merge_flags) != merging || output.entry_size != entry_size) {
        output.flags &= ~merge_flags;
        output.entry_size = 0;
      }
    }
  }

  [[nodiscard]] bool holds_something(std::size_t output) const {
    return has_inputs_.contains(output) || has_data_.contains(output);
  }

  // GNU ld's orphan placement: into the output section of the same name, else into one of
  // their own after the last output section of their kind, in its region and load region.
  std::expected<void, LinkError> place_orphans() {
    std::string unplaced;  // every orphan, one a line, under OrphanHandling::error
    for (const InputPiece& piece : routes_.orphans) {
      const LinkObject& object = inputs_.objects[piece.object];
      if (piece.section != nullptr && object.is_dropped(piece.section->index)) continue;
      const std::string name =
          piece.section != nullptr ? std::string(piece.section->name) : std::string(".bss");
      const bool placed = piece.section == nullptr || piece.section->allocated();
      if (piece.section != nullptr) {
        switch (options_.orphan_handling) {
          case OrphanHandling::error:
            if (!unplaced.empty()) unplaced += '\n';
            unplaced.append("unplaced orphan section `").append(name);
            unplaced.append("' from `").append(object.name).append("'");
            continue;
          case OrphanHandling::warn:
            warnings_.push_back(std::string("orphan section `")
                                    .append(name)
                                    .append("' from `")
                                    .append(object.name)
                                    .append("' being placed in section `")
                                    .append(name)
                                    .append("'"));
            break;
          default: break;
        }
      }
      if (!placed) continue;
      const auto same = std::ranges::find(outputs_, name, &PlacedOutput::name);
      if (same != outputs_.end()) {
        same->orphans.push_back(piece);
        note_input(static_cast<std::size_t>(same - outputs_.begin()), piece);
        continue;
      }
      const std::size_t index = outputs_.size();
      outputs_.push_back({});
      outputs_[index].name = name;
      outputs_[index].statement_index = statements_.size();
      outputs_[index].orphans.push_back(piece);
      note_input(index, piece);
      insert_orphan(index);
    }
    if (!unplaced.empty()) {
      LinkError error;
      error.error = Link{std::move(unplaced)};
      return std::unexpected(std::move(error));
    }
    return {};
  }

  // GNU ld's place for an orphan, by its class (code, read-only data, writable data, or
  // neither contents nor load): after the output section named for the class (`.text`,
  // `.rodata`, `.data`, `.bss`), else after the last output section holding sections of the same
  // flags, else of the flags the class falls back to, else before them all; after the orphans
  // of its class placed already, in the region and load region of the section it follows.
  void insert_orphan(std::size_t orphan) {
    const std::uint32_t flags = bfd_flags_[orphan];
    std::size_t kind = 1;  // code
    if ((flags & (sec_load | sec_contents)) == 0) {
      kind = 3;
    } else if ((flags & sec_readonly) == 0) {
      kind = 2;
    } else if ((flags & sec_code) == 0) {
      kind = 0;
    }
    static constexpr std::array<std::string_view, 4> named{".rodata", ".text", ".data", ".bss"};
    std::optional<std::size_t> after = orphan_class_[kind];
    for (std::size_t at = 0; at < outputs_.size() && !after; ++at) {
      if (outputs_[at].statement != nullptr && outputs_[at].name == named[kind]) after = at;
    }
    if (!after)
      after = last_with_flags(flags, sec_contents | sec_alloc | sec_load | sec_readonly | sec_code);
    if (after) {
      orphan_class_[kind] = after;
    } else if ((flags & sec_code) != 0) {
      after = last_with_flags(flags, sec_contents | sec_alloc | sec_load | sec_code);
    } else if ((flags & sec_readonly) != 0) {
      after = last_with_flags(flags, sec_contents | sec_alloc | sec_load | sec_readonly);
    } else if ((flags & sec_contents) != 0) {
      after = last_with_flags(flags, sec_contents | sec_alloc | sec_load);
    } else {
      after = last_with_flags(flags, sec_alloc);
    }
    if (after) {
      outputs_[orphan].region = outputs_[*after].region;
      outputs_[orphan].load_region = outputs_[*after].load_region;
    }
    // Orphans of one class follow each other, the first right after its place.
    if (orphan_tail_[kind]) after = orphan_tail_[kind];
    std::size_t position = 0;
    if (after) {
      position = static_cast<std::size_t>(std::ranges::find(layout_, *after) - layout_.begin()) + 1;
    }
    layout_.insert(layout_.begin() + static_cast<std::ptrdiff_t>(position), orphan);
    orphan_tail_[kind] = orphan;
  }

  // The last output section in layout order holding inputs whose flags agree with `flags`
  // on `compared`.
  [[nodiscard]] std::optional<std::size_t> last_with_flags(std::uint32_t flags,
                                                           std::uint32_t compared) const {
    std::optional<std::size_t> last;
    for (const std::size_t at : layout_) {
      const auto found = bfd_flags_.find(at);
      if (found != bfd_flags_.end() && ((found->second ^ flags) & compared) == 0) last = at;
    }
    return last;
  }

  // The items in script order, each output section statement followed by the orphans after it.
  void build_items() {
    std::size_t position = 0;
    const auto emit_until_statement = [&](bool first) {
      while (position < layout_.size() &&
             (first || outputs_[layout_[position]].statement == nullptr)) {
        items_.push_back(
            {.assignment = nullptr, .assertion = nullptr, .output = layout_[position]});
        first = outputs_[layout_[position]].statement == nullptr && first;
        ++position;
      }
    };
    std::size_t statement = 0;
    for (const script::Command& command : script_.commands) {
      if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
        items_.push_back({.assignment = assignment, .assertion = nullptr, .output = {}});
      } else if (const auto* check = std::get_if<script::Assert>(&command)) {
        items_.push_back({.assignment = nullptr, .assertion = check, .output = {}});
      }
      const auto* sections = std::get_if<script::Sections>(&command);
      if (sections == nullptr) continue;
      for (const script::SectionsCommand& inner : sections->commands) {
        if (const auto* assignment = std::get_if<script::Assignment>(&inner)) {
          items_.push_back({.assignment = assignment, .assertion = nullptr, .output = {}});
        } else if (const auto* check = std::get_if<script::Assert>(&inner)) {
          items_.push_back({.assignment = nullptr, .assertion = check, .output = {}});
        } else {
          if (by_statement_.contains(statement)) emit_until_statement(true);
          ++statement;
        }
      }
    }
    emit_until_statement(true);
  }

  // The output sections in the order the items place them, or as `listing` lists them.
  [[nodiscard]] std::vector<std::size_t> layout_order() const {
    std::vector<std::size_t> order;
    for (const Item& item : items_) {
      if (item.output) order.push_back(*item.output);
    }
    if (listing_.empty()) return order;
    // Sorted by (listing, position) rather than stably.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    keys.reserve(order.size());
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::size_t statement = outputs_[order[at]].statement_index;
      keys.emplace_back(statement < listing_.size() ? listing_[statement] : listing_.size(), at);
    }
    std::ranges::sort(keys);
    std::vector<std::size_t> listed;
    listed.reserve(order.size());
    for (const auto& [listing, at] : keys) listed.push_back(order[at]);
    return listed;
  }

  // Names the script assigns and refers to, for PROVIDE and forward references.
  void collect_references() {
    for (const Item& item : items_) {
      if (item.assignment != nullptr) note_assignment(*item.assignment);
      if (item.assertion != nullptr)
        evaluating::collect_names(item.assertion->condition, referenced_);
      if (!item.output || outputs_[*item.output].statement == nullptr) continue;
      note_statement(*outputs_[*item.output].statement);
    }
  }

  void note_assignment(const script::Assignment& assignment) {
    evaluating::collect_names(assignment.value, referenced_);
    if (assignment.symbol == ".") return;
    assigned_.insert(assignment.symbol);
    if (assignment.visibility == script::Visibility::plain ||
        assignment.visibility == script::Visibility::hidden) {
      plain_.insert(assignment.symbol);
    }
  }

  // The names an output section statement's expressions and commands refer to or assign.
  void note_statement(const script::OutputSection& statement) {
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
      if (const auto* check = std::get_if<script::Assert>(&command)) {
        evaluating::collect_names(check->condition, referenced_);
      }
    }
  }

  // Whether a PROVIDE of `name` defines it: something refers to it and nothing else defines it.
  [[nodiscard]] bool provides(const std::string& name) const {
    if (plain_.contains(name)) return false;
    const Global* global = inputs_.globals.find(name);
    if (global != nullptr && global->kind != Global::Kind::undefined) return false;
    return global != nullptr || referenced_.contains(name);
  }

  std::expected<void, LinkError> merge_groups(PlacedOutput& output) {
    const bool merging = options_.merge_duplicates;
    if (!merging) return {};
    const auto add = [&](const InputPiece& piece) {
      if (piece.section == nullptr) return;
      const LinkObject& object = inputs_.objects[piece.object];
      if (object.is_dropped(piece.section->index)) return;
      if (!mergeable(*piece.section, relocated(piece.object, piece.section->index))) return;
      auto group = std::ranges::find_if(
          output.groups, [&](const MergeGroup& kind) { return kind.holds(*piece.section); });
      if (group == output.groups.end()) {
        group = output.groups.insert(
            output.groups.end(),
            MergeGroup{.flags = piece.section->flags & merge_flags,
                       .entry_size = piece.section->entry_size,
                       .alignment = std::max<std::uint64_t>(piece.section->alignment, 1),
                       .members = {},
                       .bytes = {},
                       .pieces = {},
                       .address = std::nullopt,
                       .offset = 0});
      }
      merged_.emplace(piece.section,
                      Merged{.group = static_cast<std::size_t>(group - output.groups.begin()),
                             .member = group->members.size()});
      group->members.emplace_back(piece.object, piece.section);
    };
    if (output.statement != nullptr) {
      for (const auto& pieces : routes_.taken[output.statement_index]) {
        for (const InputPiece& piece : pieces) add(piece);
      }
    }
    for (const InputPiece& piece : output.orphans) add(piece);
    for (MergeGroup& group : output.groups) {
      if (auto merged = merge(group, inputs_, limit_); !merged) {
        LinkError error;
        error.input = std::move(merged.error());
        return std::unexpected(std::move(error));
      }
    }
    return {};
  }

  [[nodiscard]] bool relocated(std::size_t object, std::size_t section) {
    auto [found, added] = relocated_.try_emplace(object);
    if (added) {
      const elf::File& file = inputs_.objects[object].file;
      found->second.resize(file.sections().size(), false);
      for (const elf::Section& other : file.sections()) {
        if (other.relocations() && other.info < found->second.size())
          found->second[other.info] = true;
      }
    }
    return found->second[section];
  }

  // Everything a pass decides, to tell whether another pass would change it.
  [[nodiscard]] std::vector<std::uint64_t> snapshot() const {
    std::vector<std::uint64_t> values;
    for (const PlacedOutput& output : outputs_) {
      values.insert(values.end(), {output.facts.address, output.facts.load_address,
                                   output.facts.size, output.facts.alignment});
    }
    for (const auto& [name, slot] : slots_) values.push_back(slot.address);
    return values;
  }

  // --- One pass over the items ---

  std::expected<void, LinkError> lay_out_once() {
    dot_ = 0;
    dot_output_.reset();
    default_current_ = 0;
    region_current_.assign(regions_.size(), 0);
    for (std::size_t at = 0; at < regions_.size(); ++at) region_current_[at] = regions_[at].origin;
    region_last_.assign(regions_.size() + 1, std::nullopt);
    written_.clear();
    deferred_.reset();
    for (auto& [name, slot] : slots_) slot.assigned = false;
    for (const Item& item : items_) {
      if (item.assignment != nullptr) {
        if (auto done = assign_at_top(*item.assignment); !done) return done;
      } else if (item.assertion != nullptr) {
        if (auto done = check(*item.assertion, top_environment()); !done) return done;
      } else if (item.output) {
        if (auto done = place_output(*item.output); !done) return done;
      }
    }
    return {};
  }

  [[nodiscard]] script::Environment top_environment() const {
    script::Environment environment = base_environment();
    if (dot_output_) {
      const PlacedOutput& output = outputs_[*dot_output_];
      environment.dot = {.offset = dot_ - output.facts.address, .section = output.name};
    } else {
      environment.dot = {.offset = dot_, .section = {}};
    }
    return environment;
  }

  [[nodiscard]] script::Environment base_environment() const {
    script::Environment environment;
    environment.section = [this](std::string_view name) -> std::optional<SectionFacts> {
      const auto found = std::ranges::find(outputs_, name, &PlacedOutput::name);
      if (found == outputs_.end()) return std::nullopt;
      return found->facts;
    };
    return environment;
  }

  // The value of an expression, pending ones as 0 for this pass.
  std::expected<evaluating::Result, LinkError> evaluate(const Expression& expression,
                                                        const script::Environment& environment) {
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
      unsettled_ = true;
      unsettled_at_ = expression.location;
      result->value = {};
    }
    return *result;
  }

  [[nodiscard]] bool defined(std::string_view name) const {
    if (const auto slot = slots_.find(std::string(name));
        slot != slots_.end() && slot->second.assigned) {
      return true;
    }
    const Global* global = inputs_.globals.find(name);
    return global != nullptr && global->kind != Global::Kind::undefined;
  }

  evaluating::SymbolState symbol_state(std::string_view name) {
    using State = evaluating::SymbolState;
    const std::string key(name);
    if (const auto slot = slots_.find(key); slot != slots_.end() && slot->second.known) {
      return {.kind = State::Kind::known, .value = slot->second.value};
    }
    const Global* global = inputs_.globals.find(name);
    const bool script_defines =
        assigned_.contains(key) &&
        (plain_.contains(key) || (global == nullptr || global->kind == Global::Kind::undefined));
    if (script_defines) return {.kind = State::Kind::pending, .value = {}};
    if (global == nullptr || global->kind == Global::Kind::undefined) return {};
    if (const auto value = input_value(*global))
      return {.kind = State::Kind::known, .value = *value};
    return {.kind = State::Kind::pending, .value = {}};
  }

  // An input's definition, relative to the output section it went into.
  [[nodiscard]] std::optional<Value> input_value(const Global& global) const {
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
    if (const auto merged = merged_.find(found->first); merged != merged_.end()) {
      const PlacedOutput& output = outputs_[found->second.first];
      const MergeGroup& group = output.groups[merged->second.group];
      offset = group.pieces[merged->second.member].output_offset(symbol.value).value_or(0);
    }
    return relative_to(found->second.first, found->second.second + offset);
  }

  [[nodiscard]] Value relative_to(std::size_t output, std::uint64_t address) const {
    const PlacedOutput& placed = outputs_[output];
    return {.offset = address - placed.facts.address, .section = placed.name};
  }

  [[nodiscard]] std::uint64_t address_of(const Value& value) const {
    if (value.absolute()) return value.offset;
    const auto found = std::ranges::find(outputs_, value.section, &PlacedOutput::name);
    return found == outputs_.end() ? value.offset : found->facts.address + value.offset;
  }

  // A failing ASSERT refuses the layout once it has settled: an earlier pass may not know yet.
  std::expected<void, LinkError> check(const script::Assert& assertion,
                                       const script::Environment& environment) {
    auto result = evaluate(assertion.condition, environment);
    if (!result) return std::unexpected(std::move(result.error()));
    const std::uint64_t value = result->number ? result->value.offset : address_of(result->value);
    if (value == 0 && !result->pending) defer(error_at(assertion.location, assertion.message));
    return {};
  }

  void defer(script::EvaluationError error) {
    if (!deferred_) deferred_ = std::move(error);
  }

  std::expected<void, LinkError> assign_at_top(const script::Assignment& assignment) {
    const script::Environment environment = top_environment();
    auto result = evaluate(evaluating::assigned_value(assignment), environment);
    if (!result) return std::unexpected(std::move(result.error()));
    if (assignment.symbol == ".") {
      dot_ = address_of(result->value);
      default_current_ = dot_;
      return {};
    }
    record(assignment, evaluating::placed(*result, environment), result->pending);
    return {};
  }

  void record(const script::Assignment& assignment, Value value, bool pending) {
    if ((assignment.visibility == script::Visibility::provide ||
         assignment.visibility == script::Visibility::provide_hidden) &&
        !provides(assignment.symbol)) {
      return;
    }
    if (pending) return;
    auto [slot, added] = slots_.try_emplace(assignment.symbol);
    if (added) order_.push_back(assignment.symbol);
    slot->second.address = address_of(value);
    slot->second.value = std::move(value);
    slot->second.hidden = assignment.visibility == script::Visibility::hidden ||
                          assignment.visibility == script::Visibility::provide_hidden;
    slot->second.overrides = plain_.contains(assignment.symbol);
    slot->second.assigned = true;
    slot->second.known = true;
  }

  std::vector<PlacedSymbol> symbol_list() const {
    std::vector<PlacedSymbol> symbols;
    for (const std::string& name : order_) {
      const Slot& slot = slots_.at(name);
      symbols.push_back({.name = name,
                         .value = slot.value,
                         .address = slot.address,
                         .hidden = slot.hidden,
                         .overrides = slot.overrides});
    }
    return symbols;
  }

  // --- An output section ---

  [[nodiscard]] std::uint64_t output_alignment(const PlacedOutput& output,
                                               std::optional<std::uint64_t> subalign,
                                               std::uint64_t given) const {
    std::uint64_t alignment = std::max<std::uint64_t>(given, 1);
    const auto consider = [&](const InputPiece& piece) {
      if (piece.section != nullptr &&
          inputs_.objects[piece.object].is_dropped(piece.section->index)) {
        return;
      }
      alignment = std::max(alignment, subalign.value_or(piece_alignment(piece)));
    };
    if (output.statement != nullptr) {
      for (const auto& pieces : routes_.taken[output.statement_index]) {
        for (const InputPiece& piece : pieces) consider(piece);
      }
    }
    for (const InputPiece& piece : output.orphans) consider(piece);
    for (const MergeGroup& group : output.groups) alignment = std::max(alignment, group.alignment);
    return alignment;
  }

  std::expected<std::optional<std::uint64_t>, LinkError> evaluated_number(
      const std::optional<Expression>& expression) {
    if (!expression) return std::optional<std::uint64_t>{};
    auto address = evaluated_address(*expression);
    if (!address) return std::unexpected(std::move(address.error()));
    return std::optional<std::uint64_t>{*address};
  }

  std::expected<std::uint64_t, LinkError> evaluated_address(const Expression& expression) {
    auto result = evaluate(expression, top_environment());
    if (!result) return std::unexpected(std::move(result.error()));
    return address_of(result->value);
  }

  // A region for an output section that names none, by its attributes, as GNU ld's
  // lang_memory_default; none when no region takes it.
  [[nodiscard]] std::optional<std::size_t> region_by_attributes(const PlacedOutput& output) const {
    const std::uint32_t flags = section_flags(output.type, output.flags);
    for (std::size_t at = 0; at < regions_.size(); ++at) {
      const RegionFlags wanted = region_flags(regions_[at].attributes);
      if ((wanted.wanted & flags) != 0 && (wanted.refused & flags) == 0) return at;
    }
    return std::nullopt;
  }

  [[nodiscard]] static bool moves_dot(const script::OutputSection& statement) {
    return std::ranges::any_of(statement.commands, [](const script::OutputSectionCommand& command) {
      const auto* assignment = std::get_if<script::Assignment>(&command);
      return assignment != nullptr && assignment->symbol == ".";
    });
  }

  std::expected<void, LinkError> place_output(std::size_t index) {
    PlacedOutput& output = outputs_[index];
    const script::OutputSection* statement = output.statement;
    const bool empty = !holds_something(index) && (statement == nullptr || !moves_dot(*statement));
    if (empty) return assign_in_empty(output);
    settle_kind(output, index, statement);
    auto numbers = statement_numbers(statement);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    const auto [subalign, align, address] = *numbers;
    output.alignment = output_alignment(output, subalign, align.value_or(1));
    if (!output.region && !address && !regions_.empty()) {
      output.region = region_by_attributes(output);
      if (!output.region) {
        return refused(
            error_at(statement != nullptr ? statement->location : script::Location{},
                     "no memory region specified for loadable section `" + output.name + "'"));
      }
    }
    // With an address given only ALIGN aligns it, as in GNU ld; else the section's alignment.
    const std::uint64_t start_alignment = address ? align.value_or(1) : output.alignment;
    output.base =
        address.value_or(output.region ? region_current_[*output.region] : default_current_);
    const auto start = loading::aligned(output.base, start_alignment);
    if (!start) return too_large();
    auto placed = place_contents(output, index, *start, subalign);
    if (!placed) return std::unexpected(std::move(placed.error()));
    output.facts.size = *placed - *start;
    // AT> into another region aligns the load address only by the statement's ALIGN, as GNU ld.
    const std::uint64_t load_alignment = output.load_region && output.load_region != output.region
                                             ? align.value_or(1)
                                             : start_alignment;
    auto loaded = load_address(output, statement, load_alignment);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    output.facts.load_address = *loaded;
    // As GNU ld, a script's output section that comes out empty is left out of the image, its
    // place kept; the built-in layout keeps every section its inputs name.
    output.emitted = output.facts.size != 0 || options_.scripts.empty();
    // A COPY or INFO section has addresses but takes no memory: no region's, no load image.
    if (statement != nullptr && (statement->type == script::SectionType::copy ||
                                 statement->type == script::SectionType::info)) {
      output.flags &= ~std::uint64_t{SHF_ALLOC};
      dot_ = output.facts.address + output.facts.size;
      dot_output_ = index;
      return {};
    }
    after_output(index);
    return {};
  }

  // A section of no inputs takes its type from what it holds; NOLOAD and READONLY then apply.
  void settle_kind(PlacedOutput& output, std::size_t index,
                   const script::OutputSection* statement) const {
    if (!has_inputs_.contains(index)) {
      // As GNU ld makes them: data alone is read-only, a moved location counter alone writable.
      output.type = has_data_.contains(index) ? SHT_PROGBITS : SHT_NOBITS;
      output.flags = has_data_.contains(index) ? SHF_ALLOC : (SHF_ALLOC | SHF_WRITE);
      output.kind = has_data_.contains(index) ? Kind::writable : Kind::no_bits;
    }
    if (statement != nullptr && statement->type == script::SectionType::noload) {
      output.type = SHT_NOBITS;
    }
    if (statement != nullptr && statement->type == script::SectionType::readonly) {
      output.flags &= ~std::uint64_t{SHF_WRITE};
    }
  }

  // A statement's SUBALIGN, ALIGN and address, each absent when not given.
  struct StatementNumbers {
    std::optional<std::uint64_t> subalign;
    std::optional<std::uint64_t> align;
    std::optional<std::uint64_t> address;
  };

  std::expected<StatementNumbers, LinkError> statement_numbers(
      const script::OutputSection* statement) {
    auto subalign = evaluated_number(statement != nullptr ? statement->subalign : std::nullopt);
    if (!subalign) return std::unexpected(std::move(subalign.error()));
    auto align = evaluated_number(statement != nullptr ? statement->align : std::nullopt);
    if (!align) return std::unexpected(std::move(align.error()));
    auto address = evaluated_number(statement != nullptr ? statement->address : std::nullopt);
    if (!address) return std::unexpected(std::move(address.error()));
    return StatementNumbers{.subalign = *subalign, .align = *align, .address = *address};
  }

  // Places what an output section holds from `start`: its commands, then its orphans. Gives
  // where the location counter ends.
  std::expected<std::uint64_t, LinkError> place_contents(PlacedOutput& output, std::size_t index,
                                                         std::uint64_t start,
                                                         std::optional<std::uint64_t> subalign) {
    const script::OutputSection* statement = output.statement;
    output.facts.address = start;
    output.facts.alignment = output.alignment;
    output.inputs.clear();
    output.members.clear();
    for (MergeGroup& group : output.groups) group.address.reset();
    std::uint64_t dot = start;
    std::vector<std::uint8_t> fill;
    if (statement != nullptr && statement->fill) {
      auto value = evaluated_address(*statement->fill);
      if (!value) return std::unexpected(std::move(value.error()));
      fill = fill_pattern(*value, *statement->fill);
    }
    if (statement != nullptr) {
      for (std::size_t command = 0; command < statement->commands.size(); ++command) {
        auto placed =
            run_command(output, index, statement->commands[command],
                        routes_.taken[output.statement_index][command], subalign, dot, fill);
        if (!placed) return std::unexpected(std::move(placed.error()));
      }
    }
    for (const InputPiece& piece : output.orphans) {
      if (auto placed = place_piece(output, index, piece, subalign, dot, fill); !placed) {
        return std::unexpected(std::move(placed.error()));
      }
    }
    return dot;
  }

  // An output section holding nothing is left out, as in GNU ld, but its assignments are made
  // where the location counter stands.
  std::expected<void, LinkError> assign_in_empty(PlacedOutput& output) {
    output.emitted = false;
    if (output.statement == nullptr) return {};
    // Where it would have started: its address, its region's next byte or the location counter.
    auto address = evaluated_number(output.statement->address);
    if (!address) return std::unexpected(std::move(address.error()));
    const std::uint64_t start =
        address->value_or(output.region ? region_current_[*output.region] : dot_);
    output.facts = {.address = start, .load_address = start, .size = 0, .alignment = 1};
    const std::uint64_t outside = dot_;
    dot_ = start;
    for (const script::OutputSectionCommand& command : output.statement->commands) {
      const script::Environment environment = top_environment();
      if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
        auto result = evaluate(evaluating::assigned_value(*assignment), environment);
        if (!result) return std::unexpected(std::move(result.error()));
        Value value = result->value;
        if (result->number) value = {.offset = dot_ + value.offset, .section = {}};
        record(*assignment, Value{.offset = address_of(value), .section = {}}, result->pending);
      } else if (const auto* assertion = std::get_if<script::Assert>(&command)) {
        if (auto done = check(*assertion, environment); !done) return done;
      }
    }
    dot_ = outside;
    return {};
  }

  // GNU ld's fill: a number written alone gives as many bytes as it needs, big-endian (0xa5 one,
  // 0x90909090 four); any other expression its four low bytes.
  static std::vector<std::uint8_t> fill_pattern(std::uint64_t value, const Expression& written) {
    std::size_t width = 4;
    if (written.kind == Expression::Kind::number) {
      width = 1;
      while (width < 8 && (value >> (8 * width)) != 0) ++width;
    }
    std::vector<std::uint8_t> pattern(width);
    for (std::size_t at = 0; at < width; ++at) {
      pattern[width - 1 - at] = static_cast<std::uint8_t>(value >> (8 * at));
    }
    return pattern;
  }

  void fill_gap(std::size_t output, std::uint64_t from, std::uint64_t to,
                const std::vector<std::uint8_t>& fill) {
    if (fill.empty() || to <= from || outputs_[output].type == SHT_NOBITS) return;
    ScriptBytes& bytes =
        written_.emplace_back(ScriptBytes{.output = output, .address = from, .bytes = {}});
    bytes.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, limit_)));
    for (std::size_t at = 0; at < bytes.bytes.size(); ++at)
      bytes.bytes[at] = fill[at % fill.size()];
  }

  [[nodiscard]] script::Environment inside_environment(const PlacedOutput& output,
                                                       std::uint64_t dot) const {
    script::Environment environment = base_environment();
    environment.dot = {.offset = dot - output.facts.address, .section = output.name};
    environment.inside_output_section = true;
    return environment;
  }

  std::expected<void, LinkError> run_command(PlacedOutput& output, std::size_t index,
                                             const script::OutputSectionCommand& command,
                                             const std::vector<InputPiece>& pieces,
                                             std::optional<std::uint64_t> subalign,
                                             std::uint64_t& dot, std::vector<std::uint8_t>& fill) {
    if (std::holds_alternative<script::InputSections>(command)) {
      for (const InputPiece& piece : pieces) {
        if (auto placed = place_piece(output, index, piece, subalign, dot, fill); !placed) {
          return placed;
        }
      }
      return {};
    }
    const script::Environment environment = inside_environment(output, dot);
    if (const auto* data = std::get_if<script::Data>(&command)) {
      return write_data(*data, index, environment, dot);
    }
    if (const auto* filling = std::get_if<script::Fill>(&command)) {
      auto result = evaluate(filling->value, environment);
      if (!result) return std::unexpected(std::move(result.error()));
      fill = fill_pattern(result->value.offset, filling->value);
      return {};
    }
    if (const auto* assertion = std::get_if<script::Assert>(&command)) {
      return check(*assertion, environment);
    }
    if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
      return assign_inside(*assignment, output, index, environment, dot, fill);
    }
    return {};
  }

  // BYTE, SHORT, LONG, QUAD or SQUAD: the value's bytes, little-endian, where the counter stands.
  std::expected<void, LinkError> write_data(const script::Data& data, std::size_t index,
                                            const script::Environment& environment,
                                            std::uint64_t& dot) {
    auto result = evaluate(data.value, environment);
    if (!result) return std::unexpected(std::move(result.error()));
    const std::uint64_t value = result->number ? result->value.offset : address_of(result->value);
    static constexpr std::array<std::size_t, 5> widths{1, 2, 4, 8, 8};
    const std::size_t width = widths[static_cast<std::size_t>(data.width)];
    ScriptBytes& bytes =
        written_.emplace_back(ScriptBytes{.output = index, .address = dot, .bytes = {}});
    for (std::size_t at = 0; at < width; ++at) {
      bytes.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * at)));
    }
    dot += width;
    return {};
  }

  // An assignment inside an output section: a symbol relative to it, or the location counter
  // moved forward with the fill; moving it backwards is refused once the layout settles.
  std::expected<void, LinkError> assign_inside(const script::Assignment& assignment,
                                               const PlacedOutput& output, std::size_t index,
                                               const script::Environment& environment,
                                               std::uint64_t& dot,
                                               const std::vector<std::uint8_t>& fill) {
    auto result = evaluate(evaluating::assigned_value(assignment), environment);
    if (!result) return std::unexpected(std::move(result.error()));
    Value value = result->number ? Value{.offset = result->value.offset, .section = output.name}
                                 : evaluating::placed(*result, environment);
    if (assignment.symbol != ".") {
      record(assignment, std::move(value), result->pending);
      return {};
    }
    const std::uint64_t moved = address_of(value);
    if (moved < dot && !result->pending) {
      defer(error_at(assignment.location, "cannot move location counter backwards (from " +
                                              hex(dot) + " to " + hex(moved) + ")"));
    }
    if (moved > dot) {
      if (moved - output.facts.address > limit_) return too_large();
      fill_gap(index, dot, moved, fill);
      dot = moved;
    }
    return {};
  }

  std::expected<void, LinkError> place_piece(PlacedOutput& output, std::size_t index,
                                             const InputPiece& piece,
                                             std::optional<std::uint64_t> subalign,
                                             std::uint64_t& dot,
                                             const std::vector<std::uint8_t>& fill) {
    if (piece.section != nullptr &&
        inputs_.objects[piece.object].is_dropped(piece.section->index)) {
      return {};
    }
    std::uint64_t address = 0;
    if (const auto merged = piece.section != nullptr ? merged_.find(piece.section) : merged_.end();
        merged != merged_.end()) {
      MergeGroup& group = output.groups[merged->second.group];
      if (!group.address) {
        if (auto placed = place_groups(output, index, dot, fill); !placed) return placed;
      }
      address = group.address.value_or(0);
    } else {
      const auto at = loading::aligned(dot, subalign.value_or(piece_alignment(piece)));
      std::uint64_t end = 0;
      if (!at || __builtin_add_overflow(*at, piece_size(piece), &end) ||
          end - output.facts.address > limit_) {
        return too_large();
      }
      fill_gap(index, dot, *at, fill);
      address = *at;
      dot = end;
    }
    output.members.push_back({.object = piece.object,
                              .section = piece.section,
                              .common = piece.common,
                              .address = address});
    if (piece.section != nullptr) {
      section_at_[piece.section] = {index, address};
      output.inputs.push_back({.input = inputs_.objects[piece.object].name,
                               .name = std::string(piece.section->name),
                               .address = address,
                               .size = piece.section->size});
    } else {
      common_at_[piece.global] = {index, address};
      output.inputs.push_back({.input = inputs_.objects[piece.object].name,
                               .name = "COMMON",
                               .address = address,
                               .size = piece.global->common_size});
    }
    return {};
  }

  // Every merge group of an output section where its first merged member goes, largest
  // alignment first (then in order of first appearance), so that none pads another.
  std::expected<void, LinkError> place_groups(PlacedOutput& output, std::size_t index,
                                              std::uint64_t& dot,
                                              const std::vector<std::uint8_t>& fill) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(output.groups.size());
    for (std::size_t at = 0; at < output.groups.size(); ++at) {
      order.emplace_back(~output.groups[at].alignment, at);
    }
    std::ranges::sort(order);
    for (const auto& [alignment, at] : order) {
      MergeGroup& group = output.groups[at];
      const auto start = loading::aligned(dot, group.alignment);
      std::uint64_t end = 0;
      if (!start || __builtin_add_overflow(*start, group.bytes.size(), &end) ||
          end - output.facts.address > limit_) {
        return too_large();
      }
      fill_gap(index, dot, *start, fill);
      group.address = start;
      dot = end;
    }
    return {};
  }

  // GNU ld's load address: AT's, else AT>'s region's next byte at `alignment`, else
  // the VMA of a section given an address, else the LMA - VMA of the last section of its region.
  std::expected<std::uint64_t, LinkError> load_address(const PlacedOutput& output,
                                                       const script::OutputSection* statement,
                                                       std::uint64_t alignment) {
    const std::uint64_t start = output.facts.address;
    if (statement != nullptr && statement->load_address) {
      return evaluated_address(*statement->load_address);
    }
    if (output.load_region) {
      return loading::aligned(region_current_[*output.load_region], alignment)
          .value_or(region_current_[*output.load_region]);
    }
    if (statement != nullptr && statement->address) return start;
    const std::size_t region = output.region.value_or(regions_.size());
    const std::optional<std::size_t>& last_output = region_last_[region];
    if (!last_output) return start;
    const script::SectionFacts& last = outputs_[*last_output].facts;
    if (start < last.address && output.facts.size != 0 &&
        start + output.facts.size <= last.address) {
      return start;
    }
    const std::uint64_t lma = start + (last.load_address - last.address);
    return loading::aligned(lma, alignment).value_or(lma);
  }

  // The location counter, the regions and the last section of the region after a section.
  void after_output(std::size_t index) {
    const PlacedOutput& output = outputs_[index];
    const std::uint64_t end = output.facts.address + output.facts.size;
    dot_ = end;
    dot_output_ = index;
    if (output.region) {
      region_current_[*output.region] = end;
    } else {
      default_current_ = end;
    }
    if (output.load_region && output.load_region != output.region && output.type != SHT_NOBITS) {
      region_current_[*output.load_region] = output.facts.load_address + output.facts.size;
    }
    const std::size_t region = output.region.value_or(regions_.size());
    const auto& last = region_last_[region];
    if (!output.load_region &&
        (output.facts.size != 0 || (!last && output.facts.address != output.facts.load_address) ||
         (last && output.facts.address >= outputs_[*last].facts.address))) {
      region_last_[region] = index;
    }
  }

  const LinkInputs& inputs_;
  const script::Script& script_;
  const Routes& routes_;
  const LinkOptions& options_;
  const std::vector<std::size_t>& listing_;
  std::uint64_t limit_ = 0;
  std::vector<const script::OutputSection*> statements_;
  std::vector<script::Region> regions_;
  std::unordered_map<std::string, std::size_t> aliases_;
  std::string entry_;
  std::vector<PlacedOutput> outputs_;
  std::unordered_map<std::size_t, std::size_t> by_statement_;
  // The output sections in layout order, and by output what each orphan was placed after.
  std::vector<std::size_t> layout_;
  std::array<std::optional<std::size_t>, 4> orphan_tail_;     // by class, the last orphan placed
  std::array<std::optional<std::size_t>, 4> orphan_class_;    // by class, its exact place
  std::unordered_map<std::size_t, std::uint32_t> bfd_flags_;  // by output, as GNU ld's
  std::set<std::size_t> has_inputs_;
  std::set<std::size_t> has_data_;
  std::vector<Item> items_;
  std::set<std::string, std::less<>> referenced_;
  std::set<std::string, std::less<>> assigned_;
  std::set<std::string, std::less<>> plain_;
  std::unordered_map<const elf::Section*, Merged> merged_;
  std::unordered_map<std::size_t, std::vector<bool>> relocated_;
  std::vector<std::string> warnings_;
  // The pass.
  bool first_pass_ = true;
  bool unsettled_ = false;
  script::Location unsettled_at_;
  std::uint64_t dot_ = 0;
  std::optional<std::size_t> dot_output_;
  std::uint64_t default_current_ = 0;
  std::vector<std::uint64_t> region_current_;
  std::vector<std::optional<std::size_t>> region_last_;  // by region, the default one last
  std::vector<ScriptBytes> written_;
  std::optional<script::EvaluationError> deferred_;
  std::unordered_map<std::string, Slot> slots_;
  std::vector<std::string> order_;
  std::unordered_map<const elf::Section*, std::pair<std::size_t, std::uint64_t>> section_at_;
  std::unordered_map<const Global*, std::pair<std::size_t, std::uint64_t>> common_at_;
};

}  // namespace

std::expected<LinkLayout, LinkError> lay_out_script(const LinkInputs& inputs,
                                                    const script::Script& script,
                                                    const Routes& routes,
                                                    const LinkOptions& options,
                                                    const std::vector<std::size_t>& listing) {
  return Layouter(inputs, script, routes, options, listing).run();
}

}  // namespace qorm_elf::linking
