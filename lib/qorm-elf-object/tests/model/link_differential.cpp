/*
 * Holds qorm_elf::link against the model's link on the same inputs and puts the differences it
 * finds into words, an empty text meaning that the two agree. compare writes the inputs out as
 * bytes, runs both links, and hands the real result to compare_linked or compare_refusal,
 * depending on whether the real link succeeded. Both add their findings to one Report, which
 * compare also fills with differences in resolver calls, in extracted members and between thread
 * counts. The *_text helpers only render values for those findings, though a few comparisons are
 * made on the rendered text itself. describe prints the inputs of a case, so that a failing one
 * can be read.
 */
#include "model/link_differential.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <span>
#include <sstream>

#include "support/same_link.hpp"

namespace link_model {
namespace {

// Collects the differences of one comparison. Nothing is written until the first add, so text() is
// empty exactly when no difference was added; callers rely on that to tell agreement.
class Report {
 public:
  // The line break comes first, so the findings can follow a caller's heading directly, each on
  // its own indented line.
  void add(const std::string& what) { out_ << "\n  " << what; }
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The stream is local, so std::hex does not stick to the stream the caller is writing to. Taking a
// 64-bit integer also makes an image byte print as a number: a byte of 10 gives 0xa, not a
// character.
std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// One line for each output section, with its input sections after the colon in the order they are
// held, so a changed order shows as well as a changed address.
std::string sections_text(const std::vector<qorm_elf::OutputSection>& sections) {
  std::ostringstream out;
  for (const auto& section : sections) {
    out << "\n    " << section.name << " @" << hex(section.address) << " load "
        << hex(section.load_address) << " +" << hex(section.size) << " align " << section.alignment
        << " type " << section.type << " flags " << hex(section.flags) << ':';
    for (const auto& input : section.inputs) {
      out << ' ' << input.input << ':' << input.name << '@' << hex(input.address) << '+'
          << hex(input.size);
    }
  }
  return out.str();
}

std::string symbols_text(const std::vector<qorm_elf::LinkedSymbol>& symbols) {
  std::ostringstream out;
  for (const auto& symbol : symbols) {
    out << ' ' << symbol.name << '/' << static_cast<int>(symbol.binding) << '@'
        << hex(symbol.address) << '[' << symbol.input << (symbol.common ? ",common" : "") << ' '
        << symbol.section << " size " << symbol.size << " type " << int{symbol.type} << ']';
  }
  return out.str();
}

std::string extracted_text(const std::vector<qorm_elf::Extraction>& extracted) {
  std::string out;
  for (const auto& member : extracted) {
    out += ' ' + member.member + " for " + member.symbol + " by " + member.referenced_by;
  }
  return out;
}

// A reason other than comdat is shown as unused, so a new Reason value would need its own word
// here.
std::string dropped_text(const std::vector<qorm_elf::DroppedSection>& dropped) {
  std::string out;
  for (const auto& section : dropped) {
    out += ' ' + section.input + ':' + section.name +
           (section.reason == qorm_elf::DroppedSection::Reason::comdat ? "(comdat)" : "(unused)");
  }
  return out;
}

// Each item brings its own leading space, so the result can be appended straight to a label, and
// an empty list leaves the label bare.
std::string list_text(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) out += " " + item;
  return out;
}

// This is also the exact wording demanded of qorm_elf::message for a duplicate, not just a
// rendering for reports. A symbol f could read: duplicate symbol f: defined in a.o (.text+0x0) and
// in b.o (.text+0x10).
std::string duplicate_text(const qorm_elf::DuplicateSymbol& duplicate) {
  const auto where = [](const qorm_elf::Definition& definition) {
    return definition.input + " (" + definition.section + "+" + hex(definition.offset) + ")";
  };
  return "duplicate symbol " + duplicate.name + ": defined in " + where(duplicate.first) +
         " and in " + where(duplicate.second);
}

// The backquotes keep an empty other visible in the report.
std::string input_error_text(const qorm_elf::InputError& error) {
  return error.input + " " + qorm_elf::to_string(error.error) + " other `" + error.other + "`";
}

std::string refusal_text(const qorm_elf::LinkError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// An overflow as its message gives it: the region, by how much, the largest input sections.
std::string overflows_text(const std::vector<qorm_elf::RegionOverflow>& overflows) {
  // Without overflows the text stays empty, so two results that both have none compare equal in
  // compare_region_refusal.
  std::string out;
  for (const auto& overflow : overflows) {
    out += "\n    " + overflow.region + " by " + std::to_string(overflow.by) + ":";
    for (const auto& input : overflow.largest) {
      out += " " + input.input + "(" + input.name + ") " + std::to_string(input.size);
    }
  }
  return out;
}

// Compares by text: the error's message, with "none" standing for no error, and the overflows as
// overflows_text prints them. A field which that text leaves out is not compared here.
void compare_region_refusal(Report& report, const qorm_elf::LinkError& got, const Outcome& want) {
  const std::string got_error = got.error ? got.error->message : "none";
  const std::string want_error = want.tool_error.value_or("none");
  if (got_error != want_error) report.add("refused with " + got_error + ", model " + want_error);
  if (overflows_text(got.overflows) != overflows_text(want.overflows)) {
    report.add("overflows" + overflows_text(got.overflows) + "\n  model" +
               overflows_text(want.overflows));
  }
}

// The model's outcome picks what is compared: first a tool error or region overflow, then an input
// error, and otherwise duplicates and problems. The first two return early, so duplicates and
// problems are compared only when the model refused for neither reason.
void compare_refusal(Report& report, const qorm_elf::LinkError& got, const Outcome& want,
                     std::size_t problem_limit) {
  if (want.linked()) {
    report.add("link refused, model linked it:\n" + refusal_text(got));
    return;
  }
  if (want.tool_error || !want.overflows.empty()) {
    compare_region_refusal(report, got, want);
    return;
  }
  // The model has no tool error at this point, so one from the link is a difference in itself.
  // There is no return, and the remaining parts are still compared.
  if (got.error) report.add("link refused with " + got.error->message);
  if (want.input_error) {
    if (!got.input || *got.input != *want.input_error) {
      report.add("refused input " + (got.input ? input_error_text(*got.input) : "none") +
                 ", model " + input_error_text(*want.input_error));
    }
    // Checked apart from the comparison with the model: the message for a reader has to begin with
    // the name of the input at fault.
    if (got.input && !qorm_elf::message(*got.input).starts_with(got.input->input)) {
      report.add("input error message `" + qorm_elf::message(*got.input) +
                 "` does not start with its input");
    }
    return;
  }
  if (got.input) report.add("refused input " + input_error_text(*got.input) + ", model none");
  if (got.duplicates != want.duplicates) {
    std::string text = "duplicates:";
    for (const auto& duplicate : got.duplicates) text += "\n    " + duplicate_text(duplicate);
    text += "\n  model:";
    for (const auto& duplicate : want.duplicates) text += "\n    " + duplicate_text(duplicate);
    report.add(text);
  }
  for (const auto& duplicate : got.duplicates) {
    if (qorm_elf::message(duplicate) != duplicate_text(duplicate)) {
      report.add("duplicate message `" + qorm_elf::message(duplicate) + "`, expected `" +
                 duplicate_text(duplicate) + "`");
    }
  }
  // The omitted count is compared as well as the list, since two links could list the same
  // problems and still disagree on how many they left out.
  if (got.omitted != want.omitted) {
    report.add("omitted " + std::to_string(got.omitted) + " problems, model " +
               std::to_string(want.omitted));
  }
  if (got.problems.size() != want.problems.size()) {
    report.add("gave " + std::to_string(got.problems.size()) + " problems, model " +
               std::to_string(want.problems.size()) + " (limit " + std::to_string(problem_limit) +
               ")");
  }
  // Runs to the end of the longer list, so surplus problems are shown too. With 3 problems against
  // the model's 5, indexes 3 and 4 each appear as (none) against the model's text.
  for (std::size_t i = 0; i < std::max(got.problems.size(), want.problems.size()); ++i) {
    const std::string got_text = i < got.problems.size()
                                     ? qorm_elf::message(got.problems[i]) + " [" +
                                           qorm_elf::to_string(got.problems[i].problem.error) + "]"
                                     : "(none)";
    const std::string want_text =
        i < want.problems.size()
            ? want.problems[i].text + " [" + want.problems[i].problem.error + "]"
            : "(none)";
    bool same = got_text == want_text;
    // Equal texts mean both lists have an entry at i: the index is below the longer size, and a
    // real problem's text ends in a bracket, so it cannot equal (none). Only then may both be
    // indexed. The fields are compared besides the text because a right message could still come
    // with a wrong field.
    if (same) {
      const qorm_elf::LinkProblem& g = got.problems[i];
      const Problem& w = want.problems[i];
      same = g.input == w.input && g.problem.relocation_section == w.problem.relocation_section &&
             g.problem.entry == w.problem.entry &&
             g.problem.target_section == w.problem.target_section &&
             g.problem.offset == w.problem.offset && g.problem.symbol == w.problem.symbol;
    }
    if (same) continue;
    std::string text = "problem " + std::to_string(i) + ": `";
    text.append(got_text).append("`, model `").append(want_text).append("`");
    report.add(text);
  }
}

void compare_linked(Report& report, const qorm_elf::LinkedImage& got, std::uint32_t image_base,
                    const Outcome& want) {
  // When the model refused there is no image to compare with, so the report gives all its reasons
  // and stops.
  if (!want.linked()) {
    std::string why = "link succeeded, model refused:";
    if (want.input_error) why += " " + input_error_text(*want.input_error);
    if (want.tool_error) why += " " + *want.tool_error;
    why += overflows_text(want.overflows);
    for (const auto& duplicate : want.duplicates) why += "\n    " + duplicate_text(duplicate);
    for (const auto& problem : want.problems) why += "\n    " + problem.text;
    report.add(why);
    return;
  }
  if (!std::ranges::equal(got.bytes(), want.image)) {
    std::ostringstream out;
    out << "image of " << got.bytes().size() << " bytes, model " << want.image.size();
    // mismatch stops at the end of the shorter range. If 16 bytes equal the first 16 of the
    // model's 20, index is 16, the check below fails, and only the sizes are reported, with no
    // read past the end.
    const auto [at, _] = std::ranges::mismatch(got.bytes(), want.image);
    const auto index = static_cast<std::size_t>(at - got.bytes().begin());
    if (index < got.bytes().size() && index < want.image.size()) {
      out << ", first differing byte at +" << hex(index) << ": " << hex(got.bytes()[index])
          << ", model " << hex(want.image[index]);
    }
    report.add(out.str());
  }
  if (got.image_base() != image_base) report.add("image base " + hex(got.image_base()));
  if (got.inputs() != want.inputs) {
    report.add("inputs" + list_text(got.inputs()) + "\n  model" + list_text(want.inputs));
  }
  // Here and below the values themselves are compared and the text only shows them. If a
  // difference lies in a field the text does not print, both sides of the report look alike.
  if (got.sections() != want.sections) {
    report.add("sections" + sections_text(got.sections()) + "\n  model" +
               sections_text(want.sections));
  }
  if (got.regions() != want.regions) {
    std::string text = "regions";
    for (const auto& usage : got.regions()) text += " " + usage.region.name + ":" + hex(usage.used);
    text += "\n  model  ";
    for (const auto& usage : want.regions) text += " " + usage.region.name + ":" + hex(usage.used);
    report.add(text);
  }
  if (got.symbols() != want.symbols) {
    report.add("symbols" + symbols_text(got.symbols()) + "\n  model  " +
               symbols_text(want.symbols));
  }
  if (got.dropped() != want.dropped) {
    report.add("dropped" + dropped_text(got.dropped()) + "\n  model  " +
               dropped_text(want.dropped));
  }
  if (got.skipped() != want.skipped) {
    report.add("skipped" + list_text(got.skipped()) + "\n  model  " + list_text(want.skipped));
  }
}

void describe_object(std::ostringstream& out, const elf_writer::Object& object) {
  out << (object.elf_class == elf_writer::Class::elf32 ? " elf32" : " elf64") << " machine "
      << object.machine << '\n';
  // Sections and symbols are printed from 1, because index 0 is the reserved null entry in both
  // ELF tables. The printed numbers therefore match those used by relocation entries, group
  // members and shndx.
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const elf_writer::Section& section = object.sections[i];
    out << "      [" << i + 1 << "] " << section.name << " type " << section.type << " flags "
        << hex(section.flags) << " align " << section.addralign << " size "
        << (section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size());
    // In a group section the target field holds the index of the signature symbol, not that of a
    // section.
    if (section.type == SHT_GROUP) {
      out << " signature symbol " << section.target << " members";
      for (const std::uint32_t member : section.group_members) out << ' ' << member;
    }
    for (const auto& entry : section.relocations) {
      out << "\n        +" << hex(entry.offset) << " code " << entry.type << " sym " << entry.symbol
          << " addend " << entry.addend;
    }
    out << '\n';
  }
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    const elf_writer::Symbol& symbol = object.symbols[i];
    out << "      sym " << i + 1 << " `" << symbol.name << "` bind " << int{symbol.binding}
        << " type " << int{symbol.type} << " shndx " << symbol.section << " value "
        << hex(symbol.value) << " size " << symbol.size << '\n';
  }
}

}  // namespace

