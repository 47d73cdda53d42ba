/*
 * Parses the top level of a linker script into a list of commands, by recursive descent.
 * parse_script sets up the parser and calls Parser::script, which peeks at a token, hands it to
 * command() and appends the result, until the text ends; command() picks a reader by the first
 * word. Tokens are peeked before they are taken, so a reader can be chosen without losing input.
 * The first error ends the parse, so a caller gets either a whole script or one error.
 * parse_symbol_definition sends a single SYMBOL=EXPRESSION text down the same path.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "script/parser.hpp"
#include "script/text.hpp"

// The commands outside SECTIONS, MEMORY, and parse_script itself.
namespace qorm_elf::script::parsing {
namespace {

// Quoted text serves as a name too, though not as a command word, for which command() requires the
// unquoted kind.
bool is_name(const Token& token) {
  return token.kind == lexing::Kind::name || token.kind == lexing::Kind::quoted;
}

template <typename Value>
Result<Command> as_command(Result<Value> read) {
  if (!read) return std::unexpected(read.error());
  return Command{std::move(*read)};
}

// For readers that fill an object in place and return only success or an error; after an error the
// half-filled object is dropped.
template <typename Value>
Result<Command> as_command(const Done& read, Value value) {
  if (!read) return std::unexpected(read.error());
  return Command{std::move(value)};
}

}  // namespace

Done Parser::script(std::vector<Command>& commands) {
  for (;;) {
    const auto token = peek(Mode::script);
    if (!token) return std::unexpected(token.error());
    if (token->kind == lexing::Kind::end) return {};
    // Empty statements are allowed, so extra semicolons between commands do no harm.
    if (token->is(";")) {
      lexer_.take(*token);
      continue;
    }
    // INCLUDE yields no command of its own. The lambda reads with this same function into the same
    // vector, so the included commands stand where the INCLUDE was.
    if (token->is_word("INCLUDE")) {
      lexer_.take(*token);
      if (auto read = include(*token, [&commands](Parser& p) { return p.script(commands); }); !read)
        return read;
      continue;
    }
    auto read = command(*token);
    if (!read) return std::unexpected(read.error());
    commands.push_back(std::move(*read));
  }
}

Result<Command> Parser::command(const Token& token) {
  if (auto unsupported = refuse_unsupported(token); !unsupported) {
    return std::unexpected(unsupported.error());
  }
  // assignment() and assertion() are called without the token being taken here. The readers
  // further down start behind the command word, which is taken once for all of them.
  const auto is_assignment = starts_assignment(token);
  if (!is_assignment) return std::unexpected(is_assignment.error());
  if (*is_assignment) return as_command(assignment(Mode::script));
  if (token.is_word("ASSERT")) return as_command(assertion(false));
  if (token.kind != lexing::Kind::name) {
    return std::unexpected(
        error(token, text::concat("expected a command, found ", lexing::describe(token))));
  }
  const std::string_view word = token.text;
  lexer_.take(token);
  if (word == "MEMORY") {
    Memory memory;
    // The read has to be a statement of its own. The order in which arguments are evaluated is not
    // fixed, so with the call inside as_command() the object could be moved away before it is
    // filled. `this->` is needed because the local variable hides the method.
    const Done read = this->memory(memory);
    return as_command(read, std::move(memory));
  }
  if (word == "SECTIONS") {
    Sections sections;
    const Done read = this->sections(sections);
    return as_command(read, std::move(sections));
  }
  if (word == "FORCE_COMMON_ALLOCATION") return Command{ForceCommonAllocation{}};
  if (word == "INPUT" || word == "GROUP") {
    Input input;
    // INPUT and GROUP share one reader and one type; this flag is what tells them apart later.
    input.group = word == "GROUP";
    if (auto open = expect("(", word, Mode::script); !open) return std::unexpected(open.error());
    const Done read = input_files(input, false);
    return as_command(read, std::move(input));
  }
  if (word == "REGION_ALIAS") return as_command(region_alias());
  return names_command(token);
}

Result<RegionAlias> Parser::region_alias() {
  // Only the two names are read; whether the region exists is not checked here.
  if (auto open = expect("(", "REGION_ALIAS", Mode::script); !open)
    return std::unexpected(open.error());
  auto alias = name(Mode::script, "an alias within REGION_ALIAS()");
  if (!alias) return std::unexpected(alias.error());
  if (auto comma = expect(",", "the alias of REGION_ALIAS", Mode::script); !comma) {
    return std::unexpected(comma.error());
  }
  auto region = name(Mode::script, "a memory region within REGION_ALIAS()");
  if (!region) return std::unexpected(region.error());
  if (auto close = expect(")", "the region of REGION_ALIAS", Mode::script); !close) {
    return std::unexpected(close.error());
  }
  return RegionAlias{.alias = std::move(*alias), .region = std::move(*region)};
}

// The commands whose argument is a list of names.
Result<Command> Parser::names_command(const Token& token) {
  const std::string_view word = token.text;
  const bool single = word == "ENTRY" || word == "SEARCH_DIR" || word == "OUTPUT" ||
                      word == "OUTPUT_ARCH" || word == "TARGET";
  // Tested before the `(`, so an unknown word is reported as no command and not as a missing
  // parenthesis.
  if (!single && word != "EXTERN" && word != "NOCROSSREFS" && word != "OUTPUT_FORMAT") {
    return std::unexpected(
        error(token, text::concat("expected a command, found ", lexing::describe(token))));
  }
  if (auto open = expect("(", word, Mode::script); !open) return std::unexpected(open.error());
  auto names = name_list(word);
  if (!names) return std::unexpected(names.error());
  const bool separated = word == "OUTPUT_FORMAT";
  // The count is known only once the list is read. `ENTRY(a b)` fails here with two names;
  // OUTPUT_FORMAT passes with one or three and fails with two. EXTERN and NOCROSSREFS take one or
  // more.
  if ((single && names->size() != 1) || (separated && names->size() != 1 && names->size() != 3)) {
    return std::unexpected(
        error(token, text::concat(word, " takes ", single ? "one name" : "one or three names")));
  }
  if (word == "ENTRY") return Command{Entry{std::move(names->front())}};
  if (word == "SEARCH_DIR") return Command{SearchDir{std::move(names->front())}};
  if (word == "OUTPUT") return Command{Output{std::move(names->front())}};
  if (word == "EXTERN") return Command{Extern{std::move(*names)}};
  if (word == "NOCROSSREFS") return Command{NoCrossRefs{std::move(*names)}};
  // OUTPUT_FORMAT, OUTPUT_ARCH and TARGET end up here, kept with their names and location.
  return Command{Ignored{
      .command = std::string(word), .arguments = std::move(*names), .location = location(token)}};
}

// Names up to ')', separated by blanks or commas (in GNU ld, a comma written against a name is
// part of it). OUTPUT_FORMAT's are separated by commas alone.
Result<std::vector<std::string>> Parser::name_list(std::string_view command) {
  std::vector<std::string> names;
  const bool commas = command == "OUTPUT_FORMAT";
  for (;;) {
    const auto token = peek(Mode::script);
    if (!token) return std::unexpected(token.error());
    // A list needs at least one name: in `EXTERN()` the `)` is not taken here but goes on to
    // name(), which asks for a name.
    if (token->is(")") && !names.empty()) {
      lexer_.take(*token);
      return names;
    }
    // After a comma the loop goes straight on to name(), so a second comma or a `)` in that place
    // is not skipped.
    if (!names.empty() && token->is(",")) {
      lexer_.take(*token);
    } else if (!names.empty() && commas) {
      return std::unexpected(error(*token, text::concat("expected ',' or ')' within ", command,
                                                        "(), found ", lexing::describe(*token))));
    }
    auto read = name(Mode::script, text::concat("a name within ", command, "()"));
    if (!read) return std::unexpected(read.error());
    names.push_back(std::move(*read));
  }
}

Done Parser::input_files(Input& input, bool as_needed) {
  for (;;) {
    const auto token = peek(Mode::script);
    if (!token) return std::unexpected(token.error());
    // Looser than name_list(): each comma is skipped by itself, so `a,,b` and `a,)` are both
    // accepted. Before the first file neither sign is, so `INPUT()` ends in the error below.
    if ((token->is(")") || token->is(",")) && !input.files.empty()) {
      lexer_.take(*token);
      if (token->is(")")) return {};
      continue;
    }
    if (token->is_word("AS_NEEDED") && !as_needed) {
      lexer_.take(*token);
      if (auto open = expect("(", "AS_NEEDED", Mode::script); !open) return open;
      // The nested call adds to the same Input and takes the `)` of AS_NEEDED, which leaves the
      // outer `)` to this loop. With the flag set, a further AS_NEEDED has no special meaning and
      // goes on to the test for a file name.
      if (auto read = input_files(input, true); !read) return read;
      continue;
    }
    if (!is_name(*token)) {
      return std::unexpected(
          error(*token, text::concat("expected a file within ", input.group ? "GROUP" : "INPUT",
                                     "(), found ", lexing::describe(*token))));
    }
    lexer_.take(*token);
    add_input_file(input, *token, as_needed);
  }
}

// A file of INPUT or GROUP; `-lNAME` names the library NAME.
void Parser::add_input_file(Input& input, const Token& token, bool as_needed) {
  // `-lc` gives the name `c` with the library flag set. Quoted text is taken as a plain file name,
  // even if it begins with `-l`.
  const bool library = token.kind == lexing::Kind::name && token.text.starts_with("-l");
  input.files.push_back({.name = std::string(library ? token.text.substr(2) : token.text),
                         .library = library,
                         .as_needed = as_needed});
}

Done Parser::memory(Memory& memory) {
  if (auto open = expect("{", "MEMORY", Mode::script); !open) return open;
  return memory_regions(memory.regions, true);
}

Done Parser::memory_regions(std::vector<MemoryRegion>& regions, bool braced) {
  // The last callback reads more regions into the same vector with `braced` false, as a nested
  // list has no braces of its own.
  return items(
      braced, "MEMORY", Mode::script,
      [&regions](Parser& p, const Token& /*token*/) { return append(regions, p.memory_region()); },
      [&regions](Parser& p) { return p.memory_regions(regions, false); });
}

