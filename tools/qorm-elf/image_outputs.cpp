/*
 * Writes an image and its companion texts as one set through write_atomically, and turns the
 * result into the command's outcome. A failed write becomes a Failure for the caller to report,
 * while leftovers of a successful one only cause warnings on standard error.
 */
#include "image_outputs.hpp"

#include <iostream>
#include <utility>
#include <vector>

namespace qorm_elf::tool {

Outcome write_outputs(std::span<const Output> outputs, const PhaseObserver& observe) {
  auto written = write_atomically(outputs, observe);
  if (!written) {
    Failure failed = failure(written.error().path, written.error().error);
    for (const LeftFile& kept : written.error().kept) {
      failed.lines.push_back("the previous " + kept.path + " could not be put back (" +
                             message(kept.error) + "): it is kept as " + kept.kept_as);
    }
    return std::unexpected(std::move(failed));
  }
  for (const LeftFile& left : written->left) {
    std::cerr << "qorm-elf: warning: " << left.path << ": the previous file is left as "
              << left.kept_as << ": " << message(left.error) << '\n';
  }
  return {};
}

Outcome write_image_and_texts(Output image, std::span<const TextOutput> texts,
                              const PhaseObserver& observe) {
  // The image goes first, then the texts in the order given; with no text to write, the image
  // alone still takes the same path.
  std::vector<Output> outputs{std::move(image)};
  for (const TextOutput& text : texts) {
    if (!text.path.empty()) outputs.push_back(Output::whole(text.path, text.text));
  }
  return write_outputs(outputs, observe);
}

}  // namespace qorm_elf::tool
