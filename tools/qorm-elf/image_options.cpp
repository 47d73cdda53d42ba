/*
 * Turns the command line into the settings of a link and its image, using CLI11. The registering
 * functions only bind options to the caller's variables. Values land there when the app parses, so
 * those variables must outlive the parse. A value that is wrong by itself, such as a malformed
 * region, is refused during the parse. Options that are fine alone but not together are judged
 * afterwards by image_options_conflict, which reads the filled structures and returns the first
 * conflict it finds.
 */
#include "image_options.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include "numbers.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {

void add_placement_options(CLI::App& app, std::uint32_t& base, std::string& symbols,
                           std::optional<std::uint16_t>& machine, bool* base_given) {
  CLI::Option* base_option =
      app.add_option("--base", base, "The image's base address")
          ->type_name("ADDR")
          ->transform(number_up_to(std::numeric_limits<std::uint32_t>::max()));
  // A caller that passes no flag lets CLI11 refuse a missing --base. One that passes a flag must
  // check for itself, as image_options_conflict does.
  if (base_given == nullptr) {
    base_option->required();
  } else {
    // The flag is needed because 0 is a valid base, so the number cannot show whether the option
    // was given. It is only ever set to true here, so the caller must start it at false.
    base_option->each([base_given](const std::string& /*value*/) { *base_given = true; });
  }
  app.add_option("--symbols", symbols,
                 R"(JSON object giving undefined symbols their addresses: {"name": "0x1000"})")
      ->type_name("FILE")
      ->check(file_name());
  // Set through a callback so that the optional stays empty when the option is absent, which keeps
  // "no machine asked for" apart from machine 0.
  app.add_option_function<std::uint16_t>(
         "--machine", [&machine](std::uint16_t number) { machine = number; },
         "Refuse an object whose ELF e_machine differs")
      ->type_name("N")
      ->transform(number_up_to(std::numeric_limits<std::uint16_t>::max()));
}

void add_output_options(CLI::App& app, std::string& map, std::string& time_trace,
                        std::string& output, bool output_optional) {
  app.add_option("--map", map, "Also write a JSON map of sections and symbols")
      ->type_name("FILE")
      ->check(file_name());
  app.add_option("--time-trace", time_trace,
                 "Also write the run's phase times in the Chrome trace format")
      ->type_name("FILE")
      ->check(file_name());
  // When -o is optional, a parse without it succeeds and `output` keeps what the caller had put in
  // it.
  app.add_option("-o,--output", output, "The image file")
      ->required(!output_optional)
      ->type_name("IMAGE")
      ->check(file_name());
}

