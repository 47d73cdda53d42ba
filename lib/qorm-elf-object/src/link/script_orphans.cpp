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
#include "script_layouter.hpp"

// Orphans: where GNU ld places input sections no rule takes.
namespace qorm_elf::linking::layouting {

// GNU ld's orphan placement: into the output section of the same name, else into one of
// their own after the last output section of their kind, in its region and load region.
std::expected<void, LinkError> Layouter::place_orphans() {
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
    const auto same = std::ranges::find_if(outputs_, [&](const PlacedOutput& output) {
      return output.name == name && joins(output, piece);
    });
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

namespace {

// The ELF type GNU ld gives an output section by its name alone: the arrays of constructors and
// destructors, under their names and their names with a `.` suffix.
std::optional<std::uint32_t> type_by_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 3> arrays{
      {{".preinit_array", SHT_PREINIT_ARRAY},
       {".init_array", SHT_INIT_ARRAY},
       {".fini_array", SHT_FINI_ARRAY}}};
  for (const auto& [stem, type] : arrays) {
    if (name == stem || (name.starts_with(stem) && name[stem.size()] == '.')) return type;
  }
  return std::nullopt;
}

}  // namespace

// As GNU ld, an orphan joins an output section of its name only where their ELF types agree,
// the output's type being its name's, else its first input's; else it takes one of its own.
bool Layouter::joins(const PlacedOutput& output, const InputPiece& piece) const {
  const auto index = static_cast<std::size_t>(&output - outputs_.data());
  if (piece.section == nullptr || !has_inputs_.contains(index)) return true;
  return type_by_name(output.name).value_or(output.type) == piece.section->type;
}

// GNU ld's place for an orphan, by its class (code, read-only data, writable data, or
// neither contents nor load): after the output section named for the class (`.text`,
// `.rodata`, `.data`, `.bss`), else after the last output section holding sections of the same
// flags, else of the flags the class falls back to, else before them all; after the orphans
// of its class placed already, in the region and load region of the section it follows.
void Layouter::insert_orphan(std::size_t orphan) {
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
std::optional<std::size_t> Layouter::last_with_flags(std::uint32_t flags,
                                                     std::uint32_t compared) const {
  std::optional<std::size_t> last;
  for (const std::size_t at : layout_) {
    const auto found = bfd_flags_.find(at);
    if (found != bfd_flags_.end() && ((found->second ^ flags) & compared) == 0) last = at;
  }
  return last;
}

namespace {

// The items in script order. An orphan goes where GNU ld inserts it: after the output section it
// follows and the assignments after that, but before the first of them that sets `.`, and
// before the next output section; orphans that follow no section, before the first one.
class ItemOrder {
 public:
  ItemOrder(const std::vector<std::size_t>& layout, const std::vector<PlacedOutput>& outputs,
            std::vector<Item>& items)
      : layout_(layout), outputs_(outputs), items_(items) {}

  void statement() {
    flush();
    for (; orphan_next(); ++position_) output(layout_[position_]);
    if (position_ < layout_.size()) output(layout_[position_++]);
    for (; orphan_next(); ++position_) pending_.push_back(layout_[position_]);
  }
  void assignment(const script::Assignment* assignment) {
    if (assignment->symbol == ".") flush();
    items_.push_back({.assignment = assignment, .assertion = nullptr, .output = {}});
  }
  void assertion(const script::Assert* check) {
    items_.push_back({.assignment = nullptr, .assertion = check, .output = {}});
  }
  void finish() {
    flush();
    for (; position_ < layout_.size(); ++position_) output(layout_[position_]);
  }

 private:
  [[nodiscard]] bool orphan_next() const {
    return position_ < layout_.size() && outputs_[layout_[position_]].statement == nullptr;
  }
  void output(std::size_t at) {
    items_.push_back({.assignment = nullptr, .assertion = nullptr, .output = at});
  }
  void flush() {
    for (const std::size_t orphan : pending_) output(orphan);
    pending_.clear();
  }

  const std::vector<std::size_t>& layout_;
  const std::vector<PlacedOutput>& outputs_;
  std::vector<Item>& items_;
  std::size_t position_ = 0;
  std::vector<std::size_t> pending_;  // orphans waiting for their place
};

}  // namespace

void Layouter::build_items() {
  ItemOrder order(layout_, outputs_, items_);
  std::size_t statement = 0;
  for (const script::Command& command : script_.commands) {
    if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
      order.assignment(assignment);
    } else if (const auto* check = std::get_if<script::Assert>(&command)) {
      order.assertion(check);
    }
    const auto* sections = std::get_if<script::Sections>(&command);
    if (sections == nullptr) continue;
    for (const script::SectionsCommand& inner : sections->commands) {
      if (const auto* assignment = std::get_if<script::Assignment>(&inner)) {
        order.assignment(assignment);
      } else if (const auto* check = std::get_if<script::Assert>(&inner)) {
        order.assertion(check);
      } else {
        if (by_statement_.contains(statement)) order.statement();
        ++statement;
      }
    }
  }
  order.finish();
}

}  // namespace qorm_elf::linking::layouting
