#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorm_elf/link.hpp"

namespace CLI {
class App;
}

namespace qorm_elf::tool {

// --base, --symbols and --machine, as `load`, `check` and `link` take them; --base is required
// unless `base_given` is asked for, which then tells whether it was given.
void add_placement_options(CLI::App& app, std::uint32_t& base, std::string& symbols,
                           std::optional<std::uint16_t>& machine, bool* base_given = nullptr);

// --map, --time-trace and -o, as `load` and `link` take them; -o is required unless
// `output_optional`, when the caller says that it is missing ("--output is required") once it
// knows.
void add_output_options(CLI::App& app, std::string& map, std::string& time_trace,
                        std::string& output, bool output_optional = false);

enum class ImageFormat : std::uint8_t { binary, ihex, srec, elf };

// The largest binary image written unless --max-binary-size says otherwise: far larger than any
// flash, so that only sections placed far apart (a mistake) reach it.
constexpr std::uint64_t default_max_binary_size = std::uint64_t{64} << 20;

// Which symbols an elf image keeps, as GNU ld's -X, -x and -s leave them: all; all but the
// temporary locals (`.L` names); the globals; none (nor the debug sections).
enum class SymbolsKept : std::uint8_t { all, without_temporary_locals, globals, none };

// How `link` (and `load` with -O) write the image; where sections go is the link's options'.
struct ImageOptions {
  std::optional<ImageFormat> format;  // none given: `link` writes binary, `load` today's image
  std::optional<std::uint8_t> gap_fill;
  std::optional<std::uint64_t> pad_to;
  std::optional<std::uint64_t> max_binary_size;  // none given: default_max_binary_size
  bool print_memory_usage = false;
  bool strip_debug = false;
  SymbolsKept symbols_kept = SymbolsKept::all;
};

// The most threads --threads takes: more than any machine here has processors.
inline constexpr std::size_t max_threads = 1024;

// -O, --gap-fill, --pad-to, --max-binary-size, --print-memory-usage and --strip-debug into
// `options`, --region, --section-region, --threads and --no-threads into `layout` (whose
// threads become 0, every processor, unless given). A --region argument is
// NAME=ORIGIN:LENGTH:ATTRS, ORIGIN and LENGTH numbers as --base takes them with an optional suffix
// k, K, m or M (KiB, MiB) as GNU ld takes them, and so is --max-binary-size; ATTRS letters of r, w
// and x in either case; a region ending past 2^32 is refused. --section-region is SECTION=NAME.
void add_image_options(CLI::App& app, ImageOptions& options, LinkOptions& layout);

// How a command places its sections: what image_options_conflict checks the options against.
struct Placement {
  bool base_given = false;
  bool scripted = false;       // -T given: the scripts place everything
  bool format_needed = false;  // `load`: the image options need -O
};

// The usage error of options that do not go together: -T with --base, --region or
// --section-region; --base both with and without --region (unless -T); --gap-fill, --pad-to or
// --max-binary-size without binary output, --strip-debug without elf; for `load` (when
// `format_needed`), any of these options without -O.
[[nodiscard]] std::optional<std::string> image_options_conflict(const ImageOptions& options,
                                                                const LinkOptions& layout,
                                                                const Placement& placement);

}  // namespace qorm_elf::tool
