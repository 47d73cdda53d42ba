// Counts every heap allocation in the process, so that the success path of the applier can
// be shown to make none.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace {
std::size_t allocations = 0;

void* counted_allocation(std::size_t size) {
  ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

struct Call {
  std::uint32_t code;
  std::uint64_t value;
};

// A value every accepted code can place, with the image based at 0x4C000.
constexpr std::array<Call, 14> accepted_calls{{{0, 1},
                                               {1, 0x7F},
                                               {2, 0x1234},
                                               {3, 0xABCDE},
                                               {4, 0xDEADBEEF},
                                               {5, 0x1122334455667788},
                                               {6, 0x4C040},
                                               {7, 0xFFFFC},
                                               {8, 0x50120},
                                               {9, 0x50000},
                                               {14, 0x91A0},
                                               {15, 0xFFFF0},
                                               {16, 0x20},
                                               {17, 0x1FFFFF}}};

TEST(Allocation, SuccessfulCallsAllocateNothing) {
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
  EXPECT_EQ(succeeded, 100 * accepted_calls.size());
  EXPECT_EQ(during, 0U);
}

TEST(Allocation, AnAcceptedTableAllocatesNothingWhateverItsLength) {
  std::array<std::uint8_t, 64> image{};
  std::vector<qorm_elf::Relocation> table;
  for (std::size_t i = 0; i < 20000; ++i) {
    const Call call = accepted_calls[i % accepted_calls.size()];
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
  const auto refused = qorm_elf::apply_relocation(image, 0, 12, 0, 0x4C000);
  EXPECT_FALSE(refused.has_value());
  EXPECT_GT(allocations - before, 0U) << "the counter must see the message's allocation";

  const std::vector<qorm_elf::Relocation> table{{.offset = 0, .code = 12, .value = 0}};
  const std::size_t before_batch = allocations;
  EXPECT_FALSE(qorm_elf::apply_relocations(image, table, 0x4C000).has_value());
  EXPECT_GT(allocations - before_batch, 0U);
}

}  // namespace
