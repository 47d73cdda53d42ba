/*
 * Pins the text that streaming an ElfError produces, including its escaping, and the variant
 * behaviour callers can rely on: implicit conversion, alternative order and equality.
 */
#include "qorm_elf/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>
#include <variant>

namespace qorm_elf {
namespace {

std::string rendered(const ElfError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(ElfError, RendersEachAlternativeByNameWithItsPayload) {
  EXPECT_EQ(rendered(Link{"relocation outside section"}), R"(Link("relocation outside section"))");
  EXPECT_EQ(rendered(Tool{"linker script missing"}), R"(Tool("linker script missing"))");
  EXPECT_EQ(rendered(Object{"unsupported ELF class"}), R"(Object("unsupported ELF class"))");
  EXPECT_EQ(rendered(Json{"expected value", 3, 7}), R"(Json("expected value", line 3, column 7))");
  // The number and wording belong to the platform, so the expected text is built from the same
  // error code.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(rendered(Io{missing}),
            "Io(generic:" + std::to_string(missing.value()) + ", \"" + missing.message() + "\")");
}

TEST(ElfError, EscapesQuotesBackslashesAndControlCharacters) {
  constexpr char raw[] = "say \"hi\" \\ a\nb\tc\rd\0e\x1b\x7f\xc3\xa9";
  // The explicit length keeps what follows the embedded NUL; only the literal's own terminator is
  // dropped.
  const std::string text(raw, sizeof raw - 1);
  // The raw parts spell escapes out as visible characters, while the two UTF-8 bytes must come
  // through unchanged.
  EXPECT_EQ(rendered(Link{text}), R"(Link("say \"hi\" \\ a\nb\tc\rd\0e\x1b\x7f)"
                                  "\xc3\xa9"
                                  R"("))");
}

TEST(ElfError, ConvertsImplicitlyAndExposesItsAlternative) {
  const ElfError error = Link{"relocation outside section"};
  // Reordering the variant's alternatives breaks these index checks.
  EXPECT_EQ(error.index(), 4U);
  ASSERT_TRUE(std::holds_alternative<Link>(error));
  EXPECT_EQ(std::get<Link>(error).message, "relocation outside section");
  EXPECT_EQ(ElfError{Tool{"x"}}.index(), 3U);
  // Equal text is not enough: the alternative must match as well.
  EXPECT_NE(ElfError{Tool{"x"}}, ElfError{Link{"x"}});
}

}  // namespace
}  // namespace qorm_elf
