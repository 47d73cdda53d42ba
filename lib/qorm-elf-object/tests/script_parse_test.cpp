// The script parser: scripts in the style of vendor SDKs and of every construct read into values
// checked field by field, malformed scripts refused with their exact message and place, the
// limits, and the printer's text read back to the same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qorm_elf/script.hpp"
#include "support/script_cases.hpp"

namespace qorm_elf::script {
// Failures show values as scripts.
void PrintTo(const Script& script, std::ostream* out) { *out << "\n" << print_script(script); }
}  // namespace qorm_elf::script

namespace {

using namespace qorm_elf::script;  // NOLINT(google-build-using-namespace)
using Kind = Expression::Kind;

// The kind stays at its default, which has to be the number kind for these values to equal parsed
// literals.
Expression num(std::uint64_t value) {
  Expression e;
  e.number = value;
  return e;
}
Expression sym(std::string name) {
  Expression e;
  e.kind = Kind::symbol;
  e.name = std::move(name);
  return e;
}
Expression dot() {
  Expression e;
  e.kind = Kind::location_counter;
  return e;
}
// The operand is the single entry of operands; negating twice nests two of these nodes.
Expression un(Operator op, Expression operand) {
  Expression e;
  e.kind = Kind::unary;
  e.op = op;
  e.operands.push_back(std::move(operand));
  return e;
}
// Operands are held left first. The sum test below relies on this when it takes operands[1] as the
// right-hand side.
Expression bin(Operator op, Expression left, Expression right) {
  Expression e;
  e.kind = Kind::binary;
  e.op = op;
  e.operands.push_back(std::move(left));
  e.operands.push_back(std::move(right));
  return e;
}
// The order is condition, value when true, value when false; swapping the last two would still
// compile but describe another expression.
Expression cond(Expression condition, Expression then, Expression otherwise) {
  Expression e;
  e.kind = Kind::conditional;
  e.operands.push_back(std::move(condition));
  e.operands.push_back(std::move(then));
  e.operands.push_back(std::move(otherwise));
  return e;
}
// Arguments that are expressions go in operands and a bare or quoted name goes in name.
// SEGMENT_START uses both: "text-segment" as the name and 0x1000 as its one operand.
Expression fn(Function function, std::vector<Expression> arguments = {}, std::string name = {}) {
  Expression e;
  e.kind = Kind::call;
  e.function = function;
  e.operands = std::move(arguments);
  e.name = std::move(name);
  return e;
}
// For functions that take the name of a section, region or symbol: ORIGIN(RAM) holds "RAM" in name
// and has no operands, unlike ABSOLUTE(counter), whose argument is a symbol expression.
Expression named(Function function, std::string name) { return fn(function, {}, std::move(name)); }
Expression add(Expression a, Expression b) {
  return bin(Operator::add, std::move(a), std::move(b));
}

// The value is stored as written beside the operator, so . += 0x100 holds 0x100 and add, not a
// sum.
Assignment assign(std::string symbol, Expression value,
                  AssignmentOperator op = AssignmentOperator::assign,
                  Visibility visibility = Visibility::plain) {
  Assignment a;
  a.symbol = std::move(symbol);
  a.value = std::move(value);
  a.op = op;
  a.visibility = visibility;
  return a;
}
// Sets a visibility without spelling out the operator, and therefore also serves HIDDEN when that
// visibility is passed.
Assignment provide(std::string symbol, Expression value,
                   Visibility visibility = Visibility::provide) {
  return assign(std::move(symbol), std::move(value), AssignmentOperator::assign, visibility);
}
Assert assertion(Expression condition, std::string message) {
  Assert a;
  a.condition = std::move(condition);
  a.message = std::move(message);
  return a;
}
// The outer sort comes before the inner one, and the braces fill the members of Wildcard in
// declaration order, so reordering that struct would break this helper.
Wildcard w(std::string pattern, Sort outer = Sort::unsorted, Sort inner = Sort::unsorted,
           std::vector<std::string> excluded = {}) {
  return {std::move(pattern), outer, inner, std::move(excluded)};
}
// One rule may hold several section patterns. That differs from several rules with one pattern
// each, and the comparisons tell the two apart.
InputSections in(Wildcard file, std::vector<Wildcard> sections, bool keep = false) {
  InputSections rule;
  rule.file = std::move(file);
  rule.sections = std::move(sections);
  rule.keep = keep;
  return rule;
}
InputSections all(std::string pattern) { return in(w("*"), {w(std::move(pattern))}); }
InputSections kept(std::string pattern) { return in(w("*"), {w(std::move(pattern))}, true); }
// A file named with no section list has empty sections and whole_file set; the flag is what marks
// the missing list.
InputSections whole(std::string file) {
  InputSections rule = in(w(std::move(file)), {});
  rule.whole_file = true;
  return rule;
}
// An empty region stands for an output section written without one. Address, alignment, fill and
// the other fields keep their defaults, and tests set them afterwards when needed.
OutputSection section(std::string name, std::vector<OutputSectionCommand> commands,
                      std::string region = {}) {
  OutputSection s;
  s.name = std::move(name);
  s.commands = std::move(commands);
  s.region = std::move(region);
  return s;
}
MemoryRegion region(std::string name, std::string attributes, Expression origin,
                    Expression length) {
  MemoryRegion r;
  r.name = std::move(name);
  r.attributes = std::move(attributes);
  r.origin = std::move(origin);
  r.length = std::move(length);
  return r;
}
Data data(DataWidth width, Expression value) {
  Data d;
  d.width = width;
  d.value = std::move(value);
  return d;
}

// The result refers into the table, so accepted() must return storage that outlives this call. A
// name that is not in the table is a mistake in the test itself, hence the exception.
const script_cases::Accepted& row(std::string_view name) {
  for (const auto& script : script_cases::accepted()) {
    if (script.name == name) return script;
  }
  throw std::logic_error("no such row");
}

// A failed parse is recorded as a test failure and yields an empty Script, so the caller goes on
// to its own checks. Callers that index into the result need a size check or at().
Script parsed(std::string_view name) {
  const auto& script = row(name);
  auto value = script_cases::parse(script.name, script.text, script.includes);
  if (!value) ADD_FAILURE() << value.error().to_string();
  return value.value_or(Script{});
}

// The one-argument form; ALIGN with two arguments is built with fn directly.
Expression align(std::uint64_t n) { return fn(Function::align, {num(n)}); }
// As the target of an assignment the location counter is the symbol ".", while inside an
// expression it has a kind of its own, as dot() builds.
Assignment dot_is(Expression value) { return assign(".", std::move(value)); }

TEST(ScriptParse, ReadsAFlashAndRamScript) {
  Script expected;
  expected.commands.emplace_back(Entry{"Reset_Handler"});
  // Calls on region names stay unevaluated in the value, even though the memory sizes are known
  // once MEMORY is read.
  expected.commands.emplace_back(
      assign("_estack", add(named(Function::origin, "RAM"), named(Function::length, "RAM"))));
  expected.commands.emplace_back(assign("_Min_Heap_Size", num(0x200)));
  expected.commands.emplace_back(assign("_Min_Stack_Size", num(0x400)));
  // Sizes are expected as plain byte counts: 128 << 10 is 131072 and 512 << 10 is 524288.
  expected.commands.emplace_back(Memory{{region("RAM", "xrw", num(0x20000000), num(128 << 10)),
                                         region("FLASH", "rx", num(0x8000000), num(512 << 10))}});
  // Assignments and output sections share one list in script order, so _sidata has to come back
  // between .init_array and .data.
  Sections sections;
  sections.commands.emplace_back(
      section(".isr_vector", {dot_is(align(4)), kept(".isr_vector"), dot_is(align(4))}, "FLASH"));
  sections.commands.emplace_back(section(
      ".text", {all(".text"), all(".text*"), kept(".init"), assign("_etext", dot())}, "FLASH"));
  sections.commands.emplace_back(section(".rodata", {all(".rodata"), all(".rodata*")}, "FLASH"));
  // Two patterns inside one rule, unlike .text above, where each pattern is a rule of its own.
  sections.commands.emplace_back(section(
      ".ARM.extab", {in(w("*"), {w(".ARM.extab*"), w(".gnu.linkonce.armextab.*")})}, "FLASH"));
  sections.commands.emplace_back(section(
      ".ARM", {assign("__exidx_start", dot()), all(".ARM.exidx*"), assign("__exidx_end", dot())},
      "FLASH"));
  // KEEP and sorting are recorded separately: keep belongs to the rule, the sort to the section
  // pattern inside it.
  sections.commands.emplace_back(
      section(".init_array",
              {provide("__init_array_start", dot(), Visibility::provide_hidden),
               in(w("*"), {w(".init_array.*", Sort::by_name)}, true),
               provide("__init_array_end", dot(), Visibility::provide_hidden)},
              "FLASH"));
  sections.commands.emplace_back(assign("_sidata", named(Function::loadaddr, ".data")));
  // The section runs in RAM but is loaded from FLASH, so it carries two regions; the helper sets
  // only the first.
  OutputSection data_section =
      section(".data", {assign("_sdata", dot()), all(".data*"), assign("_edata", dot())}, "RAM");
  data_section.load_region = "FLASH";
  sections.commands.emplace_back(std::move(data_section));
  sections.commands.emplace_back(section(
      ".bss",
      {assign("__bss_start__", dot()), all(".bss*"), all("COMMON"), assign("__bss_end__", dot())},
      "RAM"));
  sections.commands.emplace_back(
      section("._user_heap_stack",
              {dot_is(align(8)), provide("end", dot()), dot_is(add(dot(), sym("_Min_Heap_Size"))),
               dot_is(add(dot(), sym("_Min_Stack_Size"))), dot_is(align(8))},
              "RAM"));
  // These rules name library files instead of "*", and the section has no region.
  sections.commands.emplace_back(
      section("/DISCARD/", {in(w("libc.a"), {w("*")}), in(w("libgcc.a"), {w("*")})}));
  expected.commands.emplace_back(std::move(sections));
  EXPECT_EQ(parsed("stm32_like.ld"), expected);
}

TEST(ScriptParse, ReadsIncludedFilesAndRegionAliases) {
  Script expected;
  // The expected value holds no trace of INCLUDE: what an included file contains stands where the
  // INCLUDE was, down to single regions within MEMORY.
  expected.commands.emplace_back(SearchDir{"."});
  expected.commands.emplace_back(Memory{{region("FLASH", "rx", num(0), num(0x100000)),
                                         region("RAM", "rwx", num(0x20000000), num(256 << 10))}});
  // Aliases are kept as commands, and the sections below still name REGION_TEXT and REGION_DATA
  // instead of the regions behind them.
  expected.commands.emplace_back(RegionAlias{"REGION_TEXT", "FLASH"});
  expected.commands.emplace_back(RegionAlias{"REGION_DATA", "RAM"});
  Sections sections;
  sections.commands.emplace_back(
      section(".text", {kept(".isr_vector"), all(".text*")}, "REGION_TEXT"));
  OutputSection data_section = section(".data", {all(".data*")}, "REGION_DATA");
  // Here the load address is an expression; the script above gives a load region instead. They are
  // separate fields.
  data_section.load_address =
      add(named(Function::addr, ".text"), named(Function::size_of, ".text"));
  sections.commands.emplace_back(std::move(data_section));
  sections.commands.emplace_back(assign("__data_size", named(Function::size_of, ".data")));
  // An ASSERT inside SECTIONS belongs to that list and not to the top-level commands.
  sections.commands.emplace_back(
      assertion(bin(Operator::less_equal, sym("__data_size"), named(Function::length, "RAM")),
                "data does not fit in RAM"));
  expected.commands.emplace_back(std::move(sections));
  // The comparison with expected can hold only if equality leaves locations out, since region()
  // sets none while the parsed regions have them. The locations are therefore checked on their own
  // further down.
  const Script value = parsed("nordic_like.ld");
  EXPECT_EQ(value, expected);

  // Each region keeps the file, line and column it was written at.
  const auto& regions = std::get<Memory>(value.commands.at(1)).regions;
  // Stops the test before the indexing below if a region is missing.
  ASSERT_EQ(regions.size(), 2U);
  // Lines and columns count from 1, so column 3 means two characters stand before the name.
  EXPECT_EQ(
      std::tie(regions[0].location.file, regions[0].location.line, regions[0].location.column),
      std::make_tuple(std::string("nrf_memory.ld"), 3U, 3U));
  EXPECT_EQ(
      std::tie(regions[1].location.file, regions[1].location.line, regions[1].location.column),
      std::make_tuple(std::string("nrf_ram.ld"), 1U, 3U));
}

TEST(ScriptParse, ReadsTheCommandsOutsideSections) {
  Script expected;
  // Ignored keeps the keyword and its words in order, so all three names must come back even
  // though they are equal.
  Ignored format{"OUTPUT_FORMAT", {"elf32-i386", "elf32-i386", "elf32-i386"}, {}};
  expected.commands.emplace_back(format);
  expected.commands.emplace_back(Ignored{"OUTPUT_ARCH", {"i386"}, {}});
  expected.commands.emplace_back(Ignored{"TARGET", {"elf32-i386"}, {}});
  expected.commands.emplace_back(Entry{"_start"});
  expected.commands.emplace_back(Input{false, {{"extra.o", false, false}}});
  // The flags are per entry: the first tells c and m from the plain file name libgcc.a, and the
  // second is set for m alone.
  expected.commands.emplace_back(
      Input{true, {{"c", true, false}, {"m", true, true}, {"libgcc.a", false, false}}});
  // Three names in a single command, not three commands.
  expected.commands.emplace_back(Extern{{"first", "second", "third"}});
  expected.commands.emplace_back(ForceCommonAllocation{});
  expected.commands.emplace_back(NoCrossRefs{{".text", ".data"}});
  expected.commands.emplace_back(Output{"a.out"});
  expected.commands.emplace_back(provide("provided", num(1)));
  expected.commands.emplace_back(provide("provided_hidden", num(2), Visibility::provide_hidden));
  // HIDDEN shares the Assignment type with PROVIDE and differs from it only in visibility.
  expected.commands.emplace_back(provide("hidden", num(3), Visibility::hidden));
  // The quotes are not part of the symbol, but the space inside them is.
  expected.commands.emplace_back(assign("quoted name", num(4)));
  expected.commands.emplace_back(
      assertion(bin(Operator::equal, sym("provided"), num(1)), "provided"));
  // A message written without quotes gives the same kind of value as a quoted one.
  expected.commands.emplace_back(assertion(num(1), "bare_message"));
  EXPECT_EQ(parsed("commands.ld"), expected);
}

TEST(ScriptParse, ReadsNumbersOperatorsAndFunctionsAsGnuLdDoes) {
  const Script value = parsed("expressions.ld");
  // Returns the first assignment to the symbol, so a symbol assigned several times, such as
  // compound, needs its own loop. An unknown name records a failure and yields a default
  // expression, letting the other checks run.
  const auto value_of = [&value](std::string_view symbol) {
    for (const auto& command : value.commands) {
      if (const auto* a = std::get_if<Assignment>(&command); a != nullptr && a->symbol == symbol)
        return a->value;
    }
    ADD_FAILURE() << "no assignment to " << symbol;
    return Expression{};
  };
  // Left-associative sums of every number form, in the order written.
  std::vector<std::uint64_t> numbers;
  // The sum nests to the left: a + b + c is (a + b) + c. Each turn takes the right operand, first
  // c and then b, and puts it in front, so the list ends in script order.
  Expression sum = value_of("numbers");
  while (sum.kind == Kind::binary) {
    numbers.insert(numbers.begin(), sum.operands[1].number);
    // The copy is needed because operands[0] lives inside sum: assigning it directly would
    // overwrite the object while it is being read.
    sum = Expression(sum.operands[0]);
  }
  // The leftmost number has no addition around it and is left over when the loop ends.
  numbers.insert(numbers.begin(), sum.number);
  // 077 and 017 are octal literals here, 63 and 15. UINT64_MAX checks that the full 64-bit range
  // survives.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{4096, 1U << 20, 16, 16, 0x20, 077, 5, 0x1f, 017,
                                                 10, 1U << 20, UINT64_MAX}));

  // This is (1 + 2 * 3) - ((4 / 2) % 3). Divide and modulo share one level and group from the
  // left, and nothing is folded to a number.
  const Expression term =
      bin(Operator::subtract, add(num(1), bin(Operator::multiply, num(2), num(3))),
          bin(Operator::modulo, bin(Operator::divide, num(4), num(2)), num(3)));
  // From the inside out the tree runs from the tightest operator to the loosest: shift, less,
  // equal, &, |, && and ||. As in C, == binds tighter than &.
  EXPECT_EQ(
      value_of("precedence"),
      bin(Operator::logical_or,
          bin(Operator::logical_and,
              bin(Operator::bitwise_or,
                  bin(Operator::bitwise_and,
                      bin(Operator::equal,
                          bin(Operator::less, bin(Operator::shift_left, term, num(1)), num(2)),
                          num(1)),
                      num(3)),
                  num(4)),
              num(5)),
          num(0)));
  // Relational operators bind tighter than != and group from the left: 1 != ((2 > 3) >= 4).
  EXPECT_EQ(value_of("compare"),
            bin(Operator::not_equal, num(1),
                bin(Operator::greater_equal, bin(Operator::greater, num(2), num(3)), num(4))));
  // Parentheses leave no node of their own; they only shape the tree.
  EXPECT_EQ(value_of("grouped"), bin(Operator::multiply, add(num(1), num(2)), num(3)));
  // The grouping on the right must survive: 10 - (4 - 3) is 9, whereas (10 - 4) - 3 would be 3.
  EXPECT_EQ(value_of("right"),
            bin(Operator::subtract, num(10), bin(Operator::subtract, num(4), num(3))));
  // The conditional groups to the right, so the second one is the "otherwise" operand of the
  // first.
  EXPECT_EQ(value_of("chosen"), cond(num(1), num(2), cond(num(0), num(3), num(4))));
  // Double negation stays as two nested nodes, and each unary operator applies to its own operand
  // before the additions.
  EXPECT_EQ(value_of("unary"), add(add(add(un(Operator::negate, un(Operator::negate, num(1))),
                                           un(Operator::complement, num(0))),
                                       un(Operator::logical_not, num(1))),
                                   un(Operator::unary_plus, num(1))));
  // Within an expression `/` after a name's first character belongs to the name.
  EXPECT_EQ(value_of("slash"), add(sym("a/b"), bin(Operator::divide, num(8), sym("a/b"))));
  EXPECT_EQ(value_of("counter"), dot());
  // Builds the same left-leaning sum the parser makes, starting with ABSOLUTE and adding one call
  // per turn. The list below must therefore follow the script's order.
  Expression functions = fn(Function::absolute, {sym("counter")});
  for (Expression next :
       {align(4), fn(Function::align, {sym("counter"), num(8)}), fn(Function::block, {num(4)}),
        named(Function::defined, "numbers"), fn(Function::log2ceil, {num(5)}),
        fn(Function::max, {num(1), num(2)}), fn(Function::min, {num(1), num(2)}),
        fn(Function::next, {num(4)}), fn(Function::sizeof_headers), fn(Function::max_page_size),
        fn(Function::common_page_size),
        fn(Function::segment_start, {num(0x1000)}, "text-segment")}) {
    // The old sum becomes the left operand of the new one. The loop variable is a copy, so moving
    // from it is fine.
    functions = add(std::move(functions), std::move(next));
  }
  EXPECT_EQ(value_of("functions"), functions);
  EXPECT_EQ(value_of("sections"),
            add(add(add(named(Function::addr, ".text"), named(Function::size_of, ".text")),
                    named(Function::align_of, ".text")),
                named(Function::loadaddr, ".text")));
  EXPECT_EQ(value_of("regions"),
            add(named(Function::origin, "ram"), named(Function::length, "ram")));

  // Collects the operator of every assignment to this symbol in file order, which value_of cannot
  // do because it stops at the first.
  std::vector<AssignmentOperator> compound;
  for (const auto& command : value.commands) {
    if (const auto* a = std::get_if<Assignment>(&command);
        a != nullptr && a->symbol == "compound") {
      compound.push_back(a->op);
    }
  }
  using A = AssignmentOperator;
  // The parser keeps each compound operator as such; writing x += 4 out as a sum is left to
  // map_text.
  EXPECT_EQ(compound,
            (std::vector{A::assign, A::add, A::subtract, A::multiply, A::divide, A::modulo,
                         A::shift_left, A::shift_right, A::bitwise_and, A::bitwise_or}));
}

