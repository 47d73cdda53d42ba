// GNU ld reads the same scripts: every script the parser accepts links under
// `ld -m elf_i386 -static -nostdlib -T` over a tiny i386 object, and every script it refuses
// fails there too, apart from the refusals that are the parser's own choice: GNU ld reads a
// number past 64 bits, `08` (as 0), `102b` (as 2), a bare `0x`, a quote never closed and a stray
// control byte, and takes OVERLAY, PHDRS, INSERT and VERSION, which this parser refuses by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/external_tools.hpp"
#include "support/script_cases.hpp"

namespace {

namespace fs = std::filesystem;
using external_tools::run;

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()),
          text.size()};  // NOLINT(*-reinterpret-cast)
}

// A directory holding the object, the files the scripts name (an empty extra object, empty
// libraries), ready for one script at a time.
class GnuLd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!external_tools::installed("ld") || !external_tools::installed("as") ||
        !external_tools::installed("ar")) {
      GTEST_SKIP() << "GNU ld, as or ar is not on PATH (Debian package binutils)";
    }
    ASSERT_FALSE(directory_.path().empty());
    write("start.s", ".text\n.globl _start\n_start: nop\n.data\n.long 1\n");
    write("extra.s", "");
    const std::string in = "cd '" + directory_.path().string() + "' && ";
    const auto assembled =
        run(in +
            "as --32 start.s -o start.o && as --32 extra.s -o extra.o && "
            "ar rc libc.a extra.o && ar rc libm.a extra.o && ar rc libgcc.a extra.o");
    ASSERT_EQ(assembled.status, 0) << assembled.output;
  }

  void write(const std::string& name, std::string_view text) {
    external_tools::write_file(directory_.path() / name, bytes_of(text));
  }

  // Whether ld links the object under the script, INCLUDE finding its files in the directory.
  external_tools::Ran link(std::string_view name, std::string_view text,
                           const std::vector<script_cases::File>& includes) {
    for (const auto& include : includes) write(std::string(include.name), include.text);
    write(std::string(name), text);
    const auto ran = run("cd '" + directory_.path().string() +
                         "' && ld -m elf_i386 -static -nostdlib -L . -T '" + std::string(name) +
                         "' start.o -o linked 2>&1");
    for (const auto& include : includes) fs::remove(directory_.path() / include.name);
    return ran;
  }

  external_tools::TemporaryDirectory directory_;
};

TEST_F(GnuLd, LinksUnderEveryScriptTheParserAccepts) {
  for (const auto& script : script_cases::accepted()) {
    SCOPED_TRACE(script.name);
    ASSERT_TRUE(script_cases::parse(script.name, script.text, script.includes).has_value());
    const auto linked = link(script.name, script.text, script.includes);
    EXPECT_EQ(linked.status, 0) << linked.output;
  }
}

TEST_F(GnuLd, RefusesTheScriptsTheParserRefusesUnlessTheRowSaysOtherwise) {
  for (const auto& script : script_cases::refused()) {
    SCOPED_TRACE(script.name);
    ASSERT_FALSE(script_cases::parse(script.name, script.text, script.includes).has_value());
    const auto linked = link(script.name, script.text, script.includes);
    if (script.ld_accepts) {
      EXPECT_EQ(linked.status, 0) << "GNU ld refuses it too: the row's mark is wrong\n"
                                  << linked.output;
    } else {
      EXPECT_NE(linked.status, 0) << "GNU ld links under it";
    }
  }
}

}  // namespace
