/*
 * Runs the library and the reference model on the same input and turns each disagreement into
 * text, with an empty string meaning agreement. The library works in place on a Buffer, while the
 * model is given the untouched input and returns its own image, so neither sees the other's
 * writes. Success or refusal is compared first, then the value or error text, then the bytes. A
 * description of the call is put in front of the findings so that a failure can be replayed from
 * its message.
 */
#include "differential.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"
#include "reference_model.hpp"

namespace reference {
namespace {

constexpr std::size_t guard_size = 16;
constexpr std::uint8_t guard_byte = 0xA5;

std::string describe_call(std::size_t size, std::size_t offset, std::uint32_t code,
                          std::uint64_t value, std::uint32_t image_base) {
  std::ostringstream out;
  out << "code " << code << ", image of " << size << " bytes, offset " << offset << ", value 0x"
      << std::hex << value << ", image base 0x" << image_base << ": ";
  return out.str();
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::ostringstream out;
  out << std::hex;
  // Without the cast the stream would print the byte as a character. Digits are not padded, so
  // 0x05 appears as 5.
  for (const std::uint8_t byte : bytes) out << ' ' << static_cast<unsigned>(byte);
  return out.str();
}

// The image alone in a block of its own size, or inside guard bytes on either side.
class Buffer {
 public:
  Buffer(std::span<const std::uint8_t> initial, Layout layout)
      : margin_(layout == Layout::guarded ? guard_size : 0),
        size_(initial.size() + (2 * margin_)),
        // NOLINTNEXTLINE(modernize-avoid-c-arrays): a const Buffer lends out a writable image
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {
    // The block is allocated uninitialised, so it is filled before the image is copied over the
    // middle. Guards must hold guard_byte before the library runs, or guards_intact would report a
    // change that never happened.
    std::ranges::fill(whole(), guard_byte);
    std::ranges::copy(initial, image().begin());
  }
  // Const here covers the pointer and sizes, not the bytes: a const Buffer still hands out a
  // writable span, which the library needs for patching in place.
  [[nodiscard]] std::span<std::uint8_t> whole() const { return {bytes_.get(), size_}; }
  [[nodiscard]] std::span<std::uint8_t> image() const {
    return whole().subspan(margin_, size_ - (2 * margin_));
  }
  // In the exact layout both margins are empty and this is trivially true; stray accesses there
  // are left to the address sanitizer.
  [[nodiscard]] bool guards_intact() const {
    const auto is_guard = [](std::uint8_t b) { return b == guard_byte; };
    return std::ranges::all_of(whole().first(margin_), is_guard) &&
           std::ranges::all_of(whole().last(margin_), is_guard);
  }