TEST(ScriptParse, ReadsOutputSectionsAndInputSectionRules) {
  const Script value = parsed("sections.ld");
  // The assertions on sizes guard the plain indexing that follows, here and for the commands in
  // SECTIONS.
  ASSERT_EQ(value.commands.size(), 2U);
  // Attribute letters are kept as written, including the "!", and are not turned into flags.
  EXPECT_EQ(std::get<Memory>(value.commands[0]),
            (Memory{{region("rom", "rx!w", num(0x10000), num(0x10000)),
                     region("ram", "wa", num(0x40000), num(0x10000))}}));
  const auto& commands = std::get<Sections>(value.commands[1]).commands;
  ASSERT_EQ(commands.size(), 12U);
  EXPECT_EQ(std::get<Assignment>(commands[0]), dot_is(num(0x10000)));
  EXPECT_EQ(std::get<Assignment>(commands[1]), assign(".", num(0x100), AssignmentOperator::add));

  // An exclusion list stays with the pattern it was written for: .ctors has its list on the file
  // pattern, .dtors and .jcr each on their own section pattern. Sort nesting keeps its order too,
  // so .text.hot.* and .text.cold.* differ only in which of the two sorts is outside.
  // "lib*.a:start*.o" remains one pattern, not split at the colon.
  OutputSection text = section(
      ".text",
      {in(w("*"), {w(".text.hot.*", Sort::by_name, Sort::by_alignment)}),
       in(w("*"),
          {w(".text.cold.*", Sort::by_alignment, Sort::by_name), w(".text.none", Sort::none)}),
       in(w("*"), {w(".init_array.*", Sort::by_init_priority)}),
       in(w("*", Sort::unsorted, Sort::unsorted, {"*crtend.o", "*crtbegin.o"}), {w(".ctors")}),
       in(w("*"), {w(".dtors", Sort::unsorted, Sort::unsorted, {"*crtend.o"}),
                   w(".jcr", Sort::unsorted, Sort::unsorted, {"*crtbegin.o"})}),
       in(w("*", Sort::by_name, Sort::unsorted, {"*skip.o"}), {w(".text")}),
       in(w("lib*.a:start*.o"), {w(".text.start")}), in(w("*t[a-z].o"), {w(".text.*")}),
       in(w("?.o"), {w(".text.?")}), in(w("*"), {w(".text"), w(".text.*")}),
       data(DataWidth::byte, num(1)), data(DataWidth::short_, num(2)),
       data(DataWidth::long_, num(3)), data(DataWidth::quad, num(4)),
       data(DataWidth::squad, un(Operator::negate, num(5))), Fill{num(0x90909090), {}},
       Ignored{"CONSTRUCTORS", {}, {}},
       assertion(bin(Operator::greater_equal, fn(Function::absolute, {dot()}), num(0x10000)),
                 "text lies in rom"),
       assign("etext", dot())},
      "rom");
  // The address before the colon and the load address are separate expressions; the helper leaves
  // both unset.
  text.address = align(0x100);
  text.load_address = num(0x10100);
  text.align = num(16);
  text.subalign = num(4);
  // This is the fill of the whole section and is distinct from the Fill command in its list, which
  // holds 0x90909090.
  text.fill = num(0x90);
  EXPECT_EQ(std::get<OutputSection>(commands[2]), text);

  // A constraint is a field of the section and does not affect its name or its rules.
  OutputSection rodata = section(".rodata", {all(".rodata*")}, "rom");
  rodata.constraint = SectionConstraint::only_if_ro;
  EXPECT_EQ(std::get<OutputSection>(commands[3]), rodata);
  OutputSection data_section = section(".data", {all(".data*")}, "ram");
  data_section.constraint = SectionConstraint::only_if_rw;
  data_section.load_region = "rom";
  EXPECT_EQ(std::get<OutputSection>(commands[4]), data_section);
  // Each pair is a position in the SECTIONS list and the type expected there. Only the type is
  // compared in this loop; the contents of entry 8 are checked after it.
  const std::vector<std::pair<std::size_t, SectionType>> types{{5, SectionType::noload},
                                                               {6, SectionType::copy},
                                                               {7, SectionType::info},
                                                               {8, SectionType::readonly}};
  for (const auto& [index, type] : types)
    EXPECT_EQ(std::get<OutputSection>(commands[index]).type, type);
  EXPECT_EQ(std::get<OutputSection>(commands[8]).commands,
            (std::vector<OutputSectionCommand>{kept(".locked")}));
  // A quoted section name is stored without its quotes.
  EXPECT_EQ(std::get<OutputSection>(commands[9]), section("quoted", {in(w("*"), {w(".quoted")})}));
  EXPECT_EQ(std::get<OutputSection>(commands[10]),
            section("/DISCARD/", {all(".comment"), all(".eh_frame")}));
  EXPECT_EQ(
      std::get<Assert>(commands[11]),
      assertion(bin(Operator::less, named(Function::size_of, ".data"), num(0x10000)), "data fits"));
}

