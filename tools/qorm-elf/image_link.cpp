#include "image_link.hpp"

#include <algorithm>
#include <iostream>
#include <ranges>
#include <utility>
#include <variant>
#include <vector>

#include "atomic_file.hpp"
#include "image_outputs.hpp"
#include "json_io.hpp"
#include "memory_usage.hpp"
#include "numbers.hpp"
#include "qorm_elf/image.hpp"
#include "standard_output.hpp"

namespace qorm_elf::tool {
namespace {

// Each refusal on a line of its own, naming its input as the library's messages do.
[[nodiscard]] Failure link_failure(const LinkError& error) {
  Failure refused{.file = {}, .lines = {}};
  if (error.input) refused.lines.push_back(message(*error.input));
  if (error.error) {
    refused.lines.push_back(message(*error.error));
    refused.usage = std::holds_alternative<Tool>(*error.error);
  }
  // An overflow's message is a line and one more for each of the largest sections.
  for (const RegionOverflow& overflow : error.overflows) {
    const std::string text = message(overflow);
    for (const auto line : std::views::split(text, '\n')) {
      refused.lines.emplace_back(line.begin(), line.end());
    }
  }
  for (const DuplicateSymbol& duplicate : error.duplicates) {
    refused.lines.push_back(message(duplicate));
  }
  for (const LinkProblem& problem : error.problems) refused.lines.push_back(message(problem));
  if (error.omitted != 0) refused.lines.push_back(omitted_problems(error.omitted));
  return refused;
}

// With regions, the given base is ignored. For a first region rw at 0x20000000 and a second rx at
// 0x08000000 the result is 0x08000000; were neither executable, it would be 0x20000000.
[[nodiscard]] std::uint32_t image_base_of(const std::vector<MemoryRegion>& regions,
                                          std::uint32_t base) {
  if (regions.empty()) return base;
  const auto code = std::ranges::find_if(regions, &MemoryRegion::executable);
  // Regions are checked to lie below 2^32 when read.
  return static_cast<std::uint32_t>(code != regions.end() ? code->origin : regions.front().origin);
}

[[nodiscard]] std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::ihex: return "ihex";
    case ImageFormat::srec: return "srec";
    case ImageFormat::elf: return "elf";
    case ImageFormat::binary: break;
  }
  return "binary";
}

// An image file's bytes: what the writers made, beside the linked image that its pieces also
// refer to.
struct FormattedImage {
  std::string text;  // Intel HEX or S-records
  FileImage file;    // a binary or an ELF executable
  bool is_text = false;

  [[nodiscard]] Output output(const std::string& path) const {
    return is_text ? Output::whole(path, text) : Output::of(path, file);
  }
};

// The image file in `format`, or the writer's refusal.
[[nodiscard]] std::expected<FormattedImage, ElfError> image_file(const LinkedImage& linked,
                                                                 ImageFormat format,
                                                                 const ImageOptions& image,
                                                                 const std::string& output) {
  const std::vector<LoadChunk> chunks = load_chunks(linked);
  const auto text =
      [](std::expected<std::string, ElfError> written) -> std::expected<FormattedImage, ElfError> {
    if (!written) return std::unexpected(written.error());
    return FormattedImage{.text = std::move(*written), .file = {}, .is_text = true};
  };
  const auto file =
      [](std::expected<FileImage, ElfError> written) -> std::expected<FormattedImage, ElfError> {
    if (!written) return std::unexpected(written.error());
    return FormattedImage{.text = {}, .file = std::move(*written), .is_text = false};
  };
  switch (format) {
    case ImageFormat::ihex: return text(write_ihex(chunks, linked.symbol_entry()));
    case ImageFormat::srec: return text(write_srec(chunks, output, linked.symbol_entry()));
    case ImageFormat::elf: return file(executable_file(executable_of(linked, image.strip_debug)));
    case ImageFormat::binary: break;
  }
  const std::string limit_name =
      "--max-binary-size " + size_text(image.max_binary_size.value_or(default_max_binary_size));
  return file(
      binary_file(chunks, {.gap_fill = image.gap_fill.value_or(0),
                           .pad_to = image.pad_to,
                           .size_limit = image.max_binary_size.value_or(default_max_binary_size),
                           .size_limit_name = limit_name}));
}

}  // namespace

Outcome link_image(std::span<const LinkInput> inputs, std::uint32_t base, LinkOptions options,
                   const ImageOptions& image, const ImageFiles& files, TimeTrace& trace) {
  options.regions = image.regions;
  options.section_regions = image.section_regions;
  const auto linked = link(inputs, image_base_of(image.regions, base), options);
  if (!linked) return std::unexpected(link_failure(linked.error()));
  const ImageFormat format = image.format.value_or(ImageFormat::binary);
  // The ELF output writes a defaulted entry; and with --gc-sections but neither an entry nor a
  // kept symbol or section, nothing roots the link: either says so, as GNU ld does.
  if (linked->entry_defaulted() &&
      (format == ImageFormat::elf || linked->collected_without_roots())) {
    std::cerr << "qorm-elf: warning: cannot find entry symbol " << default_entry_symbol
              << "; defaulting to " << hex(linked->entry()) << '\n';
  }

  const auto bytes =
      trace.time("format image", [&] { return image_file(*linked, format, image, files.output); });
  if (!bytes) return std::unexpected(failure(files.output, bytes.error()));
  const std::string map = files.map.empty() ? std::string() : trace.time("format map", [&] {
    return map_json(*linked, {.format = format_name(format), .file = files.output});
  });
  if (auto written =
          write_image_and_map(bytes->output(files.output), files.map, map, trace.observer());
      !written) {
    return written;
  }
  if (!image.print_memory_usage) return {};
  StandardOutput out;
  out.buffer() = memory_usage_table(linked->regions());
  return out.finish();
}

}  // namespace qorm_elf::tool
