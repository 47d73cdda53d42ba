#include "inputs.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "archive.hpp"
#include "loading.hpp"
#include "parallel.hpp"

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
    // The objects given are opened and their symbols read on the link's threads; their groups,
    // their names and the members they extract then go in link order, on this one.
    std::vector<std::optional<std::expected<LinkObject, ElfError>>> opened(inputs_.size());
    parallel::for_each_index(parallel::thread_count(options_.threads), inputs_.size(),
                             [&](std::size_t input) {
                               const LinkInput& given = inputs_[input];
                               if (!archive::is_archive(given.bytes)) {
                                 opened[input] = read_object(given.name, given.bytes);
                               }
                             });
    for (std::size_t input = 0; input < inputs_.size(); ++input) {
      const LinkInput& given = inputs_[input];
      if (archive::is_archive(given.bytes)) {
        auto opened = archive::Archive::open(given.bytes);
        if (!opened) return std::unexpected(input_refused(given.name, std::move(opened.error())));
        for (const archive::IndexEntry& entry : opened->index()) {
          lazy_.try_emplace(entry.name, Lazy{.archive = archives_.size(), .member = entry.member});
        }
        archives_.push_back({.input = input, .archive = std::move(*opened)});
        continue;
      }
      std::optional<std::expected<LinkObject, ElfError>>& object = opened[input];
      if (!object) continue;  // every input not an archive was read above
      if (auto added = add_object(given.name, std::move(*object), input, std::nullopt); !added) {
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

  // Checks the groups of an object read, its class and machine against the link's, adds its
  // symbols.
  std::expected<void, InputError> add_object(std::string name,
                                             std::expected<LinkObject, ElfError> object,
                                             std::size_t input,
                                             std::optional<std::uint64_t> member_offset) {
    if (object) {
      if (auto checked = check_groups(*object, signatures_); !checked) {
        object = std::unexpected(std::move(checked.error()));
      }
    }
    if (!object) return std::unexpected(input_refused(std::move(name), object.error()));
    object->input = input;
    object->member_offset = member_offset;
    if (auto matched = match(*object); !matched) return matched;
    result_.objects.push_back(std::move(*object));
    result_.globals.add(result_.objects, result_.objects.size() - 1);
    return {};
  }

  // The first object fixes the class, and the machine unless the options do.
  std::expected<void, InputError> match(const LinkObject& object) const {
    const auto mismatch = [&object](std::string_view error, std::string other, std::string has,
                                    std::string wanted) {
      return std::unexpected(InputError{.input = object.name,
                                        .error = Object{error},
                                        .other = std::move(other),
                                        .has = std::move(has),
                                        .wanted = std::move(wanted),
                                        .at = std::nullopt});
    };
    const std::uint16_t machine = object.file.machine();
    if (result_.objects.empty()) {
      const std::string_view refused = loading::machine_refusal(machine, options_.machine);
      if (refused.empty()) return {};
      if (!options_.machine) return mismatch(refused, {}, {}, {});
      return mismatch(refused, {}, loading::described_machine(machine),
                      loading::described_machine(*options_.machine));
    }
    const LinkObject& first = result_.objects.front();
    if (object.file.is64() != first.file.is64()) {
      return mismatch("object of another class", first.name, class_name(object.file),
                      class_name(first.file));
    }
    if (machine != first.file.machine()) {
      return mismatch(loading::machine_refusal(machine, first.file.machine()),
                      options_.machine ? std::string() : first.name,
                      loading::described_machine(machine),
                      loading::described_machine(first.file.machine()));
    }
    return {};
  }

  static std::string class_name(const elf::File& file) { return file.is64() ? "ELF64" : "ELF32"; }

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
      return std::unexpected(input_refused(archive_name, member.error()));
    }
    std::string member_name = archive_name + "(" + std::string(member->name) + ")";
    const std::string referenced_by = result_.objects[global->strong_reference].name;
    if (auto added = add_object(member_name, read_object(member_name, member->bytes), open.input,
                                lazy->second.member);
        !added) {
      return added;
    }
    const LinkObject& object = result_.objects.back();
    const bool defined = std::ranges::any_of(object.symbols, [&](const elf::Symbol& symbol) {
      // A definition the link drops (a later COMDAT group's) is a definition all the same.
      return symbol.name == name && !symbol.local() && symbol.place != elf::Place::undefined;
    });
    if (!defined) {
      return std::unexpected(
          input_refused(std::move(member_name),
                        Object{"archive index names a member that does not define the symbol"}));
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