TEST(ScriptParse, ReadsAFileNamedAloneAsAllItsSections) {
  // data.o is followed by "*", which could also begin "*=", so the parser has to look further
  // before it can tell a file name from an assignment.
  const auto value = parse_script("SECTIONS { .text : { data.o *(.text) } }", "alone.ld");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  // at() throws on an empty list, which fails the test instead of reading past the end.
  const auto& text =
      std::get<OutputSection>(std::get<Sections>(value->commands.at(0)).commands.at(0));
  // The rule for the lone file ends where the next pattern begins, giving two rules.
  EXPECT_EQ(text.commands, (std::vector<OutputSectionCommand>{whole("data.o"), all(".text")}));

  // A pattern may start with '[', which no expression does: the name before it is no assignment.
  const auto bracket = parse_script("SECTIONS { .text : { data.o [ab]*.o } }", "bracket.ld");
  ASSERT_TRUE(bracket.has_value()) << bracket.error().to_string();
  const auto& both =
      std::get<OutputSection>(std::get<Sections>(bracket->commands.at(0)).commands.at(0));
  // Neither name has a section list, so each becomes its own whole-file rule, in the order
  // written.
  EXPECT_EQ(both.commands, (std::vector<OutputSectionCommand>{whole("data.o"), whole("[ab]*.o")}));
}

