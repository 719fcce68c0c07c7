// The stand-in service watches the process named by TOLM_PARENT_PID as the real services do: once that process is
// no longer its parent, it leaves (or, told to stay, says so and keeps running).
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/eventually.h"
#include "testkit/subprocess.h"

namespace testkit {
namespace {

// A pidfd: names the very process it was opened for, even after that process has ended.
class ProcessRef {
 public:
  explicit ProcessRef(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessRef() {
    if (fd_ >= 0) {
      ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
      ::close(fd_);
    }
  }
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool Ended() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
};

// Runs the stand-in in the background of a shell that lives until its input closes: the shell is the stand-in's
// parent, and `supervisor` (shell text) becomes its TOLM_PARENT_PID.
Subprocess StartUnderShell(const std::string& supervisor, const std::string& env = "") {
  const std::string script = "TOLM_PARENT_PID=" + supervisor + " " + env + " '" TOLM_STANDIN_PATH
                             "' </dev/null & echo standin=$!; read x; exit 0";
  SubprocessOptions options;
  options.merge_stderr = true;  // the stand-in reports on standard error
  return Subprocess({"/bin/sh", "-c", script}, options);
}

pid_t ReadStandinPid(Subprocess& shell) {
  const auto line = shell.ReadLine();
  if (!line || !line->starts_with("standin=")) return 0;
  return static_cast<pid_t>(std::stol(line->substr(8)));
}

struct LeaveCase {
  const char* name;
  const char* supervisor;  // shell text for TOLM_PARENT_PID
  bool end_shell;          // whether the shell ends while the stand-in runs
};

class StandinLeaves : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(StandinLeaves, WhenItsSupervisorIsNoLongerItsParent) {
  Subprocess shell = StartUnderShell(GetParam().supervisor);
  const pid_t pid = ReadStandinPid(shell);
  ASSERT_GT(pid, 0);
  ProcessRef standin(pid);
  ASSERT_TRUE(standin.valid());
  if (GetParam().end_shell) {
    shell.CloseStdin();
    ASSERT_EQ(shell.Wait(), 0);
  }
  EXPECT_EQ(shell.ReadLine(), "supervisor is gone — shutting down so no port is left held");
  EXPECT_TRUE(Eventually([&] { return standin.Ended(); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, StandinLeaves,
                         ::testing::Values(LeaveCase{"ShellEnded", "$$", true},
                                           LeaveCase{"SupervisorIsAnotherProcess", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Standin, ToldToStayItOutlivesItsShell) {
  Subprocess shell = StartUnderShell("$$", "STANDIN_ORPHANED=stay");
  const pid_t pid = ReadStandinPid(shell);
  ASSERT_GT(pid, 0);
  ProcessRef standin(pid);
  ASSERT_TRUE(standin.valid());
  shell.CloseStdin();
  ASSERT_EQ(shell.Wait(), 0);
  EXPECT_EQ(shell.ReadLine(), "supervisor is gone — staying");
  EXPECT_FALSE(standin.Ended());  // the ProcessRef ends it
}

}  // namespace
}  // namespace testkit
