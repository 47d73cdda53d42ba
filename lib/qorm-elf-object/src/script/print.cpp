/*
 * Turns a parsed script back into text that the parser accepts. print_script() hands the commands
 * in order to one Printer, whose methods append to the shared string `out`, so the order of calls
 * is the order of the text. command() picks the form by the variant's type and works down through
 * output sections and their commands to expressions. Two helpers carry the rules for reading back:
 * name_text() decides on quotes and operand() on parentheses.
 */
#include <string>
#include <variant>

#include "script/parser.hpp"
#include "script/text.hpp"

// A value printed as a script that reads back to it.
namespace qorm_elf::script {
namespace {

using parsing::Mode;

// Inherits from several lambdas and merges their call operators into one overload set, so
// std::visit picks the lambda by the type held. A variant type that no lambda accepts fails to
// compile instead of being skipped.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A name bare where it reads back as itself, else quoted (no name read holds a '"').
std::string name_text(Mode mode, std::string_view name) {
  // In an expression a leading '$' could be read as a number, so such a name is quoted there and
  // nowhere else on that account.
  const bool number_like = mode == Mode::expression && name.starts_with('$');
  // A bare "." would read back as the location counter, so it is quoted. assignment() writes its
  // "." target without coming here.
  if (lexing::bare_name(mode, name) && !parsing::keyword(name) && !number_like && name != ".") {
    return std::string(name);
  }
  return text::concat("\"", name, "\"");
}

class Printer {
 public:
  std::string out;

  // Adds no parentheses around `e` itself. Call it where the surrounding text already bounds the
  // expression, and operand() where an operator or other text beside it could regroup it.
  void expression(const Expression& e) {
    switch (e.kind) {
      case Expression::Kind::number: out += text::concat(text::Hex{e.number}); return;
      case Expression::Kind::location_counter: out += '.'; return;
      case Expression::Kind::symbol: out += name_text(Mode::expression, e.name); return;
      case Expression::Kind::unary:
        out += parsing::operator_spelling(e.op).text;
        operand(e.operands[0], parsing::operator_spelling(e.op).level);
        return;
      case Expression::Kind::binary: {
        const std::size_t level = parsing::operator_spelling(e.op).level;
        operand(e.operands[0], level);
        out += text::concat(" ", parsing::operator_spelling(e.op).text, " ");
        // The right operand must bind more tightly than the operator. With both at the same level,
        // (a - b) - c prints as a - b - c, while a - (b - c) keeps its parentheses; without the +
        // 1 both would print alike.
        operand(e.operands[1], level + 1);
        return;
      }
      case Expression::Kind::conditional:
        // No level is below 0, so this wraps the condition only if it is itself a conditional. The
        // branches go bare: ? and : bound the middle one, and a conditional in the last one reads
        // back nested the same way.
        operand(e.operands[0], 0);
        out += " ? ";
        expression(e.operands[1]);
        out += " : ";
        expression(e.operands[2]);
        return;
      case Expression::Kind::call: call(e); return;
    }
  }

  // An operand that must bind at least as tightly as `level`.
  void operand(const Expression& e, std::size_t level) {
    // A conditional counts as loose at every level, even 0. Unary operations, calls, names and
    // numbers are never wrapped.
    const bool loose =
        e.kind == Expression::Kind::conditional ||
        (e.kind == Expression::Kind::binary && parsing::operator_spelling(e.op).level < level);
    if (loose) out += '(';
    expression(e);
    if (loose) out += ')';
  }

  void call(const Expression& e) {
    out += parsing::function_word(e.function);
    // This one is written as a word alone, with no parentheses.
    if (e.function == Function::sizeof_headers) return;
    out += '(';
    // The page sizes are told apart by the function value, so their argument is a fixed word and
    // not a stored name.
    if (e.function == Function::max_page_size || e.function == Function::common_page_size) {
      out += e.function == Function::max_page_size ? "MAXPAGESIZE" : "COMMONPAGESIZE";
    } else if (e.operands.empty()) {
      out += name_text(Mode::expression, e.name);
    } else {
      // This function holds both a name and operands, and the name comes first. The space before
      // the comma keeps it from touching a bare name.
      if (e.function == Function::segment_start)
        out += text::concat(name_text(Mode::script, e.name), " , ");
      for (std::size_t i = 0; i < e.operands.size(); ++i) {
        if (i != 0) out += ", ";
        expression(e.operands[i]);
      }
    }
    out += ')';
  }