namespace {

// One past the highest 32-bit address, held in 64 bits because 32 cannot represent it.
constexpr std::uint64_t address_space_end = std::uint64_t{1} << 32;

// Only malformed text is an error here. A number too large for 64 bits becomes the maximum, so
// that parse_region refuses it with its range message instead.
[[nodiscard]] std::expected<std::uint64_t, std::string> region_number(std::string_view text) {
  const auto value = parse_size(text);
  if (!value && value.error() == NumberError::malformed) return std::unexpected(not_a_size(text));
  // Past 2^64: a value that no region can end below.
  return value.value_or(std::numeric_limits<std::uint64_t>::max());
}

// NAME=ORIGIN:LENGTH:ATTRS, or why not.
[[nodiscard]] std::expected<MemoryRegion, std::string> parse_region(std::string_view text) {
  // The colons are looked for after the '=', so a name may itself contain a colon. For
  // `rom=0x8000:32K:rx` the '=' is at 3 and the colons at 10 and 14, which gives ORIGIN `0x8000`,
  // LENGTH `32K` and ATTRS `rx`.
  const std::size_t equals = text.find('=');
  const std::size_t first_colon = text.find(':', equals == std::string_view::npos ? 0 : equals);
  const std::size_t second_colon =
      first_colon == std::string_view::npos ? first_colon : text.find(':', first_colon + 1);
  // A missing first colon leaves second_colon at npos too, so one test covers both. A third colon
  // is not caught here but ends up in ATTRS, where it is an unknown attribute.
  if (equals == 0 || equals == std::string_view::npos || second_colon == std::string_view::npos) {
    return std::unexpected("'" + std::string(text) + "' is not NAME=ORIGIN:LENGTH:ATTRS");
  }
  MemoryRegion region{.name = std::string(text.substr(0, equals))};
  const auto origin = region_number(text.substr(equals + 1, first_colon - equals - 1));
  if (!origin) return std::unexpected("region " + region.name + ": ORIGIN " + origin.error());
  const auto length = region_number(text.substr(first_colon + 1, second_colon - first_colon - 1));
  // Subtracting avoids the overflow that origin + length could have, and the first test keeps the
  // subtraction from wrapping. With ORIGIN 0xfffff000 there is room for 0x1000 bytes: that LENGTH
  // passes and 0x1001 is refused.
  if (!length) return std::unexpected("region " + region.name + ": LENGTH " + length.error());
  // Both are below 2^64 here, and each at most 2^32 once the first check passes.
  if (*origin >= address_space_end || *length > address_space_end - *origin) {
    return std::unexpected("region " + region.name + " ends past 0xffffffff");
  }
  region.origin = *origin;
  region.length = *length;
  // An empty ATTRS passes and sets no flag; a repeated letter sets the same flag again.
  for (const char attribute : text.substr(second_colon + 1)) {
    switch (attribute) {
      case 'r':
      case 'R': region.readable = true; break;
      case 'w':
      case 'W': region.writable = true; break;
      case 'x':
      case 'X': region.executable = true; break;
      default:
        return std::unexpected("region " + region.name + ": unknown attribute '" +
                               std::string(1, attribute) + "' (r, w or x, in either case)");
    }
  }
  return region;
}

}  // namespace

