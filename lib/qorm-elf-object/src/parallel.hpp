#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

// The link's own threads: started by the call that needs them and joined before it returns, so
// that nothing runs between calls and a library consumer sees no pool.
namespace qorm_elf::parallel {

// The threads a link asking for `threads` runs on: 0 gives the processors the process may run on
// (its affinity mask), at least 1.
[[nodiscard]] std::size_t thread_count(std::size_t threads);

// Runs `runner` on the calling thread and on up to `threads` - 1 threads started for it, and
// returns once every run has returned. A thread the system refuses is run without; the first
// exception a run throws is thrown here after the others are joined.
void run_on_threads(std::size_t threads, const std::function<void()>& runner);

// Calls work(index) for every index below `count`, each once, on up to `threads` threads, and
// returns when every call has. Calls for different indices must write disjoint data: which
// thread takes which index is left to timing, so results go to the index's own slot.
template <typename Work>
void for_each_index(std::size_t threads, std::size_t count, Work&& work) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t index = 0; index < count; ++index) work(index);
    return;
  }
  std::atomic<std::size_t> next{0};
  run_on_threads(threads < count ? threads : count, [&] {
    for (std::size_t index = next.fetch_add(1, std::memory_order_relaxed); index < count;
         index = next.fetch_add(1, std::memory_order_relaxed)) {
      work(index);
    }
  });
}

}  // namespace qorm_elf::parallel
