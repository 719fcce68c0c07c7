#include "desktop/src/platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "testkit/desktop/standin_tree.h"

namespace tolm::desktop::platform {
namespace {

using Kind = ProcessEvent::Kind;

// Every event until the stream closes (bounded: the stand-ins end by themselves).
std::vector<ProcessEvent> Drain(const ProcessEvents& events) {
  // One deadline for the whole drain, not 20 seconds for each event.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  std::vector<ProcessEvent> out;
  for (;;) {
    auto e = events.Recv(ctx);
    // Either layer coming back empty ends the loop. Nothing fails here, so a caller gets the
    // events received so far and must itself check that they are complete.
    if (!e || !*e) break;
    out.push_back(std::move(**e));
  }
  cancel();
  return out;
}

TEST(ProcessTest, EnvironmentAndWorkingDirectoryArriveExactly) {
  testkit::StandinTree tree;
  const auto program = tree.Install("tolm-daemon");
  // The space in the name shows that the path arrives in one piece.
  const auto cwd = tree.root() / "runtime dir";
  std::filesystem::create_directories(cwd);
  ::setenv("TOLM_TEST_INHERITED", "from the shell", 1);
  ::setenv("TOLM_TEST_REPLACED", "old", 1);
  // The variables cover a value inherited untouched, one overridden by an entry here, one set but
  // empty, one with spaces and an equals sign inside, and one listed twice, where the later entry
  // wins.
  auto spawned = Spawn({.program = program,
                        .env = {{"STANDIN_ECHO_ENV", "TOLM_TEST_INHERITED,TOLM_TEST_REPLACED,EMPTY,SPACED,LAST"},
                                {"TOLM_TEST_REPLACED", "new"},
                                {"EMPTY", ""},
                                {"SPACED", "  a = b  "},
                                {"LAST", "1"},
                                {"LAST", "2"},
                                {"STANDIN_EXIT_AFTER_MS", "0"}},
                        .working_dir = cwd});
  ::unsetenv("TOLM_TEST_INHERITED");
  ::unsetenv("TOLM_TEST_REPLACED");
  ASSERT_TRUE(spawned.has_value()) << spawned.error().Text();
  std::vector<std::string> lines;
  for (const auto& e : Drain(spawned->events)) {
    if (e.kind == Kind::Stdout) lines.push_back(e.data);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"env TOLM_TEST_INHERITED=from the shell\n", "env TOLM_TEST_REPLACED=new\n",
                                             "env EMPTY=\n", "env SPACED=  a = b  \n", "env LAST=2\n",
                                             "cwd " + cwd.string() + "\n"}));
}

// A service starts with its three standard streams and nothing else of the shell's: not even a descriptor that the
// shell's own parent handed down without close-on-exec.
TEST(ProcessTest, AServiceGetsItsThreeStandardStreamsOnly) {
  testkit::StandinTree tree;
  int handed_down[2];
  ASSERT_EQ(::pipe(handed_down), 0);  // no close-on-exec
  // Both pipe ends stay open until Spawn has returned, so the child would inherit them if Spawn
  // let it.
  auto spawned = Spawn({.program = tree.Install("tolm-daemon"),
                        .env = {{"STANDIN_ECHO_FDS", "1"}, {"STANDIN_EXIT_AFTER_MS", "0"}}});
  ::close(handed_down[0]);
  ::close(handed_down[1]);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().Text();
  std::vector<std::string> lines;
  for (const auto& e : Drain(spawned->events)) {
    if (e.kind == Kind::Stdout) lines.push_back(e.data);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"fds 0,1,2\n"});
}

TEST(ProcessTest, LinesKeepTheirOrderAndTerminationComesLast) {
  testkit::StandinTree tree;
  auto spawned = Spawn({.program = tree.Install("tolm-gateway"),
                        .env = {{"STANDIN_LINE_COUNT", "20000"},
                                {"STANDIN_ERR_LINES", "first err\nsecond err"},
                                {"STANDIN_EXIT_AFTER_MS", "0"},
                                {"STANDIN_EXIT_CODE", "7"}}});
  ASSERT_TRUE(spawned.has_value());
  const auto events = Drain(spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, Kind::Terminated);
  EXPECT_EQ(events.back().code, 7);
  EXPECT_EQ(events.back().signal, std::nullopt);
  int next = 1;
  std::vector<std::string> err;
  // Stops before the last event, which is checked above. Standard error lines are gathered apart,
  // since no order between the two streams is asserted.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_NE(events[i].kind, Kind::Terminated);
    if (events[i].kind == Kind::Stdout) {
      ASSERT_EQ(events[i].data, "line " + std::to_string(next++) + "\n");
    } else if (events[i].kind == Kind::Stderr) {
      err.push_back(events[i].data);
    }
  }
  EXPECT_EQ(next, 20001);
  EXPECT_EQ(err, (std::vector<std::string>{"first err\n", "second err\n"}));
  EXPECT_TRUE(spawned->events.Closed());
  EXPECT_FALSE(spawned->child->Alive());
}

TEST(ProcessTest, KilledChildReportsItsSignalAndRefusesInputWithoutSigpipe) {
  testkit::StandinTree tree;
  auto spawned = Spawn({.program = tree.Install("tolm-daemon"), .env = {{"STANDIN_STOP", "ignore"}}});
  ASSERT_TRUE(spawned.has_value());
  EXPECT_TRUE(spawned->child->Alive());
  ASSERT_TRUE(spawned->child->Signal(SIGKILL).has_value());
  const auto events = Drain(spawned->events);
  ASSERT_FALSE(events.empty());
  // An end by signal fills signal and leaves code empty, the reverse of the exit with code 7
  // above.
  EXPECT_EQ(events.back().signal, SIGKILL);
  EXPECT_EQ(events.back().code, std::nullopt);
  EXPECT_FALSE(spawned->child->Alive());
  // The child's input is gone: an error, and this process is still here.
  EXPECT_FALSE(spawned->child->WriteStdin("supervisor:shutdown\n").has_value());
}

TEST(ProcessTest, MissingProgramIsAnError) {
  testkit::StandinTree tree;
  // Nothing was installed in this tree, so the path names no file. The failure has to come back
  // from Spawn itself, not later as an event.
  auto spawned = Spawn({.program = tree.root() / "tolm-daemon"});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_NE(spawned.error().Text().find("No such file"), std::string::npos) << spawned.error().Text();
}

}  // namespace
}  // namespace tolm::desktop::platform
