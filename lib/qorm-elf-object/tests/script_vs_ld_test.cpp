// GNU ld reads the same scripts: every script the parser accepts links under
// `ld -m elf_i386 -static -nostdlib -T` over a tiny i386 object, and every script it refuses
// fails there too, apart from the refusals that are the parser's own choice: GNU ld reads a
// number past 64 bits, `08` (as 0), `102b` (as 2), a bare `0x`, a quote never closed and a stray
// control byte, and takes OVERLAY, PHDRS, INSERT and VERSION, which this parser refuses by name.
#include <gtest/gtest.h>

#include <algorithm>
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

// GNU ld's own default scripts (`ld --verbose`), less the DATA_SEGMENT_* lines this parser
// refuses by name, are read and printed back to the same value.
TEST_F(GnuLd, ReadsItsOwnDefaultScripts) {
  for (const std::string emulation : {"elf_i386", "elf_x86_64"}) {
    SCOPED_TRACE(emulation);
    const auto verbose = run("ld -m " + emulation + " --verbose");
    ASSERT_EQ(verbose.status, 0) << verbose.output;
    std::string script;
    bool within = false;
    for (std::size_t at = 0; at < verbose.output.size();) {
      const std::size_t end = std::min(verbose.output.find('\n', at), verbose.output.size());
      const std::string_view line = std::string_view(verbose.output).substr(at, end - at);
      at = end + 1;
      if (line.starts_with("======")) {
        within = !within;
      } else if (within && line.find("DATA_SEGMENT_") == std::string_view::npos) {
        script.append(line).push_back('\n');
      }
    }
    ASSERT_GT(script.size(), 1000U) << verbose.output;
    const auto value = qorm_elf::script::parse_script(script, emulation + ".ld");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    const auto again =
        qorm_elf::script::parse_script(qorm_elf::script::print_script(*value), "printed.ld");
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, *value);
  }
}

}  // namespace
