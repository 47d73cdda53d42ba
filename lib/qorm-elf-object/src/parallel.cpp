#include "parallel.hpp"

#include <sched.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qorm_elf::parallel {

std::size_t thread_count(std::size_t threads) {
  if (threads != 0) return threads;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count > 1 ? static_cast<std::size_t>(count) : 1;
}

void run_on_threads(std::size_t threads, const std::function<void()>& runner) {
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto guarded = [&] {
    try {
      runner();
    } catch (...) {
      const std::scoped_lock lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::jthread> started;
  if (threads > 1) started.reserve(threads - 1);
  for (std::size_t thread = 1; thread < threads; ++thread) {
    try {
      started.emplace_back(guarded);
    } catch (const std::system_error&) {
      break;  // the threads already started and this one share the work
    }
  }
  guarded();
  for (std::jthread& thread : started) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qorm_elf::parallel
