#include "inputs.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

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

// `archive(member)`, as the link names a member.
std::string member_label(const std::string& archive, std::string_view member) {
  return archive + "(" + std::string(member) + ")";
}

class InputReader {
 public:
  InputReader(std::span<const LinkInput> inputs, const LinkOptions& options, parallel::Pool& pool)
      : inputs_(inputs), options_(options), pool_(pool) {
    result_.wrapping = std::make_unique<const Wrapping>(options.wrapped_symbols);
  }

  std::expected<LinkInputs, InputError> read() && {
    for (const std::string_view name : undefined_from_start(options_)) {
      result_.globals.add_undefined(name);
    }
    // The objects given are opened and their symbols read on the link's threads; their groups,
    // their names and the members they extract then go in link order, on this one.
    std::vector<std::optional<std::expected<LinkObject, ElfError>>> opened(inputs_.size());
    pool_.for_each_index(inputs_.size(), [&](std::size_t input) {
      const LinkInput& given = inputs_[input];
      if (!archive::is_archive(given.bytes)) {
        opened[input] = read_object(given.name, given.bytes);
      }
    });
    for (std::size_t input = 0; input < inputs_.size(); ++input) {
      const LinkInput& given = inputs_[input];
      if (archive::is_archive(given.bytes)) {
        if (auto added = add_archive(input); !added) {
          return std::unexpected(std::move(added.error()));
        }
        continue;
      }
      std::optional<std::expected<LinkObject, ElfError>>& object = opened[input];
      if (!object) continue;  // every input not an archive was read above
      if (auto added = add_object(given.name, std::move(*object), input, std::nullopt); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    if (auto extracted = extract(); !extracted) return std::unexpected(extracted.error());
    if (options_.members_in_place) place_members();
    return std::move(result_);
  }

 private:
  struct OpenArchive {
    std::size_t input = 0;
    archive::Archive archive;
  };

  // Opens the archive given as `input` and enters its index; its members come in whole, or
  // where it stands, when the link asks for that.
  std::expected<void, InputError> add_archive(std::size_t input) {
    const LinkInput& given = inputs_[input];
    auto opened = archive::Archive::open(given.bytes);
    if (!opened) return std::unexpected(input_refused(given.name, std::move(opened.error())));
    for (const archive::IndexEntry& entry : opened->index()) {
      lazy_.try_emplace(entry.name, Lazy{.archive = archives_.size(), .member = entry.member});
    }
    archives_.push_back({.input = input, .archive = std::move(*opened)});
    if (given.whole_archive) {
      if (auto added = add_every_member(archives_.size() - 1); !added) return added;
    }
    if (options_.members_in_place) return scan(archives_.size() - 1);
    return {};
  }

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
    wrap_references(*object);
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

  // Renames the references of wrapped names (Wrapping::name_of), whose names it holds.
  void wrap_references(LinkObject& object) const {
    for (elf::Symbol& symbol : object.symbols) symbol.name = result_.wrapping->name_of(symbol);
  }

  static std::string class_name(const elf::File& file) { return file.is64() ? "ELF64" : "ELF32"; }

  // Every member of an archive, in order, as GNU ld's --whole-archive includes them.
  std::expected<void, InputError> add_every_member(std::size_t archive) {
    const OpenArchive& open = archives_[archive];
    const std::string& archive_name = inputs_[open.input].name;
    for (const archive::Archive::Regular& regular : open.archive.regular_members()) {
      const auto member = open.archive.member(regular.header);
      if (!member) return std::unexpected(input_refused(archive_name, member.error()));
      std::string member_name = member_label(archive_name, member->name);
      extracted_.emplace(archive, regular.header);
      if (auto added = add_object(member_name, read_object(member_name, member->bytes), open.input,
                                  regular.header);
          !added) {
        return added;
      }
      result_.extracted.push_back(
          {.member = std::move(member_name), .symbol = "--whole-archive", .referenced_by = {}});
    }
    return {};
  }

  // Each member where its archive stands, in the order extracted, and the names resolved again
  // in that order (an archive's members share its input index).
  void place_members() {
    std::vector<std::size_t> order;
    order.reserve(result_.objects.size());
    for (std::size_t index = 0; index < result_.objects.size(); ++index) order.push_back(index);
    std::ranges::sort(order, {}, [this](std::size_t index) {
      return std::pair(result_.objects[index].input, index);
    });
    std::vector<LinkObject> placed;
    placed.reserve(order.size());
    for (const std::size_t index : order) placed.push_back(std::move(result_.objects[index]));
    result_.objects = std::move(placed);
    result_.globals = GlobalSymbols{};
    for (std::size_t index = 0; index < result_.objects.size(); ++index) {
      result_.globals.add(result_.objects, index);
    }
  }

  // GNU ld's scan of an archive where it stands: its index in order, each member that defines a
  // name a non-weak reference leaves undefined extracted, again until a pass extracts nothing.
  std::expected<void, InputError> scan(std::size_t archive) {
    for (bool extracted = true; extracted;) {
      extracted = false;
      for (const archive::IndexEntry& entry : archives_[archive].archive.index()) {
        const Global* global = result_.globals.find(entry.name);
        if (global == nullptr || global->kind != Global::Kind::undefined ||
            global->strong_reference == no_object || extracted_.contains({archive, entry.member})) {
          continue;
        }
        if (auto added = extract_member(archive, entry.member, entry.name); !added) return added;
        extracted = true;
      }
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
    return extract_member(lazy->second.archive, lazy->second.member, name);
  }

  // Extracts member `index` of archive `archive` for `name`, unless it was extracted before.
  std::expected<void, InputError> extract_member(std::size_t archive, std::size_t index,
                                                 std::string_view name) {
    if (!extracted_.emplace(archive, index).second) return {};
    const OpenArchive& open = archives_[archive];
    const std::string& archive_name = inputs_[open.input].name;
    const auto member = open.archive.member(index);
    if (!member) {
      return std::unexpected(input_refused(archive_name, member.error()));
    }
    std::string member_name = member_label(archive_name, member->name);
    const std::string reported(options_.members_in_place ? reported_name(open.archive, index, name)
                                                         : name);
    // A name undefined from the start has no input referring to it.
    const Global* global = result_.globals.find(reported);
    const std::string referenced_by = global->strong_reference == no_object
                                          ? std::string()
                                          : result_.objects[global->strong_reference].name;
    if (auto added =
            add_object(member_name, read_object(member_name, member->bytes), open.input, index);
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
    result_.extracted.push_back(
        {.member = std::move(member_name), .symbol = reported, .referenced_by = referenced_by});
    return {};
  }

  // The reference GNU ld's map gives for a member, which it extracts while walking the archive's
  // index: the member's first name there that a non-weak reference leaves undefined, else
  // `wanted`, the name it is extracted for here. Without members_in_place, `wanted` itself.
  [[nodiscard]] std::string_view reported_name(const archive::Archive& archive, std::size_t member,
                                               std::string_view wanted) const {
    for (const archive::IndexEntry& entry : archive.index()) {
      if (entry.member != member) continue;
      const Global* global = result_.globals.find(entry.name);
      if (global != nullptr && global->kind == Global::Kind::undefined &&
          global->strong_reference != no_object) {
        return entry.name;
      }
    }
    return wanted;
  }

  std::span<const LinkInput> inputs_;
  const LinkOptions& options_;
  parallel::Pool& pool_;
  LinkInputs result_;
  Signatures signatures_;
  std::vector<OpenArchive> archives_;
  std::unordered_map<std::string_view, Lazy> lazy_;  // the first archive's entry for each name
  std::set<std::pair<std::size_t, std::size_t>> extracted_;
};

}  // namespace

std::vector<std::string_view> undefined_from_start(const LinkOptions& options) {
  std::vector<std::string_view> names(options.undefined_symbols.begin(),
                                      options.undefined_symbols.end());
  for (const script::Script& script : options.scripts) {
    for (const script::Command& command : script.commands) {
      if (const auto* named = std::get_if<script::Extern>(&command)) {
        names.insert(names.end(), named->symbols.begin(), named->symbols.end());
      }
    }
  }
  return names;
}

std::expected<LinkInputs, InputError> read_inputs(std::span<const LinkInput> inputs,
                                                  const LinkOptions& options,
                                                  parallel::Pool& pool) {
  return InputReader(inputs, options, pool).read();
}

}  // namespace qorm_elf::linking