// `NAME [(ATTRIBUTES)] : ORIGIN = EXPR [,] LENGTH = EXPR`, with `org`/`o` and `len`/`l`.
Result<MemoryRegion> Parser::memory_region() {
  // Peeked for its location, since name() returns only the text.
  const auto first = peek(Mode::script);
  if (!first) return std::unexpected(first.error());
  auto region_name = name(Mode::script, "a memory region");
  if (!region_name) return std::unexpected(region_name.error());
  MemoryRegion region;
  region.name = std::move(*region_name);
  region.location = location(*first);
  if (auto attributes = region_attributes(region); !attributes)
    return std::unexpected(attributes.error());
  if (auto colon = expect(":", text::concat("memory region ", region.name), Mode::script); !colon) {
    return std::unexpected(colon.error());
  }
  if (auto origin = region_value({"ORIGIN", "org", "o"}, region.origin); !origin) {
    return std::unexpected(origin.error());
  }
  // The comma is optional, so only a failure to read matters here, not whether one was found.
  if (auto comma = accept(",", Mode::expression); !comma) return std::unexpected(comma.error());
  if (auto length = region_value({"LENGTH", "len", "l"}, region.length); !length) {
    return std::unexpected(length.error());
  }
  return region;
}

// `(ATTRIBUTES)`, read character by character as GNU ld does, blanks skipped.
Done Parser::region_attributes(MemoryRegion& region) {
  auto open = accept("(", Mode::script);
  if (!open) return std::unexpected(open.error());
  // Without a `(` the region has no attributes, and nothing is an error.
  if (!*open) return {};
  const std::string_view text = lexer_.text();
  std::size_t at = lexer_.position();
  // Works on the raw text behind the `(`, not on tokens. `(rx !w)` gives the attributes `rx!w`;
  // letters keep their case and order, and repeats are kept. A comment is not skipped but refused
  // at its `/`.
  for (; at < text.size() && text[at] != ')'; ++at) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (std::string_view("rRwWxXaAiIlL!").find(c) == std::string_view::npos) {
      return std::unexpected(
          error(lexer_.error_at(at, text::concat("invalid region attribute '", c, "'"))));
    }
    region.attributes.push_back(c);
  }
  // Tested before the empty case, so that a `(` at the end of the text is reported as unclosed.
  if (at == text.size()) {
    return std::unexpected(error(
        lexer_.error_at(at, "expected ')' closing the region attributes, found end of file")));
  }
  if (region.attributes.empty()) {
    return std::unexpected(error(lexer_.error_at(at, "no region attributes within '()'")));
  }
  // The loop moved only its own index, so the lexer must be set behind the `)`; otherwise it would
  // read the attributes again as tokens.
  lexer_.skip_to(at + 1);
  return {};
}

