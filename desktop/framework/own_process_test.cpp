/*
 * Tests the functions that read /proc on the test process itself, and the restart on a separate
 * probe program, since a restart ends the process that calls it. The probe's runs are told apart
 * by the lines they leave in a file: process id, relaunch mark, then the arguments.
 */
#include "desktop/framework/own_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/eventually.h"

extern char** environ;

namespace tolm::desktop::framework {
namespace {

TEST(OwnProcess, ExecutableAndArguments) {
  auto exe = own_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*exe));
  auto args = own_arguments();
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
}

TEST(OwnProcess, RestartStartsTheSameProgramWithTheSameArgumentsMarkedAsARelaunchAndExitsZero) {
  const std::string file = ::testing::TempDir() + "restart-" + std::to_string(getpid()) + ".txt";
  std::filesystem::remove(file);
  const std::string probe = TOLM_RESTART_PROBE;
  std::vector<std::string> args = {probe, file, "--flag", "with space"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t first = 0;
  ASSERT_EQ(posix_spawn(&first, probe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  // Only the first process is a child of the test, so only it can be waited for; the second is
  // seen through the file.
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the old process ends with exit code 0";

  std::vector<std::string> lines;
  // The file is read afresh on each try, until both lines are there.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::ifstream in(file);
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines.size() == 2;
  }));
  auto rest = [](const std::string& line) { return line.substr(line.find(' ')); };
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), std::to_string(first));
  // A different id shows that a new process was started.
  EXPECT_NE(lines[1].substr(0, lines[1].find(' ')), std::to_string(first));
  // Only the relaunch carries the mark; the arguments are the same.
  EXPECT_EQ(rest(lines[0]), " 0 " + file + " --flag with space");
  EXPECT_EQ(rest(lines[1]), " 1 " + file + " --flag with space");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tolm::desktop::framework
