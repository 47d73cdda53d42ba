// The link's pool: every index of a run taken once, run after run on the same threads, and a
// run's exception thrown to its caller without keeping the pool from the next run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "parallel.hpp"

namespace {

using qorm_elf::parallel::Pool;

TEST(ParallelPool, EveryIndexOfEachRunIsTakenOnce) {
  for (const std::size_t threads : {1U, 2U, 8U}) {
    Pool pool(threads);
    EXPECT_LE(pool.threads(), threads);
    EXPECT_GE(pool.threads(), 1U);
    for (const std::size_t count : {0U, 1U, 3U, 1000U, 7U}) {
      std::vector<std::atomic<int>> taken(count);
      pool.for_each_index(count, [&](std::size_t index) { taken[index].fetch_add(1); });
      for (std::size_t index = 0; index < count; ++index) {
        EXPECT_EQ(taken[index].load(), 1) << threads << " threads, " << count << " indices";
      }
    }
  }
}

TEST(ParallelPool, OneThreadRunsEverythingOnTheCaller) {
  Pool pool(1);
  EXPECT_EQ(pool.threads(), 1U);
  const std::thread::id caller = std::this_thread::get_id();
  std::size_t elsewhere = 0;
  pool.for_each_index(100, [&](std::size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere, 0U);
}

TEST(ParallelPool, ARunsExceptionReachesItsCallerAndTheNextRunIsWhole) {
  for (const std::size_t threads : {1U, 2U, 8U}) {
    Pool pool(threads);
    EXPECT_THROW(pool.for_each_index(64,
                                     [](std::size_t index) {
                                       if (index == 5) throw std::runtime_error("refused");
                                     }),
                 std::runtime_error);
    std::atomic<std::size_t> sum{0};
    EXPECT_NO_THROW(pool.for_each_index(64, [&](std::size_t index) { sum.fetch_add(index); }));
    EXPECT_EQ(sum.load(), 64U * 63U / 2U) << threads << " threads";
  }
}

}  // namespace
