#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/object.hpp"
#include "qorm_elf/script_eval.hpp"

// Linking any number of Zelkon relocatable objects and archives into one flat image at a base
// address, all or nothing. The inputs' bytes are the caller's, read in place and never copied or
// written; no call keeps state between calls. load_object is the link of one object under its own
// layout rule (object.hpp).
//
// In short: objects and archives (members extracted by need) resolve to one definition per
// global name; allocated sections merge into output sections by name, ordered read-only data,
// code, writable data, SHT_NOBITS; SHF_MERGE strings and constants are kept once; COMDAT groups
// keep their first copy; gc_sections drops what no root reaches, and debug references into dropped
// sections take tombstones. The full rules of inputs, symbols, sections, merged strings and
// constants, groups, unused and dropped sections, the entry, regions and the symbols the link
// defines are in docs/linking.md.
namespace qorm_elf {

// A region of the target's memory, as a linker script's MEMORY command gives it.
struct MemoryRegion {
  std::string name;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;

  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

// The symbol a link takes for its entry when LinkOptions::entry is empty.
inline constexpr std::string_view default_entry_symbol = "_start";

// One input of a link: its bytes and the name it is shown by.
struct LinkInput {
  std::string name;
  std::span<const std::uint8_t> bytes;
  // For an archive, GNU ld's --whole-archive: every member joins the link where the archive
  // stands, in member order, each an Extraction of symbol `--whole-archive` by no input.
  bool whole_archive = false;
};

// What a link with a script does with an allocated input section that no rule of it places, as
// GNU ld's --orphan-handling: places it after the output section of its kind (warning of it with
// `warn`), refuses the link (`error`: every such section named, one a line, with whatever else
// the layout refuses once they are placed), or leaves it out (`discard`).
enum class OrphanHandling : std::uint8_t { place, warn, error, discard };

// How a link orders its commons by alignment, as GNU ld's --sort-common: not at all, largest
// first (alignments of 16 and more together, then 8, 4, 2 and 1), or smallest first (1, 2, 4, 8,
// 16, then the larger ones together); within each alignment, the link's own order.
enum class CommonSort : std::uint8_t { none, descending, ascending };

// Told of a phase of a link as it ends: its name, and when it started and ended.
using PhaseObserver =
    std::function<void(std::string_view phase, std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end)>;

// GNU ld's --build-id: a note `.note.gnu.build-id` (SHT_NOTE, allocated, aligned to 4; name
// "GNU", type NT_GNU_BUILD_ID) that names this build of the image. Its descriptor: the SHA-1 (20
// bytes) or MD5 (16 bytes) sum of the ELF executable that holds it, which executable_file
// (image.hpp) works out and writes, the link leaving it zero; 16 random bytes (uuid); or the
// bytes given (hex).
struct BuildId {
  enum class Style : std::uint8_t { none, sha1, md5, uuid, hex };
  Style style = Style::none;
  std::vector<std::uint8_t> bytes;  // hex: the descriptor given, at least one byte

