#include "model/link_model.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <tuple>
#include <utility>

#include "model/load_model.hpp"
#include "model/merge_model.hpp"
#include "model/reference_model.hpp"

// Readings of details the link's header leaves open, each held here and named in the tests:
// - a reference extracts while the inputs are taken in link order, each symbol table in table
//   order: a non-weak undefined symbol whose name nothing in the link defines (a definition or a
//   common symbol) at that moment extracts the first member, in archive then member order, whose
//   index names it; a member joins the link at the end and its references are taken in turn;
// - any definition, a weak one too, wins over common symbols (as mold has it; lld lets a common
//   symbol win over a weak definition); the common is allocated at the end of `.bss`, one per
//   name in order of first appearance, shown as the input section "COMMON" of the first input
//   with the largest size (as lld has it), which is also the symbol's input;
// - three non-weak definitions give two duplicates, each against the first;
// - a section's kind is SHT_NOBITS, else code (SHF_EXECINSTR), else writable (SHF_WRITE), else
//   read-only data;
// - an object of another class or machine is refused at the first one in link order, its
//   `other` the first object's name, or empty when LinkOptions::machine fixed the machine, with
//   both sides' class or machine; a first object for a named machine that the options do not
//   ask for is refused as a load refuses it, naming no side;
// - a name only weakly referenced and unknown to the resolver is listed at 0, weak, no input; a
//   name with a non-weak reference that the resolver does not know is not listed (it has no
//   address; its entries are problems);
// - a name is weak, 0 when the resolver does not know it, only when every reference to it is
//   weak (as lld has it); with one non-weak reference, every entry that refers to it is refused;
// - with gc_sections, a name whose definition's section is unused is not listed;
// - the resolver is asked about each name with no definition nor common symbol, by name order;
// - a name the link defines (__data_start, __NAME_end, ...) is not asked about: it is listed
//   global at its value, with no input nor section; without regions the data and SHT_NOBITS
//   names are defined too, the LMA being the VMA;
// - with regions, the image holds each region's sections at their VMAs up to the end of its last
//   output section; a load image's bytes are not repeated there;
// - an overflow's largest input sections are those whose VMA or load image lies in the region,
//   in the layout order of their output sections, largest first and in that order among equals;
// - of the malformed merge sections, the first of the first group refuses the link: output
//   sections and the groups in each in order of first appearance, members in link order;
// - an output section is flagged SHF_MERGE (and SHF_STRINGS) with an entry size when all its
//   input sections are SHF_MERGE, alike in SHF_STRINGS and of that entry size, merged or not;
// - the input sections of a merge group are listed in link order, each at its group's address.
namespace link_model {
namespace {

// Layout adds 64-bit sizes and alignments to a running address; 128 bits keep such a sum from
// wrapping. The __extension__ keyword quiets pedantic warnings about the non-standard type.
__extension__ using Wide = unsigned __int128;

using elf_writer::Object;
using elf_writer::Section;
using elf_writer::Symbol;

// Counts as a global binding: join files such a definition as strong, and the symbol list shows it
// as global.
constexpr std::uint8_t stb_gnu_unique = 10;

// One object taking part in the link, in link order. member is empty for a plain object and
// otherwise gives the position in its archive. dropped has a slot 0 for the null header, so header
// indexes apply to it directly.
struct Linked {
  std::string name;
  std::size_t input = 0;
  std::optional<std::size_t> member;
  Object object;              // as stored
  std::vector<bool> dropped;  // by header index
  std::string group_error;    // a group with flags other than GRP_COMDAT
};

// A SHT_NOBITS section takes up room in the image but stores no bytes, so bytes.size() would give
// 0 for it.
std::uint64_t section_size(const Section& section) {
  return section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
}

bool allocated(const Section& section) { return (section.flags & SHF_ALLOC) != 0; }

bool is_relocation(const Section& section) {
  return section.type == SHT_REL || section.type == SHT_RELA;
}

// Decides which symbols are matched by name across objects. Locals and unnamed symbols stay out of
// names_ and resolve inside their own object.
bool global(const Symbol& symbol) {
  return !symbol.name.empty() && (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK ||
                                  symbol.binding == stb_gnu_unique);
}

// Reserved indexes such as SHN_ABS and SHN_COMMON lie at or above SHN_LORESERVE and name no
// header. The object's own section count is not checked here; code that indexes with the number
// must do that.
bool numbered(std::uint16_t section) { return section != SHN_UNDEF && section < SHN_LORESERVE; }

// Folds a name into its base only at a dot: ".text.hot" becomes ".text", while ".textual" stays as
// it is because the character after the base is "u". Names outside the table are their own output
// section.
std::string output_name(const std::string& name) {
  static constexpr std::array<std::string_view, 8> folded{".text",  ".rodata", ".data",  ".bss",
                                                          ".tdata", ".tbss",   ".sdata", ".sbss"};
  for (const std::string_view base : folded) {
    if (name == base ||
        (name.starts_with(base) && name.size() > base.size() && name[base.size()] == '.')) {
      return std::string(base);
    }
  }
  return name;
}

// The order of the enumerators is the order in the image, since lay_out sorts by their integer
// value; moving one moves sections.
enum class Kind : std::uint8_t { read_only, code, writable, nobits };

// The first match wins, so a section both executable and writable is code, and SHT_NOBITS outranks
// the flags.
Kind kind(std::uint32_t type, std::uint64_t flags) {
  if (type == SHT_NOBITS) return Kind::nobits;
  if ((flags & SHF_EXECINSTR) != 0) return Kind::code;
  if ((flags & SHF_WRITE) != 0) return Kind::writable;
  return Kind::read_only;
}

// ELF uses both 0 and 1 for no constraint. Returning 1 for them keeps the rounding in lay_out from
// dividing by zero.
std::uint64_t alignment_of(std::uint64_t addralign) { return addralign > 1 ? addralign : 1; }

// Refers by index and not by pointer, because links_ grows while members are extracted and would
// move its elements.
struct Def {
  std::size_t link = 0;
  std::uint32_t symbol = 0;  // index, from 1
};

// What the joined objects say about one global name. strong and weak each hold the first
// definition of their sort, and strong wins. Size and alignment of a common symbol are separate
// maxima: size 4 aligned to 16 and size 8 aligned to 4 together need 8 bytes aligned to 16.
struct NameState {
  std::optional<Def> strong;
  std::optional<Def> weak;
  std::optional<Def> common;  // the first of the largest size
  std::uint64_t common_size = 0;
  std::uint64_t common_alignment = 1;
  std::size_t first_seen = 0;  // the order in which names first appear, from 1
  bool strong_reference = false;
  bool weak_reference = false;

