/*
 * Keeps the names of temporary files in a fixed static table that ordinary code shares with a
 * signal handler. Callers hold a SignalsHeld while they change the table, so that the handler does
 * not meet a half-written slot.
 */
#include "temporaries.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>

namespace qorm_elf::tool {
namespace {

constexpr std::array<int, 3> cleanup_signals{SIGINT, SIGTERM, SIGHUP};

// Room for an image's and a map's temporaries and more: static, so that the handler reads
// nothing that is being allocated or freed.
struct Slot {
  std::array<char, PATH_MAX> path{};
  volatile sig_atomic_t used = 0;
};
std::array<Slot, 4> slots;

// Calls only unlink and _exit, which are async-signal-safe; no destructors run and stdio is not
// flushed. SIGINT, number 2, gives exit status 130.
extern "C" void remove_temporaries_and_exit(int signal) {
  for (const Slot& slot : slots) {
    if (slot.used != 0) ::unlink(slot.path.data());
  }
  ::_exit(128 + signal);
}

[[nodiscard]] sigset_t cleanup_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : cleanup_signals) ::sigaddset(&set, signal);
  return set;
}

}  // namespace

SignalsHeld::SignalsHeld() {
  const sigset_t set = cleanup_set();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

// Puts back the saved mask instead of unblocking the signals, so an inner holder does not end an
// outer one's hold.
SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void remove_temporaries_on_signals() {
  struct sigaction action{};
  action.sa_handler = remove_temporaries_and_exit;
  // Keeps the other two signals from interrupting the handler.
  action.sa_mask = cleanup_set();
  for (const int signal : cleanup_signals) {
    struct sigaction previous{};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

bool register_temporary(const std::string& path, std::size_t& slot) {
  // The longest name accepted has PATH_MAX - 1 characters, leaving room for the terminator copied
  // below.
  if (path.size() >= PATH_MAX) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].used != 0) continue;
    std::memcpy(slots[i].path.data(), path.c_str(), path.size() + 1);
    slots[i].used = 1;
    slot = i;
    return true;
  }
  return false;
}

void unregister_temporary(std::size_t slot) { slots[slot].used = 0; }

}  // namespace qorm_elf::tool
