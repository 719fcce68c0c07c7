// Child processes with piped standard streams. Output arrives as one event per line, in order, and the end of the
// process as the last event; the child is reaped, so it is never seen alive after it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "desktop/src/platform/pidfd.h"
#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::platform {

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string data;  // Stdout/Stderr: the raw bytes of one line with its line end; Error: the text
  std::optional<int> code;    // Terminated: the exit code, when the process exited
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// Delivers every event and closes after Terminated. Unbounded: the reader never waits on the consumer, so a child
// that writes fast never stalls on a slow consumer.
using ProcessEvents = base::Chan<ProcessEvent>;

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // On top of the shell's own environment; a pair replaces a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
};

// The launcher's handle of one started process; it owns the write end of the child's standard input.
class Child {
 public:
  Child(PidFd pidfd, UniqueFd stdin_fd) : pidfd_(std::move(pidfd)), stdin_(std::move(stdin_fd)) {}

  uint32_t pid() const { return pidfd_.pid(); }
  // Never blocks; an error when the child's input is closed or full. A closed pipe raises no SIGPIPE.
  base::Status WriteStdin(std::string_view bytes);
  bool Alive() const { return pidfd_.Alive(); }
  base::Status Signal(int sig) const { return pidfd_.Signal(sig); }

 private:
  PidFd pidfd_;
  UniqueFd stdin_;
};

struct Spawned {
  std::unique_ptr<Child> child;
  ProcessEvents events;
};

// Starts the program with stdin, stdout and stderr piped and no other descriptor. The child gets default signal
// handling whatever the shell has set. An error when the program cannot be started (missing, not executable, bad working directory).
base::Result<Spawned> Spawn(const Command& command);

}  // namespace tolm::desktop::platform