  // A common symbol alone is enough, so such a name neither extracts a member nor goes to the
  // resolver.
  [[nodiscard]] bool defined() const { return strong || weak || common; }
  [[nodiscard]] bool allocates_common() const { return common && !strong && !weak; }
};

// An input section, or the common symbols of a name, in an output section being laid out.
struct Piece {
  std::size_t link = 0;
  std::uint32_t index = 0;  // 0 for a common symbol
  std::string common;
};

// The merge sections of one kind in one output section, and where their pieces went.
struct Group {
  merge_model::Kind kind;
  std::vector<std::pair<std::size_t, std::uint32_t>> members;  // link, header index
  merge_model::Merged merged;
  std::uint64_t address = 0;
};

struct Out {
  qorm_elf::OutputSection section;
  Kind kind = Kind::read_only;
  std::vector<Piece> pieces;
  std::size_t region = 0;           // with regions
  std::vector<std::size_t> groups;  // largest alignment first, then in order of appearance
};

Wide aligned(Wide at, std::uint64_t alignment) {
  return (at + alignment - 1) / alignment * alignment;
}

// An undefined symbol, or a global one defined in a section a COMDAT group dropped: it resolves
// by name to the kept definition, and refers to the name as an undefined symbol does.
bool is_reference(const Linked& linked, const Symbol& symbol) {
  // The bound on dropped keeps an index past the section table from being read as a dropped
  // section.
  if (symbol.section == SHN_UNDEF) return true;
  return numbered(symbol.section) && symbol.section < linked.dropped.size() &&
         linked.dropped[symbol.section];
}

class Model {
 public:
  Model(const std::vector<Input>& inputs, std::uint32_t base, const qorm_elf::LinkOptions& options,
        const Readings& readings)
      : inputs_(inputs), base_(base), options_(options), readings_(readings) {}

  Outcome run();

 private:
  [[nodiscard]] const Symbol& symbol(Def def) const {
    return links_[def.link].object.symbols[def.symbol - 1];
  }
  void join(std::size_t input, std::optional<std::size_t> member);
  void extract();
  bool check_inputs();
  void collect_unused();
  void lay_out();
  [[nodiscard]] bool mergeable(std::size_t link, std::uint32_t index) const;
  void flag_merge_outputs(std::vector<Out>& outs) const;
  bool merge(std::vector<Out>& outs);
  Wide place(Out& out, Wide from);
  Wide place_groups(Out& out, Wide from);
  void define_data_symbols(Wide writable_from, Wide nobits_from);
  void lay_out_regions(std::vector<Out>& outs);
  void copy_sections();
  // Where an input section's bytes lie in the image (with regions, in its region's part).
  [[nodiscard]] std::span<std::uint8_t> section_bytes(std::size_t link, std::uint32_t index);
  [[nodiscard]] std::span<std::uint8_t> bytes_at(std::uint64_t address, std::size_t size,
                                                 std::size_t region);
  void resolve();
  [[nodiscard]] std::optional<std::uint64_t> address_of(Def def) const;
  [[nodiscard]] std::pair<std::uint64_t, std::string> value(std::size_t link,
                                                            std::uint32_t index) const;
  void relocate();
  [[nodiscard]] qorm_elf::Definition definition(Def def) const;
  [[nodiscard]] std::optional<Def> merged_definition(std::size_t link, std::uint32_t index) const;
  [[nodiscard]] std::pair<std::uint64_t, std::string> merged_value(Def def,
                                                                   std::uint64_t addend) const;