  void assignment(Mode mode, const Assignment& a) {
    // The wrapped form is written with "=" whatever `op` holds, since the parser accepts no other
    // operator there. `mode` is not used either: the parser reads a wrapped symbol in expression
    // mode at every level.
    if (a.visibility != Visibility::plain) {
      out += text::concat(parsing::visibility_text(a.visibility), "(",
                          name_text(Mode::expression, a.symbol), " = ");
      expression(a.value);
      out += ");\n";
      return;
    }
    out += text::concat(a.symbol == "." ? "." : name_text(mode, a.symbol), " ",
                        parsing::assignment_text(a.op), " ");
    expression(a.value);
    out += ";\n";
  }

  // `semicolon` follows the parser: it is required within an output section and optional directly
  // in SECTIONS.
  void assertion(const Assert& a, bool semicolon) {
    out += "ASSERT(";
    expression(a.condition);
    out += text::concat(", ", name_text(Mode::script, a.message), ")", semicolon ? ";" : "", "\n");
  }

  void wildcard(const Wildcard& w) {
    // The outer sort is written first, and the loop below closes as many parentheses as this one
    // opened. EXCLUDE_FILE goes inside the sorts because the parser looks for it only after the
    // sort words.
    for (const Sort sort : {w.outer, w.inner}) {
      if (sort != Sort::unsorted) out += text::concat(parsing::sort_text(sort), "(");
    }
    if (!w.excluded_files.empty()) {
      out += "EXCLUDE_FILE(";
      // Each file is followed by a space, the last one too, so a bare pattern never touches the
      // next one or the ')'.
      for (const auto& file : w.excluded_files) out += name_text(Mode::wildcard, file) + ' ';
      out += ") ";
    }
    out += name_text(Mode::wildcard, w.pattern);
    for (const Sort sort : {w.outer, w.inner}) {
      if (sort != Sort::unsorted) out += ')';
    }
  }

  void section_command(const OutputSectionCommand& command) {
    out += "    ";
    std::visit(Overloaded{
                   [this](const InputSections& rule) {
                     if (rule.keep) out += "KEEP(";
                     wildcard(rule.file);
                     // A rule for a whole file has no parentheses at all. An empty section list
                     // still prints "()", so the two stay distinct when read back.
                     if (!rule.whole_file) {
                       out += '(';
                       for (std::size_t i = 0; i < rule.sections.size(); ++i) {
                         if (i != 0) out += ' ';
                         wildcard(rule.sections[i]);
                       }
                       out += ')';
                     }
                     if (rule.keep) out += ')';
                     out += '\n';
                   },
                   [this](const Data& data) {
                     out += text::concat(parsing::data_text(data.width), "(");
                     expression(data.value);
                     out += ");\n";
                   },
                   [this](const Fill& fill) {
                     out += "FILL(";
                     expression(fill.value);
                     out += ");\n";
                   },
                   [this](const Assignment& a) { assignment(Mode::wildcard, a); },
                   [this](const Assert& a) { assertion(a, true); },
                   [this](const Ignored& ignored) { out += ignored.command + '\n'; },
               },
               command);
  }

