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
// their own after the last output section of their kind, in its region and load region. Under
// OrphanHandling::error each is named, and placed all the same: the link goes on to tell what
// else it refuses.
void Layouter::place_orphans() {
  for (const InputPiece& piece : routes_.orphans) {
    const LinkObject& object = inputs_.objects[piece.object];
    if (piece.section != nullptr && object.is_dropped(piece.section->index)) continue;
    const std::string name =
        piece.section != nullptr ? std::string(piece.section->name) : std::string(".bss");
    const bool placed = piece.section == nullptr || piece.section->allocated();
    if (piece.section != nullptr) {
      switch (options_.orphan_handling) {
        case OrphanHandling::error:
          if (!unplaced_.empty()) unplaced_ += '\n';
          unplaced_.append("unplaced orphan section `").append(name);
          unplaced_.append("' from `").append(object.name).append("'");
          break;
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
    if (const auto same = same_named(piece, name)) {
      outputs_[*same].orphans.push_back(piece);
      note_input(*same, piece);
      continue;
    }
    const std::size_t index = outputs_.size();
    outputs_.push_back({});
    outputs_[index].name = name;
    outputs_[index].statement_index = statements_.size();
    outputs_[index].orphans.push_back(piece);
    note_input(index, piece);
    if (outputs_[index].type == SHT_NOTE && name == ".note.gnu.build-id") {
      insert_build_id(index);
    } else {
      insert_orphan(index);
    }
  }
}

// GNU ld's output section of an orphan's name: the first that holds inputs of its ELF type and
// of its load and allocation flags, else the last that holds no input yet; commons join `.bss`
// whatever it holds.
std::optional<std::size_t> Layouter::same_named(const InputPiece& piece,
                                                std::string_view name) const {
  std::optional<std::size_t> empty;
  for (std::size_t at = 0; at < outputs_.size(); ++at) {
    if (outputs_[at].name != name) continue;
    const auto flags = bfd_flags_.find(at);
    if (flags == bfd_flags_.end()) {
      empty = at;
    } else if (piece.section == nullptr ||
               (((flags->second ^ piece_flags(piece)) & (sec_load | sec_alloc)) == 0 &&
                bfd_type(at) == piece.section->type)) {
      return at;
    }
  }
  return empty;
}

// GNU ld's place for an orphan, by its class (code, read-only data, writable data, neither
// contents nor load, or notes): after the output section named for the class (`.text`,
// `.rodata`, `.data`, `.bss`, `.interp`), else after the last output section holding sections
// of the same flags and ELF type, else of the flags the class falls back to, of the same type
// and then of any, else before them all; after the orphans of its class placed already, in the
// region and load region of the section it follows.
void Layouter::insert_orphan(std::size_t orphan) {
  const std::uint32_t flags = bfd_flags_[orphan];
  const std::uint32_t type = outputs_[orphan].type;
  std::size_t kind = 1;  // code
  if ((flags & sec_load) != 0 && type == SHT_NOTE) {
    kind = 4;  // notes, which GNU ld puts after `.interp`
  } else if ((flags & (sec_load | sec_contents)) == 0) {
    kind = 3;
  } else if ((flags & sec_readonly) == 0) {
    kind = 2;
  } else if ((flags & sec_code) == 0) {
    kind = 0;
  }
  static constexpr std::array<std::string_view, orphan_classes> named{".rodata", ".text", ".data",
                                                                      ".bss", ".interp"};
  std::optional<std::size_t> after = orphan_class_[kind];
  for (std::size_t at = 0; at < outputs_.size() && !after; ++at) {
    if (outputs_[at].statement != nullptr && outputs_[at].name == named[kind]) after = at;
  }
  constexpr std::uint32_t exact = sec_contents | sec_alloc | sec_load | sec_readonly | sec_code;
  if (!after) after = last_with_flags(flags, exact, type);
  if (after) {
    orphan_class_[kind] = after;
  } else {
    std::uint32_t fallback = sec_alloc;
    if ((flags & sec_code) != 0) {
      fallback = sec_contents | sec_alloc | sec_load | sec_code;
    } else if ((flags & sec_readonly) != 0) {
      fallback = sec_contents | sec_alloc | sec_load | sec_readonly;
    } else if ((flags & sec_contents) != 0) {
      fallback = sec_contents | sec_alloc | sec_load;
    }
    after = last_with_flags(flags, fallback, type);
    if (!after) after = last_with_flags(flags, exact, std::nullopt);
    if (!after) after = last_with_flags(flags, fallback, std::nullopt);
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

// GNU ld's build ID note, unlike other notes: before the first output section of notes, in its
// region, else before them all (measured from GNU ld's output).
void Layouter::insert_build_id(std::size_t note) {
  const auto first_note = std::ranges::find_if(
      layout_, [&](std::size_t at) { return at != note && bfd_type(at) == SHT_NOTE; });
  if (first_note == layout_.end()) {
    layout_.insert(layout_.begin(), note);
    return;
  }
  outputs_[note].region = outputs_[*first_note].region;
  outputs_[note].load_region = outputs_[*first_note].load_region;
  layout_.insert(first_note, note);
}

// The ELF type GNU ld's bfd gives an output section: the one its name fixes (`.rel*`,
// `.init_array`, ...), else its first input's.
std::uint32_t Layouter::bfd_type(std::size_t output) const {
  const std::string_view name = outputs_[output].name;
  const auto named = [&](std::string_view prefix) {
    return name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.');
  };
  if (name.starts_with(".rela")) return SHT_RELA;
  if (name.starts_with(".rel")) return SHT_REL;
  if (named(".init_array")) return SHT_INIT_ARRAY;
  if (named(".fini_array")) return SHT_FINI_ARRAY;
  if (named(".preinit_array")) return SHT_PREINIT_ARRAY;
  return outputs_[output].type;
}

// The last output section in layout order holding inputs whose flags agree with `flags`
// on `compared`, and of ELF type `type` when one is given.
std::optional<std::size_t> Layouter::last_with_flags(std::uint32_t flags, std::uint32_t compared,
                                                     std::optional<std::uint32_t> type) const {
  std::optional<std::size_t> last;
  for (const std::size_t at : layout_) {
    const auto found = bfd_flags_.find(at);
    if (found == bfd_flags_.end() || ((found->second ^ flags) & compared) != 0) continue;
    if (!type || bfd_type(at) == *type) last = at;
  }
  return last;
}

namespace {

// The items in script order. An orphan goes where GNU ld inserts it: after the output section it
// follows and the assignments after that, but before the first of them that sets `.`, and
// before the next output section statement, even one that places nothing such as /DISCARD/.
// Orphans that follow no section go at the start the same way, past the first setting of `.`.
class ItemOrder {
 public:
  ItemOrder(const std::vector<std::size_t>& layout, const std::vector<PlacedOutput>& outputs,
            std::vector<Item>& items)
      : layout_(layout), outputs_(outputs), items_(items) {
    wait_for_place();
    skip_first_dot_ = true;
  }

  void statement() {
    flush();
    if (position_ < layout_.size()) output(layout_[position_++]);
    wait_for_place();
  }
  // An output section statement that places nothing: orphans waiting go before it.
  void placing_nothing() { flush(); }
  void assignment(const script::Assignment* assignment) {
    if (assignment->symbol == ".") {
      if (skip_first_dot_) {
        skip_first_dot_ = false;
      } else {
        flush();
      }
    }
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
  void wait_for_place() {
    for (; orphan_next(); ++position_) pending_.push_back(layout_[position_]);
  }
  void output(std::size_t at) {
    items_.push_back({.assignment = nullptr, .assertion = nullptr, .output = at});
  }
  void flush() {
    for (const std::size_t orphan : pending_) output(orphan);
    pending_.clear();
    skip_first_dot_ = false;
  }

  const std::vector<std::size_t>& layout_;
  const std::vector<PlacedOutput>& outputs_;
  std::vector<Item>& items_;
  std::size_t position_ = 0;
  std::vector<std::size_t> pending_;  // orphans waiting for their place
  bool skip_first_dot_ = false;  // at the start, where the first setting of `.` places no orphan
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
        if (by_statement_.contains(statement)) {
          order.statement();
        } else {
          order.placing_nothing();
        }
        ++statement;
      }
    }
  }
  order.finish();
}

}  // namespace qorm_elf::linking::layouting