  const std::vector<Input>& inputs_;
  std::uint32_t base_;
  const qorm_elf::LinkOptions& options_;
  Readings readings_;
  Outcome outcome_;
  std::vector<Linked> links_;
  std::set<std::string> signatures_;
  std::map<std::string, NameState> names_;
  std::vector<std::string> common_order_;
  std::size_t names_seen_ = 0;
  std::map<std::string, std::optional<std::uint64_t>> resolved_;
  std::vector<std::vector<std::optional<std::uint64_t>>> address_;  // by link, header index
  std::map<std::pair<std::size_t, std::uint32_t>, std::string> output_of_;
  std::map<std::string, std::uint64_t> common_address_;
  std::vector<std::uint8_t> image_;
  std::vector<std::vector<bool>> unused_;  // by link, header index; empty without gc_sections
  std::map<std::string, std::uint64_t, std::less<>> linker_;        // the names the link defines
  std::map<std::string, std::string, std::less<>> linker_section_;  // relative to; "" absolute
  std::map<std::pair<std::size_t, std::uint32_t>, std::size_t> region_of_;  // with regions
  std::vector<std::vector<std::uint8_t>> region_images_;
  std::vector<Group> groups_;
  std::map<std::pair<std::size_t, std::uint32_t>, std::pair<std::size_t, std::size_t>>
      merged_of_;  // group and member, by link and header index
};

// With gc_sections, every allocated section that no root reaches through the relocations of
// allocated sections: a global reference reaches its winning definition's section.
void Model::collect_unused() {
  if (!options_.gc_sections) return;
  std::vector<std::vector<bool>> live;
  std::vector<std::pair<std::size_t, std::uint32_t>> work;
  const auto reach = [&](std::size_t link, std::uint32_t index) {
    if (index == 0 || index >= live[link].size() || live[link][index]) return;
    if (links_[link].dropped[index]) return;
    // A section that is not allocated is not kept, and its relocations reach nothing.
    if (!allocated(links_[link].object.sections[index - 1])) return;
    live[link][index] = true;
    work.emplace_back(link, index);
  };
  const auto reach_symbol = [&](std::size_t link, std::uint32_t index) {
    const Symbol& own = links_[link].object.symbols.at(index - 1);
    if (!global(own)) {
      if (numbered(own.section)) reach(link, own.section);
      return;
    }
    const NameState& state = names_.at(own.name);
    if (const std::optional<Def> winner = state.strong ? state.strong : state.weak) {
      const Symbol& defining = symbol(*winner);
      if (numbered(defining.section)) reach(winner->link, defining.section);
    }
  };
  const auto reach_name = [&](const std::string& name) {
    const auto named = names_.find(name);
    if (named == names_.end()) return;
    const NameState& state = named->second;
    if (const std::optional<Def> winner = state.strong ? state.strong : state.weak) {
      const Symbol& defining = symbol(*winner);
      if (numbered(defining.section)) reach(winner->link, defining.section);
    }
  };
  for (const Linked& linked : links_) live.emplace_back(linked.object.sections.size() + 1, false);
  if (!options_.entry.empty()) reach_name(options_.entry);
  for (const std::string& name : options_.keep_symbols) reach_name(name);
  for (std::size_t at = 0; at < links_.size(); ++at) {
    for (std::uint32_t index = 1; index <= links_[at].object.sections.size(); ++index) {
      const Section& section = links_[at].object.sections[index - 1];
      if (!allocated(section)) continue;
      const bool kept = std::ranges::find(options_.keep_sections, output_name(section.name)) !=
                        options_.keep_sections.end();
      // Constructors, destructors and notes are run or read by what the link cannot see.
      const bool reserved = section.type == SHT_INIT_ARRAY || section.type == SHT_FINI_ARRAY ||
                            section.type == SHT_PREINIT_ARRAY || section.type == SHT_NOTE;
      if ((section.flags & SHF_GNU_RETAIN) != 0 || kept || reserved) reach(at, index);
    }
  }
  while (!work.empty()) {
    const auto [link, index] = work.back();
    work.pop_back();
    for (const Section& relocations : links_[link].object.sections) {
      if (!is_relocation(relocations) || relocations.target != index) continue;
      for (const elf_writer::Relocation& entry : relocations.relocations) {
        if (entry.symbol != 0) reach_symbol(link, entry.symbol);
      }
    }
  }
  unused_.clear();
  for (std::size_t at = 0; at < links_.size(); ++at) {
    unused_.emplace_back(live[at].size(), false);
    for (std::uint32_t index = 1; index < live[at].size(); ++index) {
      const Section& section = links_[at].object.sections[index - 1];
      unused_[at][index] = allocated(section) && !is_relocation(section) && !live[at][index];
    }
  }
}

// Names the place for a duplicate message. Absolute symbols show "*ABS*", and an index that names
// no section of the object leaves the name empty. The object must already be in links_.
qorm_elf::Definition Model::definition(Def def) const {
  const Linked& linked = links_[def.link];
  const Symbol& defined = symbol(def);
  std::string section = defined.section == SHN_ABS ? "*ABS*" : std::string{};
  if (numbered(defined.section) && defined.section <= linked.object.sections.size()) {
    section = linked.object.sections[defined.section - 1].name;
  }
  return {linked.name, section, defined.value};
}

// Appends one object to the link and enters its globals in names_. Groups are settled before
// symbols, because is_reference needs to know which of the object's sections were dropped.
void Model::join(std::size_t input, std::optional<std::size_t> member) {
  Linked linked;
  linked.input = input;
  linked.member = member;
  if (member) {
    const Member& from = inputs_[input].members[*member];
    linked.name = inputs_[input].name + "(" + from.name + ")";
    linked.object = load_model::stored(from.object);
  } else {
    linked.name = inputs_[input].name;
    linked.object = load_model::stored(inputs_[input].object);
  }
  const Object& object = linked.object;
  linked.dropped.assign(object.sections.size() + 1, false);
  for (const Section& group : object.sections) {
    if (group.type != SHT_GROUP) continue;
    // Only noted here, the first one per object; check_inputs turns it into a refusal once the set
    // of inputs is complete.
    if (group.group_flags != GRP_COMDAT) {
      if (linked.group_error.empty()) linked.group_error = "group flags other than GRP_COMDAT";
      continue;
    }
    const std::string& signature = object.symbols.at(group.target - 1).name;
    // The first group with a signature keeps its members, and later ones lose theirs. If a.o and
    // b.o both carry group "f", the insert succeeds for a.o and fails for b.o, so b.o's members
    // are dropped.
    if (signatures_.insert(signature).second) continue;
    for (const std::uint32_t index : group.group_members) linked.dropped.at(index) = true;
  }
  const std::size_t at = links_.size();
  links_.push_back(std::move(linked));
  // Stays valid through the loop below, which does not add to links_.
  const Linked& joined = links_.back();
  for (std::uint32_t index = 1; index <= joined.object.symbols.size(); ++index) {
    const Symbol& symbol = joined.object.symbols[index - 1];
    if (!global(symbol)) continue;
    NameState& state = names_[symbol.name];
    // 0 means not yet seen, which is why the numbering starts at 1.
    if (state.first_seen == 0) state.first_seen = ++names_seen_;
    const Def def{at, index};
    // Taken before the definition cases, so the copy of a function in a dropped group counts as a
    // reference and not as a duplicate.
    if (is_reference(joined, symbol)) {
      (symbol.binding == STB_WEAK ? state.weak_reference : state.strong_reference) = true;
    } else if (symbol.section == SHN_COMMON) {
      if (!state.common) common_order_.push_back(symbol.name);
      // Must be read before common_size is raised. With sizes 4, 8 and 8 the second object becomes
      // the owner, and the equal third does not replace it; without this reading the first stays
      // the owner, though the size still grows to 8.
      const bool larger = readings_.common_input_largest && symbol.size > state.common_size;
      if (!state.common || larger) state.common = def;
      state.common_size = std::max(state.common_size, symbol.size);
      // For a common symbol ELF keeps the required alignment in the value field.
      state.common_alignment = std::max(state.common_alignment, alignment_of(symbol.value));
    } else if (symbol.binding != STB_WEAK) {
      if (state.strong) {
        outcome_.duplicates.push_back({symbol.name, definition(*state.strong), definition(def)});
      } else {
        state.strong = def;
      }
    } else if (!state.weak) {
      // Later weak definitions are ignored and never count as duplicates.
      state.weak = def;
    }
  }
}

// Scans the references of each object in links_ while join appends to it. Both loop bounds are
// read anew, so a member just extracted has its own references looked at in its turn.
void Model::extract() {
  std::set<std::pair<std::size_t, std::size_t>> extracted;
  for (std::size_t at = 0; at < links_.size(); ++at) {
    for (std::uint32_t index = 1; index <= links_[at].object.symbols.size(); ++index) {
      // A copy, because join may reallocate links_ and the name is still needed afterwards.
      const Symbol reference = links_[at].object.symbols[index - 1];
      if (!global(reference) || !is_reference(links_[at], reference) ||
          reference.binding == STB_WEAK) {
        continue;
      }
      const auto known = names_.find(reference.name);
      // Looks at the names as they stand now, so a member that joined for an earlier reference can
      // already satisfy this one.
      if (known != names_.end() && known->second.defined()) continue;
      std::optional<std::pair<std::size_t, std::size_t>> found;
      for (std::size_t input = 0; input < inputs_.size() && !found; ++input) {
        if (!inputs_[input].archive) continue;
        const std::vector<Member>& members = inputs_[input].members;
        for (std::size_t member = 0; member < members.size() && !found; ++member) {
          if (std::ranges::find(members[member].defines, reference.name) !=
              members[member].defines.end()) {
            found = {input, member};
          }
        }
      }
      // A member joins once. If its index names a symbol that the member does not define, a second
      // reference finds the same member again and stops here, without trying a later archive.
      if (!found || !extracted.insert(*found).second) continue;
      const std::string referencing = links_[at].name;
      join(found->first, found->second);
      outcome_.extracted.push_back({links_.back().name, reference.name, referencing});
    }
  }
}

namespace {

// An Object error's message lives as long as the program, as the library's static text does.
std::string_view lasting(std::string text) {
  static std::mutex guard;
  static std::set<std::string, std::less<>> texts;
  const std::scoped_lock lock(guard);
  return *texts.insert(std::move(text)).first;
}

std::string class_name(elf_writer::Class elf_class) {
  return elf_class == elf_writer::Class::elf64 ? "ELF64" : "ELF32";
}

}  // namespace

bool Model::check_inputs() {
  if (links_.empty()) return true;
  const Linked& first = links_.front();
  for (const Linked& linked : links_) {
    const auto refuse = [&](std::string_view message, const std::string& other,
                            std::string has = {}, std::string wanted = {}) {
      outcome_.input_error =
          qorm_elf::InputError{linked.name,    qorm_elf::Object{message}, other,
                               std::move(has), std::move(wanted),         std::nullopt};
      return false;
    };
    const std::uint16_t machine = linked.object.machine;
    if (&linked == &first) {
      const std::string refused = load_model::machine_refusal(machine, options_.machine);
      if (!refused.empty() && !options_.machine) return refuse(lasting(refused), {});
      if (!refused.empty()) {
        return refuse(lasting(refused), {}, load_model::described_machine(machine),
                      load_model::described_machine(*options_.machine));
      }
    }
    if (linked.object.elf_class != first.object.elf_class) {
      return refuse("object of another class", first.name, class_name(linked.object.elf_class),
                    class_name(first.object.elf_class));
    }
    if (machine != first.object.machine) {
      return refuse(lasting(load_model::machine_refusal(machine, first.object.machine)),
                    options_.machine ? std::string{} : first.name,
                    load_model::described_machine(machine),
                    load_model::described_machine(first.object.machine));
    }
    if (!linked.group_error.empty()) {
      return refuse("group flags other than GRP_COMDAT", {});
    }
  }
  return true;
}

void Model::lay_out() {
  std::vector<Out> outs;
  const auto out_for = [&outs](const std::string& name, std::uint32_t type,
                               std::uint64_t flags) -> Out& {
    const std::string folded = output_name(name);
    for (Out& out : outs) {
      if (out.section.name == folded) return out;
    }
    Out made;
    made.section.name = folded;
    made.section.type = type;
    made.kind = kind(type, flags);
    outs.push_back(std::move(made));
    return outs.back();
  };
  constexpr std::uint64_t kept_flags = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
  address_.clear();
  for (std::size_t at = 0; at < links_.size(); ++at) {
    const Linked& linked = links_[at];
    address_.emplace_back(linked.object.sections.size() + 1);
    for (std::uint32_t index = 1; index <= linked.object.sections.size(); ++index) {
      const Section& section = linked.object.sections[index - 1];
      if (!allocated(section) || is_relocation(section) || section.type == SHT_GROUP) continue;
      if (linked.dropped[index]) {
        outcome_.dropped.push_back({linked.name, section.name,
                                    qorm_elf::DroppedSection::Reason::comdat,
                                    section_size(section)});
        continue;
      }
      if (!unused_.empty() && unused_[at][index]) {
        outcome_.dropped.push_back({linked.name, section.name,
                                    qorm_elf::DroppedSection::Reason::unused,
                                    section_size(section)});
        continue;
      }
      Out& out = out_for(section.name, section.type, section.flags);
      out.section.flags |= section.flags & kept_flags;
      out.pieces.push_back({at, index, {}});
    }
  }
  std::vector<std::string> commons = common_order_;
  if (!readings_.commons_in_order_of_common_symbols) {
    std::ranges::sort(commons, {},
                      [this](const std::string& name) { return names_.at(name).first_seen; });
  }
  for (const std::string& name : commons) {
    const NameState& state = names_.at(name);
    if (!state.allocates_common()) continue;
    Out& out = out_for(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE);
    out.section.flags |= SHF_ALLOC | SHF_WRITE;
    out.pieces.push_back({0, 0, name});
  }
  if (!merge(outs)) return;
  // By kind, each kind in order of first appearance (a sort on both: clang deprecates the
  // temporary buffer of a stable sort).
  {
    std::vector<std::pair<int, std::size_t>> keys;
    keys.reserve(outs.size());
    for (std::size_t index = 0; index < outs.size(); ++index) {
      keys.emplace_back(static_cast<int>(outs[index].kind), index);
    }
    std::ranges::sort(keys);
    std::vector<Out> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(outs[key.second]));
    outs = std::move(sorted);
  }

