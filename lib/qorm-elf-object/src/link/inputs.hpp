#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "global_symbols.hpp"
#include "objects.hpp"
#include "parallel.hpp"
#include "qorm_elf/link.hpp"

// A link's inputs read: its objects, then the archive members their references extract.
namespace qorm_elf::linking {

struct LinkInputs {
  std::vector<LinkObject> objects;  // link order: the objects, then the extracted members
  GlobalSymbols globals;
  std::vector<Extraction> extracted;
  // Commons that gc_sections left out, by name: nothing kept refers to their input's commons.
  std::set<std::string_view, std::less<>> unused_commons;
  // The names the objects' references were renamed to, which their symbol tables resolve by.
  std::unique_ptr<const Wrapping> wrapping;
};

// An input refused for what it holds, at one of its entries or as a whole, with no other input
// to name.
[[nodiscard]] inline InputError input_refused(std::string input, ElfError error,
                                              std::optional<EntryPlace> at = std::nullopt) {
  return {.input = std::move(input),
          .error = std::move(error),
          .other = {},
          .has = {},
          .wanted = {},
          .at = std::move(at)};
}

// The names undefined from the start: LinkOptions::undefined_symbols, then the scripts' EXTERN
// names, in order.
[[nodiscard]] std::vector<std::string_view> undefined_from_start(const LinkOptions& options);

// Opens every object, checks that they go together, resolves their global names, and extracts
// archive members until no non-weak reference that an archive's index names is undefined, those
// undefined from the start first. The objects are read on `pool`'s threads.
[[nodiscard]] std::expected<LinkInputs, InputError> read_inputs(std::span<const LinkInput> inputs,
                                                                const LinkOptions& options,
                                                                parallel::Pool& pool);

}  // namespace qorm_elf::linking
