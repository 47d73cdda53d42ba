/*
 * Pins down the two text forms of an ElfError. The stream operator and to_string give the
 * alternative's name with its payload quoted and escaped, while message gives the plain text with
 * nothing escaped. Most tests go through rendered, which captures the stream operator's output.
 * The last test fixes the order of the variant's alternatives and how they compare.
 */
#include "qorm_elf/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace qorm_elf {
namespace {

// Taking an ElfError makes each alternative convert to the variant first, so the variant's own
// operator is what prints it.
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
  // The number and wording of this error depend on the platform, so the expected text is built
  // from the error code itself.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(rendered(Io{missing}),
            "Io(generic:" + std::to_string(missing.value()) + ", \"" + missing.message() + "\")");
}

TEST(ElfError, EscapesQuotesBackslashesAndControlCharacters) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded null, which would end a plain C string. The
  // final two bytes are a UTF-8 letter and must pass through unescaped.
  const std::string text = "say \"hi\" \\ a\nb\tc\rd\0e\x1b\x7f\xc3\xa9"s;
  // The raw pieces hold the escapes as they are shown; the middle piece is an ordinary literal, so
  // that it yields the two real bytes.
  EXPECT_EQ(rendered(Link{text}), R"(Link("say \"hi\" \\ a\nb\tc\rd\0e\x1b\x7f)"
                                  "\xc3\xa9"
                                  R"("))");
}

// Every control byte, DEL, and the printable bytes next to them and to the escaped ones.
TEST(ElfError, RendersEveryControlByteAsItsEscape) {
  struct Byte {
    char byte;
    const char* shown;
  };
  // Only null, tab, newline and carriage return have short escapes among the control bytes; the
  // others take two lowercase hex digits.
  const std::vector<Byte> bytes{
      {'\x00', R"(\0)"},   {'\x01', R"(\x01)"}, {'\x02', R"(\x02)"}, {'\x03', R"(\x03)"},
      {'\x04', R"(\x04)"}, {'\x05', R"(\x05)"}, {'\x06', R"(\x06)"}, {'\x07', R"(\x07)"},
      {'\x08', R"(\x08)"}, {'\x09', R"(\t)"},   {'\x0a', R"(\n)"},   {'\x0b', R"(\x0b)"},
      {'\x0c', R"(\x0c)"}, {'\x0d', R"(\r)"},   {'\x0e', R"(\x0e)"}, {'\x0f', R"(\x0f)"},
      {'\x10', R"(\x10)"}, {'\x11', R"(\x11)"}, {'\x12', R"(\x12)"}, {'\x13', R"(\x13)"},
      {'\x14', R"(\x14)"}, {'\x15', R"(\x15)"}, {'\x16', R"(\x16)"}, {'\x17', R"(\x17)"},
      {'\x18', R"(\x18)"}, {'\x19', R"(\x19)"}, {'\x1a', R"(\x1a)"}, {'\x1b', R"(\x1b)"},
      {'\x1c', R"(\x1c)"}, {'\x1d', R"(\x1d)"}, {'\x1e', R"(\x1e)"}, {'\x1f', R"(\x1f)"},
      {'\x7f', R"(\x7f)"}, {' ', " "},          {'!', "!"},          {'~', "~"},
      {'"', R"(\")"},      {'\\', R"(\\)"},     {'#', "#"},          {'[', "["},
      {']', "]"},
  };
  for (const Byte& b : bytes) {
    // Building the string from a count and a character keeps the null byte as a string of length
    // one.
    EXPECT_EQ(rendered(Tool{std::string(1, b.byte)}), std::string("Tool(\"") + b.shown + "\")")
        << "byte 0x" << std::hex << static_cast<int>(static_cast<unsigned char>(b.byte));
  }
}

TEST(ElfError, GivesEachAlternativesPlainTextAndItsRendering) {
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // Each pair holds an error and its plain message. The Tool text keeps its quotes and newline as
  // they are, and the Json text gains its position.
  const std::vector<std::pair<ElfError, std::string>> errors{
      {Link{"relocation outside section"}, "relocation outside section"},
      {Tool{"say \"hi\"\n"}, "say \"hi\"\n"},
      {Object{"unsupported ELF class"}, "unsupported ELF class"},
      {Json{"expected value", 3, 7}, "expected value at line 3, column 7"},
      {Io{missing}, missing.message()},
  };
  for (const auto& [error, text] : errors) {
    EXPECT_EQ(message(error), text) << rendered(error);
    EXPECT_EQ(to_string(error), rendered(error));
  }
}

TEST(ElfError, ConvertsImplicitlyAndExposesItsAlternative) {
  const ElfError error = Link{"relocation outside section"};
  // Reordering the variant's alternatives changes these indexes and fails here.
  EXPECT_EQ(error.index(), 4U);
  ASSERT_TRUE(std::holds_alternative<Link>(error));
  EXPECT_EQ(std::get<Link>(error).message, "relocation outside section");
  EXPECT_EQ(ElfError{Tool{"x"}}.index(), 3U);
  // The payloads are equal, so only the alternative tells the two apart.
  EXPECT_NE(ElfError{Tool{"x"}}, ElfError{Link{"x"}});
}

}  // namespace
}  // namespace qorm_elf
