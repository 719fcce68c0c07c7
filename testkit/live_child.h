// A child process that does nothing but live until the test lets it go: a real, running process id.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testkit {

class LiveChild {
 public:
  LiveChild() {
    if (::pipe(gate_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      char c;
      ::close(gate_[1]);
      (void)!::read(gate_[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(gate_[0]);
  }
  ~LiveChild() { Finish(); }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  // Lets the child exit and reaps it: its id then names no process.
  void Finish() {
    if (running_) {
      running_ = false;
      ::close(gate_[1]);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  int gate_[2]{};
  pid_t pid_ = -1;
  bool running_ = true;
};

}  // namespace testkit
