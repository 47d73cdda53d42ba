/*
 * Finds, reads and parses linker scripts and works out the files they bring into a link.
 * read_scripts takes the -T scripts: it parses them all, collects what they name through names_in,
 * and only then looks for the files, so that a SEARCH_DIR in a later script also serves an INPUT
 * in an earlier one. add_link_file takes one file of the link, judges it by its first bytes, and
 * either passes it through or replaces it, recursively, by the files its script lists. Both parse
 * through read_script, and the first failure ends either of them.
 */
#include "link_scripts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "input_file.hpp"
#include "library_search.hpp"

namespace qorm_elf::tool {
namespace {

// A file as named or in the -L directories, read whole; a name found nowhere is read as named,
// so that the failure is the system's.
[[nodiscard]] std::expected<std::string, Failure> script_text(
    std::string_view name, std::span<const std::string> library_paths) {
  const std::string path = find_file(name, library_paths).value_or(std::string(name));
  // The read is given the script parser's default limit on text size, rather than one of its own.
  const script::ScriptLimits limits;
  const auto file = InputFile::read(path, limits.text_bytes);
  if (!file) return std::unexpected(file.error());
  const std::span<const std::uint8_t> bytes = file->bytes();
  // The text is copied out because the file's bytes go away with `file` when this function
  // returns.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The script `name`, found as script_text finds it, parsed with its INCLUDE files found so too.
[[nodiscard]] std::expected<script::Script, Failure> read_script(
    std::string_view name, std::span<const std::string> library_paths) {
  // The span is captured by value, but the strings it views are the caller's; that is enough, as
  // the parser is called before this function returns.
  const script::OpenInclude open_include =
      [library_paths](std::string_view included) -> std::expected<std::string, std::string> {
    auto text = script_text(included, library_paths);
    // An INCLUDE error is a plain string to the parser, so just the first line of the failure is
    // passed on. This relies on a failure of script_text having at least one line.
    if (!text) return std::unexpected(text.error().lines.front());
    return std::move(*text);
  };
  const auto text = script_text(name, library_paths);
  if (!text) return std::unexpected(text.error());
  auto parsed = script::parse_script(*text, name, open_include);
  // The file is left empty because the parser's text already starts with the script's name and
  // position; naming it here would print it twice.
  if (!parsed) return std::unexpected(Failure{.file = {}, .lines = {parsed.error().to_string()}});
  return std::move(*parsed);
}

// Whether the file starts as an ELF object or an archive does; one that cannot be read is
// taken for one, so that reading it tells why.
[[nodiscard]] bool object_or_archive(const std::string& path) {
  // Eight bytes are enough for the longest of the signatures, the archive ones.
  std::array<char, 8> start{};
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return true;
  const ssize_t count = ::read(descriptor, start.data(), start.size());
  ::close(descriptor);
  if (count < 0) return true;
  // Only the bytes really read are compared. An empty file gives an empty view that matches no
  // signature, and so is taken for a script.
  const std::string_view head(start.data(), static_cast<std::size_t>(count));
  // The ELF signature is split in two literals because `E` is a hexadecimal digit and would
  // otherwise be read as part of the `\x7f` escape.
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("!<arch>\n") || head.starts_with("!<thin>\n");
}

// A file that a rule names rather than matches: no wildcard, not `archive:member`.
[[nodiscard]] bool names_a_file(const std::string& pattern) {
  // `crt0.o` names a file; `*crt0.o`, `crt[01].o` and `libx.a:crt0.o` do not, and neither does an
  // empty pattern.
  return !pattern.empty() && pattern.find_first_of("*?[:") == std::string::npos;
}

// A file a script names, and the script (as given to -T) that names it.
struct Named {
  script::InputFile file;
  // Must point at an element of the `paths` given to read_scripts, which subtracts `paths.data()`
  // from it to get the script's index. A pointer to a copy of the string would break that.
  const std::string* script = nullptr;
};

// Each file named by an input rule, in the order written.
void add_rule_files(const script::Sections& sections, const std::string& script,
                    std::vector<Named>& named) {
  for (const script::SectionsCommand& command : sections.commands) {
    const auto* section = std::get_if<script::OutputSection>(&command);
    if (section == nullptr) continue;
    for (const script::OutputSectionCommand& inner : section->commands) {
      const auto* rule = std::get_if<script::InputSections>(&inner);
      if (rule != nullptr && names_a_file(rule->file.pattern)) {
        // `library` is not set, so the name is later searched for as a file and never as `-lNAME`.
        // A file named by several rules is listed once for each.
        named.push_back({.file = {.name = rule->file.pattern}, .script = &script});
      }
    }
  }
}

// What the scripts name, before any of it is looked for.
struct Names {
  std::vector<Named> inputs;
  std::vector<std::string> search_directories;
  std::vector<Named> rule_files;
  std::optional<std::string> output;
};

// `scripts` and `paths` run in parallel: the script at an index was read from the path at that
// index. `paths` must outlive the result, which points into it.
[[nodiscard]] Names names_in(std::span<const script::Script> scripts,
                             std::span<const std::string> paths) {
  Names names;
  for (std::size_t index = 0; index < scripts.size(); ++index) {
    for (const script::Command& command : scripts[index].commands) {
      if (const auto* input = std::get_if<script::Input>(&command)) {
        for (const script::InputFile& file : input->files) {
          names.inputs.push_back({.file = file, .script = &paths[index]});
        }
      } else if (const auto* directory = std::get_if<script::SearchDir>(&command)) {
        names.search_directories.push_back(directory->directory);
      } else if (const auto* output = std::get_if<script::Output>(&command)) {
        // The first OUTPUT across all scripts wins: after `OUTPUT(a.elf)` in one script,
        // `OUTPUT(b.elf)` in the next changes nothing.
        if (!names.output) names.output = output->file;
      } else if (const auto* sections = std::get_if<script::Sections>(&command)) {
        add_rule_files(*sections, paths[index], names.rule_files);
      }
    }
  }
  return names;
}

}  // namespace

std::string cannot_find(std::string_view name) {
  return "cannot find " + std::string(name) + ": No such file or directory";
}

// Files are appended depth first, so a script with `INPUT(b.o c.o)` given between `a.o` and `d.o`
// yields a, b, c, d. On failure `files` keeps what was appended before it.
std::expected<void, Failure> add_link_file(const std::string& path,
                                           std::span<const std::string> library_paths,
                                           std::span<const std::string> directories,
                                           std::vector<std::string>& files, std::size_t depth) {
  constexpr std::size_t deepest = 16;
  if (object_or_archive(path)) {
    files.push_back(path);
    return {};
  }
  // Tested after the signature, so an object at depth 16 is still taken while a script there is
  // refused. It also ends the recursion of a script that names itself.
  if (depth == deepest) {
    return std::unexpected(
        Failure{.file = path, .lines = {"linker scripts as inputs nested deeper than 16"}});
  }
  // INCLUDE files of this script are looked for in `library_paths` alone; the wider `directories`
  // serve its INPUT and GROUP files.
  auto parsed = read_script(path, library_paths);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  for (const script::Command& command : parsed->commands) {
    if (std::holds_alternative<script::Ignored>(command)) continue;
    const auto* input = std::get_if<script::Input>(&command);
    if (input == nullptr) {
      return std::unexpected(
          Failure{.file = path,
                  .lines = {"a linker script given as an input is taken with INPUT and GROUP only: "
                            "give one with more with -T"}});
    }
    for (const script::InputFile& file : input->files) {
      const auto found =
          file.library ? find_library(file.name, directories) : find_file(file.name, directories);
      if (!found) {
        return std::unexpected(Failure{
            .file = path, .lines = {cannot_find(file.library ? "-l" + file.name : file.name)}});
      }
      if (auto added = add_link_file(*found, library_paths, directories, files, depth + 1);
          !added) {
        return added;
      }
    }
  }
  return {};
}

std::expected<ScriptFiles, Failure> read_scripts(std::span<const std::string> paths,
                                                 std::span<const std::string> library_paths,
                                                 std::span<const std::string> given) {
  ScriptFiles files;
  // Every script is parsed before any file is looked for, since the search directories are
  // complete only once all SEARCH_DIR commands are known.
  for (const std::string& path : paths) {
    auto parsed = read_script(path, library_paths);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    files.scripts.push_back(std::move(*parsed));
  }

  const Names names = names_in(files.scripts, paths);
  std::vector<std::string> directories(library_paths.begin(), library_paths.end());
  directories.insert(directories.end(), names.search_directories.begin(),
                     names.search_directories.end());
  // Names already in the link, as written rather than as found, because a rule's file name is
  // compared with them by spelling.
  std::vector<std::string> known(given.begin(), given.end());
  // One list for each script, even one that adds no file, so that the index computed below is in
  // range.
  files.inputs_of.resize(paths.size());
  const auto add = [&](const Named& named,
                       std::vector<std::string>& found_files) -> std::expected<void, Failure> {
    const std::string& name = named.file.name;
    const auto found =
        named.file.library ? find_library(name, directories) : find_file(name, directories);
    if (!found) {
      return std::unexpected(Failure{
          .file = *named.script, .lines = {cannot_find(named.file.library ? "-l" + name : name)}});
    }
    found_files.push_back(*found);
    // A library is not recorded: `-lfoo` has the name `foo`, which would wrongly hide a file `foo`
    // that a rule names.
    if (!named.file.library) known.push_back(name);
    return {};
  };
  for (const Named& input : names.inputs) {
    auto& found_files = files.inputs_of[static_cast<std::size_t>(input.script - paths.data())];
    if (auto added = add(input, found_files); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // GNU ld opens a file that a rule names once no input of that name is in the link.
  for (const Named& rule : names.rule_files) {
    // `known` also grows in this loop, so `crt0.o` named by two rules is added once. The loop must
    // follow the one over the inputs, whose names have to be known first.
    if (std::ranges::find(known, rule.file.name) != known.end()) continue;
    if (auto added = add(rule, files.rule_inputs); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  files.output = names.output.value_or(std::string());
  // Moved only now, as `add` searches these directories through a reference until its last call.
  files.directories = std::move(directories);
  return files;
}

}  // namespace qorm_elf::tool
