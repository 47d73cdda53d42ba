#include <algorithm>
#include <array>
#include <string>

#include "loading.hpp"

namespace qorm_elf {
namespace {

struct KnownMachine {
  std::uint16_t number = 0;
  std::string_view name;
  std::string_view described;  // `machine 62 (Advanced Micro Devices X86-64)`
  std::string_view refusal;    // `object for machine 62 (...)`, static as Object messages are
};

constexpr std::array known_machines{
#define QORM_ELF_MACHINE(number, name)                         \
  KnownMachine{number, name, "machine " #number " (" name ")", \
               "object for machine " #number " (" name ")"},
#include "machines.def"
#undef QORM_ELF_MACHINE
};

static_assert(std::ranges::is_sorted(known_machines, {}, &KnownMachine::number));

const KnownMachine* known(std::uint16_t machine) {
  const auto* found = std::ranges::lower_bound(known_machines, machine, {}, &KnownMachine::number);
  return found != known_machines.end() && found->number == machine ? found : nullptr;
}

}  // namespace

std::string_view machine_name(std::uint16_t machine) {
  const KnownMachine* found = known(machine);
  return found != nullptr ? found->name : std::string_view();
}

namespace loading {

std::string_view machine_refusal(std::uint16_t machine, std::optional<std::uint16_t> wanted) {
  if (wanted && machine == *wanted) return {};
  const KnownMachine* found = known(machine);
  if (found != nullptr) return found->refusal;
  return wanted ? "object for another machine" : std::string_view();
}

std::string described_machine(std::uint16_t machine) {
  const KnownMachine* found = known(machine);
  return found != nullptr ? std::string(found->described) : "machine " + std::to_string(machine);
}

}  // namespace loading
}  // namespace qorm_elf