  friend bool operator==(const BuildId&, const BuildId&) = default;
};

// A --build-id style as GNU ld takes it: `sha1`, `md5`, `uuid`, `none`, or `0x` and pairs of
// hexadecimal digits, with `-` and `:` anywhere but inside a pair (`0x12:ab-cd`). Anything else,
// `0x` alone and an odd digit included, is refused with "unrecognized --build-id style 'STYLE'".
[[nodiscard]] std::expected<BuildId, std::string> parse_build_id(std::string_view style);

struct LinkOptions {
  std::optional<std::uint16_t> machine;
  // Asked once about each name that is still undefined after the objects and archives.
  SymbolResolver resolve;
  // The most bytes the image and its debug sections may take together; one more refuses the
  // link ("image too large").
  std::uint64_t image_limit = std::uint64_t{1} << 30;
  std::size_t problem_limit = 20;
  bool gc_sections = false;
  // The entry symbol: a root when gc_sections, and LinkedImage::entry(); a name that no input
  // defines refuses the link (LinkErrorKind::options) unless missing_entry_defaults. Empty:
  // `_start` or a default (LinkedImage::entry).
  std::string entry;
  // True: an `entry` that no input defines is not refused but defaults, as no entry would, to
  // the start of `.text` (LinkedImage::entry_defaulted), as GNU ld goes on with a warning.
  bool missing_entry_defaults = false;
  std::vector<std::string> keep_symbols;  // roots when gc_sections
  // Names undefined from the start, as GNU ld's -u and a script's EXTERN make them: each
  // extracts the archive member that defines it (before the inputs' references do) and is a
  // root when gc_sections. One that nothing defines stays an undefined global of the image.
  std::vector<std::string> undefined_symbols;
  // GNU ld's --wrap: an undefined reference to each name resolves to `__wrap_NAME`, and one to
  // `__real_NAME` to the name itself; definitions keep their names.
  std::vector<std::string> wrapped_symbols;
  std::vector<std::string> keep_sections;  // output section names, roots when gc_sections
  // Empty: one flat run from the base. Otherwise the regions give every address (see below).
  std::vector<MemoryRegion> regions;
  // Output section name and address, as GNU ld's --section-start (and -Ttext, -Tdata, -Tbss):
  // where that output section starts, over the address a script gives it, an orphan's too.
  std::vector<std::pair<std::string, std::uint64_t>> section_starts;
  // Output section name and region name: the region that section goes into.
  std::vector<std::pair<std::string, std::string>> section_regions;
  // False: every allocated section is an output section of its own, in link and header order,
  // none gathered with another nor ordered by kind: load_object's layout, for a link of one
  // object (a SHF_MERGE section still keeps its duplicate pieces once).
  bool merge_sections = true;
  // False: SHF_MERGE sections are copied whole, duplicates and all, as lld's -O0 copies them.
  // True: their strings and constants are kept once (see below).
  bool merge_duplicates = true;
  // False: the extracted archive members follow every object in link order, as lld orders them.
  // True: each member takes its archive's place among the inputs, in the order extracted, and
  // the global names resolve in that order, as GNU ld loads them.
  bool members_in_place = false;
  // True: a script's NOLOAD section is not allocated, as a COPY one: it takes no memory of its
  // region and is loaded at its address, as GNU ld lays it out for an output other than ELF.
  bool noload_unallocated = false;
  // Linker scripts in the order given, laid out as GNU ld lays them out (docs/scripts.md): their
  // MEMORY and SECTIONS give every address, so image_base must be 0 and regions and
  // section_regions empty (LinkErrorKind::options otherwise). ENTRY gives the entry when `entry` is
  // empty. INPUT, GROUP, SEARCH_DIR, OUTPUT and the files that rules name are the caller's to find
  // and read: the link takes its inputs from `inputs` alone. Empty: the built-in script, made from
  // the options above (LinkedImage::script).
  std::vector<script::Script> scripts;
  // Assignments evaluated before the first statement of the scripts, or of the built-in script,
  // as GNU ld's --defsym (script::parse_symbol_definition reads one).
  std::vector<script::Assignment> symbol_definitions;
  OrphanHandling orphan_handling = OrphanHandling::place;
  // With a style, the link adds the note as an input section of the first object, as GNU ld
  // does, placed by the layout as any allocated note is (with a script, an orphan note unless
  // a rule names `.note.gnu.build-id`) and kept by gc_sections (LinkedImage::build_id).
  BuildId build_id;
  // The commons' order: with scripts, GNU ld's (docs/scripts.md); else each name's first common
  // symbol's. Either way, sorted by alignment as this asks.
  CommonSort sort_commons = CommonSort::none;
  // Whether LinkedImage::cross_references lists the inputs that name each global symbol.
  bool cross_references = false;
  // Told of each phase that ran, in order, one after another, on the calling thread:
  // "resolve symbols" (the inputs opened, their global names resolved, archive members
  // extracted), "gc sections" (with gc_sections only: what no root reaches dropped), "lay out",
  // "symbol values", "plan relocations" (every entry checked) and "apply relocations" (the
  // sections copied into the image and patched). A refused link ends with the phase that
  // refused it. Empty: no clock is read.
  PhaseObserver observe_phase;
  // The threads the link runs on: 1 starts none, 0 as many as the processors the process may
  // run on (its affinity mask), N at most N. Whatever the number, the image, its map and every
  // message are the same, byte for byte (see below).
  std::size_t threads = 1;
};

// Threads. A link with threads > 1 starts its threads inside the call and joins them before it
// returns: reading the objects, checking their entries, and copying and patching their sections
// run an object at a time on each; archive extraction and symbol resolution stay on the calling
// thread, in link order, and each object's problems are merged in link order. `resolve` may then
// be called from any of the link's threads, one call at a time; `observe_phase` is called on the
// calling thread. Distinct calls of link(), load_object(), check_object() and list_relocations()
// may run on different threads at once when they share no options' callbacks; a LinkedImage or
// LoadedImage may be read from several threads once it is returned.

// SHF_MERGE input sections of one output section with the same SHF_STRINGS, entry size and
// alignment are cut into pieces (NUL-terminated strings, or constants of the entry size), each
// distinct piece kept once, in order of first appearance, at that alignment; a string that ends
// another shares its bytes. A symbol at offset V, or a section symbol with addend A, resolves to
// where the piece holding V (or A) went, plus its offset there; past the end refuses the entry.
// A size not a multiple of the entry size, or a last string without its NUL, refuses the input;
// entry size 0, SHT_NOBITS and sections with relocations of their own are copied whole.

// With regions, each output section goes into a region by its kind (code: the first region with
// x; read-only data: the first with r and without w, else the code's; writable data and
// SHT_NOBITS: the first with w) unless section_regions names its region; writable data outside
// the code's region is loaded in the code's region after everything else there. The link
// defines __data_start, __data_end, __data_load_start, __bss_start, __bss_end and each region's
// __NAME_start and __NAME_end for references no input defines (an input's definition wins over
// them, and they win over LinkOptions::resolve). docs/linking.md gives the details.

// An input section where the link put it. `input` is the object's name, or `archive(member)`.
struct PlacedInputSection {
  std::string input;
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;

