#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/link_model.hpp"
#include "qorm_elf/link.hpp"

namespace link_model {

// What happened on the model's side, to count which paths a run took.
enum class Path : std::uint8_t { linked, refused, input_error };

struct Comparison {
  Path path = Path::linked;
  bool overflowed = false;  // refused by the model for a region too small
  std::string differences;  // empty when the link and the model agree on everything
};

// Writes the inputs, links them, and describes every way the result differs from the model:
// success or refusal, the image's bytes, the inputs, output sections with their input sections,
// symbols, extracted members and why, dropped and skipped sections, the refused input, the
// duplicates and problems in order with their messages, and the names the resolver was asked.
[[nodiscard]] Comparison compare(const std::vector<Input>& inputs, std::uint32_t image_base,
                                 const qorm_elf::LinkOptions& options,
                                 const Readings& readings = {});

// The inputs in a few lines: each object's sections, globals and relocation counts.
[[nodiscard]] std::string describe(const std::vector<Input>& inputs);

}  // namespace link_model
