#include "script_rules.hpp"

#include <elf.h>
#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <compare>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace qorm_elf::linking {
namespace {

using script::InputSections;
using script::Sort;
using script::Wildcard;

bool matches(const std::string& pattern, std::string_view name) {
  // One buffer a thread, grown once: fnmatch wants its text terminated.
  thread_local std::string text;
  text.assign(name);
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Whether a pattern matches only the name it spells.
bool literal(const std::string& pattern) {
  return pattern.find_first_of("*?[\\") == std::string::npos;
}

// `archive:member` as GNU ld reads it: either side may be empty or hold wildcards.
bool matches_archive_path(const std::string& pattern, std::size_t colon, const InputNames& input) {
  const std::string member = pattern.substr(colon + 1);
  if (!member.empty() && !matches(member, input.file)) return false;
  if (colon == 0) return input.archive.empty();
  return !input.archive.empty() && matches(pattern.substr(0, colon), input.archive);
}

bool matches_file(const std::string& pattern, const InputNames& input) {
  if (pattern == "*") return true;
  if (const std::size_t colon = pattern.find(':'); colon != std::string::npos) {
    return matches_archive_path(pattern, colon, input);
  }
  return matches(pattern, input.file) ||
         (!input.archive.empty() && matches(pattern, input.archive));
}

bool excluded(const std::vector<std::string>& files, const InputNames& input) {
  return std::ranges::any_of(files,
                             [&](const std::string& file) { return matches_file(file, input); });
}

// The section pattern of `rule` that takes a piece named `name`, if any.
std::optional<std::size_t> matching_pattern(const InputSections& rule, const InputNames& input,
                                            std::string_view name) {
  if (!matches_file(rule.file.pattern, input) || excluded(rule.file.excluded_files, input)) {
    return std::nullopt;
  }
  if (rule.whole_file) return 0;
  for (std::size_t at = 0; at < rule.sections.size(); ++at) {
    const Wildcard& section = rule.sections[at];
    if (matches(section.pattern, name) && !excluded(section.excluded_files, input)) return at;
  }
  return std::nullopt;
}

// GNU ld's init priority: the number after `.init_array.` or `.fini_array.`, 65535 less the one
// after `.ctors.` or `.dtors.`, 0 for none.
std::uint64_t init_priority(std::string_view name) {
  const auto number = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    std::uint64_t value = 0;
    const std::string_view digits = name.substr(prefix.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  for (const std::string_view prefix : {".init_array.", ".fini_array."}) {
    if (const auto value = number(prefix)) return *value;
  }
  for (const std::string_view prefix : {".ctors.", ".dtors."}) {
    if (const auto value = number(prefix)) return 65535 - std::min<std::uint64_t>(*value, 65535);
  }
  return 0;
}

struct Candidate {
  InputPiece piece;
  std::string_view name;  // the section's, or COMMON
  InputNames input;
  bool writable = false;
  bool debug = false;
  bool taken = false;
};

int sign_of(std::strong_ordering order) {
  if (order < 0) return -1;
  return order > 0 ? 1 : 0;
}

// -1, 0 or 1 as `a` sorts before, with or after `b` by one sort.
int compare_by(Sort sort, const Candidate& a, const Candidate& b) {
  const auto alignment = [](const Candidate& c) {
    return c.piece.section != nullptr ? c.piece.section->alignment
                                      : c.piece.global->common_alignment;
  };
  switch (sort) {
    case Sort::by_name: return sign_of(a.name <=> b.name);
    case Sort::by_alignment: return sign_of(alignment(b) <=> alignment(a));
    case Sort::by_init_priority: return sign_of(init_priority(a.name) <=> init_priority(b.name));
    default: return 0;
  }
}

bool sorted(Sort sort) { return sort != Sort::unsorted && sort != Sort::none; }

// A candidate a rule takes, with the pattern that takes it and whether that pattern sorts.
struct Taken {
  Candidate* candidate = nullptr;
  std::size_t pattern = 0;
  bool sorting = false;
};

// Whether `a`, being placed, goes left of `b`, placed already, in GNU ld's tree of a rule's
// candidates: by the file names when the rule sorts them, then by the keys of `a`'s pattern.
bool goes_before(const InputSections& rule, const Taken& a, const Taken& b) {
  if (sorted(rule.file.outer)) {
    const int file = a.candidate->input.file.compare(b.candidate->input.file);
    if (file != 0) return file < 0;
  }
  if (rule.whole_file) return false;
  const Wildcard& pattern = rule.sections[a.pattern];
  if (!sorted(pattern.outer)) return false;
  if (const int outer = compare_by(pattern.outer, *a.candidate, *b.candidate); outer != 0) {
    return outer < 0;
  }
  return compare_by(pattern.inner, *a.candidate, *b.candidate) < 0;
}

// Whether every candidate sorts, by the same keys.
bool sorted_alike(const InputSections& rule, const std::vector<Taken>& taken) {
  // A rule of whole files has no section patterns: its file pattern sorts them all.
  if (rule.whole_file) return std::ranges::all_of(taken, &Taken::sorting);
  const Wildcard& first = rule.sections[taken.front().pattern];
  return std::ranges::all_of(taken, [&](const Taken& other) {
    const Wildcard& pattern = rule.sections[other.pattern];
    return other.sorting && pattern.outer == first.outer && pattern.inner == first.inner;
  });
}

// GNU ld's tree of a rule's candidates: each, in input order, at the right end for a pattern
// that does not sort, else down from the root by its pattern's keys (equals to the right).
// Gives the children of each, `none` for none.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
struct TreeNode {
  std::size_t left = none;
  std::size_t right = none;
};

std::vector<TreeNode> sorting_tree(const InputSections& rule, const std::vector<Taken>& taken) {
  std::vector<TreeNode> tree(taken.size());
  std::size_t rightmost = 0;
  for (std::size_t at = 1; at < taken.size(); ++at) {
    if (!taken[at].sorting) {
      tree[rightmost].right = at;
      rightmost = at;
      continue;
    }
    std::size_t node = 0;
    bool left = goes_before(rule, taken[at], taken[node]);
    for (std::size_t next = left ? tree[node].left : tree[node].right; next != none;
         next = left ? tree[node].left : tree[node].right) {
      node = next;
      left = goes_before(rule, taken[at], taken[node]);
    }
    (left ? tree[node].left : tree[node].right) = at;
    if (!left && node == rightmost) rightmost = at;
  }
  return tree;
}

// The candidates a rule takes in GNU ld's order: its tree read in order. Where all sort by the
// same keys the tree is a stable sort, done as one without its worst case (inputs in order
// make the tree a list); a list's merge sort needs no temporary buffer.
std::vector<InputPiece> ordered(const InputSections& rule, const std::vector<Taken>& taken) {
  std::vector<InputPiece> pieces;
  pieces.reserve(taken.size());
  if (taken.empty()) return pieces;
  if (sorted_alike(rule, taken)) {
    std::list<std::size_t> order;
    for (std::size_t at = 0; at < taken.size(); ++at) order.push_back(at);
    order.sort([&](std::size_t a, std::size_t b) { return goes_before(rule, taken[a], taken[b]); });
    for (const std::size_t at : order) pieces.push_back(taken[at].candidate->piece);
    return pieces;
  }
  const std::vector<TreeNode> tree = sorting_tree(rule, taken);
  std::vector<std::size_t> path;
  for (std::size_t node = 0; node != none || !path.empty();) {
    if (node != none) {
      path.push_back(node);
      node = tree[node].left;
      continue;
    }
    node = path.back();
    path.pop_back();
    pieces.push_back(taken[node].candidate->piece);
    node = tree[node].right;
  }
  return pieces;
}

Candidate common_candidate(const LinkInputs& inputs, const InputPiece& piece) {
  return {.piece = piece,
          .name = "COMMON",
          .input = input_names(inputs.objects[piece.object].name),
          .writable = true,
          .debug = false,
          .taken = false};
}

// An object's allocated, debug and named-only sections, in header order.
void add_sections(const LinkInputs& inputs, std::size_t object, std::vector<Candidate>& all) {
  const LinkObject& linked = inputs.objects[object];
  const InputNames names = input_names(linked.name);
  for (const elf::Section& section : linked.file.sections()) {
    const bool debug = is_debug(section);
    // Sections of contents no link places, such as .comment, are orphans GNU ld names too.
    if (linked.is_dropped(section.index) ||
        (!section.allocated() && !debug && !is_named_only(section))) {
      continue;
    }
    all.push_back(
        {.piece = {.object = object, .section = &section, .common = {}, .global = nullptr},
         .name = section.name,
         .input = names,
         .writable = (section.flags & SHF_WRITE) != 0,
         .debug = debug,
         .taken = false});
  }
}

std::vector<Candidate> candidates(const LinkInputs& inputs, const Commons& commons,
                                  const std::vector<std::size_t>& order) {
  std::vector<Candidate> all;
  std::vector<std::size_t> objects = order;
  if (objects.empty()) {
    for (std::size_t object = 0; object < inputs.objects.size(); ++object)
      objects.push_back(object);
  }
  // By object, the commons that follow its sections when they go with their input.
  std::vector<std::vector<const InputPiece*>> with_input(inputs.objects.size());
  if (commons.with_their_input) {
    for (const InputPiece& piece : commons.pieces) with_input[piece.object].push_back(&piece);
  }
  for (const std::size_t object : objects) {
    add_sections(inputs, object, all);
    for (const InputPiece* piece : with_input[object]) {
      all.push_back(common_candidate(inputs, *piece));
    }
  }
  if (!commons.with_their_input) {
    for (const InputPiece& piece : commons.pieces) all.push_back(common_candidate(inputs, piece));
  }
  return all;
}

}  // namespace

InputNames input_names(std::string_view name) {
  const std::size_t open = name.find('(');
  if (open == std::string_view::npos || !name.ends_with(')')) return {.file = name, .archive = {}};
  return {.file = name.substr(open + 1, name.size() - open - 2), .archive = name.substr(0, open)};
}

std::vector<const script::OutputSection*> output_statements(const script::Script& script) {
  std::vector<const script::OutputSection*> statements;
  for (const script::Command& command : script.commands) {
    const auto* sections = std::get_if<script::Sections>(&command);
    if (sections == nullptr) continue;
    for (const script::SectionsCommand& inner : sections->commands) {
      if (const auto* statement = std::get_if<script::OutputSection>(&inner)) {
        statements.push_back(statement);
      }
    }
  }
  return statements;
}

namespace {

// The order GNU ld loads objects in: an input's plain objects as they come, then those of its
// archive members that define a symbol still wanted, again until no more is.
class LoadOrder {
 public:
  // Each object's global names are numbered once, so that loading hashes no name again.
  explicit LoadOrder(const LinkInputs& inputs)
      : inputs_(inputs),
        uses_(inputs.objects.size()),
        placed_(inputs.objects.size(), false),
        flagged_(inputs.objects.size(), false) {
    std::unordered_map<std::string_view, std::size_t> numbers;
    numbers.reserve(inputs.globals.all().size());
    for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
      const std::size_t input = inputs.objects[object].input;
      if (input >= of_input_.size()) of_input_.resize(input + 1);
      of_input_[input].push_back(object);
      for (const elf::Symbol& symbol : inputs.objects[object].symbols) {
        if (symbol.local() || symbol.name.empty()) continue;
        const auto [at, added] = numbers.try_emplace(symbol.name, numbers.size());
        uses_[object].push_back(
            {.name = at->second,
             .defines = symbol.place != elf::Place::undefined,
             .refers = symbol.place == elf::Place::undefined && !symbol.weak()});
      }
    }
    names_.resize(numbers.size());
    defining_.resize(numbers.size());
  }

  // Every input in order.
  void load_all() {
    for (std::size_t input = 0; input < of_input_.size(); ++input) load_input(input);
  }

  // Objects never loaded follow, in input order.
  [[nodiscard]] std::vector<std::size_t> finish() && {
    for (std::size_t object = 0; object < inputs_.objects.size(); ++object) {
      if (!placed_[object]) order_.push_back(object);
    }
    return std::move(order_);
  }

 private:
  // A global name as an object has it.
  struct Use {
    std::size_t name = 0;
    bool defines = false;
    bool refers = false;  // undefined and not weak
  };
  // What the objects loaded so far do with a name.
  struct Name {
    bool defined = false;
    bool referenced = false;
  };

  // An archive's members are looked at again, pass after pass, only when a name one of them
  // defines came to be referred to since it was last looked at: otherwise it is still unwanted.
  void load_input(std::size_t input) {
    std::vector<std::size_t> members;
    for (const std::size_t object : of_input_[input]) {
      if (inputs_.objects[object].member_offset) {
        members.push_back(object);
      } else {
        load(object);
      }
    }
    std::ranges::sort(members, {}, [&](std::size_t object) {
      return inputs_.objects[object].member_offset.value_or(0);
    });
    for (const std::size_t member : members) {
      for (const Use& use : uses_[member]) {
        if (use.defines) defining_[use.name].push_back(member);
      }
      flagged_[member] = true;
    }
    for (bool more = true; more;) {
      more = false;
      for (const std::size_t member : members) {
        if (placed_[member] || !flagged_[member]) continue;
        flagged_[member] = false;
        if (!wanted(member)) continue;
        load(member);
        more = true;
      }
    }
    for (const std::size_t member : members) {
      for (const Use& use : uses_[member]) defining_[use.name].clear();
    }
  }

  void load(std::size_t object) {
    placed_[object] = true;
    order_.push_back(object);
    for (const Use& use : uses_[object]) {
      Name& name = names_[use.name];
      if (use.defines) {
        name.defined = true;
      } else if (use.refers && !name.referenced) {
        name.referenced = true;
        for (const std::size_t member : defining_[use.name]) flagged_[member] = true;
      }
    }
  }

  [[nodiscard]] bool wanted(std::size_t object) const {
    return std::ranges::any_of(uses_[object], [&](const Use& use) {
      return use.defines && names_[use.name].referenced && !names_[use.name].defined;
    });
  }

  const LinkInputs& inputs_;
  std::vector<std::vector<std::size_t>> of_input_;  // each input's objects, in link order
  std::vector<std::vector<Use>> uses_;              // each object's global names
  std::vector<Name> names_;
  std::vector<std::size_t> order_;
  std::vector<bool> placed_;
  // The archive being loaded: the members that define each name, and those to look at again.
  std::vector<std::vector<std::size_t>> defining_;
  std::vector<bool> flagged_;
};

// Takes the candidates for the rules, in script order, each only once.
class Router {
 public:
  explicit Router(std::vector<Candidate> all) : all_(std::move(all)) {
    for (std::size_t at = 0; at < all_.size(); ++at) by_name_[all_[at].name].push_back(at);
  }

  // The candidates a rule may take, in input order: through the index of names when each of
  // its section patterns is a literal name, else every one.
  [[nodiscard]] std::vector<std::size_t> considered(const InputSections& rule) const {
    std::vector<std::size_t> indices;
    const bool by_name =
        !rule.whole_file &&
        std::ranges::all_of(rule.sections, [](const Wildcard& w) { return literal(w.pattern); });
    if (!by_name) {
      indices.resize(all_.size());
      for (std::size_t at = 0; at < all_.size(); ++at) indices[at] = at;
      return indices;
    }
    for (const Wildcard& section : rule.sections) {
      const auto found = by_name_.find(section.pattern);
      if (found != by_name_.end())
        indices.insert(indices.end(), found->second.begin(), found->second.end());
    }
    std::ranges::sort(indices);
    const auto [first, last] = std::ranges::unique(indices);
    indices.erase(first, last);
    return indices;
  }

  // The pattern by which `rule` takes candidate `at`, if it does.
  [[nodiscard]] std::optional<std::size_t> taking(const InputSections& rule, std::size_t at,
                                                  bool discarding) const {
    const Candidate& candidate = all_[at];
    if (candidate.taken || (candidate.debug && !discarding)) return std::nullopt;
    return matching_pattern(rule, candidate.input, candidate.name);
  }

  // Whether a constrained statement's rules would take a section that breaks its constraint.
  [[nodiscard]] bool breaks_constraint(const script::OutputSection& statement) const {
    const bool read_only = statement.constraint == script::SectionConstraint::only_if_ro;
    for (const script::OutputSectionCommand& command : statement.commands) {
      const auto* rule = std::get_if<InputSections>(&command);
      if (rule == nullptr) continue;
      for (const std::size_t at : considered(*rule)) {
        if (taking(*rule, at, false) && all_[at].writable == read_only) return true;
      }
    }
    return false;
  }

  // What one rule takes, in the order it places them. A rule takes an unallocated section from
  // the orphans, and places nothing of it.
  std::vector<InputPiece> take(const InputSections& rule, bool discarding) {
    std::vector<Taken> taken;
    for (const std::size_t at : considered(rule)) {
      const auto pattern = taking(rule, at, discarding);
      if (!pattern) continue;
      Candidate& candidate = all_[at];
      candidate.taken = true;
      if (candidate.piece.section != nullptr && !candidate.piece.section->allocated() &&
          !candidate.debug) {
        continue;
      }
      const bool sorting =
          sorted(rule.file.outer) || (!rule.whole_file && sorted(rule.sections[*pattern].outer));
      taken.push_back({.candidate = &candidate, .pattern = *pattern, .sorting = sorting});
    }
    return ordered(rule, taken);
  }

  // The candidates no rule took: allocated ones and commons are orphans, debug ones placed by
  // name.
  void leftover(Routes& routes) const {
    for (const Candidate& candidate : all_) {
      if (candidate.taken) continue;
      (candidate.debug ? routes.debug : routes.orphans).push_back(candidate.piece);
    }
  }

 private:
  std::vector<Candidate> all_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
};

}  // namespace

std::vector<std::size_t> file_order(const LinkInputs& inputs) {
  LoadOrder order(inputs);
  order.load_all();
  return std::move(order).finish();
}

Routes route_sections(const std::vector<const script::OutputSection*>& statements,
                      const LinkInputs& inputs, const Commons& commons,
                      const std::vector<std::size_t>& order) {
  Router router(candidates(inputs, commons, order));
  Routes routes;
  routes.taken.resize(statements.size());
  routes.kept.resize(statements.size());
  routes.left_out.resize(statements.size(), false);
  for (std::size_t at = 0; at < statements.size(); ++at) {
    const script::OutputSection& statement = *statements[at];
    if (statement.constraint != script::SectionConstraint::none &&
        router.breaks_constraint(statement)) {
      routes.left_out[at] = true;
      continue;
    }
    routes.taken[at].resize(statement.commands.size());
    routes.kept[at].resize(statement.commands.size(), false);
    for (std::size_t index = 0; index < statement.commands.size(); ++index) {
      const auto* rule = std::get_if<InputSections>(&statement.commands[index]);
      if (rule == nullptr) continue;
      routes.taken[at][index] = router.take(*rule, statement.name == "/DISCARD/");
      routes.kept[at][index] = rule->keep;
    }
  }
  router.leftover(routes);
  return routes;
}

}  // namespace qorm_elf::linking
