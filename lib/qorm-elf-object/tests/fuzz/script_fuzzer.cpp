// Any text into the script parser, with a small INCLUDE file of the fuzzer's own. Nothing may
// crash or trip a sanitizer; every refusal names a line and column within its file; a script
// read is printed and read again to the same value, and evaluated over a fixed layout, where an
// error too names a place (but for rounds that never settle, which belong to no one line).
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qorm_elf/script.hpp"
#include "qorm_elf/script_eval.hpp"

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
  return 0;
}