// `WORD = EXPR`, WORD one of the spellings of ORIGIN or LENGTH.
Done Parser::region_value(const std::array<std::string_view, 3>& words, Expression& into) {
  const auto token = next(Mode::script);
  if (!token) return std::unexpected(token.error());
  // The spelling has to match exactly and be unquoted, so `origin` is refused. The message uses
  // words[0], which is why callers put the long spelling first.
  if (std::ranges::find(words, token->text) == words.end() || token->kind != lexing::Kind::name) {
    return std::unexpected(
        error(*token, text::concat("expected ", words[0], " of the memory region, found ",
                                   lexing::describe(*token))));
  }
  if (auto equals = expect("=", token->text, Mode::expression); !equals) return equals;
  auto read = expression();
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

}  // namespace qorm_elf::script::parsing

namespace qorm_elf::script {

std::string ScriptError::to_string() const {
  std::string text = text::concat(file, ":", line, ":", column, ": ", message);
  // Each site adds its own suffix, as in `b.ld:3:5: message (included from a.ld:2:1)`.
  for (const auto& site : included_from) {
    text += text::concat(" (included from ", site.file, ":", site.line, ":", site.column, ")");
  }
  return text;
}

std::expected<Script, ScriptError> parse_script(std::string_view text, std::string_view file,
                                                const OpenInclude& open_include,
                                                const ScriptLimits& limits) {
  // The parser gets pointers to open_include and limits, so both must outlive it, as they do
  // within this call.
  parsing::Parser parser(text, {.open_include = &open_include,
                                .limits = &limits,
                                .files = {std::string(file)},
                                .included_from = {}});
  // The size is checked before the first token is read.
  if (auto size = parser.check_size(); !size) return std::unexpected(size.error());
  Script script;
  if (auto read = parser.script(script.commands); !read) return std::unexpected(read.error());
  return script;
}

std::expected<Assignment, ScriptError> parse_symbol_definition(std::string_view definition,
                                                               std::string_view file) {
  const std::size_t equals = definition.find('=');
  const auto refused = [&](std::string message) {
    return std::unexpected(ScriptError{.message = std::move(message),
                                       .file = std::string(file),
                                       .line = 1,
                                       .column = 1,
                                       .included_from = {}});
  };
  // `abc` has no `=` and `=5` has no symbol; neither reaches the parser.
  if (equals == std::string_view::npos || equals == 0) {
    return refused(text::concat("expected SYMBOL=EXPRESSION, found '", definition, "'"));
  }
  const std::string_view symbol = definition.substr(0, equals);
  // The split is at the first `=`, so `ab=1` is parsed as `ab = 1;`.
  const std::string text = text::concat(symbol, " = ", definition.substr(equals + 1), ";");
  auto read = parse_script(text, file);
  if (!read) {
    // A column past ` = ` is one of the definition as written, where `=` stands alone.
    ScriptError error = std::move(read.error());
    // For `ab=1` the `1` is at column 6 of the parsed text; 6 is greater than 2 + 3, so it becomes
    // 4, its column in the definition.
    if (error.column > symbol.size() + 3) error.column -= 2;
    return std::unexpected(std::move(error));
  }
  // What the expression held besides one expression (`1; ENTRY(x)`) is not a definition.
  auto* assignment =
      read->commands.size() == 1 ? std::get_if<Assignment>(&read->commands.front()) : nullptr;
  // `a=1;b=2` gives two commands and is refused, while `a=1;` passes, as script() skips the extra
  // semicolon. Comparing the symbol refuses `PROVIDE(a=1)`, where the part before the `=` is
  // `PROVIDE(a` and not `a`.
  if (assignment == nullptr || assignment->symbol != symbol ||
      assignment->visibility != Visibility::plain) {
    return refused(
        text::concat("expected one symbol and one expression, found '", definition, "'"));
  }
  return std::move(*assignment);
}

}  // namespace qorm_elf::script
