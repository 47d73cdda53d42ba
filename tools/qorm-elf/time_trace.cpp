#include "time_trace.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "image_outputs.hpp"

namespace qorm_elf::tool {

void TimeTrace::record(std::string_view phase, Clock::time_point start, Clock::time_point end) {
  events_.push_back({.phase = std::string(phase), .start = start, .end = end});
}

PhaseObserver TimeTrace::observer() {
  if (!enabled()) return {};
  return [this](std::string_view phase, Clock::time_point start, Clock::time_point end) {
    record(phase, start, end);
  };
}

Outcome TimeTrace::write() const {
  if (!enabled()) return {};
  // Both ends are rounded down to whole microseconds from the first start, so that phases that
  // follow each other never overlap in the file either.
  const Clock::time_point origin = events_.empty() ? Clock::time_point() : events_.front().start;
  const auto micros = [origin](Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - origin).count();
  };
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const Event& event : events_) {
    events.push_back({{"name", event.phase},
                      {"cat", "qorm-elf"},
                      {"ph", "X"},
                      {"ts", micros(event.start)},
                      {"dur", micros(event.end) - micros(event.start)},
                      {"pid", static_cast<std::int64_t>(::getpid())},
                      {"tid", 0}});
  }
  const std::string text =
      nlohmann::ordered_json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}}.dump(
          1) +
      "\n";
  const std::array<Output, 1> output{Output::whole(file_, text)};
  return write_outputs(output);
}

}  // namespace qorm_elf::tool
