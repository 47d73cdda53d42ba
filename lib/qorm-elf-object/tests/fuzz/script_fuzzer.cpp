// Any text into the script parser, with a small INCLUDE file of the fuzzer's own. Nothing may
// crash or trip a sanitizer; every refusal names a line and column within its file; and a
// script read is printed and read again to the same value.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "qorm_elf/script.hpp"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fputs("script parser: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  __builtin_trap();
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
  return 0;
}
