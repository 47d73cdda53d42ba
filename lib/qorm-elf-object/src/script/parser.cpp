/*
 * Provides what the grammar of the script parser is built on: reading tokens in a chosen mode,
 * turning lexer errors into script errors that name the file and its INCLUDE chain, limiting
 * nesting, and running lists of items. Input flows from the lexer through peek and next; a token
 * is consumed only when it is taken. items drives each list, handing tokens to a callback and
 * passing INCLUDE to include, which reads the other file with a second Parser. Errors travel back
 * as return values, so each result has to be checked before going on.
 */
#include "script/parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "script/text.hpp"

namespace qorm_elf::script::parsing {
namespace {

// items refuses these when they stand bare at the start of an item. Matching is exact and
// case-sensitive.
constexpr std::array unsupported_words{
    std::string_view{"OVERLAY"},
    std::string_view{"PHDRS"},
    std::string_view{"INSERT"},
    std::string_view{"VERSION"},
    std::string_view{"NOCROSSREFS_TO"},
    std::string_view{"INPUT_SECTION_FLAGS"},
    std::string_view{"CREATE_OBJECT_SYMBOLS"},
    std::string_view{"ALIGN_WITH_INPUT"},
    std::string_view{"DATA_SEGMENT_ALIGN"},
    std::string_view{"DATA_SEGMENT_END"},
    std::string_view{"DATA_SEGMENT_RELRO_END"},
    std::string_view{"STARTUP"},
    std::string_view{"LD_FEATURE"},
    std::string_view{"OUTPUT_SECTION_ORDER"},
    std::string_view{"SORT_BY_INIT_PRIORITY_NONE"},
};

// Every word read as a keyword somewhere; a name equal to one is printed quoted.
constexpr std::array keywords{
    std::string_view{"MEMORY"},
    std::string_view{"SECTIONS"},
    std::string_view{"ENTRY"},
    std::string_view{"INCLUDE"},
    std::string_view{"INPUT"},
    std::string_view{"GROUP"},
    std::string_view{"AS_NEEDED"},
    std::string_view{"SEARCH_DIR"},
    std::string_view{"OUTPUT"},
    std::string_view{"EXTERN"},
    std::string_view{"ASSERT"},
    std::string_view{"PROVIDE"},
    std::string_view{"PROVIDE_HIDDEN"},
    std::string_view{"HIDDEN"},
    std::string_view{"REGION_ALIAS"},
    std::string_view{"NOCROSSREFS"},
    std::string_view{"FORCE_COMMON_ALLOCATION"},
    std::string_view{"OUTPUT_FORMAT"},
    std::string_view{"OUTPUT_ARCH"},
    std::string_view{"TARGET"},
    std::string_view{"CONSTRUCTORS"},
    std::string_view{"ORIGIN"},
    std::string_view{"org"},
    std::string_view{"o"},
    std::string_view{"LENGTH"},
    std::string_view{"len"},
    std::string_view{"l"},
    std::string_view{"NOLOAD"},
    std::string_view{"COPY"},
    std::string_view{"INFO"},
    std::string_view{"READONLY"},
    std::string_view{"AT"},
    std::string_view{"ALIGN"},
    std::string_view{"SUBALIGN"},
    std::string_view{"ONLY_IF_RO"},
    std::string_view{"ONLY_IF_RW"},
    std::string_view{"KEEP"},
    std::string_view{"SORT"},
    std::string_view{"SORT_BY_NAME"},
    std::string_view{"SORT_BY_ALIGNMENT"},
    std::string_view{"SORT_BY_INIT_PRIORITY"},
    std::string_view{"SORT_NONE"},
    std::string_view{"EXCLUDE_FILE"},
    std::string_view{"BYTE"},
    std::string_view{"SHORT"},
    std::string_view{"LONG"},
    std::string_view{"QUAD"},
    std::string_view{"SQUAD"},
    std::string_view{"FILL"},
    std::string_view{"ABSOLUTE"},
    std::string_view{"ADDR"},
    std::string_view{"ALIGNOF"},
    std::string_view{"BLOCK"},
    std::string_view{"DEFINED"},
    std::string_view{"LOADADDR"},
    std::string_view{"LOG2CEIL"},
    std::string_view{"MAX"},
    std::string_view{"MIN"},
    std::string_view{"NEXT"},
    std::string_view{"SEGMENT_START"},
    std::string_view{"SIZEOF"},
    std::string_view{"SIZEOF_HEADERS"},
    std::string_view{"CONSTANT"},
};

}  // namespace

bool unsupported_keyword(std::string_view word) {
  return std::ranges::find(unsupported_words, word) != unsupported_words.end();
}

bool keyword(std::string_view word) {
  // The unsupported words count too, since written bare they could be refused instead of read as
  // names.
  return unsupported_keyword(word) || std::ranges::find(keywords, word) != keywords.end();
}

Parser::Parser(std::string_view text, Context context)
    : lexer_(text), context_(std::move(context)) {}

Done Parser::check_size() const {
  // The limit is inclusive and applies to each file by itself, not to the sum over INCLUDEs. No
  // token is at fault, so the error points at the start of the file.
  const std::size_t limit = context_.limits->text_bytes;
  if (lexer_.text().size() <= limit) return {};
  return std::unexpected(error(
      lexing::LexError{.message = text::concat("script of ", lexer_.text().size(),
                                               " bytes exceeds the limit of ", limit, " bytes"),
                       .line = 1,
                       .column = 1}));
}

ScriptError Parser::error(const lexing::LexError& error) const {
  return {.message = error.message,
          .file = context_.files.back(),
          .line = error.line,
          .column = error.column,
          .included_from = context_.included_from};
}

ScriptError Parser::error(const Token& token, std::string message) const {
  return error(
      lexing::LexError{.message = std::move(message), .line = token.line, .column = token.column});
}

Location Parser::location(const Token& token) const {
  return {.file = context_.files.back(), .line = token.line, .column = token.column};
}

Result<Token> Parser::peek(Mode mode) const {
  // Lexes afresh from the current position on each call, so a caller may look at the same place in
  // two modes and decide afterwards which token to take.
  auto token = lexer_.peek(mode);
  if (!token) return std::unexpected(error(token.error()));
  return *token;
}

Result<Token> Parser::peek_after(const Token& token, Mode mode) const {
  // Looks one token further without taking either, for choices that depend on what follows a name.
  auto after = lexer_.peek(mode, token.end);
  if (!after) return std::unexpected(error(after.error()));
  return *after;
}

Result<Token> Parser::next(Mode mode) {
  auto token = peek(mode);
  // A failed read leaves the position where it was.
  if (token) lexer_.take(*token);
  return token;
}

// The mode has to be one that reads the mark as punctuation: in wildcard mode ':' and ',' come
// back as names and would be refused here. On a mismatch nothing is taken, and the error points at
// the token found.
Done Parser::expect(std::string_view punctuation, std::string_view after, Mode mode) {
  const auto token = peek(mode);
  if (!token) return std::unexpected(token.error());
  if (!token->is(punctuation)) {
    return std::unexpected(error(*token, text::concat("expected '", punctuation, "' after ", after,
                                                      ", found ", lexing::describe(*token))));
  }
  lexer_.take(*token);
  return {};
}

Result<bool> Parser::accept(std::string_view punctuation, Mode mode) {
  const auto token = peek(mode);
  if (!token) return std::unexpected(token.error());
  // Absent punctuation is a successful result holding false, so callers have to test the value as
  // well as the result.
  if (!token->is(punctuation)) return false;
  lexer_.take(*token);
  return true;
}

Result<std::string> Parser::name(Mode mode, std::string_view what) {
  const auto token = peek(mode);
  if (!token) return std::unexpected(token.error());
  // Numbers are refused, so a name such as `1st` must be quoted. An empty quoted name passes.
  if (token->kind != lexing::Kind::name && token->kind != lexing::Kind::quoted) {
    return std::unexpected(
        error(*token, text::concat("expected ", what, ", found ", lexing::describe(*token))));
  }
  lexer_.take(*token);
  // Copies the text, so the name stays valid after an included file's text is gone.
  return std::string(token->text);
}

Done Parser::enter(const Token& at) {
  // The depth grows only on success, so a Nesting, which lowers it again, may be created only
  // after enter succeeded. With a limit of 2, the third level is refused.
  if (depth_ >= context_.limits->nesting) {
    return std::unexpected(
        error(at, text::concat("nesting deeper than ", context_.limits->nesting, " levels")));
  }
  ++depth_;
  return {};
}

Done Parser::refuse_unsupported(const Token& token) const {
  // A quoted word is another kind of token and passes as an ordinary name.
  if (token.kind == lexing::Kind::name && unsupported_keyword(token.text)) {
    return std::unexpected(error(token, text::concat(token.text, " is not supported")));
  }
  return {};
}

Done Parser::include(const Token& keyword_token, const std::function<Done(Parser&)>& read) {
  auto file = name(Mode::script, "a file name after INCLUDE");
  if (!file) return std::unexpected(file.error());
  // Only the chain of open files is searched, so including one file twice in a row is fine. Names
  // are compared as written; a loop through different spellings of a file is stopped by the depth
  // limit below.
  if (std::ranges::find(context_.files, *file) != context_.files.end()) {
    std::string chain;
    for (const auto& f : context_.files) chain += f + " -> ";
    return std::unexpected(error(keyword_token, text::concat("INCLUDE loop: ", chain, *file)));
  }
  // included_from gains one entry per level, so its size is the current depth.
  if (context_.included_from.size() >= context_.limits->include_depth) {
    return std::unexpected(error(
        keyword_token,
        text::concat("INCLUDE nested deeper than ", context_.limits->include_depth, " files")));
  }
  // The pointer itself must be set; an empty callback means that INCLUDE is not available.
  if (!*context_.open_include) {
    return std::unexpected(
        error(keyword_token, text::concat("cannot open ", *file, ": no INCLUDE files here")));
  }
  // This local has to last until read returns, since the included parser and its tokens view the
  // text. read must keep copies, not tokens.
  auto text = (*context_.open_include)(*file);
  if (!text)
    return std::unexpected(
        error(keyword_token, text::concat("cannot open ", *file, ": ", text.error())));
  // A copy, so this parser's own chain is unchanged when it resumes after the INCLUDE.
  Context inner = context_;
  inner.files.push_back(*file);
  // Goes to the front because this list runs innermost first, while files grows at the back.
  inner.included_from.insert(inner.included_from.begin(),
                             IncludeSite{.file = context_.files.back(),
                                         .line = keyword_token.line,
                                         .column = keyword_token.column});
  Parser included(*text, std::move(inner));
  // Carries the depth over, so that nesting spread across files counts against one limit.
  included.depth_ = depth_;
  if (auto size = included.check_size(); !size) return size;
  // This parser is already past the file name, so its list goes on from there.
  return read(included);
}

Done Parser::items(bool braced, std::string_view what, Mode mode,
                   const std::function<Done(Parser&, const Token&)>& item,
                   const std::function<Done(Parser&)>& included) {
  // The callback gets a token that was peeked but not taken. It has to move the position itself,
  // or the loop would see the same token again.
  for (;;) {
    const auto token = peek(mode);
    if (!token) return std::unexpected(token.error());
    // Without braces a '}' goes to the callback like any other token, so an included file cannot
    // close the block that includes it.
    if (braced && token->is("}")) {
      lexer_.take(*token);
      return {};
    }
    if (token->kind == lexing::Kind::end) {
      // The end of the text finishes an unbraced list, but inside braces it is an error, reported
      // at the end of the file.
      if (!braced) return {};
      return std::unexpected(
          error(*token, text::concat("expected '}' closing ", what, ", found end of file")));
    }
    if (auto unsupported = refuse_unsupported(*token); !unsupported) return unsupported;
    // Only the bare word counts; a quoted "INCLUDE" goes to the callback as a name.
    if (token->is_word("INCLUDE")) {
      lexer_.take(*token);
      if (auto read = include(*token, included); !read) return read;
    } else if (auto read = item(*this, *token); !read) {
      return read;
    }
  }
}

}  // namespace qorm_elf::script::parsing