  friend bool operator==(const PlacedInputSection&, const PlacedInputSection&) = default;
};

struct OutputSection {
  std::string name;
  std::uint64_t address = 0;       // VMA
  std::uint64_t load_address = 0;  // LMA
  std::string region;              // empty without regions
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;
  std::uint32_t type = 0;  // SHT_PROGBITS or SHT_NOBITS...: its first input's
  // The union of its inputs' SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR; SHF_MERGE and SHF_STRINGS
  // when every input has the same of them and one entry size (as .debug_str's inputs do).
  std::uint64_t flags = 0;
  std::uint64_t entry_size = 0;  // sh_entsize of those inputs when SHF_MERGE is kept, else 0
  std::vector<PlacedInputSection> inputs;

  friend bool operator==(const OutputSection&, const OutputSection&) = default;
};

// A global symbol of the link and what defines it.
struct LinkedSymbol {
  std::string name;
  Binding binding = Binding::global;  // the winning definition's; weak for a weak undefined
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // the definition's st_size
  std::uint8_t type = 0;   // the definition's STT_ type
  std::string section;     // the output section it is in (or ends); empty for an absolute address
  // The defining input; empty when the resolver or the link itself gave the address, or nothing
  // defines a weak one.
  std::string input;
  bool common = false;  // allocated by the link from common symbols
  bool hidden = false;  // a script's HIDDEN or PROVIDE_HIDDEN: local in an ELF output