  if (!options_.regions.empty()) {
    lay_out_regions(outs);
    return;
  }
  // Where writable data and SHT_NOBITS start, or would have started: the end of what precedes.
  Wide end = base_;
  std::optional<Wide> writable_from;
  std::optional<Wide> nobits_from;
  for (Out& out : outs) {
    if (out.kind >= Kind::writable && !writable_from) writable_from = end;
    if (out.kind == Kind::nobits && !nobits_from) nobits_from = end;
    end = place(out, end);
  }
  image_.assign(static_cast<std::size_t>(end - base_), 0);
  copy_sections();
  define_data_symbols(writable_from.value_or(end), nobits_from.value_or(end));
}

bool Model::mergeable(std::size_t link, std::uint32_t index) const {
  const Object& object = links_[link].object;
  const Section& section = object.sections[index - 1];
  if (!options_.merge_duplicates || (section.flags & SHF_MERGE) == 0 || section.entsize == 0 ||
      section.type == SHT_NOBITS) {
    return false;
  }
  // A section that relocations patch keeps its bytes where they are.
  return std::ranges::none_of(object.sections, [index](const Section& relocations) {
    return is_relocation(relocations) && relocations.target == index;
  });
}

// Marks an output section of merge sections alike as one of them.
void Model::flag_merge_outputs(std::vector<Out>& outs) const {
  for (Out& out : outs) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> alike;  // flags and entry size
    bool all_alike = true;
    for (const Piece& piece : out.pieces) {
      if (!piece.common.empty()) {
        all_alike = false;
        continue;
      }
      const Section& section = links_[piece.link].object.sections[piece.index - 1];
      const std::pair<std::uint64_t, std::uint64_t> kind{section.flags & (SHF_MERGE | SHF_STRINGS),
                                                         section.entsize};
      all_alike = all_alike && (section.flags & SHF_MERGE) != 0 && (!alike || *alike == kind);
      alike = kind;
    }
    if (all_alike && alike) {
      out.section.flags |= alike->first;
      out.section.entry_size = alike->second;
    }
  }
}

