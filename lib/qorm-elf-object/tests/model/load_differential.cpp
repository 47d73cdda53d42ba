/*
 * Puts one described object through the loader's calls and through the reference model, and
 * gathers their disagreements as text. The two sides share only the description: the loader reads
 * the bytes written from it, the model reads the description itself. compare() asks the model
 * once, then checks each loader call against that single outcome, and the helpers append to one
 * Report instead of stopping at the first difference. The resolver handed to the loader is wrapped
 * so that its questions are recorded. Those records must be taken after each call and before the
 * next, or one call's questions would count against another.
 */
#include "model/load_differential.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "model/load_model.hpp"
#include "support/describe.hpp"

namespace load_model {
namespace {

// Guard bytes on each side of the lent memory, so the buffer grows by twice this.
constexpr std::size_t guard_size = 16;
// Not zero, so that bytes a load zeroes can be told from bytes it left alone.
constexpr std::uint8_t guard_byte = 0xA5;
// 64 MiB. The caller-memory check allocates the whole image, so a larger one is reported as a
// difference instead of being allocated.
constexpr std::uint64_t largest_caller_buffer = std::uint64_t{1} << 26;

// The text that operator<< gives, so that the streamed form of a problem can be held against the
// model's line.
template <typename T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string sections_text(const std::vector<qorm_elf::PlacedSection>& sections) {
  std::ostringstream out;
  out << std::hex;
  for (const auto& section : sections) {
    out << ' ' << section.name << "@0x" << section.address << "+0x" << section.size;
  }
  return out.str();
}

std::string symbols_text(const std::vector<qorm_elf::PlacedSymbol>& symbols) {
  std::ostringstream out;
  out << std::hex;
  for (const auto& symbol : symbols) {
    out << ' ' << symbol.name << '/' << static_cast<int>(symbol.binding) << "@0x" << symbol.address;
  }
  return out.str();
}

// Gives both sizes, then the first differing byte if there is one within both images. The mismatch
// search stops at the shorter end, so for 4 bytes against 6 that begin alike the index is 4, the
// bounds test fails and only the sizes are given.
std::string first_difference(std::span<const std::uint8_t> got,
                             std::span<const std::uint8_t> want) {
  std::ostringstream out;
  out << "image of " << got.size() << " bytes, model " << want.size();
  const auto [at, _] = std::ranges::mismatch(got, want);
  const auto index = static_cast<std::size_t>(at - got.begin());
  if (index < got.size() && index < want.size()) {
    out << std::hex << ", first differing byte at 0x" << index << ": 0x" << unsigned{got[index]}
        << ", model 0x" << unsigned{want[index]};
  }
  return out.str();
}

// The names the resolver was asked about, sorted.
class Questions {
 public:
  qorm_elf::SymbolResolver wrap(const qorm_elf::SymbolResolver& resolve) {
    // No resolver stays no resolver. A wrapper around an empty function would make the loader
    // believe it can ask, and would throw when called.
    if (!resolve) return {};
    // The wrapper holds a pointer to this object, so the object must stay in place for as long as
    // the options that carry the wrapper are used.
    return [this, resolve](std::string_view name) {
      asked_.emplace_back(name);
      return resolve(name);
    };
  }
  // Hands over the names asked since the last take and starts afresh. Sorting drops the order of
  // the questions but keeps repeats, so asking twice for one symbol shows. The clear is needed
  // because a moved-from vector has no promised contents.
  std::vector<std::string> take() {
    std::vector<std::string> asked = std::move(asked_);
    asked_.clear();
    std::ranges::sort(asked);
    return asked;
  }

