#include "inputs.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "archive.hpp"

namespace qorm_elf::linking {
namespace {

// Where an archive's index says a name is defined.
struct Lazy {
  std::size_t archive = 0;
  std::size_t member = 0;  // the member's header offset
};

class InputReader {
 public:
  InputReader(std::span<const LinkInput> inputs, const LinkOptions& options)
      : inputs_(inputs), options_(options) {}

  std::expected<LinkInputs, InputError> read() && {
    for (std::size_t input = 0; input < inputs_.size(); ++input) {
      const LinkInput& given = inputs_[input];
      if (archive::is_archive(given.bytes)) {
        auto opened = archive::Archive::open(given.bytes);
        if (!opened)
          return std::unexpected(
              InputError{.input = given.name, .error = std::move(opened.error()), .other = {}});
        for (const archive::IndexEntry& entry : opened->index()) {
          lazy_.try_emplace(entry.name, Lazy{.archive = archives_.size(), .member = entry.member});
        }
        archives_.push_back({.input = input, .archive = std::move(*opened)});
        continue;
      }
      if (auto added = add_object(given.name, given.bytes); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    if (auto extracted = extract(); !extracted) return std::unexpected(extracted.error());
    return std::move(result_);
  }

 private:
  struct OpenArchive {
    std::size_t input = 0;
    archive::Archive archive;
  };

  // Opens an object, checks its class and machine against the link's, adds its symbols.
  std::expected<void, InputError> add_object(std::string name,
                                             std::span<const std::uint8_t> bytes) {
    auto object = open_object(name, bytes, signatures_);
    if (!object)
      return std::unexpected(
          InputError{.input = std::move(name), .error = object.error(), .other = {}});
    if (auto matched = match(*object); !matched) return matched;
    result_.objects.push_back(std::move(*object));
    result_.globals.add(result_.objects, result_.objects.size() - 1);
    return {};
  }

  // The first object fixes the class, and the machine unless the options do.
  std::expected<void, InputError> match(const LinkObject& object) {
    if (result_.objects.empty()) {
      if (options_.machine && object.file.machine() != *options_.machine) {
        return std::unexpected(InputError{
            .input = object.name, .error = Object{"object for another machine"}, .other = {}});
      }
      return {};
    }
    const LinkObject& first = result_.objects.front();
    if (object.file.is64() != first.file.is64()) {
      return std::unexpected(InputError{
          .input = object.name, .error = Object{"object of another class"}, .other = first.name});
    }
    if (object.file.machine() != first.file.machine()) {
      return std::unexpected(InputError{.input = object.name,
                                        .error = Object{"object for another machine"},
                                        .other = options_.machine ? std::string() : first.name});
    }
    return {};
  }

  // Follows the non-weak references, those of extracted members too, in the order they come.
  std::expected<void, InputError> extract() {
    // The list grows while it is walked: an index, not an iterator.
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (std::size_t next = 0; next < result_.globals.references().size(); ++next) {
      if (auto extracted = extract_for(result_.globals.references()[next]); !extracted) {
        return extracted;
      }
    }
    return {};
  }

  // Extracts the member that the first archive's index names for `name`, if `name` is still
  // undefined and the member was not extracted before.
  std::expected<void, InputError> extract_for(std::string_view name) {
    const Global* global = result_.globals.find(name);
    const auto lazy = lazy_.find(name);
    if (global->kind != Global::Kind::undefined || lazy == lazy_.end()) return {};
    if (!extracted_.emplace(lazy->second.archive, lazy->second.member).second) return {};
    const OpenArchive& open = archives_[lazy->second.archive];
    const std::string& archive_name = inputs_[open.input].name;
    const auto member = open.archive.member(lazy->second.member);
    if (!member) {
      return std::unexpected(
          InputError{.input = archive_name, .error = member.error(), .other = {}});
    }
    std::string member_name = archive_name + "(" + std::string(member->name) + ")";
    const std::string referenced_by = result_.objects[global->strong_reference].name;
    if (auto added = add_object(member_name, member->bytes); !added) return added;
    const LinkObject& object = result_.objects.back();
    const bool defined = std::ranges::any_of(object.symbols, [&](const elf::Symbol& symbol) {
      // A definition the link drops (a later COMDAT group's) is a definition all the same.
      return symbol.name == name && !symbol.local() && symbol.place != elf::Place::undefined;
    });
    if (!defined) {
      return std::unexpected(InputError{
          .input = std::move(member_name),
          .error = Object{"archive index names a member that does not define the symbol"},
          .other = {}});
    }
    result_.extracted.push_back({.member = std::move(member_name),
                                 .symbol = std::string(name),
                                 .referenced_by = referenced_by});
    return {};
  }

  std::span<const LinkInput> inputs_;
  const LinkOptions& options_;
  LinkInputs result_;
  Signatures signatures_;
  std::vector<OpenArchive> archives_;
  std::unordered_map<std::string_view, Lazy> lazy_;  // the first archive's entry for each name
  std::set<std::pair<std::size_t, std::size_t>> extracted_;
};

}  // namespace

std::expected<LinkInputs, InputError> read_inputs(std::span<const LinkInput> inputs,
                                                  const LinkOptions& options) {
  return InputReader(inputs, options).read();
}

}  // namespace qorm_elf::linking
