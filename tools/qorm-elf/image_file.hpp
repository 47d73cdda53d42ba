#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_file.hpp"
#include "image_options.hpp"
#include "qorm_elf/error.hpp"
#include "qorm_elf/link.hpp"

// A linked image as the bytes of its output file.
namespace qorm_elf::tool {

// `binary`, `ihex`, `srec` or `elf`, as -O names the format.
[[nodiscard]] std::string_view format_name(ImageFormat format);

// The format as GNU ld's OUTPUT(...) of a map names it: `elf32-little` or `elf64-little` for ELF.
[[nodiscard]] std::string_view bfd_name(const LinkedImage& linked, ImageFormat format);

// An image file: the text the writers made, or the pieces of a binary or ELF file, which refer
// to the linked image's own bytes.
struct FormattedImage {
  std::string text;  // Intel HEX or S-records
  FileImage file;    // a binary or an ELF executable
  bool is_text = false;

  [[nodiscard]] Output output(const std::string& path) const {
    return is_text ? Output::whole(path, text) : Output::of(path, file);
  }
};

// The image file in `format` under `image`'s options (the symbols an elf image keeps, the gaps
// of a binary one), or the writer's refusal; `output` is the S-record header.
[[nodiscard]] std::expected<FormattedImage, ElfError> image_file(const LinkedImage& linked,
                                                                 ImageFormat format,
                                                                 const ImageOptions& image,
                                                                 const std::string& output);

}  // namespace qorm_elf::tool