 private:
  std::vector<std::string> asked_;
};

// One name for each undefined symbol entry, weak ones included and duplicates kept: two undefined
// symbols of one name stand for two questions. Sorted to match what Questions::take() returns.
std::vector<std::string> undefined_names(const elf_writer::Object& object) {
  std::vector<std::string> names;
  for (const elf_writer::Symbol& symbol : object.symbols) {
    if (symbol.section == SHN_UNDEF && !symbol.name.empty()) names.push_back(symbol.name);
  }
  std::ranges::sort(names);
  return names;
}

// Collects differences as they are found. An empty text means that none was found, which compare()
// relies on.
class Report {
 public:
  void add(const std::string& what) { out_ << what << "; "; }
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A difference in count is reported first, and the entries both lists have are still compared in
// order, so a single missing entry also shows where the lists part.
void compare_problems(Report& report, const char* call, const std::vector<qorm_elf::Problem>& got,
                      const std::vector<Problem>& want) {
  if (got.size() != want.size()) {
    report.add(std::string(call) + " gave " + std::to_string(got.size()) + " problems, model " +
               std::to_string(want.size()));
  }
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const qorm_elf::Problem& g = got[i];
    const Problem& w = want[i];
    const bool fields = g.relocation_section == w.relocation_section && g.entry == w.entry &&
                        g.target_section == w.target_section && g.offset == w.offset &&
                        g.symbol == w.symbol && qorm_elf::to_string(g.error) == w.error;
    // Equal fields do not prove equal wording, so the streamed line and the plain message are
    // compared as well.
    if (!fields || rendered(g) != w.line || qorm_elf::message(g) != w.text) {
      report.add(std::string(call) + " problem " + std::to_string(i) + " is `" + rendered(g) +
                 "` (message `" + qorm_elf::message(g) + "`), model `" + w.line + "`");
    }
  }
}

// Compares a refused load with the model; true when the model refused too.
bool compare_refusal(Report& report, const char* call, const qorm_elf::LoadError& got,
                     const Outcome& want) {
  if (!want.object_error.empty()) {
    const qorm_elf::ElfError expected = qorm_elf::Object{want.object_error};
    // An object error must stand alone: the loader has to give exactly this error and list no
    // relocation problems beside it.
    if (!got.object || *got.object != expected || !got.problems.empty()) {
      report.add(std::string(call) + " refused with `" + describe::load_error(got) +
                 "`, model with " + qorm_elf::to_string(expected));
    }
    return true;
  }
  if (want.loaded()) {
    report.add(std::string(call) + " refused with `" + describe::load_error(got) +
               "`, model loaded it");
    return false;
  }
  // Here the model accepted the object but refused some of its relocations, so an object error
  // from the loader is a difference even if its problems match.
  if (got.object) {
    report.add(std::string(call) + " refused the object: " + qorm_elf::to_string(*got.object));
  }
  compare_problems(report, call, got.problems, want.problems);
  if (got.omitted != want.omitted) {
    report.add(std::string(call) + " omitted " + std::to_string(got.omitted) + " problems, model " +
               std::to_string(want.omitted));
  }
  return true;
}

void compare_loaded(Report& report, const char* call, const qorm_elf::LoadedImage& got,
                    std::uint32_t image_base, const Outcome& want) {
  if (!want.loaded()) {
    report.add(std::string(call) + " loaded it, model refused" +
               (want.object_error.empty() ? ": " + want.problems.front().line
                                          : " with " + want.object_error));
    return;
  }
  if (!std::ranges::equal(got.bytes(), want.image)) {
    report.add(std::string(call) + " " + first_difference(got.bytes(), want.image));
  }
  if (got.image_base() != image_base) report.add(std::string(call) + " image base differs");
  if (got.sections() != want.sections) {
    report.add(std::string(call) + " sections" + sections_text(got.sections()) + ", model" +
               sections_text(want.sections));
  }
  if (got.symbols() != want.symbols) {
    report.add(std::string(call) + " symbols" + symbols_text(got.symbols()) + ", model" +
               symbols_text(want.symbols));
  }
  if (got.skipped() != want.skipped) report.add(std::string(call) + " skipped list differs");
}

void compare_questions(Report& report, const char* call, Questions& questions,
                       const elf_writer::Object& object, const qorm_elf::LoadOptions& options,
                       const Outcome& want) {
  // Taken before the early return below, so that a refused object's questions do not carry over
  // into the next call's comparison.
  const std::vector<std::string> asked = questions.take();
  if (!want.object_error.empty()) return;  // when a refused object asks is not said
  const std::vector<std::string> expected =
      options.resolve ? undefined_names(object) : std::vector<std::string>{};
  if (asked != expected) {
    std::string text = std::string(call) + " asked the resolver about";
    for (const std::string& name : asked) text += ' ' + name;
    text += ", expected";
    for (const std::string& name : expected) text += ' ' + name;
    report.add(text);
  }
}

// The caller's memory: the image's bytes with room after them, between guard bytes.
class CallerBuffer {
 public:
  // Fills everything with the guard value, the lent part too. For a 100-byte image this makes 140
  // bytes: 16 of guard, 108 lent (the image and 8 spare), 16 of guard. A byte that should be zero
  // but was not written therefore differs from the model's image.
  explicit CallerBuffer(std::size_t image_size)
      : bytes_(image_size + 8 + (2 * guard_size), guard_byte) {}
  [[nodiscard]] std::span<std::uint8_t> whole() { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t> lent() {
    return whole().subspan(guard_size, bytes_.size() - (2 * guard_size));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

void compare_in_caller_memory(Report& report, std::span<const std::uint8_t> bytes,
                              std::uint32_t image_base, const qorm_elf::LoadOptions& options,
                              const Outcome& want, std::uint64_t image_size) {
  if (image_size > largest_caller_buffer) {
    report.add("the image is too large for the test's caller memory");
    return;
  }
  CallerBuffer buffer(image_size);
  const auto loaded = qorm_elf::load_object(bytes, image_base, buffer.lent(), options);
  const auto whole = buffer.whole();
  if (!loaded) {
    compare_refusal(report, "load into the caller's memory", loaded.error(), want);
    // A refusal must leave the lent bytes as they were too, not just the guards, so the whole
    // buffer is checked.
    if (std::ranges::any_of(whole, [](std::uint8_t b) { return b != guard_byte; })) {
      report.add("a refused load into the caller's memory changed its bytes");
    }
    return;
  }
  compare_loaded(report, "load into the caller's memory", *loaded, image_base, want);
  if (loaded->bytes().data() != buffer.lent().data()) {
    report.add("the image is not at the start of the caller's memory");
  }
  // Counted from the image's end, not the lent part's, so the 8 spare bytes must be untouched as
  // well. For a 100-byte image the check starts at 116 and covers the last 24 bytes.
  const std::size_t after = guard_size + loaded->bytes().size();
  const bool untouched =
      std::ranges::all_of(whole.first(guard_size),
                          [](std::uint8_t b) { return b == guard_byte; }) &&
      std::ranges::all_of(whole.subspan(after), [](std::uint8_t b) { return b == guard_byte; });
  if (!untouched) report.add("a load into the caller's memory wrote outside the image");
}

void compare_layout(Report& report, std::span<const std::uint8_t> bytes, std::uint32_t image_base,
                    const qorm_elf::LoadOptions& options, const Outcome& want) {
  const auto layout = qorm_elf::layout_object(bytes, image_base, options);
  if (!want.object_error.empty()) {
    const qorm_elf::ElfError expected = qorm_elf::Object{want.object_error};
    if (layout || layout.error() != expected) {
      report.add("layout_object gave " +
                 (layout ? std::string("a layout") : qorm_elf::to_string(layout.error())) +
                 ", model " + qorm_elf::to_string(expected));
    }
    return;
  }
  // Relocation problems do not excuse a refusal here: the model keeps its size and sections when
  // it finds some, and the layout must still match them.
  if (!layout) {
    report.add("layout_object refused: " + qorm_elf::to_string(layout.error()));
    return;
  }
  if (layout->size != want.size || layout->image_base != image_base ||
      layout->sections != want.sections) {
    report.add("layout_object gave size " + std::to_string(layout->size) +
               sections_text(layout->sections) + ", model size " + std::to_string(want.size) +
               sections_text(want.sections));
  }
}

std::string listing_text(const std::vector<qorm_elf::RelocationEntry>& listing) {
  std::ostringstream out;
  for (const qorm_elf::RelocationEntry& entry : listing) {
    out << "\n    " << entry.section << " -> " << entry.target << " #" << entry.index << std::hex
        << " @0x" << entry.offset << " type " << std::dec << entry.type << " sym "
        << entry.symbol_index << " '" << entry.symbol << "'" << std::hex;
    // Printed as 64-bit two's complement, so an addend of -4 reads 0xfffffffffffffffc.
    if (entry.addend) out << " addend 0x" << static_cast<std::uint64_t>(*entry.addend);
    if (entry.reads) out << " reads 0x" << *entry.reads;
  }
  return out.str();
}

void compare_listing(Report& report, std::span<const std::uint8_t> bytes,
                     const elf_writer::Object& object) {
  const auto listing = qorm_elf::list_relocations(bytes);
  const std::optional<std::vector<qorm_elf::RelocationEntry>> want = list(object);
  // The model gives no listing when an ELF64 MIPS entry, once its r_info is split, names a symbol
  // past the table. The loader must then refuse with that very message.
  if (!want) {
    if (listing || qorm_elf::message(listing.error()) != "symbol index out of range") {
      report.add("list_relocations did not refuse an entry naming a symbol past the table");
    }
    return;
  }
  if (!listing) {
    report.add("list_relocations refused: " + qorm_elf::to_string(listing.error()));
    return;
  }
  if (*listing != *want) {
    report.add("list_relocations gave" + listing_text(*listing) + "\n  model" +
               listing_text(*want));
  }
}

}  // namespace

Comparison compare(const elf_writer::Object& object, std::uint32_t image_base,
                   const qorm_elf::LoadOptions& options) {
  const elf_writer::Written written = elf_writer::write(object);
  const std::span<const std::uint8_t> bytes = written.bytes;
  // The model gets the caller's own options, not the recording ones, so its resolver calls are not
  // counted as the loader's.
  const Outcome want = load(object, image_base, options);

  Questions questions;
  qorm_elf::LoadOptions asking = options;
  asking.resolve = questions.wrap(options.resolve);

  Report report;
  const auto owned = qorm_elf::load_object(bytes, image_base, asking);
  if (owned) {
    compare_loaded(report, "load", *owned, image_base, want);
  } else {
    compare_refusal(report, "load", owned.error(), want);
  }
  compare_questions(report, "load", questions, object, options, want);

  // When this call passes the object there is no image to compare, only the verdict.
  const auto checked = qorm_elf::check_object(bytes, image_base, asking);
  if (!checked) {
    compare_refusal(report, "check_object", checked.error(), want);
  } else if (!want.loaded()) {
    report.add("check_object passed it, model refused" + (want.object_error.empty()
                                                              ? ": " + want.problems.front().line
                                                              : " with " + want.object_error));
  }
  compare_questions(report, "check_object", questions, object, options, want);

  compare_layout(report, bytes, image_base, asking, want);
  // Empty options mean no resolver and so no expected names: laying out must not ask about
  // symbols, even though it was given the recording resolver.
  compare_questions(report, "layout_object", questions, object, {}, want);
  compare_in_caller_memory(report, bytes, image_base, asking, want, want.size);
  compare_questions(report, "load into the caller's memory", questions, object, options, want);
  // Depends on the object's type alone, not on the load's result, since neither listing takes the
  // load options. An object refused for its machine is still compared.
  if (object.type == ET_REL) compare_listing(report, bytes, object);

  // The path follows the model's verdict even where the loader disagrees, and the disagreement
  // itself is in the differences.
  Comparison comparison;
  if (want.loaded()) {
    comparison.path = Path::loaded;
  } else if (want.object_error.empty()) {
    comparison.path = Path::problems;
  } else {
    comparison.path = Path::object_error;
  }
  const std::string found = report.text();
  if (!found.empty()) {
    // The image base and the object's description go in front, so that a failure in a generated
    // case can be reproduced from its text.
    std::ostringstream out;
    out << "image base 0x" << std::hex << image_base << ", " << describe::object(object)
        << "  differences: " << found;
    comparison.differences = out.str();
  }
  return comparison;
}

}  // namespace load_model
