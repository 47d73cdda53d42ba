#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "qorm_elf/link.hpp"

namespace qorm_elf::tool {

// The phases of one run of `link` or `load`, when --time-trace asks for them, written in the
// Chrome trace format as lld writes its --time-trace: {"traceEvents": [...]} of complete events
// ("ph": "X"), "ts" and "dur" whole microseconds from the trace's start, one after another on
// one thread. Without a file nothing is timed.
class TimeTrace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimeTrace(std::string file) : file_(std::move(file)) {}

  [[nodiscard]] bool enabled() const { return !file_.empty(); }
  void record(std::string_view phase, Clock::time_point start, Clock::time_point end);
  // Records into this trace (which must outlive it); empty when the trace is off.
  [[nodiscard]] PhaseObserver observer();

  // What `step` gives, recorded as `phase` when the trace is on.
  template <typename Step>
  auto time(std::string_view phase, Step step) -> decltype(step()) {
    const Clock::time_point start = enabled() ? Clock::now() : Clock::time_point();
    auto result = step();
    if (enabled()) record(phase, start, Clock::now());
    return result;
  }

  // Writes the trace (all or nothing) when it is on.
  [[nodiscard]] Outcome write() const;

 private:
  struct Event {
    std::string phase;
    Clock::time_point start;
    Clock::time_point end;
  };
  std::string file_;
  std::vector<Event> events_;
};

}  // namespace qorm_elf::tool
