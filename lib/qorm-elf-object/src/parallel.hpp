#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The link's own threads: started once by the call that needs them and joined before it
// returns, so that nothing runs between calls and a library consumer sees no pool.
namespace qorm_elf::parallel {

// The threads a link asking for `threads` runs on: 0 gives the processors the process may run on
// (its affinity mask), at least 1.
[[nodiscard]] std::size_t thread_count(std::size_t threads);

// Up to `threads` - 1 threads, started when it is made and joined when it is destroyed, that
// help the calling thread with each run; with 1 it starts none. A thread the system refuses is
// done without. Runs are made from the thread that made the pool, one at a time.
class Pool {
 public:
  explicit Pool(std::size_t threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The threads a run may use, the calling one included.
  [[nodiscard]] std::size_t threads() const noexcept { return workers_.size() + 1; }

  // Calls work(index) for every index below `count`, each once, and returns when every call has.
  // Calls for different indices must write disjoint data: which thread takes which index is
  // left to timing, so results go to the index's own slot. The first exception a call throws is
  // thrown here once every thread is done with the run.
  template <typename Work>
  void for_each_index(std::size_t count, Work&& work) {
    if (workers_.empty() || count <= 1) {
      for (std::size_t index = 0; index < count; ++index) work(index);
      return;
    }
    std::atomic<std::size_t> next{0};
    run([&] {
      for (std::size_t index = next.fetch_add(1, std::memory_order_relaxed); index < count;
           index = next.fetch_add(1, std::memory_order_relaxed)) {
        work(index);
      }
    });
  }

 private:
  // Runs `runner` on this thread and on the workers that wake before it returns here, and
  // returns once each of those has returned.
  void run(const std::function<void()>& runner);
  void serve();
  void guarded(const std::function<void()>& runner) noexcept;

  std::mutex lock_;
  std::condition_variable wake_;  // a run begins, or the pool stops
  std::condition_variable done_;  // the last worker finished a run
  const std::function<void()>* runner_ = nullptr;
  std::uint64_t run_number_ = 0;
  std::size_t running_ = 0;  // workers inside the current run's runner
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> workers_;
};

}  // namespace qorm_elf::parallel
