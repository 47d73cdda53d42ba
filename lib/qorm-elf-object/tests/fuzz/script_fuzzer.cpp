// Any text into the script parser, with a small INCLUDE file of the fuzzer's own. Nothing may
// crash or trip a sanitizer; every refusal names a line and column within its file; a script
// read is printed and read again to the same value, evaluated over a fixed layout, where an
// error too names a place (but for rounds that never settle, which belong to no one line), and
// a fixed object is linked through it under a small image limit, every refusal saying why.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/script.hpp"
#include "qorm_elf/script_eval.hpp"
#include "support/elf_writer.hpp"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fputs("script parser: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  __builtin_trap();
}

// Two sections, one input symbol and `.` at the end of .data: enough for every builtin.
qorm_elf::script::Environment fixed_environment() {
  using qorm_elf::script::SectionFacts;
  using qorm_elf::script::Value;
  qorm_elf::script::Environment environment;
  environment.section = [](std::string_view name) -> std::optional<SectionFacts> {
    if (name == ".text")
      return SectionFacts{.address = 0x1000, .load_address = 0x8000, .size = 0x40};
    if (name == ".data")
      return SectionFacts{.address = 0x2000, .load_address = 0x2000, .size = 8, .alignment = 8};
    return std::nullopt;
  };
  environment.symbol = [](std::string_view name) -> std::optional<qorm_elf::script::InputSymbol> {
    if (name == "_start")
      return qorm_elf::script::InputSymbol{.value = Value{.offset = 0, .section = ".text"}};
    return std::nullopt;
  };
  environment.dot = Value{.offset = 8, .section = ".data"};
  return environment;
}

void evaluate(const qorm_elf::script::Script& script) {
  static const qorm_elf::script::Environment environment = fixed_environment();
  const qorm_elf::script::EvaluationLimits limits{.nesting = 64, .passes = 16};
  const auto evaluated = qorm_elf::script::evaluate_script(script, environment, limits);
  if (evaluated) return;
  const auto& error = evaluated.error();
  if (error.message.starts_with("symbol values do not settle")) return;
  check(error.location.line >= 1 && error.location.column >= 1,
        "an evaluation error without a place");
}

// Code, data, bss, a vector table, a common and a reference to a script's symbol: what scripts
// place.
std::vector<std::uint8_t> fixed_object() {
  elf_writer::Object object;
  object.elf_class = elf_writer::Class::elf32;
  const auto add = [&](std::string name, std::uint32_t type, std::uint64_t flags) {
    object.sections.push_back({.name = std::move(name),
                               .type = type,
                               .flags = flags,
                               .addralign = 4,
                               .bytes = type == SHT_NOBITS ? std::vector<std::uint8_t>{}
                                                           : std::vector<std::uint8_t>(8, 0),
                               .nobits_size = type == SHT_NOBITS ? 16U : 0U});
  };
  add(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
  add(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE);
  add(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE);
  add(".vectors", SHT_PROGBITS, SHF_ALLOC);
  object.sections.push_back({.name = ".rel.text",
                             .type = SHT_REL,
                             .addralign = 4,
                             .target = 1,
                             .relocations = {{.offset = 0, .type = 4, .symbol = 3}}});
  object.symbols.push_back({.name = "_start", .binding = STB_GLOBAL, .section = 1});
  object.symbols.push_back(
      {.name = "cm", .binding = STB_GLOBAL, .section = SHN_COMMON, .value = 4, .size = 8});
  object.symbols.push_back({.name = "_estack", .binding = STB_GLOBAL});
  return elf_writer::write(object).bytes;
}

void link(qorm_elf::script::Script script) {
  static const std::vector<std::uint8_t> object = fixed_object();
  const std::vector<qorm_elf::LinkInput> inputs{{.name = "fixed.o", .bytes = object}};
  qorm_elf::LinkOptions options;
  options.image_limit = std::uint64_t{1} << 16;  // small: each of many passes may fill this much
  options.scripts.push_back(std::move(script));
  const auto linked = qorm_elf::link(inputs, 0, options);
  if (linked) return;
  const qorm_elf::LinkError& error = linked.error();
  check(error.input || error.error || error.script || !error.overflows.empty() ||
            !error.problems.empty() || !error.duplicates.empty(),
        "a link refused without a reason");
  if (error.script && !error.script->message.starts_with("the layout does not settle")) {
    check(error.script->location.line >= 1, "a layout error without a place");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data),
                              size);  // NOLINT(*-reinterpret-cast)
  // The text itself is the only file INCLUDE finds: including it again is a loop.
  const qorm_elf::script::OpenInclude open =
      [text](std::string_view name) -> std::expected<std::string, std::string> {
    if (name == "self.ld") return std::string(text);
    if (name == "memory.ld") return std::string("ram (rwx) : ORIGIN = 0, LENGTH = 1K\n");
    return std::unexpected("no such file");
  };
  const qorm_elf::script::ScriptLimits limits{
      .text_bytes = 1 << 16, .nesting = 64, .include_depth = 4};
  const auto script = qorm_elf::script::parse_script(text, "fuzz.ld", open, limits);
  if (!script) {
    check(script.error().line >= 1 && script.error().column >= 1, "a refusal without a place");
    check(!script.error().message.empty(), "a refusal without a message");
    return 0;
  }
  const std::string printed = qorm_elf::script::print_script(*script);
  const auto again = qorm_elf::script::parse_script(printed, "printed.ld", {}, limits);
  if (!again) {
    std::fputs((again.error().to_string() + "\n" + printed).c_str(), stderr);
  }
  check(again.has_value(), "printed, it is refused");
  check(*again == *script, "printed, it reads back differently");
  evaluate(*script);
  link(std::move(*script));
  return 0;
}
