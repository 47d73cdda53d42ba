#include "parallel.hpp"

#include <sched.h>

#include <system_error>
#include <utility>

namespace qorm_elf::parallel {

std::size_t thread_count(std::size_t threads) {
  if (threads != 0) return threads;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  const int count = CPU_COUNT(&allowed);
  return count > 1 ? static_cast<std::size_t>(count) : 1;
}

Pool::Pool(std::size_t threads) {
  if (threads <= 1) return;
  workers_.reserve(threads - 1);
  for (std::size_t thread = 1; thread < threads; ++thread) {
    try {
      workers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // the threads already started and the caller share the work
    }
  }
}

Pool::~Pool() {
  {
    const std::scoped_lock lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::jthread& worker : workers_) worker.join();
}

void Pool::guarded(const std::function<void()>& runner) noexcept {
  try {
    runner();
  } catch (...) {
    const std::scoped_lock lock(lock_);
    if (!failure_) failure_ = std::current_exception();
  }
}

void Pool::run(const std::function<void()>& runner) {
  {
    const std::scoped_lock lock(lock_);
    runner_ = &runner;
    ++run_number_;
  }
  wake_.notify_all();
  guarded(runner);
  // Every index is taken: a worker not yet woken stays out of this run, so the caller waits
  // only for those still working, not for the system to schedule the rest.
  std::unique_lock lock(lock_);
  runner_ = nullptr;
  done_.wait(lock, [this] { return running_ == 0; });
  if (std::exception_ptr failure = std::exchange(failure_, nullptr)) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

void Pool::serve() {
  std::uint64_t served = 0;
  std::unique_lock lock(lock_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || run_number_ != served; });
    if (stopping_) return;
    served = run_number_;
    if (runner_ == nullptr) continue;  // woken after the run's caller closed it
    const std::function<void()>& runner = *runner_;
    ++running_;
    lock.unlock();
    guarded(runner);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
  }
}

}  // namespace qorm_elf::parallel