  friend bool operator==(const LinkedSymbol&, const LinkedSymbol&) = default;
};

// A name the inputs declare common and none defines: its largest size, and the input whose
// common symbol of that size came first, which holds it.
struct ListedCommon {
  std::string name;
  std::uint64_t size = 0;
  std::string input;
  friend bool operator==(const ListedCommon&, const ListedCommon&) = default;
};

// A global name and every input whose symbol table holds it, defined or not, in link order, as
// GNU ld's --cref lists them (the defining input is LinkedSymbol::input).
struct CrossReference {
  std::string symbol;
  std::vector<std::string> inputs;

  friend bool operator==(const CrossReference&, const CrossReference&) = default;
};

// An archive member the link extracted, and the reference that pulled it in.
struct Extraction {
  std::string member;  // `archive(member)`
  // The name it was extracted for; with members_in_place, the one GNU ld's map names: the
  // member's first name in the archive's index that a reference left undefined.
  std::string symbol;
  std::string referenced_by;  // the input whose undefined reference extracted it

  friend bool operator==(const Extraction&, const Extraction&) = default;
};

// An allocated input section the link left out.
struct DroppedSection {
  // A COMDAT group's later copy, unused under gc_sections, or left out by a script's /DISCARD/
  // or OrphanHandling::discard. Unused ones include an input's commons as its one section
  // `COMMON`, and the .comment and debug sections of an input that keeps none of its own (both
  // under a script only).
  enum class Reason : std::uint8_t { comdat, unused, discarded };
  std::string input;
  std::string name;
  Reason reason = Reason::unused;
  std::uint64_t size = 0;

  friend bool operator==(const DroppedSection&, const DroppedSection&) = default;
};

// An input that was not read, or that does not go with the others: `libx.a(b.o)` and an Object
// error. For a mismatch, the error is "object of another class", "object for another machine" or
// "object for machine N (NAME)", `other` the input that fixed the class or machine (empty when
// LinkOptions::machine did), and `has` and `wanted` the two sides: `ELF64` or `ELF32`, or
// `machine 3 (Intel 80386)`, `machine 0`. A first object for a known other architecture, with no
// LinkOptions::machine, is refused with neither side (the error names its machine).
struct InputError {
  std::string input;
  ElfError error;
  std::string other;
  std::string has;
  std::string wanted;
  std::optional<EntryPlace> at;  // as LoadError::at

  friend bool operator==(const InputError&, const InputError&) = default;
};

// `libx.a(c.o): section outside the file`, `a.o: .rela.text entry 3: symbol index out of range`;
// for a mismatch, each side:
// `x86_32.o: machine 3 (Intel 80386), vectors.o: machine 0`, or with LinkOptions::machine,
// `vectors.o: machine 0, asked for machine 62 (Advanced Micro Devices X86-64)`.
[[nodiscard]] std::string message(const InputError& error);

// Where a global symbol is defined: the input, its section and the symbol's offset there.
struct Definition {
  std::string input;
  std::string section;
  std::uint64_t offset = 0;

  friend bool operator==(const Definition&, const Definition&) = default;
};

// Two non-weak definitions of one name.
struct DuplicateSymbol {
  std::string name;
  Definition first;
  Definition second;

  friend bool operator==(const DuplicateSymbol&, const DuplicateSymbol&) = default;
};

// `duplicate symbol NAME: defined in A.o (.text+0x10) and in libx.a(b.o) (.text+0x4)`.
[[nodiscard]] std::string message(const DuplicateSymbol& duplicate);

// A region that its sections do not fit, by how many bytes, with its largest input sections
// (at most five, largest first).
struct RegionOverflow {
  std::string region;
  std::uint64_t by = 0;
  std::vector<PlacedInputSection> largest;

