// Holds the C interface to the C++ one on inputs decoded from the fuzzer's bytes: the same
// outcome, the same bytes in the image, the same refused entry, and the C++ error's message
// in the caller's buffer, cut to every buffer size from 0 up, with no byte written past it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/picks.hpp"
#include "qorm_elf/qorm_elf.h"
#include "qorm_elf/qorm_elf.hpp"

namespace {

// Fills a buffer before each call, so that any byte still holding it counts as not written. The 8
// bytes a Buffer has beyond the largest size passed show an overrun even at that size.
constexpr char untouched = '#';
using Buffer = std::array<char, QORM_ELF_MESSAGE_SIZE + 8>;

// The trap ends the process abnormally, which makes the fuzzer report the input; the line on
// stderr tells which comparison failed.
[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "the C and C++ interfaces disagree: %s\n", what);
  __builtin_trap();
}

// What the C interface must have written for `expected` into a buffer of `size` bytes.
void check_message(const Buffer& buffer, std::size_t size, const std::string& expected) {
  // One byte is kept for the terminator. A 26-character message in a buffer of 5 leaves 4
  // characters and a null at index 4. Size 0 is handled apart, since size - 1 would wrap.
  const std::size_t kept = size == 0 ? 0 : std::min(expected.size(), size - 1);
  if (size != 0 && (expected.compare(0, kept, buffer.data(), kept) != 0 || buffer[kept] != '\0')) {
    disagree("message");
  }
  // Counts the terminator. Everything after it must be untouched, even inside the size passed, so
  // padding the rest with nulls would fail too.
  const std::size_t written = size == 0 ? 0 : kept + 1;
  if (!std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(written), buffer.end(),
                   [](char c) { return c == untouched; })) {
    disagree("bytes past the message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Drawn first because the offset, the table and the image all depend on it. The order of the
  // draws decides what a saved input means, so changing it changes what the corpus covers.
  const auto image_size = input.ConsumeIntegralInRange<std::size_t>(0, 24);
  const std::uint32_t image_base = picks::pick_base(input);
  const std::size_t offset = picks::pick_offset(input, image_size);
  const std::uint32_t code = picks::pick_code(input);
  const std::uint64_t value = picks::pick_value(input, image_base);
  const std::vector<qorm_elf::Relocation> table =
      picks::pick_table(input, image_size, image_base, 6);
  const std::vector<std::uint8_t> initial = picks::pick_image(input, image_size);
  // Same entries in the same order, so that the indexes of refused entries can be compared
  // directly.
  std::vector<qorm_elf_relocation> entries;
  for (const qorm_elf::Relocation& entry : table) {
    entries.push_back({entry.offset, entry.code, entry.value});
  }

  // The C++ results do not depend on the buffer size, so they are computed once. Each patching
  // call gets its own copy, and initial stays unpatched for the reads and for every round below.
  std::vector<std::uint8_t> cxx_image = initial;
  const auto applied = qorm_elf::apply_relocation(cxx_image, offset, code, value, image_base);
  std::vector<std::uint8_t> cxx_batch_image = initial;
  const auto batch = qorm_elf::apply_relocations(cxx_batch_image, table, image_base);
  const auto read = qorm_elf::read_relocation(initial, offset, code, image_base);

  for (std::size_t buffer_size = 0; buffer_size <= QORM_ELF_MESSAGE_SIZE; ++buffer_size) {
    std::vector<std::uint8_t> image = initial;
    Buffer buffer{};
    buffer.fill(untouched);
    const int status = qorm_elf_apply_relocation(image.data(), image.size(), offset, code, value,
                                                 image_base, buffer.data(), buffer_size);
    // The images are compared after a refusal as well, so both interfaces must leave the same
    // bytes behind when they fail.
    if ((status == QORM_ELF_OK) != applied.has_value() || image != cxx_image) disagree("apply");
    if (!applied) {
      if (status != QORM_ELF_LINK) disagree("apply's return code");
      check_message(buffer, buffer_size, qorm_elf::message(applied.error()));
    }

    // Both are reset, or the single call's patch and message would carry over into the batch's
    // checks.
    image = initial;
    buffer.fill(untouched);
    std::size_t failed = ~std::size_t{0};
    const int batch_status =
        qorm_elf_apply_relocations(image.data(), image.size(), entries.data(), entries.size(),
                                   image_base, &failed, buffer.data(), buffer_size);
    if ((batch_status == QORM_ELF_OK) != batch.has_value() || image != cxx_batch_image) {
      disagree("batch");
    }
    if (!batch) {
      if (batch_status != QORM_ELF_LINK || failed != batch.error().index) disagree("batch's entry");
      check_message(buffer, buffer_size, qorm_elf::message(batch.error().error));
    } else if (failed != QORM_ELF_NO_INDEX) {
      disagree("batch's index when no entry is refused");
    }

    // The check lists what the C++ one lists, each message cut to this buffer size.
    std::array<qorm_elf_refusal, 8> records{};
    // The records point into these buffers, so the vector gets its full size here and must not
    // grow afterwards.
    std::vector<Buffer> record_buffers(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      record_buffers[i].fill(untouched);
      records[i].message = record_buffers[i].data();
      records[i].message_size = buffer_size;
    }
    // Runs through 0 to 8 as the buffer size grows, so the list is also cut short: a buffer size
    // of 20 gives room for 2 records.
    const std::size_t capacity = buffer_size % (records.size() + 1);
    // No list can be this long, so a call that leaves the count unset fails the comparison below.
    std::size_t listed = ~std::size_t{0};
    // The check needs only the image's size. It returns QORM_ELF_OK even when entries are refused,
    // as the refusals are reported in the records.
    if (qorm_elf_check_relocations(initial.size(), entries.data(), entries.size(), image_base,
                                   records.data(), capacity, &listed, nullptr, 0) != QORM_ELF_OK) {
      disagree("check's return code");
    }
    const std::vector<qorm_elf::BatchError> checked =
        qorm_elf::check_relocations(initial.size(), table, image_base, capacity);
    if (listed != checked.size()) disagree("check's count");
    for (std::size_t i = 0; i < checked.size(); ++i) {
      const std::string text = qorm_elf::message(checked[i].error);
      // message_length is the length of the whole text, not of the part that fitted: 26 for a
      // 26-character message cut to 4.
      if (records[i].index != checked[i].index || records[i].code != QORM_ELF_LINK ||
          records[i].message_length != text.size()) {
        disagree("check's record");
      }
      check_message(record_buffers[i], buffer_size, text);
    }

    buffer.fill(untouched);
    std::uint64_t got = 0;
    const int read_status = qorm_elf_read_relocation(initial.data(), initial.size(), offset, code,
                                                     image_base, &got, buffer.data(), buffer_size);
    // The value is compared only when the C++ read succeeded, as there is none to hold it against
    // otherwise.
    if ((read_status == QORM_ELF_OK) != read.has_value() || (read && got != *read)) {
      disagree("read");
    }
    if (!read) {
      if (read_status != QORM_ELF_LINK) disagree("read's return code");
      check_message(buffer, buffer_size, qorm_elf::message(read.error()));
    }
  }
  return 0;
}