// The merge groups of every output section, merged; false, with the input refused, when a merge
// section is malformed.
bool Model::merge(std::vector<Out>& outs) {
  flag_merge_outputs(outs);
  for (Out& out : outs) {
    for (const Piece& piece : out.pieces) {
      if (!piece.common.empty() || !mergeable(piece.link, piece.index)) continue;
      const Section& section = links_[piece.link].object.sections[piece.index - 1];
      const merge_model::Kind kind{(section.flags & SHF_STRINGS) != 0, section.entsize,
                                   alignment_of(section.addralign)};
      const auto same = std::ranges::find_if(out.groups, [&](std::size_t group) {
        const merge_model::Kind& other = groups_[group].kind;
        return other.strings == kind.strings && other.entry_size == kind.entry_size &&
               other.alignment == kind.alignment;
      });
      std::size_t group = groups_.size();
      if (same == out.groups.end()) {
        groups_.push_back({kind, {}, {}, 0});
        out.groups.push_back(group);
      } else {
        group = *same;
      }
      merged_of_[{piece.link, piece.index}] = {group, groups_[group].members.size()};
      groups_[group].members.emplace_back(piece.link, piece.index);
    }
  }
  for (const Out& out : outs) {
    for (const std::size_t group : out.groups) {
      for (const auto& [link, index] : groups_[group].members) {
        const Section& section = links_[link].object.sections[index - 1];
        const std::string why = merge_model::refusal(groups_[group].kind, section.bytes);
        if (why.empty()) continue;
        outcome_.input_error = qorm_elf::InputError{
            links_[link].name, qorm_elf::Link{section.name + ": " + why}, {}, {}, {}, std::nullopt};
        return false;
      }
    }
  }
  for (Out& out : outs) {
    // Largest alignment first, then in order of appearance, which their indices keep.
    std::ranges::sort(out.groups, [this](std::size_t left, std::size_t right) {
      return std::pair{groups_[right].kind.alignment, left} <
             std::pair{groups_[left].kind.alignment, right};
    });
  }
  for (Group& group : groups_) {
    std::vector<std::span<const std::uint8_t>> members;
    members.reserve(group.members.size());
    for (const auto& [link, index] : group.members) {
      members.emplace_back(links_[link].object.sections[index - 1].bytes);
    }
    group.merged = merge_model::merge(group.kind, members);
  }
  return true;
}

// The groups of `out` from `from`, each at its alignment; returns their end.
Wide Model::place_groups(Out& out, Wide from) {
  Wide end = from;
  for (const std::size_t index : out.groups) {
    Group& group = groups_[index];
    const Wide at = aligned(end, group.kind.alignment);
    group.address = static_cast<std::uint64_t>(at);
    end = at + group.merged.bytes.size();
    for (const auto& [link, section_index] : group.members) {
      address_[link][section_index] = group.address;
      output_of_[{link, section_index}] = out.section.name;
      region_of_[{link, section_index}] = out.region;
    }
  }
  return end;
}

// Places `out` from `from`, aligned to its largest input, each input at its own alignment and
// the merge groups together where the first merge section would have gone; returns its end.
Wide Model::place(Out& out, Wide from) {
  std::uint64_t largest = 1;
  for (const Piece& piece : out.pieces) {
    largest = std::max(
        largest, piece.common.empty()
                     ? alignment_of(links_[piece.link].object.sections[piece.index - 1].addralign)
                     : names_.at(piece.common).common_alignment);
  }
  out.section.alignment = largest;
  const Wide start = aligned(from, largest);
  Wide end = start;
  bool groups_placed = false;
  for (const Piece& piece : out.pieces) {
    if (piece.common.empty() && merged_of_.contains({piece.link, piece.index})) {
      if (!groups_placed) end = place_groups(out, end);
      groups_placed = true;
      const Section& section = links_[piece.link].object.sections[piece.index - 1];
      out.section.inputs.push_back({links_[piece.link].name, section.name,
                                    *address_[piece.link][piece.index], section.bytes.size()});
      continue;
    }
    std::uint64_t alignment = 0;
    std::uint64_t size = 0;
    std::string input;
    std::string name;
    if (piece.common.empty()) {
      const Linked& linked = links_[piece.link];
      const Section& section = linked.object.sections[piece.index - 1];
      alignment = alignment_of(section.addralign);
      size = section_size(section);
      input = linked.name;
      name = section.name;
    } else {
      const NameState& state = names_.at(piece.common);
      alignment = state.common_alignment;
      size = state.common_size;
      input = links_[state.common->link].name;
      name = "COMMON";
    }
    const Wide at = aligned(end, alignment);
    end = at + size;
    const auto address = static_cast<std::uint64_t>(at);
    if (piece.common.empty()) {
      address_[piece.link][piece.index] = address;
      output_of_[{piece.link, piece.index}] = out.section.name;
      region_of_[{piece.link, piece.index}] = out.region;
    } else {
      common_address_[piece.common] = address;
    }
    out.section.inputs.push_back({input, name, address, size});
  }
  out.section.address = static_cast<std::uint64_t>(start);
  out.section.load_address = out.section.address;
  out.section.size = static_cast<std::uint64_t>(end - start);
  outcome_.sections.push_back(out.section);
  return end;
}

// The link's names for writable data and SHT_NOBITS, from the sections laid out; `*_from` is
// where each kind starts or would have started. Without writable data its load address is its
// would-be VMA.
void Model::define_data_symbols(Wide writable_from, Wide nobits_from) {
  std::optional<qorm_elf::OutputSection> first_data;
  std::optional<qorm_elf::OutputSection> last_data;
  std::optional<qorm_elf::OutputSection> first_nobits;
  std::optional<qorm_elf::OutputSection> last_nobits;
  for (const qorm_elf::OutputSection& section : outcome_.sections) {
    const Kind placed = kind(section.type, section.flags);
    if (placed == Kind::writable) {
      if (!first_data) first_data = section;
      last_data = section;
    } else if (placed == Kind::nobits) {
      if (!first_nobits) first_nobits = section;
      last_nobits = section;
    }
  }
  const auto narrow = [](Wide value) { return static_cast<std::uint64_t>(value); };
  // A symbol of a kind the link lacks is relative to the section that ends where it stands.
  const auto ending_at = [this](std::uint64_t value) {
    std::string name;
    for (const qorm_elf::OutputSection& section : outcome_.sections) {
      if (section.address + section.size == value) name = section.name;
    }
    return name;
  };
  const auto define = [this](const std::string& name, std::uint64_t value, std::string section) {
    linker_[name] = value;
    linker_section_[name] = std::move(section);
  };
  // Without writable data it would have gone right before SHT_NOBITS, at their start.
  const std::uint64_t bss_start = first_nobits ? first_nobits->address : narrow(nobits_from);
  const std::string bss_start_section = first_nobits ? first_nobits->name : ending_at(bss_start);
  std::uint64_t data_start = narrow(writable_from);
  std::string data_start_section = ending_at(data_start);
  if (first_data) {
    data_start = first_data->address;
    data_start_section = first_data->name;
  } else if (first_nobits && readings_.absent_data_at_bss) {
    data_start = bss_start;
    data_start_section = bss_start_section;
  }
  define("__data_start", data_start, data_start_section);
  if (last_data) {
    define("__data_end", last_data->address + last_data->size, last_data->name);
  } else {
    define("__data_end", data_start, data_start_section);
  }
  // The load address is absolute.
  define("__data_load_start", first_data ? first_data->load_address : data_start, {});
  define("__bss_start", bss_start, bss_start_section);
  if (last_nobits) {
    define("__bss_end", last_nobits->address + last_nobits->size, last_nobits->name);
  } else {
    define("__bss_end", narrow(nobits_from), ending_at(narrow(nobits_from)));
  }
}

