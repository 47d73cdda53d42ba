/*
 * Reads the body of SECTIONS into output sections and the assignments and assertions between them.
 * sections() opens the block, and sections_command() sorts out each statement; an output section
 * is then filled in three steps: head, braced body, tail. The methods share one lexer: peek()
 * looks ahead and lexer_.take() moves past a token. The mode given at each step decides how the
 * coming text is split into tokens, so it is part of the grammar. A failed step returns its error
 * at once, and the value being built is dropped.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "script/parser.hpp"
#include "script/text.hpp"

// SECTIONS: output sections, their input section rules, data and assignments.
namespace qorm_elf::script::parsing {
namespace {

// The tables here are used both ways: lookup() goes from word to value while parsing, and
// word_of() from value to word for the printer. The normal type has no entry, so callers must not
// ask for its text.
constexpr std::array<std::pair<std::string_view, SectionType>, 4> section_types{{
    {"NOLOAD", SectionType::noload},
    {"COPY", SectionType::copy},
    {"INFO", SectionType::info},
    {"READONLY", SectionType::readonly},
}};

// Two words give by_name, so a script may use either, but the value does not record which one was
// read. Unsorted has no word.
constexpr std::array<std::pair<std::string_view, Sort>, 5> sort_words{{
    {"SORT_BY_NAME", Sort::by_name},
    {"SORT", Sort::by_name},
    {"SORT_BY_ALIGNMENT", Sort::by_alignment},
    {"SORT_BY_INIT_PRIORITY", Sort::by_init_priority},
    {"SORT_NONE", Sort::none},
}};

constexpr std::array<std::pair<std::string_view, DataWidth>, 5> data_words{{
    {"BYTE", DataWidth::byte},
    {"SHORT", DataWidth::short_},
    {"LONG", DataWidth::long_},
    {"QUAD", DataWidth::quad},
    {"SQUAD", DataWidth::squad},
}};

// Returns a pointer into the table, or null when the token is none of its words. The binding is by
// reference and the tables are static, so the pointer stays valid after the call.
template <typename Table>
const auto* lookup(const Table& table, const Token& token) {
  const decltype(table.front().second)* found = nullptr;
  for (const auto& [word, value] : table) {
    if (token.is_word(word)) found = &value;
  }
  return found;
}

}  // namespace

std::string_view sort_text(Sort sort) { return word_of(sort_words, sort); }
std::string_view section_type_text(SectionType type) { return word_of(section_types, type); }
std::string_view data_text(DataWidth width) { return word_of(data_words, width); }

Done Parser::sections(Sections& sections) {
  // The brace is peeked before expect() takes it, because enter() needs the token.
  const auto brace = peek(Mode::wildcard);
  if (!brace) return std::unexpected(brace.error());
  if (auto open = expect("{", "SECTIONS", Mode::wildcard); !open) return open;
  if (auto entered = enter(*brace); !entered) return entered;
  // The guard is made only once enter() has succeeded, and it lasts until the commands have been
  // read.
  const Nesting nesting(*this);
  return sections_commands(sections.commands, true);
}

// Both callbacks append to the same vector, so commands read through the second, without braces of
// their own, land in order among the others.
Done Parser::sections_commands(std::vector<SectionsCommand>& commands, bool braced) {
  return items(
      braced, "SECTIONS", Mode::wildcard,
      [&commands](Parser& p, const Token& token) { return p.sections_command(commands, token); },
      [&commands](Parser& p) { return p.sections_commands(commands, false); });
}

Done Parser::sections_command(std::vector<SectionsCommand>& commands, const Token& token) {
  if (token.is_word("ASSERT")) {
    auto read = assertion(false);
    if (!read) return std::unexpected(read.error());
    commands.emplace_back(std::move(*read));
    // The semicolon is optional here, unlike after an ASSERT within an output section, so its
    // absence is no error.
    auto semicolon = accept(";", Mode::wildcard);
    if (!semicolon) return std::unexpected(semicolon.error());
    return {};
  }
  // A name can open either an assignment or an output section, and only the token after it tells
  // which: `foo = 1;` against `foo : {`. This must come before the token is taken.
  const auto is_assignment = starts_assignment(token);
  if (!is_assignment) return std::unexpected(is_assignment.error());
  if (*is_assignment) return append(commands, assignment(Mode::wildcard));
  if (token.kind != lexing::Kind::name && token.kind != lexing::Kind::quoted) {
    return std::unexpected(
        error(token, text::concat("expected an output section or an assignment, found ",
                                  lexing::describe(token))));
  }
  // The token was only peeked so far. output_section() starts after the name, whereas assertion()
  // and assignment() read their first token themselves.
  lexer_.take(token);
  return append(commands, output_section(token));
}

// Expects the name to be taken already, and leaves the lexer after the optional tail.
Result<OutputSection> Parser::output_section(const Token& name_token) {
  OutputSection section;
  section.name = std::string(name_token.text);
  section.location = location(name_token);
  if (auto head = output_section_head(section); !head) return std::unexpected(head.error());
  const auto brace = peek(Mode::wildcard);
  if (!brace) return std::unexpected(brace.error());
  if (auto open = expect("{", text::concat("output section ", section.name), Mode::wildcard);
      !open) {
    return std::unexpected(open.error());
  }
  {
    // The inner scope ends the nesting with the closing brace, so the tail is read at the outer
    // level again.
    if (auto entered = enter(*brace); !entered) return std::unexpected(entered.error());
    const Nesting nesting(*this);
    if (auto body = output_section_commands(section.commands, true); !body)
      return std::unexpected(body.error());
  }
  if (auto tail = output_section_tail(section); !tail) return std::unexpected(tail.error());
  return section;
}

// `(TYPE)` when `open` begins one, taken; null when it does not (an address may begin with '(').
Result<const SectionType*> Parser::section_type(const Token& open) {
  // Nothing is taken until all three tokens match. `(NOLOAD)` gives its type, while `(0x1000 + 4)`
  // stops at the first word and `(COPY + 4)` at the missing ')'. Both of those return null with
  // the lexer unmoved, so the caller can read the text as an address.
  if (!open.is("(")) return nullptr;
  const auto word = peek_after(open, Mode::script);
  if (!word) return std::unexpected(word.error());
  if (auto unsupported = refuse_unsupported(*word); !unsupported)
    return std::unexpected(unsupported.error());
  const auto* type = lookup(section_types, *word);
  if (type == nullptr) return nullptr;
  const auto close = peek_after(*word, Mode::script);
  if (!close) return std::unexpected(close.error());
  if (!close->is(")")) return nullptr;
  lexer_.take(*close);
  return type;
}

// `WORD(EXPR)` when WORD comes next.
Done Parser::optional_argument(std::string_view word, std::optional<Expression>& into) {
  // When another token comes next, this succeeds, takes nothing and leaves `into` unset.
  const auto token = peek(Mode::script);
  if (!token) return std::unexpected(token.error());
  if (!token->is_word(word)) return {};
  lexer_.take(*token);
  if (auto open = expect("(", word); !open) return open;
  auto value = expression();
  if (!value) return std::unexpected(value.error());
  into = std::move(*value);
  return expect(")", text::concat("the expression of ", word));
}

// `[ADDRESS] [(TYPE)] : [AT(LMA)] [ALIGN(N)] [SUBALIGN(N)] [ONLY_IF_RO|ONLY_IF_RW]`.
Done Parser::output_section_head(OutputSection& section) {
  // A type is tried before an address, since both may open with '('. If the token begins neither a
  // type nor the colon, an address is read and the type is tried once more after it.
  auto token = peek(Mode::expression);
  if (!token) return std::unexpected(token.error());
  auto type = section_type(*token);
  if (!type) return std::unexpected(type.error());
  if (*type == nullptr && !token->is(":")) {
    auto address = expression();
    if (!address) return std::unexpected(address.error());
    section.address = std::move(*address);
    token = peek(Mode::expression);
    if (!token) return std::unexpected(token.error());
    type = section_type(*token);
    if (!type) return std::unexpected(type.error());
  }
  // The first star opens the Result and the second follows the pointer into the table. With null
  // the section keeps its default type.
  if (*type != nullptr) section.type = **type;
  if (auto colon = expect(":", text::concat("output section ", section.name)); !colon) return colon;
  // Each word is tried once, in this order. In `: ALIGN(8) AT(0x100) {` the AT comes too late: it
  // is left unread, and the caller then fails on it where it expects '{'.
  if (auto at = optional_argument("AT", section.load_address); !at) return at;
  if (auto align = optional_argument("ALIGN", section.align); !align) return align;
  if (auto subalign = optional_argument("SUBALIGN", section.subalign); !subalign) return subalign;
  const auto constraint = peek(Mode::script);
  if (!constraint) return std::unexpected(constraint.error());
  if (auto unsupported = refuse_unsupported(*constraint); !unsupported) return unsupported;
  if (constraint->is_word("ONLY_IF_RO") || constraint->is_word("ONLY_IF_RW")) {
    section.constraint = constraint->is_word("ONLY_IF_RO") ? SectionConstraint::only_if_ro
                                                           : SectionConstraint::only_if_rw;
    lexer_.take(*constraint);
  }
  return {};
}

// `[>REGION] [AT>REGION] [=FILL] [,]`, read as expressions are: in SECTIONS `:text` would be a
// name.
Done Parser::output_section_tail(OutputSection& section) {
  // Shared by both regions. The '>' is still unread when this runs, but for a load region the
  // caller has already taken the AT.
  const auto region = [this](std::string& into, std::string_view what) -> Done {
    if (auto arrow = expect(">", what, Mode::expression); !arrow) return arrow;
    auto read = name(Mode::script, text::concat("a memory region after ", what));
    if (!read) return std::unexpected(read.error());
    into = std::move(*read);
    return {};
  };
  auto token = peek(Mode::expression);
  if (!token) return std::unexpected(token.error());
  if (token->is(">")) {
    if (auto read = region(section.region, "the output section"); !read) return read;
    // `token` is a peeked copy, so it must be fetched again after each part that is read, or the
    // tests below would look at old text.
    token = peek(Mode::expression);
    if (!token) return std::unexpected(token.error());
  }
  if (token->is_word("AT")) {
    lexer_.take(*token);
    if (auto read = region(section.load_region, "AT"); !read) return read;
    token = peek(Mode::expression);
    if (!token) return std::unexpected(token.error());
  }
  if (token->is(":"))
    return std::unexpected(error(*token, "PHDRS is not supported (':' after an output section)"));
  if (token->is("=")) {
    lexer_.take(*token);
    auto fill = expression();
    if (!fill) return std::unexpected(fill.error());
    section.fill = std::move(*fill);
  }
  // Accepted with or without a fill. It matters after one, where it stops the expression from
  // running on into the next statement, for instance by taking a following `*` as a
  // multiplication.
  if (auto comma = accept(",", Mode::expression); !comma) return std::unexpected(comma.error());
  return {};
}

Done Parser::output_section_commands(std::vector<OutputSectionCommand>& commands, bool braced) {
  return items(
      braced, "the output section", Mode::wildcard,
      [&commands](Parser& p, const Token& token) {
        return p.output_section_command(commands, token);
      },
      [&commands](Parser& p) { return p.output_section_commands(commands, false); });
}

Done Parser::output_section_command(std::vector<OutputSectionCommand>& commands,
                                    const Token& token) {
  // A lone semicolon is an empty command and adds nothing.
  if (token.is(";")) {
    lexer_.take(token);
    return {};
  }
  // The order of these tests matters: whatever no test claims is read as a file pattern at the
  // end, so a word with its own meaning has to be caught before that.
  if (token.is_word("ASSERT")) return append(commands, assertion(true));
  if (token.is_word("CONSTRUCTORS")) {
    lexer_.take(token);
    // Kept as a command without arguments, so that the printer can write it back in its place.
    commands.emplace_back(
        Ignored{.command = "CONSTRUCTORS", .arguments = {}, .location = location(token)});
    return {};
  }
  if (lookup(data_words, token) != nullptr || token.is_word("FILL"))
    return data_or_fill(commands, token);
  // A symbol and a file pattern can look the same, so `foo = 1;` and `foo(.text)` are told apart
  // by the token after the name.
  const auto is_assignment = starts_assignment(token);
  if (!is_assignment) return std::unexpected(is_assignment.error());
  if (*is_assignment) return append(commands, assignment(Mode::wildcard));
  const bool keep = token.is_word("KEEP");
  if (!keep) return append(commands, input_sections(false));
  // KEEP and its outer parentheses are handled here. input_sections() sees only the rule within
  // them and just records the flag.
  lexer_.take(token);
  if (auto open = expect("(", "KEEP", Mode::wildcard); !open) return open;
  if (auto rule = append(commands, input_sections(true)); !rule) return rule;
  return expect(")", "the input sections of KEEP", Mode::wildcard);
}

// BYTE(EXPR) and the other widths, FILL(EXPR).
Done Parser::data_or_fill(std::vector<OutputSectionCommand>& commands, const Token& token) {
  lexer_.take(token);
  if (auto open = expect("(", token.text); !open) return open;
  auto value = expression();
  if (!value) return std::unexpected(value.error());
  if (auto close = expect(")", text::concat("the expression of ", token.text)); !close)
    return close;
  // The caller lets in only the data words and FILL, so a word that is not in the table must be
  // FILL.
  if (const auto* width = lookup(data_words, token); width != nullptr) {
    commands.emplace_back(
        Data{.width = *width, .value = std::move(*value), .location = location(token)});
  } else {
    commands.emplace_back(Fill{.value = std::move(*value), .location = location(token)});
  }
  return {};
}

// `FILE` or `FILE(SECTION...)`, each a wildcard with its sorts and exclusions.
Result<InputSections> Parser::input_sections(bool keep) {
  // Peeked only for the location, which is that of the first token of the rule, be it a sort word
  // or the pattern.
  const auto first = peek(Mode::wildcard);
  if (!first) return std::unexpected(first.error());
  InputSections rule;
  rule.keep = keep;
  rule.location = location(*first);
  auto file = wildcard(0);
  if (!file) return std::unexpected(file.error());
  rule.file = std::move(*file);
  auto open = accept("(", Mode::wildcard);
  if (!open) return std::unexpected(open.error());
  // Without '(' the rule names a file alone, and the token that was found stays unread for the
  // next command.
  if (!*open) {
    rule.whole_file = true;
    return rule;
  }
  // Patterns follow each other with no separator. `*()` returns with an empty list and does not
  // set `whole_file`, so it differs from a plain `*`.
  for (;;) {
    const auto token = peek(Mode::wildcard);
    if (!token) return std::unexpected(token.error());
    if (token->is(")")) {
      lexer_.take(*token);
      return rule;
    }
    auto section = wildcard(0);
    if (!section) return std::unexpected(section.error());
    rule.sections.push_back(std::move(*section));
  }
}

// A pattern, `EXCLUDE_FILE(FILE...) PATTERN`, or a sort around one: SORT_BY_NAME and
// SORT_BY_ALIGNMENT nest two deep; SORT_NONE and SORT_BY_INIT_PRIORITY take a pattern alone.
Result<Wildcard> Parser::wildcard(std::size_t sort_depth) {
  // `sort_depth` counts the sorts already open around this pattern; rules start at 0. This method
  // and sorted_wildcard() call each other until a pattern without a sort is reached.
  const auto token = peek(Mode::wildcard);
  if (!token) return std::unexpected(token.error());
  if (auto unsupported = refuse_unsupported(*token); !unsupported) {
    return std::unexpected(unsupported.error());
  }
  if (const auto* sort = lookup(sort_words, *token); sort != nullptr) {
    return sorted_wildcard(*token, *sort, sort_depth);
  }
  Wildcard result;
  // Sort words were ruled out above and are not looked for again, so after the exclusions only a
  // plain pattern may follow.
  if (token->is_word("EXCLUDE_FILE")) {
    lexer_.take(*token);
    if (auto excluded = excluded_files(result.excluded_files); !excluded) {
      return std::unexpected(excluded.error());
    }
  }
  auto pattern = name(Mode::wildcard, "a file or section pattern");
  if (!pattern) return std::unexpected(pattern.error());
  result.pattern = std::move(*pattern);
  return result;
}

Result<Wildcard> Parser::sorted_wildcard(const Token& token, Sort sort, std::size_t sort_depth) {
  lexer_.take(token);
  // Three sorts within each other reach this with depths 0, 1 and 2, and the third is refused
  // before its parenthesis is read.
  if (sort_depth == 2) return std::unexpected(error(token, "sorts nest two deep at most"));
  if (auto open = expect("(", token.text, Mode::wildcard); !open)
    return std::unexpected(open.error());
  auto inner = wildcard(sort_depth + 1);
  if (!inner) return inner;
  // The inner call stored its own sort in `outer`, so it has to move to `inner` before this one
  // takes its place. For SORT_BY_NAME(SORT_BY_ALIGNMENT(.text)) the inner call returns outer =
  // by_alignment, and this call ends with outer = by_name and inner = by_alignment.
  if (inner->outer != Sort::unsorted) {
    const auto nestable = [](Sort s) { return s == Sort::by_name || s == Sort::by_alignment; };
    if (!nestable(sort) || !nestable(inner->outer)) {
      return std::unexpected(
          error(token, text::concat(token.text, " cannot hold ", sort_text(inner->outer))));
    }
    inner->inner = inner->outer;
  }
  inner->outer = sort;
  if (auto close = expect(")", text::concat("the pattern of ", token.text), Mode::wildcard);
      !close) {
    return std::unexpected(close.error());
  }
  return inner;
}

// `(FILE...)` after EXCLUDE_FILE, at least one.
Done Parser::excluded_files(std::vector<std::string>& files) {
  if (auto open = expect("(", "EXCLUDE_FILE", Mode::wildcard); !open) return open;
  for (;;) {
    const auto excluded = peek(Mode::wildcard);
    if (!excluded) return std::unexpected(excluded.error());
    // A ')' ends the list only after at least one file. In `EXCLUDE_FILE()` it goes on to name(),
    // which reports the missing pattern.
    if (excluded->is(")") && !files.empty()) {
      lexer_.take(*excluded);
      return {};
    }
    auto file = name(Mode::wildcard, "a file pattern within EXCLUDE_FILE()");
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
}

}  // namespace qorm_elf::script::parsing
