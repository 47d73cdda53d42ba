#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"
#include "image_options.hpp"
#include "qorm_elf/link.hpp"

// The one place where a link of the tool happens, whichever command line asked for it: the
// inputs and the symbols file read, the link, the image and the map written all or nothing, and
// what the link has to say printed. The commands only parse their arguments into a LinkRequest.
namespace qorm_elf::tool {

// An input as the command line names it: a file, or a library (`-lNAME`: libNAME.a; `-l:FILE`:
// FILE), found in the -L directories and then those of the scripts' SEARCH_DIR.
struct InputName {
  std::string name;
  bool library = false;
  bool whole_archive = false;  // an archive's every member included (LinkInput::whole_archive)
};

struct LinkRequest {
  std::vector<InputName> inputs;     // objects, archives and libraries, in link order
  std::vector<std::string> scripts;  // -T: linker script files, in order
  // How many inputs come before each script, whose INPUT and GROUP files join the link there,
  // as GNU ld reads a script where -T stands; a script without one: after every input.
  std::vector<std::size_t> script_positions;
  std::vector<std::string> library_paths;  // -L: where scripts, INCLUDE and INPUT files are found
  // How a clash of an output with an input names the input: `link`'s INPUT, `load`'s OBJECT.
  const char* input_operand = "INPUT";
  std::string symbols;  // empty: no symbols file
  // The image's base; with regions the origin of the first region with x, else of the first.
  std::uint32_t base = 0;
  // The library's options; the driver gives them the symbols file's resolver.
  LinkOptions options;
  ImageOptions image;
  std::string output;          // empty: the scripts' OUTPUT, else `default_output`
  std::string default_output;  // empty: neither is a usage error
  std::string map;             // empty: no map
  std::string time_trace;      // empty: nothing timed
  bool verbose = false;        // print the script the link was laid out through
  // Empty: none; a map in GNU ld's form (gnu_map.hpp), with its cross reference table when
  // options.cross_references, which is printed on standard output when there is no map.
  std::string gnu_map;
  bool print_gnu_map = false;  // the same on standard output, after the script
  // Print each section --gc-sections dropped, as GNU ld's --print-gc-sections.
  bool print_gc_sections = false;
  // GNU ld's forms of the messages that differ, and an input that is neither an object nor an
  // archive read as a linker script of INPUT and GROUP files (add_link_file): the `ld` dialect.
  bool gnu_dialect = false;
  // What the link's warnings start with: `qorm-elf` or the name `ld.qorm` was run by.
  std::string program = "qorm-elf";
};

// The usage error of an output that is another output, or an input it would overwrite.
[[nodiscard]] std::optional<Failure> clashing_files(const LinkRequest& request);

// Reads the scripts and adds the files they name to the inputs (link_scripts.hpp), finds the
// libraries (`cannot find -lNAME: No such file or directory` when none is there), links as
// `request` says, prints the script when verbose (on standard output, between lines of `=`, as
// GNU ld prints its own) and the link's warnings (`qorm-elf: warning: ...` on standard error),
// writes the image in its format (binary unless given; the S-record header is the output's name
// as given) and the JSON map, all or nothing, then prints the memory usage table when asked.
// Nothing is written when anything is refused.
[[nodiscard]] Outcome run_link_request(const LinkRequest& request);

}  // namespace qorm_elf::tool