  friend bool operator==(const RegionOverflow&, const RegionOverflow&) = default;
};

// `region FLASH overflowed by 312 bytes`, then a line `  a.o(.text) 200 bytes` for each of the
// largest input sections.
[[nodiscard]] std::string message(const RegionOverflow& overflow);

// How much of a region a link uses: its sections' VMAs and the load images placed there.
struct RegionUsage {
  MemoryRegion region;
  std::uint64_t used = 0;

  friend bool operator==(const RegionUsage&, const RegionUsage&) = default;
};

// A relocation entry of one input that the link could not place. A reference from an allocated
// section to a section the link dropped is refused with Link("symbol in a dropped section").
struct LinkProblem {
  std::string input;
  Problem problem;

  friend bool operator==(const LinkProblem&, const LinkProblem&) = default;
};

// `a.o: .rela.text entry 3: .text+0x10 against foo: undefined symbol`.
[[nodiscard]] std::string message(const LinkProblem& problem);

// What refused a link, one kind for each refusal, named by link_error_kind_name:
// - options: options that do not go together or name what is not there (an entry symbol that
//   no input defines, regions that overlap or share a name, a base or regions beside a script);
// - input: an input that is malformed, unsupported or does not go with the others (InputError);
// - undefined_reference: an entry against a name that nothing defines;
// - multiple_definition: two non-weak definitions of one name (DuplicateSymbol);
// - relocation: any other entry that cannot be placed (LinkProblem);
// - region_overflow: a region that its sections do not fit (RegionOverflow);
// - script: a script's expression, ASSERT or placement refused where the script says it;
// - layout: sections that cannot be laid out (no region that takes one, a section below its
//   region, a REGION_ALIAS of no region, orphans left unplaced);
// - image_too_large: more than LinkOptions::image_limit.
// The names are stable: `options`, `input`, `undefined reference`, `multiple definition`,
// `relocation`, `region overflow`, `script`, `layout`, `image too large`.
enum class LinkErrorKind : std::uint8_t {
  options,
  input,
  undefined_reference,
  multiple_definition,
  relocation,
  region_overflow,
  script,
  layout,
  image_too_large,
};

[[nodiscard]] std::string_view link_error_kind_name(LinkErrorKind kind) noexcept;

// A refusal of the options or of the layout that stands on no input: its kind and its text
// (`entry symbol main not defined`, `no region RAM for section .data`, `image too large`).
struct LinkRefusal {
  LinkErrorKind kind = LinkErrorKind::options;
  std::string message;

  friend bool operator==(const LinkRefusal&, const LinkRefusal&) = default;
};

// Why a link was refused: the first input that could not be used, or else every duplicate
// definition (in link order of the second) and every entry that could not be placed (in link
// order, at most LinkOptions::problem_limit), or a refusal of the options or the layout
// (`error`).
struct LinkError {
  std::optional<InputError> input;
  std::optional<LinkRefusal> error;
  // A script's expression, ASSERT or placement refused, where the script says it:
  // `board.ld:12:5: undefined symbol `_estack' referenced in expression`.
  std::optional<script::EvaluationError> script;
  std::vector<RegionOverflow> overflows;  // every region too small, in the order given
  std::vector<DuplicateSymbol> duplicates;
  std::vector<LinkProblem> problems;
  std::size_t omitted = 0;  // the entries refused past the limit, not in `problems`
};

// The kind of the error's first refusal, in the order operator<< writes them.
[[nodiscard]] LinkErrorKind kind(const LinkError& error) noexcept;

// Each refusal, one per line, as message() writes it, then omitted_problems() when some were.
std::ostream& operator<<(std::ostream& out, const LinkError& error);

// An assignment of a given linker script as the layout's last pass made it.
struct ScriptAssignment {
  script::Assignment assignment;  // as written
  // What it gave `.`, or the value its symbol ended with (each assignment of a symbol shows the
  // last, as GNU ld's map does), as an address; none for a PROVIDE that defined nothing.
  std::optional<std::uint64_t> value;
  // The output section it stands in (an index into LinkedImage::sections()) and how many of
  // that section's inputs come before it; none at the top level or in a section left out.
  std::optional<std::size_t> section;
  std::size_t inputs_before = 0;
  // Outside sections(): how many of them come before it.
  std::size_t sections_before = 0;