Comparison compare(const std::vector<Input>& inputs, std::uint32_t image_base,
                   const qorm_elf::LinkOptions& options, const Readings& readings) {
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<qorm_elf::LinkInput> link_inputs;
  written.reserve(inputs.size());
  link_inputs.reserve(inputs.size());
  // All the byte vectors are in place before the first link input is made from one, so written
  // does not grow afterwards and its elements stay where they are.
  for (const Input& input : inputs) written.push_back(bytes(input));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    link_inputs.push_back({inputs[i].name, written[i]});
  }
  std::vector<std::string> asked;
  qorm_elf::LinkOptions asking = options;
  // The resolver is wrapped only if there is one, so that a link without a resolver is still
  // tested as such. The wrapper notes each name and passes the call on, leaving the answer
  // unchanged. The model and the threaded links get the plain options, so asked holds the calls of
  // a single link.
  if (options.resolve) {
    asking.resolve = [&asked, resolve = options.resolve](std::string_view name) {
      asked.emplace_back(name);
      return resolve(name);
    };
  }
  const Outcome want = link(inputs, image_base, options, readings);
  const auto got = qorm_elf::link(link_inputs, image_base, asking);

  Comparison comparison;
  comparison.path = want.linked() ? Path::linked : Path::refused;
  // An input error is a refusal too, so this has to come after the line above to replace its
  // value.
  if (want.input_error) comparison.path = Path::input_error;
  comparison.overflowed = !want.overflows.empty();
  Report report;
  if (got) {
    compare_linked(report, *got, image_base, want);
  } else {
    compare_refusal(report, got.error(), want, options.problem_limit);
  }
  // Resolver calls and extracted members are compared only when the model finds no input error.
  if (!want.input_error) {
    // Sorting makes the order of calls irrelevant but keeps repeats: b, a, b becomes a, b, b,
    // which still differs from a, b. The model's list has to be in sorted order for this to match.
    std::ranges::sort(asked);
    if (options.resolve && asked != want.asked) {
      report.add("resolver asked" + list_text(asked) + "\n  model  " + list_text(want.asked));
    }
    // The members are extracted whether or not the link is refused later; a refused link
    // reports none, so they are compared where the link succeeds.
    if (got && got->extracted() != want.extracted) {
      report.add("extracted" + extracted_text(got->extracted()) + "\n  model  " +
                 extracted_text(want.extracted));
    }
  }
  // The same link on 2 and 8 threads gives the same, byte for byte, refusals too.
  constexpr std::array<std::size_t, 2> thread_counts{2, 8};
  // An empty text means the thread counts agree. This runs for refused links as well, whatever was
  // reported above.
  if (const std::string threaded =
          same_link::across_threads(link_inputs, image_base, options, thread_counts);
      !threaded.empty()) {
    report.add(threaded);
  }
  comparison.differences = report.text();
  return comparison;
}

std::string describe(const std::vector<Input>& inputs) {
  std::ostringstream out;
  for (const Input& input : inputs) {
    out << "  " << input.name;
    // A plain object continues on the line of its name, while an archive lists its members below,
    // each with the names its index gives before the object itself.
    if (!input.archive) {
      describe_object(out, input.object);
      continue;
    }
    out << '\n';
    for (const Member& member : input.members) {
      out << "    (" << member.name << ") index:";
      for (const std::string& name : member.defines) out << ' ' << name;
      describe_object(out, member.object);
    }
  }
  return out.str();
}

}  // namespace link_model