TEST(ScriptParse, RefusesMalformedScriptsWithTheirPlace) {
  for (const auto& script : script_cases::refused()) {
    SCOPED_TRACE(script.name);
    const auto value = script_cases::parse(script.name, script.text, script.includes);
    // If a script is accepted by mistake, the message prints what was read. The assertion also
    // ends the test, so later rows do not run.
    ASSERT_FALSE(value.has_value()) << print_script(*value);
    // The whole message is compared, so a change of wording, line or column must be carried into
    // the table.
    EXPECT_EQ(value.error().to_string(), script.message);
  }
}

TEST(ScriptParse, IncludeErrorsNameTheIncludedFileAndTheChain) {
  const auto& script = script_cases::refused();
  const auto nested = std::ranges::find(script, std::string_view("include_nested_error.ld"),
                                        &script_cases::Refused::name);
  // The iterator is dereferenced next, so a row renamed in the table must stop the test here.
  ASSERT_NE(nested, script.end());
  const auto value = script_cases::parse(nested->name, nested->text, nested->includes);
  ASSERT_FALSE(value.has_value());
  // The error's own place is in the innermost file; the files that led there are listed apart from
  // it.
  EXPECT_EQ(value.error().file, "inner.ld");
  EXPECT_EQ(value.error().line, 1U);
  EXPECT_EQ(value.error().column, 5U);
  // The chain starts with the nearest includer: outer.ld included inner.ld at 2:1 and was itself
  // included at 1:1 of the script.
  EXPECT_EQ(value.error().included_from,
            (std::vector<IncludeSite>{{"outer.ld", 2, 1}, {"include_nested_error.ld", 1, 1}}));
}

