/*
 * Turns a linked image into the output's contents in the chosen format, held in memory as text or
 * as a FileImage. Intel HEX, S-record and binary are all built from the load chunks, while ELF is
 * built from the link itself and then has its symbols filtered. A writer's error goes back to the
 * caller unchanged.
 */
#include "image_file.hpp"

#include <elf.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "numbers.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf::tool {

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::ihex: return "ihex";
    case ImageFormat::srec: return "srec";
    case ImageFormat::elf: return "elf";
    case ImageFormat::binary: break;
  }
  return "binary";
}

// Only ELF gets a name of its own here, chosen by the image's class; the other formats share
// format_name's.
std::string_view bfd_name(const LinkedImage& linked, ImageFormat format) {
  if (format != ImageFormat::elf) return format_name(format);
  return linked.is64() ? "elf64-little" : "elf32-little";
}

namespace {

[[nodiscard]] std::expected<FormattedImage, ElfError> text_image(
    std::expected<std::string, ElfError> written) {
  if (!written) return std::unexpected(written.error());
  return FormattedImage{.text = std::move(*written), .file = {}, .is_text = true};
}

[[nodiscard]] std::expected<FormattedImage, ElfError> file_image(
    std::expected<FileImage, ElfError> written) {
  if (!written) return std::unexpected(written.error());
  return FormattedImage{.text = {}, .file = std::move(*written), .is_text = false};
}

// Filters in place by binding, so weak symbols count as globals. Under without_temporary_locals a
// local `.L3` goes, but a local `loop` and a global `.L3` stay.
void keep_symbols(std::vector<ExecutableSymbol>& symbols, SymbolsKept kept) {
  std::erase_if(symbols, [kept](const ExecutableSymbol& symbol) {
    const bool local = symbol.binding == STB_LOCAL;
    switch (kept) {
      case SymbolsKept::none: return true;
      case SymbolsKept::globals: return local;
      case SymbolsKept::without_temporary_locals: return local && symbol.name.starts_with(".L");
      case SymbolsKept::all: break;
    }
    return false;
  });
}

}  // namespace

std::expected<FormattedImage, ElfError> image_file(const LinkedImage& linked, ImageFormat format,
                                                   const ImageOptions& image,
                                                   const std::string& output) {
  const std::vector<LoadChunk> chunks = load_chunks(linked);
  switch (format) {
    case ImageFormat::ihex: return text_image(write_ihex(chunks, linked.symbol_entry()));
    case ImageFormat::srec: return text_image(write_srec(chunks, output, linked.symbol_entry()));
    case ImageFormat::elf: {
      // Keeping no symbols also asks executable_of to strip debug, even when strip_debug is off.
      const bool none = image.symbols_kept == SymbolsKept::none;
      Executable executable = executable_of(linked, image.strip_debug || none);
      keep_symbols(executable.symbols, image.symbols_kept);
      return file_image(executable_file(executable));
    }
    case ImageFormat::binary: break;
  }
  // Uses the same fallback as size_limit below, so the option text names the limit that is
  // actually passed.
  const std::string limit_name =
      "--max-binary-size " + size_text(image.max_binary_size.value_or(default_max_binary_size));
  return file_image(
      binary_file(chunks, {.gap_fill = image.gap_fill.value_or(0),
                           .pad_to = image.pad_to,
                           .size_limit = image.max_binary_size.value_or(default_max_binary_size),
                           .size_limit_name = limit_name}));
}

}  // namespace qorm_elf::tool
