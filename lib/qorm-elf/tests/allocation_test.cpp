// Counts every heap allocation in the process, so that the success path of the applier can
// be shown to make none.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "model/placeable.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace {
// Read before and after the calls under test: only the difference matters, as the setup allocates
// too.
std::size_t allocations = 0;

void* counted_allocation(std::size_t size) {
  ++allocations;
  // malloc(0) may return null without having failed, so a size of 0 asks for one byte. Null then
  // means out of memory, which operator new must report by throwing.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

// These replace the operators for the whole program. The blocks come from malloc, so the delete
// forms, sized or not, must hand them to free.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { std::free(block); }

namespace {

struct Call {
  std::uint32_t code;
  std::uint64_t value;
};

// Every accepted code with a value it places, with the image based at 0x4C000; made before
// any count starts.
const std::vector<Call> accepted_calls = [] {
  std::vector<Call> calls;
  calls.reserve(reference::accepted_codes.size());
  for (const std::uint32_t code : reference::accepted_codes) {
    calls.push_back({code, reference::placeable_value(code, 0x9E3779B97F4A7C15, 0x4C000)});
  }
  return calls;
}();

TEST(Allocation, SuccessfulCallsAllocateNothing) {
  // Offset 8 of 16 bytes leaves 8, enough for a doubleword, the widest field.
  std::array<std::uint8_t, 16> image{};
  std::size_t succeeded = 0;
  const std::size_t before = allocations;
  for (int round = 0; round < 100; ++round) {
    for (const Call call : accepted_calls) {
      succeeded +=
          qorm_elf::apply_relocation(image, 8, call.code, call.value, 0x4C000).has_value() ? 1 : 0;
    }
  }
  const std::size_t during = allocations - before;
  // Shows that the calls all took the accepted path; a refused one would build a message instead.
  EXPECT_EQ(succeeded, 100 * accepted_calls.size());
  EXPECT_EQ(during, 0U);
}

TEST(Allocation, AnAcceptedTableAllocatesNothingWhateverItsLength) {
  std::array<std::uint8_t, 64> image{};
  std::vector<qorm_elf::Relocation> table;
  for (std::size_t i = 0; i < 20000; ++i) {
    const Call call = accepted_calls[i % accepted_calls.size()];
    // Offsets run from 0 to 48 in steps of 8 and start again, so even an 8-byte field ends by byte
    // 56 of 64. The table's own growth comes before the count starts.
    table.push_back({.offset = (i * 8) % 56, .code = call.code, .value = call.value});
  }
  const std::size_t before = allocations;
  const bool applied = qorm_elf::apply_relocations(image, table, 0x4C000).has_value();
  const bool clean = qorm_elf::check_relocations(image.size(), table, 0x4C000).empty();
  const std::size_t during = allocations - before;
  EXPECT_TRUE(applied);
  EXPECT_TRUE(clean);
  EXPECT_EQ(during, 0U);
}

TEST(Allocation, ARefusalAllocatesItsMessage) {
  std::array<std::uint8_t, 4> image{};
  const std::size_t before = allocations;
  // Code 12 is unknown. Its message, "unknown Zelkon relocation 12", has 28 characters, more than
  // the common std::string implementations hold without the heap.
  const auto refused = qorm_elf::apply_relocation(image, 0, 12, 0, 0x4C000);
  EXPECT_FALSE(refused.has_value());
  EXPECT_GT(allocations - before, 0U) << "the counter must see the message's allocation";

  const std::vector<qorm_elf::Relocation> table{{.offset = 0, .code = 12, .value = 0}};
  // Read after the table is built, so that the vector's own allocation is not taken for the
  // message's.
  const std::size_t before_batch = allocations;
  EXPECT_FALSE(qorm_elf::apply_relocations(image, table, 0x4C000).has_value());
  EXPECT_GT(allocations - before_batch, 0U);
}

}  // namespace