  friend bool operator==(const ScriptAssignment&, const ScriptAssignment&) = default;
};

// Where a link put the build ID note (LinkOptions::build_id), and what fills its descriptor.
struct BuildIdNote {
  BuildId::Style style = BuildId::Style::none;
  std::uint64_t address = 0;  // of the note; its descriptor starts 16 bytes on
  std::uint64_t size = 0;     // the note's: its header and descriptor
  std::uint64_t descriptor_size = 0;

  friend bool operator==(const BuildIdNote&, const BuildIdNote&) = default;
};

// A linked image and how it was made.
class LinkedImage {
 public:
  LinkedImage(LinkedImage&&) noexcept = default;
  LinkedImage& operator=(LinkedImage&&) noexcept = default;
  LinkedImage(const LinkedImage&) = delete;
  LinkedImage& operator=(const LinkedImage&) = delete;
  ~LinkedImage() = default;

  // Without regions, the image from the base to the end of the last output section, gaps and
  // SHT_NOBITS as zeros. With regions, each region's part in turn: from its origin to the end of
  // its last output section, the sections at their VMAs. A load image holds the same bytes as
  // its section and is not repeated here (load_chunks in image.hpp gives the bytes by LMA), so a
  // part can be shorter than the region's RegionUsage::used.
  [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::uint32_t image_base() const noexcept { return image_base_; }
  // The inputs' class and machine.
  [[nodiscard]] bool is64() const noexcept { return is64_; }
  [[nodiscard]] std::uint16_t machine() const noexcept { return machine_; }
  // The entry address, by GNU ld's rule: LinkOptions::entry's when given, else the script's
  // ENTRY symbol's, else `_start`'s when the link defines it, else the start of the output
  // section `.text`, else 0.
  [[nodiscard]] std::uint64_t entry() const noexcept { return entry_; }
  // Whether neither LinkOptions::entry, a script's ENTRY nor `_start` gave the entry, which GNU
  // ld warns of ("cannot find entry symbol _start; defaulting to 0x...", naming ENTRY's symbol
  // when a script gives one).
  [[nodiscard]] bool entry_defaulted() const noexcept { return entry_defaulted_; }
  // Whether gc_sections ran with no root the caller gave: the entry defaulted and neither kept
  // symbols nor kept sections, so that only retained sections and arrays were kept.
  [[nodiscard]] bool collected_without_roots() const noexcept { return collected_without_roots_; }
  // The entry when a symbol gives it; none when defaulted. The start records of Intel HEX and
  // S-records take this one, so that a link without an entry symbol writes none.
  [[nodiscard]] std::optional<std::uint64_t> symbol_entry() const noexcept {
    if (entry_defaulted_) return std::nullopt;
    return entry_;
  }
  // The bytes of sections()[index] (zeros for SHT_NOBITS).
  [[nodiscard]] std::span<const std::uint8_t> section_bytes(std::size_t index) const;
  // The non-allocated .debug_* sections of the inputs, merged by name as the allocated ones are,
  // each at address 0, their relocations applied with the link's addresses (a symbol in one of
  // them has its offset there).
  [[nodiscard]] const std::vector<OutputSection>& debug_sections() const noexcept {
    return debug_sections_;
  }
  [[nodiscard]] std::span<const std::uint8_t> debug_bytes(std::size_t index) const;
  // Each region's use, in the order given; empty without regions.
  [[nodiscard]] const std::vector<RegionUsage>& regions() const noexcept { return regions_; }
  // The objects, then the extracted members, in link order.
  [[nodiscard]] const std::vector<std::string>& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const std::vector<OutputSection>& sections() const noexcept { return sections_; }
  // Every global name of the link, by name.
  [[nodiscard]] const std::vector<LinkedSymbol>& symbols() const noexcept { return symbols_; }
  // The named local symbols of the inputs that have an address, in link and table order.
  [[nodiscard]] const std::vector<LinkedSymbol>& locals() const noexcept { return locals_; }
  // Every common name, as GNU ld's map lists them ("Allocating common symbols"): in the order of
  // its walk of its table of names (docs/scripts.md), sorted as LinkOptions::sort_commons asks,
  // those gc_sections left out too. The order they are placed in is the layout's.
  [[nodiscard]] const std::vector<ListedCommon>& commons() const noexcept { return commons_; }
  [[nodiscard]] const std::vector<Extraction>& extracted() const noexcept { return extracted_; }
  // With LinkOptions::cross_references, every global name of the inputs, by name; else empty.
  [[nodiscard]] const std::vector<CrossReference>& cross_references() const noexcept {
    return cross_references_;
  }
  [[nodiscard]] const std::vector<DroppedSection>& dropped() const noexcept { return dropped_; }
  // The relocation sections that patch non-allocated sections, which a link does not apply:
  // `input: name`, in link order.
  [[nodiscard]] const std::vector<std::string>& skipped() const noexcept { return skipped_; }
  // The script the link was laid out through: the scripts given, one after another, or the
  // built-in one, which print_script shows as `qorm-elf link --verbose` does.
  [[nodiscard]] const script::Script& script() const noexcept { return script_; }
  // Every assignment of the scripts given, in layout order, as GNU ld's map lists them; none
  // for the built-in script.
  [[nodiscard]] const std::vector<ScriptAssignment>& assignments() const noexcept {
    return assignments_;
  }
  // What the link warns of and carries on: orphan sections under OrphanHandling::warn, as GNU ld
  // words them (`orphan section `.foo' from `a.o' being placed in section `.foo'`).
  [[nodiscard]] const std::vector<std::string>& warnings() const noexcept { return warnings_; }
  // The build ID note, unless no style was asked for or a script discarded it.
  [[nodiscard]] const std::optional<BuildIdNote>& build_id() const noexcept { return build_id_; }

 private:
  friend class LinkBuilder;
  LinkedImage() = default;

  ImageMemory owned_;  // the image, then the debug sections
  std::span<std::uint8_t> bytes_;
  std::uint32_t image_base_ = 0;
  bool is64_ = false;
  std::uint16_t machine_ = 0;
  std::uint64_t entry_ = 0;
  bool entry_defaulted_ = false;
  bool collected_without_roots_ = false;
  std::vector<std::string> inputs_;
  std::vector<OutputSection> sections_;
  std::vector<std::size_t> section_offsets_;  // where each output section's bytes start
  std::vector<OutputSection> debug_sections_;
  std::vector<std::size_t> debug_offsets_;  // in the same memory, after the image
  std::vector<RegionUsage> regions_;
  std::vector<LinkedSymbol> symbols_;
  std::vector<LinkedSymbol> locals_;
  std::vector<ListedCommon> commons_;
  std::vector<Extraction> extracted_;
  std::vector<CrossReference> cross_references_;
  std::vector<DroppedSection> dropped_;
  std::vector<std::string> skipped_;
  script::Script script_;
  std::vector<ScriptAssignment> assignments_;
  std::vector<std::string> warnings_;
  std::optional<BuildIdNote> build_id_;
};

// Links `inputs` at `image_base`. Every input is read, every symbol resolved and every entry
// checked before the first byte of the image is written. The values placed are those of
// load_object: S + A modulo 2^64, with S from the whole link.
[[nodiscard]] std::expected<LinkedImage, LinkError> link(std::span<const LinkInput> inputs,
                                                         std::uint32_t image_base,
                                                         const LinkOptions& options = {});

}  // namespace qorm_elf

#endif  // QORM_ELF_REQUIREMENTS_MET