 private:
  // These three must stay in this order, because members are initialised as declared: size_ is
  // computed from margin_, and bytes_ is allocated from size_. A guarded image of 24 bytes takes
  // 24 + 2 * 16 = 56.
  std::size_t margin_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;  // NOLINT(modernize-avoid-c-arrays): as above
};

// Errors are compared as streamed text, so the library's output operator must produce the model's
// spelling exactly, including the Link("...") wrapper.
template <typename T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

std::string differences(std::span<const std::uint8_t> initial, std::size_t offset,
                        std::uint32_t code, std::uint64_t value, std::uint32_t image_base,
                        Layout layout) {
  const Buffer buffer(initial, layout);
  const std::span<std::uint8_t> image = buffer.image();

  const auto applied = qorm_elf::apply_relocation(image, offset, code, value, image_base);
  const Outcome expected = apply(initial, offset, code, value, image_base);

  std::string found;
  // The model marks success by an empty error, so the two sides disagree when has_value() and
  // empty() differ.
  if (applied.has_value() != expected.error.empty()) {
    std::ostringstream out;
    out << "library " << (applied ? std::string("succeeded") : "refused") << ", model "
        << (expected.error.empty() ? std::string("succeeded") : "refused: " + expected.error)
        << "; ";
    if (!applied) out << "library said " << applied.error() << "; ";
    found += out.str();
  } else if (!applied) {
    if (rendered(applied.error()) != expected.error) {
      found +=
          "library said " + rendered(applied.error()) + ", model said " + expected.error + "; ";
    }
  }
  // Checked after refusals too. The model then returns the initial bytes, so a library that wrote
  // part of a field before refusing is caught here.
  if (!std::ranges::equal(image, expected.image)) {
    found += "image is" + hex_bytes(image) + ", model has" + hex_bytes(expected.image) + "; ";
  }
  if (!buffer.guards_intact()) found += "bytes outside the image changed; ";
  return found.empty() ? found
                       : describe_call(initial.size(), offset, code, value, image_base) + found;
}

std::string read_differences(std::span<const std::uint8_t> image, std::size_t offset,
                             std::uint32_t code, std::uint32_t image_base, Layout layout) {
  const Buffer buffer(image, layout);
  const auto library = qorm_elf::read_relocation(buffer.image(), offset, code, image_base);
  const Reading expected = read(image, offset, code, image_base);
  std::ostringstream found;
  // The hex setting stays in force for the values streamed below, so they need only the 0x prefix.
  found << std::hex;
  if (library.has_value() != expected.error.empty()) {
    if (library) {
      found << "library read 0x" << *library << ", model said " << expected.error << "; ";
    } else {
      found << "library said " << library.error() << ", model read 0x" << expected.value << "; ";
    }
  } else if (library && *library != expected.value) {
    found << "library read 0x" << *library << ", model 0x" << expected.value << "; ";
  } else if (!library && rendered(library.error()) != expected.error) {
    found << "library said " << library.error() << ", model said " << expected.error << "; ";
  }
  // The round trip uses a fresh buffer and the same offset, code and base. It runs even when the
  // value already differs from the model's, so one report can show both problems.
  if (library) {
    const Buffer copy(image, layout);
    const auto applied =
        qorm_elf::apply_relocation(copy.image(), offset, code, *library, image_base);
    if (!applied) found << "applying 0x" << *library << " is refused: " << applied.error() << "; ";
    if (!std::ranges::equal(copy.image(), image))
      found << "applying 0x" << *library << " changes the image; ";
  }
  std::string text = found.str();
  if (text.empty()) return text;
  std::ostringstream call;
  call << "read of code " << code << ", image of " << image.size() << " bytes, offset " << offset
       << ", image base 0x" << std::hex << image_base << ", bytes" << hex_bytes(image) << ": ";
  return call.str() + text;
}

namespace {

std::string refusal_text(const Refusal& refusal) {
  std::ostringstream out;
  // The index is streamed before std::hex and so stays decimal, while the offset is hexadecimal.
  // This must match the library's rendering of a BatchError character for character.
  out << "relocation " << refusal.index << " at offset 0x" << std::hex << refusal.offset << ": "
      << refusal.error;
  return out.str();
}

std::string describe_table(std::size_t size, std::span<const qorm_elf::Relocation> entries,
                           std::uint32_t image_base) {
  std::ostringstream out;
  out << "image of " << size << " bytes, image base 0x" << std::hex << image_base << ", table";
  for (const qorm_elf::Relocation& entry : entries) {
    // The base is switched back for each code because std::hex persists from the previous entry's
    // offset and value.
    out << " {" << std::dec << entry.code << " @0x" << std::hex << entry.offset << " = 0x"
        << entry.value << '}';
  }
  return out.str() + ": ";
}

}  // namespace

std::string batch_differences(std::span<const std::uint8_t> initial,
                              std::span<const qorm_elf::Relocation> entries,
                              std::uint32_t image_base, Layout layout, std::size_t limit) {
  std::vector<Entry> model_entries;
  for (const qorm_elf::Relocation& entry : entries) {
    model_entries.push_back({entry.offset, entry.code, entry.value});
  }
  const BatchOutcome expected = apply_all(initial, model_entries, image_base);

  const Buffer buffer(initial, layout);
  const auto applied = qorm_elf::apply_relocations(buffer.image(), entries, image_base);
  std::string found;
  if (applied.has_value() != expected.refusals.empty()) {
    found += applied ? "library accepted the table; "
                     : "library refused " + rendered(applied.error()) + "; ";
  } else if (!applied) {
    // The library's single error is held against the model's first refusal in table order, even
    // when later entries are refused as well.
    const std::string library = rendered(applied.error());
    const std::string model = refusal_text(expected.refusals.front());
    if (library != model) found += "library said " + library + ", model said " + model + "; ";
    // The fields are compared apart from the text, since a correct message does not prove that the
    // index and offset a caller reads are correct.
    if (applied.error().index != expected.refusals.front().index ||
        applied.error().offset != expected.refusals.front().offset) {
      found += "the error's index or offset differs from its rendering; ";
    }
  }
  // For a refused table the model restores the initial image, so this also demands that the
  // library apply the whole table or none of it.
  if (!std::ranges::equal(buffer.image(), expected.image)) {
    found +=
        "image is" + hex_bytes(buffer.image()) + ", model has" + hex_bytes(expected.image) + "; ";
  }
  if (!buffer.guards_intact()) found += "bytes outside the image changed; ";

  // This call gets the image's size but not its bytes, so its list cannot depend on what the
  // earlier call wrote.
  const std::vector<qorm_elf::BatchError> checked =
      qorm_elf::check_relocations(initial.size(), entries, image_base, limit);
  // With 25 refusals and a limit of 20, the first 20 are expected.
  const std::size_t listed = std::min(limit, expected.refusals.size());
  bool same_list = checked.size() == listed;
  // same_list starts as the size comparison, so a list of the wrong length is not indexed at all.
  // The loop also stops at the first text that differs.
  for (std::size_t i = 0; same_list && i < listed; ++i) {
    same_list = rendered(checked[i]) == refusal_text(expected.refusals[i]);
  }
  // The two counts can be equal in this message; then it is the text or order of the refusals that
  // differs.
  if (!same_list) {
    found += "check_relocations listed " + std::to_string(checked.size()) + " refusals, model " +
             std::to_string(listed) + "; ";
  }
  return found.empty() ? found : describe_table(initial.size(), entries, image_base) + found;
}

}  // namespace reference