// The header's rule for regions: each output section in layout order into its region, filled
// from the origin; writable data outside the code's region loaded after everything there.
void Model::lay_out_regions(std::vector<Out>& outs) {
  const std::vector<qorm_elf::MemoryRegion>& regions = options_.regions;
  const auto first = [&regions](auto wanted) -> std::optional<std::size_t> {
    for (std::size_t at = 0; at < regions.size(); ++at) {
      if (wanted(regions[at])) return at;
    }
    return std::nullopt;
  };
  const auto code = first([](const auto& region) { return region.executable; });
  const auto read_only =
      first([](const auto& region) { return region.readable && !region.writable; });
  const auto writable = first([](const auto& region) { return region.writable; });
  for (Out& out : outs) {
    const auto named = std::ranges::find(options_.section_regions, out.section.name,
                                         &std::pair<std::string, std::string>::first);
    std::optional<std::size_t> region;
    if (named != options_.section_regions.end()) {
      region = first([&named](const auto& r) { return r.name == named->second; });
      if (!region) {
        outcome_.tool_error = "no region " + named->second + " for section " + out.section.name;
        return;
      }
    } else if (out.kind == Kind::code) {
      region = code;
    } else if (out.kind == Kind::read_only) {
      region = read_only ? read_only : code;
    } else {
      region = writable;
    }
    if (!region) {
      outcome_.tool_error = "no region for section " + out.section.name;
      return;
    }
    out.region = *region;
    out.section.region = regions[*region].name;
  }

  std::vector<Wide> fill(regions.size());
  std::ranges::transform(regions, fill.begin(), &qorm_elf::MemoryRegion::origin);
  std::optional<std::vector<Wide>> writable_fill;
  std::optional<std::vector<Wide>> nobits_fill;
  for (Out& out : outs) {
    if (out.kind >= Kind::writable && !writable_fill) writable_fill = fill;
    if (out.kind == Kind::nobits && !nobits_fill) nobits_fill = fill;
    fill[out.region] = place(out, fill[out.region]);
  }
  if (!writable_fill) writable_fill = fill;
  if (!nobits_fill) nobits_fill = fill;
  const std::vector<Wide> sections_end = fill;
  // The load images, in layout order, after everything else in the code's region.
  std::vector<std::pair<std::size_t, std::size_t>> loads;  // output section, region
  for (std::size_t at = 0; at < outs.size(); ++at) {
    if (outs[at].kind != Kind::writable || !code || outs[at].region == *code) continue;
    if (outcome_.sections[at].size == 0) continue;  // loads nothing
    qorm_elf::OutputSection& section = outcome_.sections[at];
    const Wide load = aligned(fill[*code], section.alignment);
    section.load_address = static_cast<std::uint64_t>(load);
    fill[*code] = load + section.size;
    loads.emplace_back(at, *code);
  }
  // SHT_NOBITS and empty sections load nothing but keep the LMA - VMA difference of the
  // section before them in their region.
  std::vector<std::optional<std::uint64_t>> region_load_offset(regions.size());
  for (std::size_t at = 0; at < outs.size(); ++at) {
    qorm_elf::OutputSection& section = outcome_.sections[at];
    std::optional<std::uint64_t>& offset = region_load_offset[outs[at].region];
    if (outs[at].kind == Kind::nobits || section.size == 0) {
      if (offset) section.load_address = section.address + *offset;
      continue;
    }
    offset = section.load_address - section.address;
  }
  // Without a writable region (and so without writable sections), after the last section.
  const Wide last_end = outcome_.sections.empty() ? Wide{0}
                                                  : Wide{outcome_.sections.back().address} +
                                                        outcome_.sections.back().size;
  const Wide data_from = writable ? (*writable_fill)[*writable] : last_end;
  const Wide nobits_from = writable ? (*nobits_fill)[*writable] : last_end;
  define_data_symbols(data_from, nobits_from);
  for (const auto& region : regions) {
    linker_["__" + region.name + "_start"] = region.origin;
    linker_["__" + region.name + "_end"] = region.origin + region.length;
  }

  for (std::size_t at = 0; at < regions.size(); ++at) {
    const Wide used = fill[at] - regions[at].origin;
    outcome_.regions.push_back({regions[at], static_cast<std::uint64_t>(used)});
    if (used <= regions[at].length) continue;
    std::vector<qorm_elf::PlacedInputSection> held;
    for (std::size_t section = 0; section < outs.size(); ++section) {
      const bool loaded_here = std::ranges::find(loads, std::pair{section, at}) != loads.end();
      if (outs[section].region == at || loaded_here) {
        std::ranges::copy(outs[section].section.inputs, std::back_inserter(held));
      }
    }
    // Largest first, in that order among equals (a sort on both, as for the kinds above).
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(held.size());
    for (std::size_t index = 0; index < held.size(); ++index) {
      keys.emplace_back(~held[index].size, index);
    }
    std::ranges::sort(keys);
    std::vector<qorm_elf::PlacedInputSection> largest;
    for (std::size_t index = 0; index < std::min<std::size_t>(keys.size(), 5); ++index) {
      largest.push_back(held[keys[index].second]);
    }
    outcome_.overflows.push_back(
        {regions[at].name, static_cast<std::uint64_t>(used - regions[at].length), largest});
  }
  if (!outcome_.overflows.empty()) return;

  // Each region's sections at their VMAs, from its origin to the end of the last: a load image
  // holds the same bytes, and is not repeated.
  region_images_.clear();
  for (std::size_t at = 0; at < regions.size(); ++at) {
    region_images_.emplace_back(static_cast<std::size_t>(sections_end[at] - regions[at].origin), 0);
  }
  copy_sections();
}

