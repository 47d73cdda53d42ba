// Any bytes into link(), as up to four inputs separated by the four bytes FF 'Q' 'L' FF, each an
// object or an archive, linked flat, with unused sections dropped, and into regions.
// Nothing may crash or trip a sanitizer, no allocation may pass the malloc limit the CTest run
// sets, a link gives the same result twice, and a link of one object laid out as the loader lays
// it out gives the loader's bytes wherever both succeed, no name is defined twice and no common
// symbol is allocated (a load refuses commons only where entries refer to them).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/object.hpp"

namespace {

constexpr std::uint32_t image_base = 0x4C000;
constexpr std::array<std::uint8_t, 4> separator{0xFF, 'Q', 'L', 0xFF};

void check(bool holds, const char* what) {
  if (holds) return;
  std::fputs("link disagrees: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  __builtin_trap();
}

std::optional<std::uint64_t> resolve(std::string_view name) {
  if (name.size() % 2 == 0) return std::nullopt;
  return std::uint64_t{image_base} + (4 * name.size());
}

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> parts;
  while (parts.size() < 3) {
    const auto found = std::ranges::search(data, separator);
    if (found.empty()) break;
    parts.push_back(data.first(static_cast<std::size_t>(found.begin() - data.begin())));
    data = data.subspan(static_cast<std::size_t>(found.end() - data.begin()));
  }
  parts.push_back(data);
  return parts;
}

std::string render(const std::expected<qorm_elf::LinkedImage, qorm_elf::LinkError>& linked) {
  std::ostringstream out;
  if (!linked) {
    out << linked.error();
    return std::move(out).str();
  }
  out.write(reinterpret_cast<const char*>(linked->bytes().data()),
            static_cast<std::streamsize>(linked->bytes().size()));
  for (const qorm_elf::OutputSection& section : linked->sections()) {
    out << section.name << section.address << ' ' << section.load_address << ' ' << section.size;
  }
  for (const qorm_elf::LinkedSymbol& symbol : linked->symbols())
    out << symbol.name << symbol.address;
  return std::move(out).str();
}

// Whether a load's placed symbols give one name twice, where a link and a load differ.
bool names_repeat(const qorm_elf::LoadedImage& loaded) {
  std::set<std::string_view> names;
  for (const qorm_elf::PlacedSymbol& symbol : loaded.symbols()) {
    if (symbol.binding != qorm_elf::Binding::local && !names.insert(symbol.name).second) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split({data, size});
  std::vector<qorm_elf::LinkInput> inputs;
  inputs.reserve(parts.size());
  for (std::size_t at = 0; at < parts.size(); ++at) {
    inputs.push_back({.name = "input" + std::to_string(at), .bytes = parts[at]});
  }
  qorm_elf::LinkOptions options;
  options.image_limit = std::uint64_t{1} << 20;
  options.problem_limit = 8;
  options.resolve = resolve;

  const auto flat = qorm_elf::link(inputs, image_base, options);
  check(render(flat) == render(qorm_elf::link(inputs, image_base, options)), "a link repeated");

  options.gc_sections = true;
  options.keep_symbols = {"main"};
  options.keep_sections = {".vectors"};
  [[maybe_unused]] const auto collected = qorm_elf::link(inputs, image_base, options);

  options.gc_sections = false;
  options.regions = {{.name = "FLASH",
                      .origin = 0x8000000,
                      .length = 0x10000,
                      .readable = true,
                      .writable = false,
                      .executable = true},
                     {.name = "RAM",
                      .origin = 0x20000000,
                      .length = 0x8000,
                      .readable = true,
                      .writable = true,
                      .executable = false}};
  [[maybe_unused]] const auto in_regions = qorm_elf::link(inputs, image_base, options);

  if (inputs.size() == 1) {
    qorm_elf::LinkOptions unmerged;
    unmerged.image_limit = std::uint64_t{1} << 20;
    unmerged.resolve = resolve;
    unmerged.merge_sections = false;
    unmerged.merge_duplicates = false;  // the loader copies SHF_MERGE sections whole
    const auto linked = qorm_elf::link(inputs, image_base, unmerged);
    qorm_elf::LoadOptions load_options;
    load_options.image_limit = unmerged.image_limit;
    load_options.resolve = resolve;
    const auto loaded = qorm_elf::load_object(parts[0], image_base, load_options);
    if (linked && loaded && !names_repeat(*loaded) &&
        std::ranges::none_of(linked->symbols(), &qorm_elf::LinkedSymbol::common)) {
      check(std::ranges::equal(linked->bytes(), loaded->bytes()), "a one-object link and a load");
    }
  }
  return 0;
}
