#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/script.hpp"
#include "script/lexer.hpp"

// The parser of one file of a script; an INCLUDE reads its file with a parser of its own that
// knows the chain of files that led to it.
namespace qorm_elf::script::parsing {

using lexing::Mode;
using lexing::Token;

template <typename T>
using Result = std::expected<T, ScriptError>;
using Done = Result<void>;

// The place within the script a parser reads: which file, and the INCLUDEs that led to it.
struct Context {
  const OpenInclude* open_include = nullptr;
  const ScriptLimits* limits = nullptr;
  std::vector<std::string> files;          // outermost first, this file last
  std::vector<IncludeSite> included_from;  // innermost first
};

class Parser {
 public:
  Parser(std::string_view text, Context context);

  [[nodiscard]] Done check_size() const;
  [[nodiscard]] Done script(std::vector<Command>& commands);

  // The pieces, for the other parts of the parser.
  [[nodiscard]] Result<Expression> expression();
  [[nodiscard]] Done memory(Memory& memory);
  [[nodiscard]] Done sections(Sections& sections);
  [[nodiscard]] Done memory_regions(std::vector<MemoryRegion>& regions, bool braced);
  [[nodiscard]] Done sections_commands(std::vector<SectionsCommand>& commands, bool braced);
  [[nodiscard]] Done output_section_commands(std::vector<OutputSectionCommand>& commands,
                                             bool braced);

 private:
  friend class Nesting;

  [[nodiscard]] Result<Token> peek(Mode mode) const;
  [[nodiscard]] Result<Token> peek_after(const Token& token, Mode mode) const;
  [[nodiscard]] Result<Token> next(Mode mode);
  // Takes `punctuation` or refuses: "expected ';' after assignment, found '}'".
  [[nodiscard]] Done expect(std::string_view punctuation, std::string_view after,
                            Mode mode = Mode::expression);
  // Takes `punctuation` when it comes next.
  [[nodiscard]] Result<bool> accept(std::string_view punctuation, Mode mode);
  // A name, bare or quoted.
  [[nodiscard]] Result<std::string> name(Mode mode, std::string_view what);
  [[nodiscard]] ScriptError error(const Token& token, std::string message) const;
  [[nodiscard]] ScriptError error(const lexing::LexError& error) const;
  [[nodiscard]] Location location(const Token& token) const;
  [[nodiscard]] Done enter(const Token& at);  // one level deeper; refused past the nesting limit
  void leave() { --depth_; }
  [[nodiscard]] Done refuse_unsupported(const Token& token) const;

  // Expressions, by falling precedence.
  [[nodiscard]] Result<Expression> conditional();
  [[nodiscard]] Result<Expression> binary(std::size_t level);
  [[nodiscard]] Result<Expression> unary();
  [[nodiscard]] Result<Expression> primary();
  [[nodiscard]] Result<Expression> call(const Token& token, Function function);
  [[nodiscard]] Done call_name(Expression& node, const Token& token, bool constant);
  [[nodiscard]] Done call_arguments(Expression& node, const Token& token, std::size_t fewest,
                                    std::size_t most);
  [[nodiscard]] Done argument_count(const Token& token, std::size_t read, std::size_t fewest,
                                    std::size_t most);

  // Assignments: `NAME OP EXPR ;` and PROVIDE, PROVIDE_HIDDEN, HIDDEN.
  [[nodiscard]] Result<bool> starts_assignment(const Token& token) const;
  [[nodiscard]] Result<Assignment> assignment(Mode mode);
  [[nodiscard]] Result<Assert> assertion(bool needs_semicolon);

  // INCLUDE FILE, read into `read` (one of the command lists) by a parser of its own.
  [[nodiscard]] Done include(const Token& keyword, const std::function<Done(Parser&)>& read);

  // Items up to '}' when braced, else to the end of an included file; INCLUDE reads a file of
  // them with `included`.
  [[nodiscard]] Done items(bool braced, std::string_view what, Mode mode,
                           const std::function<Done(Parser&, const Token&)>& item,
                           const std::function<Done(Parser&)>& included);
  template <typename Item, typename Read>
  [[nodiscard]] static Done append(std::vector<Item>& into, Result<Read> read) {
    if (!read) return std::unexpected(read.error());
    into.emplace_back(std::move(*read));
    return {};
  }
  [[nodiscard]] Done sections_command(std::vector<SectionsCommand>& commands, const Token& token);
  [[nodiscard]] Done output_section_command(std::vector<OutputSectionCommand>& commands,
                                            const Token& token);
  [[nodiscard]] Done data_or_fill(std::vector<OutputSectionCommand>& commands, const Token& token);
  [[nodiscard]] Result<const SectionType*> section_type(const Token& open);
  [[nodiscard]] Done optional_argument(std::string_view word, std::optional<Expression>& into);
  [[nodiscard]] Result<OutputSection> output_section(const Token& name_token);
  [[nodiscard]] Done output_section_head(OutputSection& section);
  [[nodiscard]] Done output_section_tail(OutputSection& section);
  [[nodiscard]] Result<InputSections> input_sections(bool keep);
  [[nodiscard]] Result<Wildcard> wildcard(std::size_t sort_depth);
  [[nodiscard]] Result<Wildcard> sorted_wildcard(const Token& token, Sort sort,
                                                 std::size_t sort_depth);
  [[nodiscard]] Done excluded_files(std::vector<std::string>& files);
  [[nodiscard]] Result<MemoryRegion> memory_region();
  [[nodiscard]] Result<std::vector<std::string>> name_list(std::string_view command);
  [[nodiscard]] Done input_files(Input& input, bool as_needed);
  static void add_input_file(Input& input, const Token& token, bool as_needed);
  [[nodiscard]] Result<Command> command(const Token& token);
  [[nodiscard]] Result<Command> names_command(const Token& token);
  [[nodiscard]] Result<RegionAlias> region_alias();
  [[nodiscard]] Done region_attributes(MemoryRegion& region);
  [[nodiscard]] Done region_value(const std::array<std::string_view, 3>& words, Expression& into);

  lexing::Lexer lexer_;
  Context context_;
  std::size_t depth_ = 0;
};

// One level of nesting for as long as it lives; Parser::enter has checked the limit.
class Nesting {
 public:
  explicit Nesting(Parser& parser) : parser_(parser) {}
  ~Nesting() { parser_.leave(); }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  Parser& parser_;
};

// The word a table of (word, value) pairs spells `value` with, the first where several do.
template <typename Table, typename Value>
[[nodiscard]] std::string_view word_of(const Table& table, Value value) {
  for (const auto& [word, candidate] : table) {
    if (candidate == value) return word;
  }
  return {};
}

// Names GNU ld reserves that this parser does not take, refused by name.
[[nodiscard]] bool unsupported_keyword(std::string_view word);
// How an operator is written and how tightly it binds: binary operators from 0 (`||`) up,
// unary ones above them all.
struct OperatorSpelling {
  std::string_view text;
  std::size_t level = 0;
};
[[nodiscard]] OperatorSpelling operator_spelling(Operator op);
// How a function is written.
[[nodiscard]] std::string_view function_word(Function function);
[[nodiscard]] std::string_view assignment_text(AssignmentOperator op);
[[nodiscard]] std::string_view visibility_text(Visibility visibility);
[[nodiscard]] std::string_view sort_text(Sort sort);
[[nodiscard]] std::string_view section_type_text(SectionType type);
[[nodiscard]] std::string_view data_text(DataWidth width);
// Whether a name would read back as a keyword rather than a name.
[[nodiscard]] bool keyword(std::string_view word);

}  // namespace qorm_elf::script::parsing
