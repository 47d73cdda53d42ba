#include "support/random_link.hpp"

#include <elf.h>

#include <algorithm>
#include <array>

#include "model/placeable.hpp"
#include "model/reference_model.hpp"
#include "support/random_draw.hpp"
#include "support/random_merge.hpp"

namespace random_link {
namespace {

using elf_writer::Class;
using elf_writer::Object;
using elf_writer::Relocation;
using elf_writer::Section;
using elf_writer::Symbol;
using random_draw::Draw;
using random_draw::random_bytes;
using random_draw::SectionKind;

// Names that fold into one output section, names that stand for themselves, and sections that
// are not allocated.
constexpr std::array<SectionKind, 11> section_kinds{{
    {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".text.hot", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".data.rel", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".rodata", SHT_PROGBITS, SHF_ALLOC},
    {".rodata.str", SHT_PROGBITS, SHF_ALLOC},
    {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {".sbss.small", SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {".vectors", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE},
    {".comment", SHT_PROGBITS, 0},
}};

constexpr std::array<std::uint64_t, 8> alignments{0, 1, 2, 4, 8, 16, 64, 256};

struct Shape {
  std::size_t names = 0;    // the pool: g0, g1, ...
  std::size_t comdats = 0;  // signatures c0, c1, ...
  Class elf_class = Class::elf64;
  std::uint16_t machine = 0;
  std::vector<std::size_t> owners;  // the object or member (by ordinal) that defines each name
  double duplicates = 0;            // how often another defines it non-weakly too
  double linker_references = 0;     // how often an object refers to a name the link defines
  std::optional<random_merge::Pool> merging;  // what merge sections hold, in sets that have them
};

constexpr std::uint32_t doubleword = 5;

bool in_merge_section(const Object& object, const Symbol& symbol) {
  return symbol.section != SHN_UNDEF && symbol.section <= object.sections.size() &&
         (object.sections[symbol.section - 1].flags & SHF_MERGE) != 0;
}

// The names the link defines for writable data and SHT_NOBITS, with or without regions.
constexpr std::array<const char*, 5> data_names{"__data_load_start", "__data_start", "__data_end",
                                                "__bss_start", "__bss_end"};
// The names of the regions random_regions draws, which only a link with regions defines, and
// one of a region it never draws.
constexpr std::array<const char*, 7> region_names{"__FLASH_start", "__FLASH_end", "__RAM_start",
                                                  "__RAM_end",     "__ROM_end",   "__SPARE_start",
                                                  "__NONE_end"};

// One object: data sections, perhaps a COMDAT group, symbols over the pool, and relocation
// sections whose entries are aimed later. Returns the names it defines, for an archive index.
Object make_object(Draw& draw, const Shape& shape, std::size_t ordinal,
                   std::vector<std::string>& defines) {  // NOLINT(*-function-size)
  Object object;
  object.elf_class = shape.elf_class;
  object.machine = shape.machine;
  const std::size_t data_count = draw.between(1, 4);
  for (std::size_t i = 0; i < data_count; ++i) {
    object.sections.push_back(random_draw::data_section(draw, section_kinds, alignments, 40));
  }
  // Merge sections, which only their symbols and references name: nothing patches them.
  std::vector<std::uint32_t> merge_indices;
  if (shape.merging && draw.chance(0.6)) {
    const std::size_t count = draw.between(1, 3);
    for (std::size_t i = 0; i < count; ++i) {
      object.sections.push_back(random_merge::merge_section(draw, *shape.merging));
      merge_indices.push_back(static_cast<std::uint32_t>(object.sections.size()));
    }
  }

  std::vector<Symbol> locals;
  std::vector<Symbol> globals;
  // A COMDAT group: one code section defining the signature's symbol, perhaps with relocations.
  std::optional<std::uint32_t> group_section;
  std::optional<std::uint32_t> comdat_code;
  std::string signature;
  if (shape.comdats > 0 && draw.chance(0.35)) {
    signature = "c" + std::to_string(draw.below(shape.comdats));
    Section code;
    code.name = ".text." + signature;
    code.flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP;
    code.addralign = draw.pick(alignments);
    code.bytes = random_bytes(draw, draw.between(4, 24));
    group_section = static_cast<std::uint32_t>(object.sections.size() + 1);
    Section group;
    group.name = ".group";
    group.type = SHT_GROUP;
    group.addralign = 4;
    object.sections.push_back(group);
    object.sections.push_back(code);
    comdat_code = group_section.value() + 1;
    object.sections[*group_section - 1].group_members.push_back(*comdat_code);
    Symbol defined;
    defined.name = signature;
    defined.binding = draw.chance(0.5) ? std::uint8_t{STB_WEAK} : std::uint8_t{STB_GLOBAL};
    defined.type = STT_FUNC;
    defined.section = static_cast<std::uint16_t>(*comdat_code);
    defined.value = draw.below(4);
    globals.push_back(defined);
  }
  const auto section_count = static_cast<std::uint32_t>(object.sections.size());
  std::vector<std::uint32_t> data_indices;
  for (std::uint32_t index = 1; index <= section_count; ++index) {
    const Section& section = object.sections[index - 1];
    if (section.type != SHT_GROUP && (section.flags & SHF_MERGE) == 0) {
      data_indices.push_back(index);
    }
  }
  const auto random_data = [&] { return data_indices[draw.below(data_indices.size())]; };
  const auto size_of = [&](std::uint32_t index) {
    const Section& section = object.sections[index - 1];
    return section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
  };

  std::vector<std::uint32_t> allocated_indices;
  for (const std::uint32_t index : data_indices) {
    if ((object.sections[index - 1].flags & SHF_ALLOC) != 0) allocated_indices.push_back(index);
  }
  for (const std::uint32_t index : data_indices) {
    if (draw.chance(0.5)) {
      Symbol symbol;
      symbol.type = STT_SECTION;
      symbol.section = static_cast<std::uint16_t>(index);
      locals.push_back(symbol);
    }
  }
  for (const std::uint32_t index : merge_indices) {
    if (draw.chance(0.8))
      locals.push_back({.type = STT_SECTION, .section = static_cast<std::uint16_t>(index)});
    if (draw.chance(0.5)) {
      locals.push_back({.name = "text" + std::to_string(index),
                        .type = STT_OBJECT,
                        .section = static_cast<std::uint16_t>(index),
                        .value = random_merge::offset_in(draw, object.sections[index - 1])});
    }
  }
  const std::size_t local_count = draw.below(3);
  for (std::size_t i = 0; i < local_count; ++i) {
    Symbol symbol;
    symbol.name = "local" + std::to_string(i);
    symbol.type = STT_OBJECT;
    symbol.section =
        static_cast<std::uint16_t>(allocated_indices.empty() || draw.chance(0.1)
                                       ? random_data()
                                       : allocated_indices[draw.below(allocated_indices.size())]);
    symbol.value = draw.between(0, size_of(symbol.section));
    locals.push_back(symbol);
  }

  // Globals over the pool, each name at most once in an object; only allocated sections define.
  for (std::size_t name = 0; name < shape.names; ++name) {
    if (!draw.chance(0.3)) continue;
    Symbol symbol;
    symbol.name = "g" + std::to_string(name);
    symbol.type = STT_FUNC;
    const std::uint64_t roll = draw.below(100);
    const bool owner = shape.owners[name] == ordinal;
    if ((owner || draw.chance(shape.duplicates)) && !allocated_indices.empty() && roll < 70) {
      symbol.binding = draw.chance(0.05) ? std::uint8_t{10} : std::uint8_t{STB_GLOBAL};
      symbol.section =
          static_cast<std::uint16_t>(allocated_indices[draw.below(allocated_indices.size())]);
      symbol.value = draw.between(0, size_of(symbol.section));
      if (!merge_indices.empty() && draw.chance(0.25)) {
        const std::uint32_t index = merge_indices[draw.below(merge_indices.size())];
        const std::uint64_t value = random_merge::offset_in(draw, object.sections[index - 1]);
        // Only within its section: past the end, a global has no address to list.
        if (value < size_of(index)) {
          symbol.section = static_cast<std::uint16_t>(index);
          symbol.value = value;
        }
      }
      defines.push_back(symbol.name);
    } else if (roll < 25 && !allocated_indices.empty()) {
      symbol.binding = STB_WEAK;
      symbol.section =
          static_cast<std::uint16_t>(allocated_indices[draw.below(allocated_indices.size())]);
      symbol.value = draw.between(0, size_of(symbol.section));
      defines.push_back(symbol.name);
    } else if (roll < 35) {
      symbol.binding = STB_GLOBAL;
      symbol.type = STT_OBJECT;
      symbol.section = SHN_COMMON;
      symbol.value = std::uint64_t{1} << draw.below(5);  // the alignment
      symbol.size = draw.between(1, 24);
    } else if (roll < 85) {
      symbol.binding = STB_GLOBAL;
      symbol.type = STT_NOTYPE;
    } else {
      symbol.binding = STB_WEAK;
      symbol.type = STT_NOTYPE;
    }
    globals.push_back(symbol);
  }
  // References to the link's names; a region's mostly weak, so that links without regions
  // still succeed often.
  const auto refer = [&](const char* name, double weak) {
    if (!draw.chance(shape.linker_references)) return;
    Symbol reference;
    reference.name = name;
    reference.binding = draw.chance(weak) ? std::uint8_t{STB_WEAK} : std::uint8_t{STB_GLOBAL};
    globals.push_back(reference);
  };
  for (const char* name : data_names) refer(name, 0.3);
  for (const char* name : region_names) refer(name, 0.7);
  if (draw.chance(0.2)) {
    Symbol absolute;
    absolute.name = "abs" + std::to_string(ordinal);
    absolute.binding = STB_GLOBAL;
    absolute.section = SHN_ABS;
    absolute.value = draw.below(0x100000);
    globals.push_back(absolute);
    defines.push_back(absolute.name);
  }
  object.symbols = locals;
  object.symbols.insert(object.symbols.end(), globals.begin(), globals.end());
  if (group_section) {
    const auto found = std::ranges::find(object.symbols, signature, &Symbol::name);
    object.sections[*group_section - 1].target =
        static_cast<std::uint32_t>(found - object.symbols.begin() + 1);
  }

  // Relocation sections over some data sections (the COMDAT code's goes into its group).
  std::vector<std::uint32_t> targets;
  for (const std::uint32_t index : data_indices) {
    if (draw.chance(index == comdat_code ? 0.6 : 0.5)) targets.push_back(index);
  }
  for (const std::uint32_t target : targets) {
    Section relocations;
    relocations.type = draw.chance(0.7) ? SHT_RELA : SHT_REL;
    relocations.addralign = 8;
    relocations.target = target;
    if (target == comdat_code) relocations.flags = SHF_GROUP;
    relocations.name = std::string(relocations.type == SHT_RELA ? ".rela" : ".rel") +
                       object.sections[target - 1].name;
    // Fields one after another, so that a REL field holds its own addend; now and then one
    // that leaves its section.
    const std::size_t count = draw.below(6);
    const std::uint64_t size = size_of(target);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Relocation entry;
      entry.symbol = static_cast<std::uint32_t>(draw.below(object.symbols.size() + 1));
      entry.type = draw.pick(reference::accepted_codes);
      // An address in a merge section is placed whole, mostly: its offset is not the addend's.
      if (entry.symbol != 0 && in_merge_section(object, object.symbols[entry.symbol - 1]) &&
          draw.chance(0.9)) {
        entry.type = doubleword;
      }
      const std::uint64_t width = reference::field_bytes(entry.type);
      entry.offset = next + draw.below(3);
      if (draw.chance(0.02)) entry.offset = size - std::min(size, width) + draw.between(1, 3);
      next = entry.offset + width;
      if (next > size && !draw.chance(0.05)) break;
      relocations.relocations.push_back(entry);
    }
    object.sections.push_back(relocations);
    if (target == comdat_code) {
      object.sections[*group_section - 1].group_members.push_back(
          static_cast<std::uint32_t>(object.sections.size()));
    }
  }
  return object;
}

// Points into made, so that what aim changes is changed in the case itself; member is set for an
// object inside an archive.
Object* object_of(Case& made, const link_model::Outcome::LinkInput& linked) {
  link_model::Input& input = made.inputs[linked.input];
  return linked.member ? &input.members[*linked.member].object : &input.object;
}

// A REL field holds its addend, which must fit the field as S + A must: an addend that fits is
// drawn until S + A fits too, against symbol 0 when the entry's symbol leaves none.
void aim_field(Draw& draw, Section& target, Relocation& entry, std::uint64_t symbol_value,
               std::uint32_t image_base, double dirt) {
  const auto fits = [&](std::uint64_t value) {
    return reference::apply(target.bytes, entry.offset, entry.type, value, image_base)
        .error.empty();
  };
  std::uint64_t addend = reference::placeable_value(entry.type, draw.any(), 0);
  // Each turn first has a chance of dirt to stop with the addend as it is, fitting or not. After
  // eight failures the entry gives up its symbol, since some symbol values leave hardly any addend
  // for which the sum fits as well; up to eight more tries follow with S = 0.
  for (int attempt = 0; attempt < 16 && !draw.chance(dirt); ++attempt) {
    if (attempt == 8) {
      entry.symbol = 0;
      symbol_value = 0;
    }
    if (fits(symbol_value + addend)) break;
    addend = reference::placeable_value(entry.type, draw.any(), 0);
  }
  // The image base is 0 here because the field must hold the bare addend, not a finished
  // relocation. When the model reports an error, the bytes stay as drawn.
  reference::Outcome held = reference::apply(target.bytes, entry.offset, entry.type, addend, 0);
  if (held.error.empty()) target.bytes = std::move(held.image);
}

// Each linked entry's addend chosen so that S + A is a value its code places (or, for a dirty
// entry, any value), with S from the model's link of the set as it stands.
void aim(Draw& draw, Case& made, double dirt) {
  const link_model::Outcome outcome =
      link_model::link(made.inputs, made.image_base, made.options());
  for (const link_model::Outcome::LinkInput& linked : outcome.link_inputs) {
    Object& object = *object_of(made, linked);
    for (Section& relocations : object.sections) {
      if (relocations.type != SHT_REL && relocations.type != SHT_RELA) continue;
      Section& target = object.sections[relocations.target - 1];
      for (Relocation& entry : relocations.relocations) {
        // A reference through a merge section's own symbol names its piece by the offset.
        if (entry.symbol != 0 && in_merge_section(object, object.symbols[entry.symbol - 1])) {
          const Symbol& symbol = object.symbols[entry.symbol - 1];
          const std::uint64_t offset =
              symbol.type == STT_SECTION
                  ? random_merge::offset_in(draw, object.sections[symbol.section - 1])
                  : draw.below(3);
          if (relocations.type == SHT_RELA) {
            entry.addend = static_cast<std::int64_t>(offset);
          } else if (reference::Outcome held =
                         reference::apply(target.bytes, entry.offset, entry.type, offset, 0);
                     held.error.empty()) {
            target.bytes = std::move(held.image);
          }
          continue;
        }
        if (relocations.type == SHT_RELA) {
          const std::uint64_t wanted =
              draw.chance(dirt)
                  ? draw.any()
                  : reference::placeable_value(entry.type, draw.any(), made.image_base);
          entry.addend = static_cast<std::int64_t>(wanted - linked.values.at(entry.symbol));
        } else if (target.type != SHT_NOBITS) {
          aim_field(draw, target, entry, linked.values.at(entry.symbol), made.image_base, dirt);
        }
      }
    }
  }
}

// FLASH for code, RAM for writable data, perhaps ROM for read-only data and SPARE of any
// attributes, in random order. Each spans a large stretch of the 32-bit space (the top one
// ending at 2^32), up to the next region half the time; the model's link of that gives what
// each holds, and one region is then cut to end there, one byte short or one past.
void random_regions(Draw& draw, Case& made) {
  using qorm_elf::MemoryRegion;
  std::vector<MemoryRegion> regions{
      {.name = "FLASH", .readable = true, .executable = true},
      {.name = "RAM", .readable = true, .writable = true, .executable = draw.chance(0.1)}};
  regions[0].writable = draw.chance(0.1);
  if (draw.chance(0.5)) regions.push_back({.name = "ROM", .readable = true});
  if (draw.chance(0.4)) {
    regions.push_back({.name = "SPARE",
                       .readable = draw.chance(0.5),
                       .writable = draw.chance(0.5),
                       .executable = draw.chance(0.3)});
  }
  std::shuffle(regions.begin(), regions.end(), draw.engine());
  // In address order a stretch of 2^28 bytes each, or up to the next, from a random start.
  constexpr std::uint64_t stretch = std::uint64_t{1} << 28;
  std::vector<std::size_t> by_address(regions.size());
  for (std::size_t i = 0; i < by_address.size(); ++i) by_address[i] = i;
  std::shuffle(by_address.begin(), by_address.end(), draw.engine());
  constexpr std::array<std::uint64_t, 4> starts{0, 0x8000000, 0x1002, 0x20000400};
  std::uint64_t at = draw.pick(starts);
  const bool at_top = draw.chance(0.3);
  for (std::size_t i = 0; i < by_address.size(); ++i) {
    MemoryRegion& region = regions[by_address[i]];
    region.origin = at;
    region.length = stretch;
    if (at_top && i + 1 == by_address.size()) {
      region.origin = (std::uint64_t{1} << 32) - stretch;
      region.length = stretch;
    }
    at = region.origin + region.length + (draw.chance(0.5) ? 0 : draw.between(1, 0x100));
  }
  made.regions = regions;
  constexpr std::array<const char*, 5> placed{".vectors", ".rodata", ".data", ".bss", ".text"};
  for (const char* section : placed) {
    if (draw.chance(0.1)) made.section_regions.emplace_back(section, draw.pick(regions).name);
  }
  const link_model::Outcome outcome =
      link_model::link(made.inputs, made.image_base, made.options());
  if (outcome.regions.size() != regions.size()) return;  // refused: no region for a kind
  // One region cut to what it holds, one byte more or less, or a little more.
  const std::size_t cut = draw.below(regions.size());
  const std::uint64_t used = outcome.regions[cut].used;
  const std::uint64_t roll = draw.below(10);
  std::uint64_t& length = made.regions[cut].length;
  if (roll < 4) length = used;
  if (roll == 4 || roll == 5) length = used + 1;
  if ((roll == 6 || roll == 7) && used > 0) length = used - 1;
  if (roll >= 8) length = used + draw.below(0x40);
}

}  // namespace

qorm_elf::LinkOptions Case::options() const {
  qorm_elf::LinkOptions options;
  options.machine = machine;
  options.problem_limit = problem_limit;
  options.gc_sections = gc_sections;
  options.merge_duplicates = merge_duplicates;
  options.keep_symbols = keep_symbols;
  options.keep_sections = keep_sections;
  options.regions = regions;
  options.section_regions = section_regions;
  if (has_resolver) options.resolve = random_draw::resolver_of(known);
  return options;
}

Case generate(std::mt19937_64& random) {
  Draw draw(random);
  Case made;
  Shape shape;
  shape.elf_class = draw.chance(0.5) ? Class::elf32 : Class::elf64;
  shape.machine = static_cast<std::uint16_t>(draw.below(0x10000));
  shape.names = draw.between(2, 16);
  shape.comdats = draw.below(4);
  constexpr std::array<std::uint32_t, 5> bases{0, 0x4C000, 0x100, 0xFFFF0000, 0x1002};
  made.image_base = draw.pick(bases);
  if (draw.chance(0.2)) made.machine = shape.machine;
  made.has_resolver = draw.chance(0.85);
  if (made.has_resolver) {
    for (std::size_t name = 0; name < shape.names; ++name) {
      if (draw.chance(0.85)) made.known["g" + std::to_string(name)] = draw.below(0x100000);
    }
  }
  made.problem_limit = draw.chance(0.8) ? 20 : draw.between(1, 4);
  constexpr std::array<double, 4> dirt{0.0, 0.0, 0.02, 0.2};
  const double dirtiness = draw.pick(dirt);

  const std::size_t objects = draw.between(1, 12);
  const std::size_t archives = draw.below(4);
  std::vector<bool> is_object(objects, true);
  is_object.resize(objects + archives, false);
  std::shuffle(is_object.begin() + 1, is_object.end(), random);  // an object comes first
  std::vector<std::size_t> member_counts;
  member_counts.reserve(archives);
  for (std::size_t i = 0; i < archives; ++i) member_counts.push_back(draw.between(1, 4));
  std::size_t ordinals = objects;
  for (const std::size_t count : member_counts) ordinals += count;
  for (std::size_t name = 0; name < shape.names; ++name) {
    shape.owners.push_back(draw.below(ordinals));
  }
  constexpr std::array<double, 3> duplicates{0.0, 0.0, 0.03};
  shape.duplicates = draw.pick(duplicates);
  const bool with_regions = draw.chance(0.5);
  constexpr std::array<double, 3> linker_references{0.0, 0.05, 0.2};
  shape.linker_references = draw.pick(linker_references);
  if (draw.chance(0.4)) {
    shape.merging = random_merge::make_pool(draw);
    made.merge_duplicates = !draw.chance(0.1);
  }
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < is_object.size(); ++i) {
    link_model::Input input;
    std::vector<std::string> unused;
    if (is_object[i]) {
      input.name = "o" + std::to_string(i) + ".o";
      input.object = make_object(draw, shape, ordinal++, unused);
    } else {
      input.name = "lib" + std::to_string(i) + ".a";
      input.archive = true;
      const std::size_t members = member_counts.back();
      member_counts.pop_back();
      for (std::size_t m = 0; m < members; ++m) {
        link_model::Member member;
        member.name = draw.chance(0.2) ? "a_member_with_a_long_name" + std::to_string(m) + ".o"
                                       : "m" + std::to_string(m) + ".o";
        member.object = make_object(draw, shape, ordinal++, member.defines);
        input.members.push_back(std::move(member));
      }
    }
    made.inputs.push_back(std::move(input));
  }
  // Now and then an object that does not go with the first.
  if (objects > 1 && draw.chance(0.04)) {
    std::vector<std::size_t> later;
    for (std::size_t i = 1; i < made.inputs.size(); ++i) {
      if (!made.inputs[i].archive) later.push_back(i);
    }
    Object& odd = made.inputs[later[draw.below(later.size())]].object;
    if (draw.chance(0.5)) {
      odd.machine = static_cast<std::uint16_t>(shape.machine + 1);
    } else {
      odd.elf_class = shape.elf_class == Class::elf32 ? Class::elf64 : Class::elf32;
    }
  }
  if (made.machine && draw.chance(0.05))
    made.machine = static_cast<std::uint16_t>(shape.machine ^ 4);
  // Now and then unused sections dropped, from a few kept symbols and output sections.
  if (draw.chance(0.2)) {
    made.gc_sections = true;
    for (std::size_t name = 0; name < shape.names; ++name) {
      if (draw.chance(0.2)) made.keep_symbols.push_back("g" + std::to_string(name));
    }
    if (draw.chance(0.3)) made.keep_sections.emplace_back(draw.chance(0.5) ? ".data" : ".vectors");
  }
  if (with_regions) random_regions(draw, made);
  aim(draw, made, dirtiness);
  return made;
}

}  // namespace random_link