TEST(ScriptParse, BoundsTextNestingAndIncludeDepth) {
  struct Case {
    std::string text;
    ScriptLimits limits;
    // An empty message means the script must be accepted.
    std::string message;
  };
  // Opening "a" gives "INCLUDE ax", opening "ax" gives "INCLUDE axx", and so on without end. No
  // name repeats, so only the depth limit can stop the chain.
  const OpenInclude self = [](std::string_view name) -> std::expected<std::string, std::string> {
    // Every file includes a file of a new name, one deeper.
    return "INCLUDE " + std::string(name) + "x\n";
  };
  // Each limit is inclusive: 6 bytes pass a limit of 6, and three parentheses pass a nesting of 3.
  // With a nesting of 2 the third one, at column 7, is refused. Unary operators and the braces of
  // SECTIONS count as levels too. With an include depth of 3 the files a, ax and axx open, and the
  // INCLUDE inside axx is refused.
  const std::vector<Case> cases{
      {"x = 1;",
       {.text_bytes = 5},
       "limits.ld:1:1: script of 6 bytes exceeds the limit of 5 bytes"},
      {"x = 1;", {.text_bytes = 6}, ""},
      {"x = (((1)));", {.nesting = 3}, ""},
      {"x = (((1)));", {.nesting = 2}, "limits.ld:1:7: nesting deeper than 2 levels"},
      {"x = - - -1;", {.nesting = 2}, "limits.ld:1:9: nesting deeper than 2 levels"},
      {"SECTIONS { .a : { *(.a) } }",
       {.nesting = 1},
       "limits.ld:1:17: nesting deeper than 1 levels"},
      {"INCLUDE a",
       {.include_depth = 3},
       "axx:1:1: INCLUDE nested deeper than 3 files (included from ax:1:1) (included from a:1:1) "
       "(included from "
       "limits.ld:1:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All rows get the same opener, though only the INCLUDE row makes use of it.
    const auto value = parse_script(c.text, "limits.ld", self, c.limits);
    // Success maps to the empty string, so one comparison covers accepted and refused rows alike.
    EXPECT_EQ(value ? std::string() : value.error().to_string(), c.message);
  }
  // Deep nesting is refused, not a stack overflow.
  const std::string deep = "x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + ";";
  // No limits are passed, so this checks that the default nesting limit takes effect long before
  // 100000 levels.
  EXPECT_FALSE(parse_script(deep, "deep.ld").has_value());
  // Repeated unary operators nest without any bracket, so the limit has to count them as well.
  const std::string unary = "x = " + std::string(100000, '-') + "1;";
  EXPECT_FALSE(parse_script(unary, "deep.ld").has_value());
}

TEST(ScriptParse, PrintedScriptsReadBackToTheSameValue) {
  for (const auto& script : script_cases::accepted()) {
    SCOPED_TRACE(script.name);
    const auto value = script_cases::parse(script.name, script.text, script.includes);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // Included text has already been merged into the value, so the printed script must stand on
    // its own; it is read back without an opener.
    const std::string printed = print_script(*value);
    const auto again = parse_script(printed, "printed.ld");
    ASSERT_TRUE(again.has_value()) << again.error().to_string() << "\n" << printed;
    // Values are compared, not text, so the printer is free in its layout as long as nothing is
    // lost. A failure shows the printed script.
    EXPECT_EQ(*again, *value) << printed;
  }
}

}  // namespace