  // The parts must keep this order, because output_section_head() and output_section_tail() try
  // each of them once, in sequence.
  void output_section(const OutputSection& s) {
    out += "  " + name_text(Mode::wildcard, s.name);
    if (s.address) {
      out += ' ';
      // Level 0 puts parentheses around a conditional address, which keeps its ':' apart from the
      // one that ends the head.
      operand(*s.address, 0);
    }
    // A normal section has no word in the parser's table, so nothing is written for it.
    if (s.type != SectionType::normal)
      out += text::concat(" (", parsing::section_type_text(s.type), ")");
    out += " :";
    const auto argument = [this](std::string_view word, const std::optional<Expression>& value) {
      if (!value) return;
      out += text::concat(" ", word, "(");
      expression(*value);
      out += ')';
    };
    argument("AT", s.load_address);
    argument("ALIGN", s.align);
    argument("SUBALIGN", s.subalign);
    if (s.constraint != SectionConstraint::none) {
      out += s.constraint == SectionConstraint::only_if_ro ? " ONLY_IF_RO" : " ONLY_IF_RW";
    }
    out += " {\n";
    for (const auto& command : s.commands) section_command(command);
    out += "  }";
    if (!s.region.empty()) out += " > " + name_text(Mode::script, s.region);
    if (!s.load_region.empty()) out += " AT > " + name_text(Mode::script, s.load_region);
    if (s.fill) {
      // The comma ends the fill's expression before whatever follows.
      out += " = ";
      operand(*s.fill, 0);
      out += " ,";
    }
    out += '\n';
  }

  // Writes a command whose arguments are all names. Commands with comma lists pass " , " so that
  // the comma stands clear of bare names.
  void names(std::string_view command, const std::vector<std::string>& list,
             std::string_view separator) {
    out += text::concat(command, "(");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += separator;
      out += name_text(Mode::script, list[i]);
    }
    out += ")\n";
  }

  void input(const Input& input) {
    out += input.group ? "GROUP(" : "INPUT(";
    // Neighbouring files with the same flag share one AS_NEEDED group, which opens or closes only
    // where the flag changes. For a, b as needed, then c, the text is "INPUT(a AS_NEEDED(b ) c )".
    bool within_as_needed = false;
    for (const auto& file : input.files) {
      if (file.as_needed != within_as_needed) {
        out += file.as_needed ? "AS_NEEDED(" : ") ";
        within_as_needed = file.as_needed;
      }
      out += file.library ? "-l" + file.name : name_text(Mode::script, file.name);
      out += ' ';
    }
    // If the last file was as needed its group is still open, so two parentheses are due.
    out += within_as_needed ? "))\n" : ")\n";
  }

  void command(const Command& command) {
    std::visit(
        Overloaded{
            [this](const Memory& memory) {
              out += "MEMORY {\n";
              for (const auto& r : memory.regions) {
                out += "  " + name_text(Mode::script, r.name);
                if (!r.attributes.empty()) out += text::concat(" (", r.attributes, ")");
                out += " : ORIGIN = ";
                expression(r.origin);
                out += ", LENGTH = ";
                expression(r.length);
                out += '\n';
              }
              out += "}\n";
            },
            [this](const Sections& sections) {
              out += "SECTIONS {\n";
              for (const auto& c : sections.commands) {
                std::visit(Overloaded{
                               [this](const OutputSection& s) { output_section(s); },
                               [this](const Assignment& a) {
                                 out += "  ";
                                 assignment(Mode::wildcard, a);
                               },
                               [this](const Assert& a) {
                                 out += "  ";
                                 assertion(a, false);
                               },
                           },
                           c);
              }
              out += "}\n";
            },
            [this](const Assignment& a) { assignment(Mode::script, a); },
            [this](const Assert& a) { assertion(a, false); },
            [this](const Entry& e) { names("ENTRY", {e.symbol}, " "); },
            [this](const Input& i) { input(i); },
            [this](const SearchDir& d) { names("SEARCH_DIR", {d.directory}, " "); },
            [this](const Output& o) { names("OUTPUT", {o.file}, " "); },
            [this](const Extern& e) { names("EXTERN", e.symbols, " "); },
            [this](const RegionAlias& a) { names("REGION_ALIAS", {a.alias, a.region}, " , "); },
            [this](const NoCrossRefs& n) { names("NOCROSSREFS", n.sections, " "); },
            [this](const ForceCommonAllocation&) { out += "FORCE_COMMON_ALLOCATION\n"; },
            [this](const Ignored& i) { names(i.command, i.arguments, " , "); },
        },
        command);
  }
};

}  // namespace

std::string print_script(const Script& script) {
  Printer printer;
  for (const auto& command : script.commands) printer.command(command);
  // A member of a local object is not moved on return by itself, so std::move saves copying the
  // whole text.
  return std::move(printer.out);
}

}  // namespace qorm_elf::script
