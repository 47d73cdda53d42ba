/*
 * Turns an ElfError into text in two forms: a tagged one for streams and to_string, with the
 * message quoted, and a plain one from message() without tag or quotes. std::visit picks the
 * render or plain overload for the alternative held, so a new alternative needs one of each. The
 * stream operator sets the format once, and the render functions rely on it.
 */
#include "qorm_elf/error.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "plain_format.hpp"

namespace qorm_elf {
namespace {

// Quoted as a C string literal would be, so that a message shows every byte it holds.
void write_quoted(std::ostream& out, std::string_view text) {
  constexpr std::string_view hex_digits = "0123456789abcdef";
  out << '"';
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up is negative: it would pass the test against 0x20
    // and index hex_digits before its start.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\t': out << "\\t"; break;
      case '\r': out << "\\r"; break;
      case '\0': out << "\\0"; break;
      default:
        // Byte 0x1b comes out as \x1b; bytes from 0x80 up are written as they are, so UTF-8 text
        // stays readable.
        if (byte < 0x20 || byte == 0x7f) {
          out << "\\x" << hex_digits[byte >> 4] << hex_digits[byte & 0xf];
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

void render(std::ostream& out, const Io& io) {
  out << "Io(" << io.code.category().name() << ':' << io.code.value() << ", ";
  write_quoted(out, io.code.message());
  out << ')';
}

void render_text(std::ostream& out, std::string_view name, std::string_view text) {
  out << name << '(';
  write_quoted(out, text);
  out << ')';
}

void render(std::ostream& out, const Object& object) { render_text(out, "Object", object.message); }
void render(std::ostream& out, const Tool& tool) { render_text(out, "Tool", tool.message); }
void render(std::ostream& out, const Link& link) { render_text(out, "Link", link.message); }

void render(std::ostream& out, const Json& json) {
  out << "Json(";
  write_quoted(out, json.message);
  out << ", line " << json.line << ", column " << json.column << ')';
}

std::string plain(const Io& io) { return io.code.message(); }
std::string plain(const Object& object) { return std::string(object.message); }
std::string plain(const Tool& tool) { return tool.message; }
std::string plain(const Link& link) { return link.message; }

std::string plain(const Json& json) {
  return json.message + " at line " + std::to_string(json.line) + ", column " +
         std::to_string(json.column);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ElfError& error) {
  // Must outlive the visit: line and column would otherwise follow a caller's std::hex, and a
  // caller's width would pad the first piece written.
  const PlainFormat plain_format(out);
  std::visit([&out](const auto& alternative) { render(out, alternative); }, error);
  return out;
}

std::string to_string(const ElfError& error) {
  std::ostringstream out;
  out << error;
  return std::move(out).str();
}

std::string message(const ElfError& error) {
  return std::visit([](const auto& alternative) { return plain(alternative); }, error);
}

}  // namespace qorm_elf