void add_image_options(CLI::App& app, ImageOptions& options, LinkOptions& layout) {
  static constexpr std::array<std::pair<std::string_view, ImageFormat>, 4> formats{{
      {"binary", ImageFormat::binary},
      {"ihex", ImageFormat::ihex},
      {"srec", ImageFormat::srec},
      {"elf", ImageFormat::elf},
  }};
  // The IsMember check runs before the callback, so the loop finds a match. A new format must go
  // into both lists: named only in the check, it would be accepted and leave options.format unset.
  app.add_option_function<std::string>(
         "-O,--output-format",
         [&options](const std::string& name) {
           for (const auto& [known, format] : formats) {
             if (name == known) options.format = format;
           }
         },
         "The image's format: binary (the default of link), ihex, srec or elf")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"binary", "ihex", "srec", "elf"}));
  // The callback gets the arguments of all --region options together and appends them in
  // command-line order. Taking no extra arguments limits each --region to one value; otherwise it
  // would swallow the input files that follow it.
  app.add_option_function<std::vector<std::string>>(
         "--region",
         [&layout](const std::vector<std::string>& texts) {
           for (const std::string& text : texts) {
             auto region = parse_region(text);
             if (!region) throw CLI::ValidationError("--region", region.error());
             layout.regions.push_back(std::move(*region));
           }
         },
         "A memory region, NAME=ORIGIN:LENGTH:ATTRS (repeatable; ATTRS of r, w, x)")
      ->type_name("REGION")
      ->allow_extra_args(false);
  app.add_option_function<std::vector<std::string>>(
         "--section-region",
         [&layout](const std::vector<std::string>& texts) {
           for (const std::string& text : texts) {
             // The last '=' splits the text, so a section name may contain one: `a=b=ram` places
             // section `a=b` in region `ram`. Whether such a region exists is not checked here.
             const std::size_t equals = text.rfind('=');
             if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
               throw CLI::ValidationError("--section-region",
                                          "'" + text + "' is not SECTION=REGION");
             }
             layout.section_regions.emplace_back(text.substr(0, equals), text.substr(equals + 1));
           }
         },
         "Places an output section in a region, SECTION=REGION (repeatable)")
      ->type_name("SECTION=REGION")
      ->allow_extra_args(false);
  // The transform caps the number at 255 before the callback runs, so the narrowing cast loses
  // nothing.
  app.add_option_function<std::uint16_t>(
         "--gap-fill",
         [&options](std::uint16_t byte) { options.gap_fill = static_cast<std::uint8_t>(byte); },
         "The byte that fills the gaps of a binary image (0 unless given)")
      ->type_name("BYTE")
      ->transform(number_up_to(std::numeric_limits<std::uint8_t>::max()));
  app.add_option_function<std::uint64_t>(
         "--max-binary-size", [&options](std::uint64_t size) { options.max_binary_size = size; },
         "Refuses a binary image larger than this (64M unless given; K or M for KiB or MiB)")
      ->type_name("SIZE")
      ->transform(size_up_to(std::numeric_limits<std::uint64_t>::max()));
  app.add_option_function<std::uint64_t>(
         "--pad-to", [&options](std::uint64_t address) { options.pad_to = address; },
         "Pads a binary image with the gap fill up to this load address")
      ->type_name("ADDR")
      ->transform(number_up_to(std::numeric_limits<std::uint64_t>::max()));
  app.add_flag("--print-memory-usage", options.print_memory_usage,
               "Prints each region's use after a successful link");
  app.add_flag("--strip-debug", options.strip_debug,
               "Leaves the debug sections out of an elf image");
  // Unless told otherwise, a link runs on every processor it may use.
  layout.threads = 0;
  // Both thread options write layout.threads, and the parse comes after the 0 set above. Calling
  // this function after the parse would discard the user's count.
  app.add_option("--threads", layout.threads,
                 "Links on at most N threads; 0, the default: one a processor the run may use")
      ->type_name("N")
      ->transform(number_up_to(max_threads));
  app.add_flag_callback(
      "--no-threads", [&layout] { layout.threads = 1; }, "Links on one thread, as --threads 1");
}

std::optional<std::string> image_options_conflict(const ImageOptions& options,
                                                  const LinkOptions& layout,
                                                  const Placement& placement) {
  const bool base_given = placement.base_given;
  if (placement.scripted) {
    if (base_given) return "-T and --base exclude each other";
    if (!layout.regions.empty()) return "-T and --region exclude each other";
    if (!layout.section_regions.empty()) return "-T and --section-region exclude each other";
  } else if (base_given && !layout.regions.empty()) {
    return "--base and --region exclude each other";
  } else if (!base_given && layout.regions.empty()) {
    return "--base is required";
  }
  // Returning here keeps the checks below from treating a missing -O as a choice of binary.
  if (placement.format_needed && !options.format) {
    const bool any = !layout.regions.empty() || !layout.section_regions.empty() ||
                     options.gap_fill || options.pad_to || options.max_binary_size ||
                     options.print_memory_usage || options.strip_debug;
    if (any)
      return "--region, --section-region, --gap-fill, --pad-to, --max-binary-size, "
             "--print-memory-usage and --strip-debug require -O";
    return std::nullopt;
  }
  const ImageFormat format = options.format.value_or(ImageFormat::binary);
  // These are optionals, so what counts is whether they were given, not their value: `--gap-fill
  // 0` with `-O ihex` is refused too.
  if (format != ImageFormat::binary &&
      (options.gap_fill || options.pad_to || options.max_binary_size)) {
    return "--gap-fill, --pad-to and --max-binary-size apply to -O binary only";
  }
  if (format != ImageFormat::elf && options.strip_debug) {
    return "--strip-debug applies to -O elf only";
  }
  return std::nullopt;
}

}  // namespace qorm_elf::tool