// The placed sections' bytes into the image, before any relocation.
void Model::copy_sections() {
  for (std::size_t at = 0; at < links_.size(); ++at) {
    for (std::uint32_t index = 1; index < address_[at].size(); ++index) {
      const Section& section = links_[at].object.sections[index - 1];
      if (!address_[at][index] || section.type == SHT_NOBITS) continue;
      if (merged_of_.contains({at, index})) continue;
      std::ranges::copy(section.bytes, section_bytes(at, index).begin());
    }
  }
  for (const Group& group : groups_) {
    const auto& [link, index] = group.members.front();
    if (!address_[link][index]) continue;
    std::ranges::copy(
        group.merged.bytes,
        bytes_at(group.address, group.merged.bytes.size(), region_of_.at({link, index})).begin());
  }
}

std::span<std::uint8_t> Model::section_bytes(std::size_t link, std::uint32_t index) {
  const std::uint64_t size = section_size(links_[link].object.sections[index - 1]);
  return bytes_at(*address_[link][index], size, region_of_.at({link, index}));
}

std::span<std::uint8_t> Model::bytes_at(std::uint64_t address, std::size_t size,
                                        std::size_t region) {
  if (options_.regions.empty()) return std::span(image_).subspan(address - base_, size);
  return std::span(region_images_[region]).subspan(address - options_.regions[region].origin, size);
}

void Model::resolve() {
  for (auto& [name, state] : names_) {
    if (state.defined() || linker_.contains(name)) continue;
    std::optional<std::uint64_t> address;
    if (options_.resolve) address = options_.resolve(name);
    outcome_.asked.push_back(name);
    resolved_[name] = address;
  }
  const auto binding = [](const Symbol& symbol) {
    return symbol.binding == STB_WEAK ? qorm_elf::Binding::weak : qorm_elf::Binding::global;
  };
  for (const auto& [name, state] : names_) {
    qorm_elf::LinkedSymbol listed{name, qorm_elf::Binding::global, 0, 0, 0, {}, {}, false};
    std::optional<Def> winner = state.strong ? state.strong : state.weak;
    if (!winner) winner = state.common;
    if (winner) {
      const Symbol& defining = symbol(*winner);
      if (!unused_.empty() && numbered(defining.section) &&
          defining.section < unused_[winner->link].size() &&
          unused_[winner->link][defining.section]) {
        continue;  // its section left the link
      }
      listed.binding = binding(symbol(*winner));
      listed.address =
          state.allocates_common() ? common_address_.at(name) : address_of(*winner).value_or(0);
      listed.input = links_[winner->link].name;
      listed.size = state.allocates_common() ? state.common_size : defining.size;
      listed.type = defining.type;
      const auto output = output_of_.find({winner->link, defining.section});
      if (state.allocates_common()) {
        listed.section = ".bss";
      } else if (numbered(defining.section) && output != output_of_.end()) {
        listed.section = output->second;
      }
      listed.common = state.allocates_common();
    } else if (const auto defined = linker_.find(name); defined != linker_.end()) {
      listed.address = defined->second;
      if (const auto section = linker_section_.find(name); section != linker_section_.end()) {
        listed.section = section->second;
      }
    } else {
      // Only a name the resolver gave, or a weak one, has an address to list.
      if (state.strong_reference && !resolved_.at(name)) continue;
      const bool weak = !state.strong_reference &&
                        (!resolved_.at(name) || readings_.resolved_binding_from_references);
      listed.binding = weak ? qorm_elf::Binding::weak : qorm_elf::Binding::global;
      listed.address = resolved_.at(name).value_or(0);
    }
    outcome_.symbols.push_back(std::move(listed));
  }
}

