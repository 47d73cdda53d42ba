#pragma once

#include <csignal>
#include <cstddef>
#include <string>

// Temporary files that SIGINT, SIGTERM and SIGHUP remove before the tool exits with 128 plus the
// signal's number. SIGKILL cannot be caught: it can leave a temporary behind.
namespace qorm_elf::tool {

// While one lives, those three signals wait: a temporary is created and registered, or outputs
// are renamed, as one step.
class SignalsHeld {
 public:
  SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld();

 private:
  sigset_t previous_{};
};

// Catches the three signals, unless one is ignored (as under nohup), which stays ignored.
void remove_temporaries_on_signals();

// A slot for a temporary's name; registering fails (false) when every slot is taken or the name
// is longer than a path can be. Register and unregister only while signals are held.
[[nodiscard]] bool register_temporary(const std::string& path, std::size_t& slot);
void unregister_temporary(std::size_t slot);

}  // namespace qorm_elf::tool
