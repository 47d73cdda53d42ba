/*
 * Builds one random test case in stages whose order matters: section headers first, then symbols,
 * then relocation entries. Symbol values are drawn against the sizes of the sections they sit in,
 * and an entry's addend depends on the finished symbols, the resolver's known names and the
 * model's placement. The reference model also supplies the range of values for a code and writes
 * REL addends into the section bytes. Section numbers are ELF indices starting at 1, so lookups in
 * the sections vector subtract one.
 */
#include "support/random_object.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "model/load_model.hpp"
#include "model/placeable.hpp"
#include "model/reference_model.hpp"
#include "support/random_draw.hpp"

namespace random_object {
namespace {

using elf_writer::Class;
using elf_writer::Object;
using elf_writer::Relocation;
using elf_writer::Section;
using elf_writer::Symbol;
using random_draw::Draw;
using random_draw::SectionKind;

// The last two kinds lack SHF_ALLOC, so they take no memory in a loaded image; .bss has a size but
// no bytes in the file.
constexpr std::array<SectionKind, 8> section_kinds{{
    {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".rodata", SHT_PROGBITS, SHF_ALLOC},
    {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
    {".note.zelkon", SHT_NOTE, SHF_ALLOC},
    {".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE},
    {".debug_info", SHT_PROGBITS, 0},
    {".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS},
}};

// ELF gives 0 and 1 the same meaning, no alignment constraint, so both are drawn.
constexpr std::array<std::uint64_t, 9> alignments{0, 1, 2, 4, 8, 16, 32, 64, 4096};

using reference::accepted_codes;

// A value the code places, mostly at either end of its range, or one just beyond it.
std::uint64_t aimed_value(Draw& draw, std::uint32_t code, std::uint32_t image_base, bool fits) {
  const reference::Placeable range = reference::placeable(code, image_base);
  // Counts steps, not values: a range of 0 to 0x3FFFC by 4 has 0xFFFF steps but 0x10000 values.
  const std::uint64_t steps = (range.last - range.first) / range.step;
  if (fits) {
    switch (draw.below(4)) {
      case 0: return range.first;
      case 1: return range.last;
      // At most eight steps below the top; the min keeps a shorter range from being left at its
      // lower end.
      case 2: return range.last - (range.step * draw.below(std::min<std::uint64_t>(steps, 8) + 1));
      default:
        // Adding one makes range.last reachable, but with UINT64_MAX steps it would wrap to 0, so
        // there the top value is left out.
        return range.first + (range.step * draw.below(steps == UINT64_MAX ? steps : steps + 1));
    }
  }
  // These draws lean outside the range without promising it: sums and differences wrap modulo
  // 2^64, case 2 can be misaligned only where the step exceeds 1, and the last two may land on a
  // value that fits. The expected outcome therefore has to come from the model, not from the fits
  // flag.
  switch (draw.below(5)) {
    case 0: return range.last + draw.between(1, 2 * range.step);
    case 1: return range.first - draw.between(1, 4);
    case 2: return range.first + (range.step * draw.below(64)) + draw.between(1, 3);
    case 3: return draw.any() >> draw.below(64);
    default: return draw.any();
  }
}

std::uint32_t random_code(Draw& draw, Class elf_class, bool accepted_only) {
  if (accepted_only || draw.chance(0.8)) return draw.pick(accepted_codes);
  switch (draw.below(3)) {
    case 0: return static_cast<std::uint32_t>(draw.between(10, 13));
    case 1: return static_cast<std::uint32_t>(draw.between(18, 255));
    default:
      // An ELF32 entry has 8 bits for its type, so larger codes are drawn for ELF64 alone, where
      // the type has 32 bits.
      return elf_class == Class::elf32 ? static_cast<std::uint32_t>(draw.between(18, 255))
                                       : static_cast<std::uint32_t>(draw.any());
  }
}

std::uint64_t section_bytes_size(const Section& section) {
  return section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
}

std::uint64_t random_offset(Draw& draw, const Section& target, std::uint32_t code, bool inside,
                            Class elf_class) {
  const std::uint64_t size = section_bytes_size(target);
  const std::uint64_t width = reference::field_bytes(code);
  // The last start that fits is size - width: a 4-byte field in 48 bytes may start at 0 to 44. A
  // section shorter than the field has no such offset, so the call falls through to the outside
  // cases even when inside is true.
  if (inside && width <= size) return draw.between(0, size - width);
  const std::uint64_t largest = elf_class == Class::elf32 ? 0xFFFFFFFFU : UINT64_MAX;
  switch (draw.below(4)) {
    // One to three bytes past the last fitting start: 45 to 47 for a 4-byte field in 48 bytes, so
    // that the field straddles the end.
    case 0: return size - std::min(size, width) + draw.between(1, 3);
    case 1: return size + draw.below(8);
    // So near the top that offset plus field width can wrap.
    case 2: return largest - draw.below(8);
    default: return draw.any() & largest;
  }
}

std::string numbered(std::string prefix, std::size_t number) {
  return prefix.append(std::to_string(number));
}

std::uint64_t random_address(Draw& draw, std::uint32_t image_base) {
  switch (draw.below(4)) {
    case 0: return image_base + draw.below(0x400);
    case 1: return draw.below(0x100000);
    case 2: return UINT64_MAX - draw.below(0x100);
    default: return draw.any();
  }
}

// Symbols of every kind over the data sections, locals first; section symbols only for
// sections that exist, and unique names so that the resolver's answers are unambiguous.
void add_symbols(Draw& draw, Case& made, const std::vector<std::uint32_t>& data_indices) {
  Object& object = made.object;
  const auto random_section = [&] {
    // Needs at least one data section, which generate guarantees by drawing 1 to 5.
    return static_cast<std::uint16_t>(data_indices[draw.below(data_indices.size())]);
  };
  const auto value_in = [&](std::uint16_t index) -> std::uint64_t {
    const std::uint64_t size = section_bytes_size(object.sections[index - 1]);
    if (draw.chance(0.1)) {
      return object.elf_class == Class::elf32 ? draw.any() & 0xFFFFFFFFU : draw.any() >> 1;
    }
    // The upper bound is the size itself, so a symbol may mark the end of its section.
    return draw.between(0, size);
  };
  if (draw.chance(0.5)) {
    Symbol file;
    file.name = "unit.c";
    file.type = STT_FILE;
    file.section = SHN_ABS;
    object.symbols.push_back(file);
  }
  for (const std::uint32_t index : data_indices) {
    if (draw.chance(0.6)) {
      Symbol symbol;
      symbol.type = STT_SECTION;
      symbol.section = static_cast<std::uint16_t>(index);
      object.symbols.push_back(symbol);
    }
  }
  const std::size_t locals = draw.below(4);
  for (std::size_t i = 0; i < locals; ++i) {
    const std::uint16_t section = random_section();
    Symbol symbol;
    if (!draw.chance(0.1)) symbol.name = numbered("local_", i);
    symbol.type = STT_OBJECT;
    symbol.section = section;
    symbol.value = value_in(section);
    object.symbols.push_back(symbol);
  }
  const std::size_t globals = draw.below(9);
  for (std::size_t i = 0; i < globals; ++i) {
    Symbol symbol;
    symbol.name = numbered("sym_", i);
    symbol.binding = draw.chance(0.3) ? std::uint8_t{STB_WEAK} : std::uint8_t{STB_GLOBAL};
    symbol.type = STT_FUNC;
    switch (draw.below(5)) {
      case 0:
      case 1:
        symbol.section = random_section();
        symbol.value = value_in(symbol.section);
        break;
      case 2:
        symbol.section = SHN_ABS;
        symbol.value = random_address(draw, made.image_base);
        // An ELF32 symbol value has 32 bits, so an address from the top of the 64-bit range keeps
        // its low half: 0xFFFFFFFFFFFFFFF0 becomes 0xFFFFFFF0.
        if (object.elf_class == Class::elf32) symbol.value &= 0xFFFFFFFFU;
        break;
      case 3:
        symbol.section = SHN_UNDEF;
        symbol.type = STT_NOTYPE;
        if (made.has_resolver && draw.chance(0.6)) {
          made.known[symbol.name] = random_address(draw, made.image_base);
        }
        break;
      default:
        symbol.section = SHN_COMMON;
        symbol.type = STT_OBJECT;
        // For a common symbol ELF keeps the required alignment in the value, so this asks for 8
        // bytes aligned to 8.
        symbol.value = 8;
        symbol.size = 8;
        break;
    }
    object.symbols.push_back(std::move(symbol));
  }
}

// Entries whose values are aimed through the model's symbol values: a RELA entry carries the
// addend that makes S + A the aimed value, a REL entry has it placed in the field.
void add_entries(Draw& draw, Case& made, Section& relocations, double dirt) {
  Object& object = made.object;
  const qorm_elf::LoadOptions options = made.options();
  // Computed once for the whole table, as the loop below adds neither sections nor symbols.
  const load_model::Placement placement =
      load_model::place(object, made.image_base, options.image_limit);
  Section& target = object.sections[relocations.target - 1];
  const std::size_t count = draw.below(11);
  for (std::size_t i = 0; i < count; ++i) {
    // A clean entry gets an accepted code, a usable symbol, a fitting value and, if the section is
    // long enough, a fitting offset. A dirty one may still turn out good, since its offset and its
    // value each keep an even chance of being drawn as fitting.
    const bool clean = !draw.chance(dirt);
    Relocation entry;
    entry.type = random_code(draw, object.elf_class, clean);
    // Index 0 is ELF's null symbol and 1 to size stand for the entries of object.symbols, hence
    // the + 1.
    entry.symbol = static_cast<std::uint32_t>(draw.below(object.symbols.size() + 1));
    const load_model::SymbolValue symbol =
        load_model::symbol_value(object, placement, entry.symbol, options.resolve);
    // The null symbol counts as 0 in S + A, which agrees with value_of_symbol being 0 after a
    // refusal.
    if (clean && !symbol.refusal.empty()) entry.symbol = 0;
    const std::uint64_t value_of_symbol = symbol.refusal.empty() ? symbol.value : 0;
    entry.offset =
        random_offset(draw, target, entry.type, clean || draw.chance(0.5), object.elf_class);
    const std::uint64_t wanted =
        aimed_value(draw, entry.type, made.image_base, clean || draw.chance(0.5));
    // Unsigned subtraction wraps, so S + A gives back the wanted value even when the symbol is
    // higher: 0x4C010 wanted with a symbol at 0x4C100 gives -0xF0 as a signed addend.
    const std::uint64_t addend = wanted - value_of_symbol;
    if (relocations.type == SHT_RELA) {
      entry.addend = static_cast<std::int64_t>(addend);
    } else if (target.type != SHT_NOBITS) {
      // When the model refuses to place the addend, the bytes stay as they were and the entry is
      // still added, with whatever the field holds. A later entry on overlapping bytes can also
      // change an addend placed earlier.
      reference::Outcome held = reference::apply(target.bytes, entry.offset, entry.type, addend, 0);
      if (held.error.empty()) target.bytes = std::move(held.image);
    }
    relocations.relocations.push_back(entry);
  }
}

}  // namespace

qorm_elf::LoadOptions Case::options() const {
  qorm_elf::LoadOptions options;
  options.problem_limit = problem_limit;
  if (has_resolver) options.resolve = random_draw::resolver_of(known);
  return options;
}

Case generate(std::mt19937_64& random) {
  Draw draw(random);
  Case made;
  Object& object = made.object;
  object.elf_class = draw.chance(0.5) ? Class::elf32 : Class::elf64;
  object.machine = static_cast<std::uint16_t>(draw.below(0x10000));
  object.symbol_section_table = draw.chance(0.1);
  object.extended_numbering = draw.chance(0.1);
  // 0x4C002 and 3 are not multiples of 4, and 0xFFFFF000 lies 4 KiB below the 32-bit limit.
  constexpr std::array<std::uint32_t, 6> bases{0, 0x4C000, 0x4C002, 0x100, 0xFFFFF000, 3};
  made.image_base = draw.chance(0.7) ? draw.pick(bases) : static_cast<std::uint32_t>(draw.any());
  made.has_resolver = draw.chance(0.8);
  made.problem_limit = draw.chance(0.8) ? 20 : draw.between(1, 4);
  // The chance that an entry is dirty, picked once per case; at 0.0 the case has clean entries
  // only.
  constexpr std::array<double, 4> dirt{0.0, 0.02, 0.1, 0.5};
  const double dirtiness = draw.pick(dirt);

  // The header order: data sections and relocation sections interleaved at random.
  const std::size_t data_count = draw.between(1, 5);
  const std::size_t relocation_count = draw.below(5);
  std::vector<bool> is_data(data_count, true);
  is_data.resize(data_count + relocation_count, false);
  // How std::shuffle uses the engine is left to the standard library, so one seed can give
  // different cases on different platforms.
  std::shuffle(is_data.begin(), is_data.end(), random);
  std::vector<std::uint32_t> data_indices;
  std::vector<std::uint32_t> relocation_indices;
  for (std::size_t i = 0; i < is_data.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i + 1);
    if (is_data[i]) {
      data_indices.push_back(index);
      Section section = random_draw::data_section(draw, section_kinds, alignments, 48);
      // The position among the data sections keeps names apart when a kind repeats: a third
      // section drawn as .bss becomes .bss.2.
      if (data_indices.size() > 1)
        section.name = numbered(section.name + ".", data_indices.size() - 1);
      object.sections.push_back(std::move(section));
    } else {
      relocation_indices.push_back(index);
      // An empty placeholder holds the index, because the target may come later in the header
      // order and its name is needed first.
      object.sections.emplace_back();
    }
  }
  for (std::size_t i = 0; i < relocation_indices.size(); ++i) {
    Section& relocations = object.sections[relocation_indices[i] - 1];
    relocations.type = draw.chance(0.5) ? SHT_RELA : SHT_REL;
    relocations.addralign = 8;
    // Drawn independently for each table, so several may patch the same data section.
    relocations.target = data_indices[draw.below(data_indices.size())];
    relocations.name = std::string(relocations.type == SHT_RELA ? ".rela" : ".rel") +
                       object.sections[relocations.target - 1].name;
    if (i > 0) relocations.name = numbered(relocations.name + ".", i);
  }

  add_symbols(draw, made, data_indices);
  // add_entries works through references into object.sections, so no section may be added during
  // this loop.
  for (const std::uint32_t index : relocation_indices) {
    add_entries(draw, made, object.sections[index - 1], dirtiness);
  }
  return made;
}

}  // namespace random_object