std::optional<std::uint64_t> Model::address_of(Def def) const {
  const Symbol& defined = symbol(def);
  if (defined.section == SHN_ABS) return defined.value;
  if (!numbered(defined.section) || defined.section >= address_[def.link].size()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> section = address_[def.link][defined.section];
  if (!section) return std::nullopt;
  if (defined.type == STT_SECTION) return section;
  if (const auto merged = merged_of_.find({def.link, defined.section});
      merged != merged_of_.end()) {
    const auto& [group, member] = merged->second;
    const std::optional<std::uint64_t> place = groups_[group].merged.place(member, defined.value);
    if (!place) return std::nullopt;
    return *section + *place;
  }
  return *section + defined.value;
}

// S for a symbol of a link input, or the refusal of the entries that refer to it.
std::pair<std::uint64_t, std::string> Model::value(std::size_t link, std::uint32_t index) const {
  if (index == 0) return {0, {}};
  const Linked& linked = links_[link];
  const Symbol& own = linked.object.symbols.at(index - 1);
  if (global(own)) {
    const auto named = names_.find(own.name);
    if (named == names_.end()) return {0, "symbol in a dropped section"};
    const NameState& state = named->second;
    if (state.allocates_common()) return {common_address_.at(own.name), {}};
    if (const std::optional<Def> winner = state.strong ? state.strong : state.weak) {
      const std::optional<std::uint64_t> address = address_of(*winner);
      if (!address) return {0, "symbol in a section outside the image"};
      return {*address, {}};
    }
    if (const auto defined = linker_.find(own.name); defined != linker_.end()) {
      return {defined->second, {}};
    }
    if (const std::optional<std::uint64_t> address = resolved_.at(own.name)) return {*address, {}};
    if (!state.strong_reference) return {0, {}};
    return {0, "undefined symbol"};
  }
  switch (own.section) {
    case SHN_UNDEF: {
      if (own.binding == STB_WEAK) return {0, {}};
      return {0, "undefined symbol"};
    }
    case SHN_ABS: return {own.value, {}};
    case SHN_COMMON: return {0, "common symbol"};
    default: break;
  }
  if (own.section < linked.dropped.size() && linked.dropped[own.section]) {
    return {0, "symbol in a dropped section"};
  }
  const std::optional<std::uint64_t> address = address_of({link, index});
  if (!address) return {0, "symbol in a section outside the image"};
  return {*address, {}};
}

// The definition of a link input's symbol when it lies in a merged section: the symbol itself, or
// the winning definition of its name.
std::optional<Def> Model::merged_definition(std::size_t link, std::uint32_t index) const {
  if (index == 0) return std::nullopt;
  const Symbol& own = links_[link].object.symbols.at(index - 1);
  Def def{link, index};
  if (global(own)) {
    const auto named = names_.find(own.name);
    if (named == names_.end()) return std::nullopt;
    const NameState& state = named->second;
    const std::optional<Def> winner = state.strong ? state.strong : state.weak;
    if (!winner || state.allocates_common()) return std::nullopt;
    def = *winner;
  }
  if (!merged_of_.contains({def.link, symbol(def).section})) return std::nullopt;
  return def;
}

// S + A for a symbol in a merged section: where the piece holding A (for its section symbol) or
// its value went, plus the offset in the piece, and then A for a symbol with a value.
std::pair<std::uint64_t, std::string> Model::merged_value(Def def, std::uint64_t addend) const {
  const Symbol& defined = symbol(def);
  const auto& [group, member] = merged_of_.at({def.link, defined.section});
  const Group& merged = groups_[group];
  if (defined.type == STT_SECTION) {
    const std::optional<std::uint64_t> place = merged.merged.place(member, addend);
    if (!place) {
      std::ostringstream text;
      text << "addend 0x" << std::hex << addend << " past the end of the merged section";
      return {0, text.str()};
    }
    return {merged.address + *place, {}};
  }
  const std::optional<std::uint64_t> place = merged.merged.place(member, defined.value);
  if (!place) return {0, "symbol past the end of its merged section"};
  return {merged.address + *place + addend, {}};
}

// Gives the name shown in a problem. A section symbol is shown under its section's name; index 0
// or one out of range gives an empty string.
std::string symbol_name(const Object& object, std::uint32_t index) {
  if (index == 0 || index > object.symbols.size()) return {};
  const Symbol& symbol = object.symbols[index - 1];
  if (symbol.type == STT_SECTION) {
    return numbered(symbol.section) && symbol.section <= object.sections.size()
               ? object.sections[symbol.section - 1].name
               : std::string{};
  }
  return symbol.name;
}

void Model::relocate() {
  std::vector<Problem> problems;
  struct Batch {
    std::span<std::uint8_t> bytes;
    std::vector<reference::Entry> entries;
  };
  std::vector<Batch> batches;
  for (std::size_t at = 0; at < links_.size(); ++at) {
    const Linked& linked = links_[at];
    Outcome::LinkInput values{linked.input, linked.member, {0}};
    for (std::uint32_t index = 1; index <= linked.object.symbols.size(); ++index) {
      values.values.push_back(value(at, index).first);
    }
    outcome_.link_inputs.push_back(std::move(values));
    for (std::uint32_t index = 1; index <= linked.object.sections.size(); ++index) {
      const Section& relocations = linked.object.sections[index - 1];
      if (!is_relocation(relocations) || linked.dropped[index]) continue;
      const std::uint32_t target_index = relocations.target;
      if (target_index == 0 || target_index > linked.object.sections.size() ||
          linked.dropped[target_index] || (!unused_.empty() && unused_[at][target_index])) {
        continue;
      }
      const Section& target = linked.object.sections[target_index - 1];
      if (!address_[at][target_index]) {
        outcome_.skipped.push_back(linked.name + ": " + relocations.name);
        continue;
      }
      Batch batch{section_bytes(at, target_index), {}};
      for (std::size_t i = 0; i < relocations.relocations.size(); ++i) {
        const elf_writer::Relocation& entry = relocations.relocations[i];
        auto [symbol_value, refusal] = value(at, entry.symbol);
        // In a merged section, where the piece went says: a symbol's value before its field is
        // read, a section symbol's addend once it is.
        const std::optional<Def> merged = merged_definition(at, entry.symbol);
        if (merged) {
          refusal.clear();
          if (symbol(*merged).type != STT_SECTION) refusal = merged_value(*merged, 0).second;
        }
        reference::Reading held{static_cast<std::uint64_t>(entry.addend), {}};
        if (relocations.type == SHT_REL) {
          const std::vector<std::uint8_t> zeros(section_size(target), 0);
          held = reference::read(target.type == SHT_NOBITS ? zeros : target.bytes, entry.offset,
                                 entry.type, 0);
        }
        std::uint64_t placed = symbol_value + held.value;
        std::string link_refusal = refusal;
        if (merged && refusal.empty() && held.error.empty()) {
          std::tie(placed, link_refusal) = merged_value(*merged, held.value);
        }
        std::string error = link_refusal.empty() ? std::string{} : "Link(\"" + link_refusal + "\")";
        if (link_refusal.empty()) {
          error = held.error.empty()
                      ? reference::apply(batch.bytes, entry.offset, entry.type, placed, base_).error
                      : held.error;
          batch.entries.push_back({entry.offset, entry.type, placed});
        }
        if (error.empty()) continue;
        load_model::Problem problem =
            load_model::described({relocations.name,
                                   i,
                                   target.name,
                                   entry.offset,
                                   symbol_name(linked.object, entry.symbol),
                                   error,
                                   {},
                                   {}});
        std::string text = linked.name + ": " + problem.text;
        problems.push_back({linked.name, std::move(problem), std::move(text)});
      }
      batches.push_back(std::move(batch));
    }
  }
  if (problems.size() > options_.problem_limit) {
    outcome_.omitted = problems.size() - options_.problem_limit;
    problems.resize(options_.problem_limit);
  }
  outcome_.problems = std::move(problems);
  if (!outcome_.linked()) return;
  for (const Batch& batch : batches) {
    const reference::BatchOutcome applied = reference::apply_all(batch.bytes, batch.entries, base_);
    std::ranges::copy(applied.image, batch.bytes.begin());
  }
}

Outcome Model::run() {
  for (std::size_t input = 0; input < inputs_.size(); ++input) {
    if (!inputs_[input].archive) join(input, std::nullopt);
  }
  extract();
  for (const Linked& linked : links_) outcome_.inputs.push_back(linked.name);
  if (!check_inputs()) {
    Outcome refused;
    refused.input_error = outcome_.input_error;
    return refused;
  }
  collect_unused();
  lay_out();
  if (outcome_.input_error) {
    Outcome refused;
    refused.input_error = outcome_.input_error;
    return refused;
  }
  if (outcome_.tool_error || !outcome_.overflows.empty()) {
    Outcome refused;
    refused.tool_error = std::move(outcome_.tool_error);
    refused.overflows = std::move(outcome_.overflows);
    return refused;
  }
  resolve();
  relocate();
  if (!outcome_.linked()) return std::move(outcome_);
  if (options_.regions.empty()) {
    outcome_.image = std::move(image_);
    return std::move(outcome_);
  }
  for (const std::vector<std::uint8_t>& part : region_images_) {
    outcome_.image.insert(outcome_.image.end(), part.begin(), part.end());
  }
  return std::move(outcome_);
}

}  // namespace

// The archive index is written from defines as given, not from the member's symbols. extract goes
// by the same list, so an index that disagrees with its member can be tested.
std::vector<std::uint8_t> bytes(const Input& input) {
  if (!input.archive) return elf_writer::write(input.object).bytes;
  std::vector<archive_writer::Member> members;
  members.reserve(input.members.size());
  for (const Member& member : input.members) {
    members.push_back({member.name, elf_writer::write(member.object).bytes, member.defines});
  }
  return archive_writer::write(members).bytes;
}

Outcome link(const std::vector<Input>& inputs, std::uint32_t image_base,
             const qorm_elf::LinkOptions& options, const Readings& readings) {
  // The Model refers to the arguments, which is fine because it is gone when this statement ends.
  return Model(inputs, image_base, options, readings).run();
}

}  // namespace link_model
