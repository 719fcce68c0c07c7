// The real program: configuration refusals, a fresh start answering its health route, a port that is taken, an
// orderly stop on SIGTERM and the stop when the supervising parent goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sqlite/database.h"
#include "gateway/tests/gateway_process.h"
#include "testkit/eventually.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;
using namespace std::chrono_literals;

constexpr char kFreshHealth[] =
    R"({"status":"ok","components":{"channel":{"status":"up","gate":false,"detail":"NONE"},)"
    R"("db":{"status":"up","gate":true}}})"
    "\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GatewayProcess, ConfigurationRefusalsExitOneWithTheirTexts) {
  struct Case {
    std::vector<std::string> env;
    std::string text;
  };
  const std::vector<Case> cases{
      {{"TOLM_ENV=E2E"}, R"(MISSING_ENVIRONMENT_VARIABLE: TOLM_ENV inválido: "E2E" (válidos: real, integration, e2e))"},
      {{"TOLM_ENV=e2e", "ENVIRONMENT=PRODUCTION"},
       "MISSING_ENVIRONMENT_VARIABLE: TOLM_ENV=e2e é recusado sob ENVIRONMENT=PRODUCTION — bindings de teste não "
       "sobem em produção"},
      {{"CHANNEL_ENVIRONMENT=production"},
       "invalid config: Key: 'Config.Environment' Error:Field validation for 'Environment' failed on the 'oneof' tag"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GatewayProcess gw(dir, c.env);
    auto line = gw.ReadUntil("config load failed");
    ASSERT_TRUE(line) << c.text;
    EXPECT_NE(line->find("ERR config load failed"), std::string::npos) << *line;
    EXPECT_NE(line->find(c.text), std::string::npos) << *line;
    EXPECT_EQ(gw.proc().Wait(10s), 1);
    // Refused before the container exists: no data directory was made.
    EXPECT_FALSE(std::filesystem::exists(dir.File("data")));
  }
}

TEST(GatewayProcess, FreshStartAnswersHealthAndStopsInOrderOnSigterm) {
  TempDir dir;
  GatewayProcess gw(dir);
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  auto health = testkit::HttpDo(port, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, kFreshHealth);
  // Loopback only, on IPv6 as well where the host has it.
  if (testkit::HttpConnection v6(port, "::1"); v6.connected()) {
    EXPECT_EQ(v6.Do("GET", "/api/health").body, kFreshHealth);
  }

  gw.proc().Kill(SIGTERM);
  gw.ReadToEnd();
  EXPECT_EQ(gw.proc().Wait(10s), 0);
  // The stop actions in the reverse order of their hooks.
  const std::vector<std::string> order{"Terminated",
                                       "INF http server shutting down",
                                       "INF disconnecting all instances...",
                                       "INF sqlite outbox dispatcher stopped",
                                       "INF mediators stopped",
                                       "INF sqlite store closing"};
  int previous = -1;
  for (const std::string& line : order) {
    const int at = gw.IndexOf(line);
    EXPECT_GT(at, previous) << line;
    previous = at;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("data/tolm.db.lock")));
}

TEST(GatewayProcess, AnOpenEventStreamDoesNotHoldUpTheStop) {
  TempDir dir;
  GatewayProcess gw(dir);
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  testkit::HttpConnection stream(port);
  stream.SendRaw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = stream.Read(true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  gw.proc().Kill(SIGTERM);
  gw.ReadToEnd();
  EXPECT_EQ(gw.proc().Wait(10s), 0);  // not the stop deadline's exit status 1
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_GE(gw.IndexOf("INF sqlite store closing"), 0);
}

TEST(GatewayProcess, ATakenPortFailsAfterMigrationAndLeavesTheLockForTheNextStart) {
  // Hold a loopback port the way another program would.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int held = ntohs(addr.sin_port);

  TempDir dir;
  {
    GatewayProcess gw(dir, {"CHANNEL_PORT=" + std::to_string(held)});
    gw.ReadToEnd();
    EXPECT_EQ(gw.proc().Wait(10s), 1);
    EXPECT_GE(gw.IndexOf("listen tcp 127.0.0.1:" + std::to_string(held) + ": bind: "), 0);
    EXPECT_EQ(gw.IndexOf("sqlite store closing"), -1);  // no stop action runs after a failed build
    EXPECT_EQ(ReadFile(dir.File("data/tolm.db.lock")), std::to_string(gw.pid()));
    auto db = base::sqlite::Database::Open(dir.File("data/tolm.db")).value();
    EXPECT_EQ(db->QueryRow({}, "SELECT count(*) FROM _sqlite_migrations").value().GetInt64(0).value(), 30);
  }
  ::close(fd);

  // The holder is dead: the next start reclaims the lock and serves.
  GatewayProcess next(dir);
  const int port = next.WaitServing();
  ASSERT_GT(port, 0);
  EXPECT_EQ(testkit::HttpDo(port, "GET", "/api/health").status, 200);
  EXPECT_EQ(ReadFile(dir.File("data/tolm.db.lock")), std::to_string(next.pid()));
}

// The gateway is started by a shell that names itself as the supervisor; when the shell exits, the gateway is
// re-parented to this test (a subreaper) and must stop on its own, in order, within about two seconds.
TEST(GatewayProcess, StopsWhenItsSupervisorExits) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  const std::string script = std::string("TOLM_PARENT_PID=$$ '") + TOLM_GATEWAY_BINARY + "' & echo gateway=$!; read x; exit 0";
  testkit::Subprocess shell({"/bin/sh", "-c", script},
                            testkit::SubprocessOptions{.env = std::vector<std::string>{"TOLM_DATA_DIR=" +
                                                                                        dir.File("data"),
                                                                                        "CHANNEL_PORT=0"},
                                                       .cwd = dir.File(""),
                                                       .merge_stderr = true});
  auto first = shell.ReadLine(10s);
  ASSERT_TRUE(first && first->starts_with("gateway=")) << first.value_or("<nothing>");
  const pid_t gateway = std::stoi(first->substr(8));
  std::vector<std::string> lines;
  auto read_until = [&](const std::string& text) {
    while (auto line = shell.ReadLine(20s)) {
      lines.push_back(Plain(*line));
      if (lines.back().find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until("parent watchdog armed"));

  const auto gone = std::chrono::steady_clock::now();
  shell.CloseStdin();  // the shell's `read` returns and the shell exits
  EXPECT_EQ(shell.Wait(10s), 0);
  int status = -1;
  ASSERT_TRUE(testkit::EventuallyWithin(10s, [&] { return ::waitpid(gateway, &status, WNOHANG) == gateway; }));
  const auto took = std::chrono::steady_clock::now() - gone;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, 5s);  // one check a second; the generous bound only catches a watchdog that does not fire
  ASSERT_TRUE(read_until("sqlite store closing"));
  bool fired = false;
  for (const auto& l : lines) fired |= l.find("supervisor is gone") != std::string::npos &&
                                       l.find("supervisorAlive=false") != std::string::npos;
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tolm::gateway::testing
