/*
 * Tests the port choice and the service environments against real loopback sockets and the real
 * process environment. Listeners opened by the tests play the part of other programs, and a guard
 * clears the overriding variables around the tests that read them. Most port checks use numbers
 * found free at run time; the test of the built-in lists cannot, so it repeats its checks until
 * the machine holds still long enough. The rest cover the override, the probe's error text,
 * lingering connections and the exact variables each service receives.
 */
#include "desktop/src/sidecars/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/config/app_origin.h"
#include "testkit/eventually.h"
#include "testkit/free_port.h"

namespace tolm::desktop::sidecars {
namespace {

// Holds a loopback port, as another program would.
class Taken {
 public:
  // Sets the same option and makes the same calls as probe_port, so both agree on what counts as
  // taken. Failure is not thrown but kept for ok(), because Held needs it as an answer.
  explicit Taken(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Taken() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  // Owned by this object and closed by its destructor. A copy would close the same descriptor
  // twice, so the vectors below hold unique_ptr.
  int fd_;
  bool ok_ = false;
};

class EnvGuard {
 public:
  // An API_PORT left in the caller's environment would be taken unprobed and bypass the
  // candidates. Earlier values are cleared and not put back afterwards.
  EnvGuard() {
    for (const char* n : {"API_PORT", "CHANNEL_PORT", "PRODUCT_NAME", "TOLM_CLOUD_URL"}) ::unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : {"API_PORT", "CHANNEL_PORT", "PRODUCT_NAME", "TOLM_CLOUD_URL"}) ::unsetenv(n);
  }
};

using testkit::FreePort;

// Whether a listener holds the port now; connections lingering in TIME_WAIT do not count, as for the shell.
bool Held(uint16_t port) {
  // Takes the port for a moment and gives it back on return, so the answer describes only that
  // instant.
  Taken probe(port);
  return !probe.ok();
}

// Distinct ports that were free a moment ago, for candidate lists of a test's own.
std::vector<uint16_t> FreePorts(size_t n) {
  std::set<uint16_t> seen;
  std::vector<uint16_t> out;
  // FreePort may return the same number again, since nothing holds it between calls; insert
  // reports a repeat and the loop draws another.
  while (out.size() < n)
    if (const uint16_t p = FreePort(); seen.insert(p).second) out.push_back(p);
  return out;
}

std::string Joined(const std::vector<uint16_t>& ports, std::string_view sep) {
  std::string out;
  // The separator goes before each port but the first: 1, 2 with "," gives "1,2".
  for (uint16_t p : ports) out += (out.empty() ? "" : std::string(sep)) + std::to_string(p);
  return out;
}

// Lists of the test's own, so that no other program on the machine (a running shell, a parallel test) decides
// the outcome.
TEST(PortsTest, CandidatesInOrderAndConflictsWhenAllAreTaken) {
  EnvGuard env;
  const auto ports8 = FreePorts(8);
  // The first four ports go to the daemon and the last four to the gateway, so the two lists share
  // no number.
  const std::vector<uint16_t> daemon(ports8.begin(), ports8.begin() + 4), gateway(ports8.begin() + 4, ports8.end());
  // PortCandidates stores views, so the joined strings need names and must outlive the lists; a
  // temporary would leave the views dangling.
  const std::string daemon_list = Joined(daemon, ","), gateway_list = Joined(gateway, ",");
  const PortCandidates lists{.daemon = daemon_list, .gateway = gateway_list};
  {
    auto [ports, conflicts] = choose_ports(lists);
    EXPECT_EQ(ports.apiPort, daemon[0]);
    EXPECT_EQ(ports.channelPort, gateway[0]);
    EXPECT_TRUE(conflicts.empty());
  }
  {
    Taken first(daemon[0]);
    ASSERT_TRUE(first.ok());
    // Only the first candidate is held, so the second is expected. The listener closes with this
    // block and frees the port for the next one.
    EXPECT_EQ(choose_ports(lists).first.apiPort, daemon[1]);
  }
  {
    std::vector<std::unique_ptr<Taken>> all;
    for (uint16_t p : ports8) {
      all.push_back(std::make_unique<Taken>(p));
      ASSERT_TRUE(all.back()->ok()) << p;
    }
    auto [ports, conflicts] = choose_ports(lists);
    // Even with every port held, the first candidates are filled in; only the conflicts tell that
    // they cannot be used.
    EXPECT_EQ(ports.apiPort, daemon[0]);
    EXPECT_EQ(ports.channelPort, gateway[0]);
    ASSERT_EQ(conflicts.size(), 2u);
    EXPECT_EQ(conflicts[0].sidecar, "tolm-daemon");
    EXPECT_EQ(conflicts[0].candidates, daemon);
    EXPECT_EQ(conflicts[1].sidecar, "tolm-gateway");
    EXPECT_EQ(conflicts[1].candidates, gateway);
    EXPECT_EQ(PortConflictReason(conflicts[0]),
              "every candidate port is already taken by another process: " + Joined(daemon, ", ") +
                  " — refusing to boot onto a port this shell does not own");
  }
}

// The built-in lists, tried in their order. A candidate that another program holds is passed over like any taken
// port, so each check is made again while the machine's picture changes under it.
TEST(PortsTest, BuiltInCandidatesAreTriedInOrder) {
  EnvGuard env;
  const std::vector<uint16_t> daemon{47330, 47340, 47350, 47360}, gateway{47332, 47342, 47352, 47362};
  EXPECT_EQ(parse_port_candidates(kDaemonPortCandidates), daemon);
  EXPECT_EQ(parse_port_candidates(kGatewayPortCandidates), gateway);
  // Works out the expected port independently of pick_port, with the same fallback to the first
  // candidate when all are held.
  auto first_free = [](const std::vector<uint16_t>& candidates) {
    for (uint16_t p : candidates)
      if (!Held(p)) return p;
    return candidates.front();
  };
  HostPorts got;
  EXPECT_TRUE(testkit::Eventually([&] {
    const uint16_t api = first_free(daemon), channel = first_free(gateway);
    got = choose_ports().first;
    // The first free ports are worked out again after the choice. If another program took or
    // released one meanwhile, the two pictures differ and the attempt is repeated instead of
    // failing.
    return got.apiPort == api && got.channelPort == channel && first_free(daemon) == api &&
           first_free(gateway) == channel;
  })) << got.apiPort << " " << got.channelPort;

  // Every candidate held, by this test or already by another program.
  std::vector<std::unique_ptr<Taken>> held;
  std::vector<PortConflict> conflicts;
  EXPECT_TRUE(testkit::Eventually([&] {
    // Listeners from earlier attempts stay in the vector, so a repeat only adds ports that have
    // become free since.
    for (const auto* list : {&daemon, &gateway})
      for (uint16_t p : *list)
        if (!Held(p)) held.push_back(std::make_unique<Taken>(p));
    // Assigns to the outer variables, so the checks below see the result of the last attempt.
    std::tie(got, conflicts) = choose_ports();
    return conflicts.size() == 2;
  }));
  EXPECT_EQ(got.apiPort, 47330);
  EXPECT_EQ(got.channelPort, 47332);
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].sidecar, "tolm-daemon");
  EXPECT_EQ(conflicts[0].candidates, daemon);
  EXPECT_EQ(conflicts[1].sidecar, "tolm-gateway");
  EXPECT_EQ(conflicts[1].candidates, gateway);
  EXPECT_EQ(PortConflictReason(conflicts[0]),
            "every candidate port is already taken by another process: 47330, 47340, 47350, 47360 — refusing to "
            "boot onto a port this shell does not own");
}


TEST(PortsTest, OverrideIsTakenUnprobedOnlyWhenItIsAPortNumber) {
  EnvGuard env;
  // The result of ok() is not needed: if another program already has 47400, the port is held all
  // the same, which is what the override cases rely on.
  Taken held(47400);
  // Candidates of the test's own, so that other tests holding the built-in ports do not matter here.
  const uint16_t free = FreePort();
  // A named string, because the candidate list only views it.
  const std::string list = std::to_string(free);
  const struct {
    const char* value;
    uint16_t want;
  } cases[] = {{"47400", 47400}, {"+47400", 47400}, {"0", 0},         {" 47400", free}, {"47400 ", free},
               {"-1", free},     {"70000", free},   {"47a00", free}, {"", free},       {"++1", free}};
  // The first three values are port numbers and win, with 47400 accepted although it is held. The
  // others fail on a blank, a sign, a letter, the range or emptiness, and the free candidate is
  // chosen.
  for (const auto& c : cases) {
    ::setenv("API_PORT", c.value, 1);
    // The gateway keeps its built-in list here; whatever happens to it does not matter, since only
    // the API port is compared.
    EXPECT_EQ(choose_ports({.daemon = list}).first.apiPort, c.want) << '"' << c.value << '"';
  }
}

TEST(PortsTest, ProbeTextNamesThePort) {
  const uint16_t port = FreePort();
  Taken held(port);
  ASSERT_TRUE(held.ok());
  auto r = probe_port(port);
  ASSERT_FALSE(r.has_value());
  // The text in brackets is strerror's wording for EADDRINUSE, so this comparison depends on the C
  // library and its message language.
  EXPECT_EQ(r.error().Text(), "port :" + std::to_string(port) +
                                  " is already taken by another process (Address already in use) — refusing to "
                                  "boot onto a port this shell does not own");
  EXPECT_THROW(parse_port_candidate("x1"), std::logic_error);
  // The list parser removes the blanks around each item, and the number parser accepts the one
  // leading plus sign.
  EXPECT_EQ(parse_port_candidates(" 1 , +2,3"), (std::vector<uint16_t>{1, 2, 3}));
}

TEST(PortsTest, ConnectionsLingeringAfterAServiceEndedDoNotTakeItsPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Linux looks for this option on the old socket as well as on the new one before it lets a port
  // in TIME_WAIT be bound again.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname reads it back
  // below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  EXPECT_FALSE(probe_port(port));  // a listener holds it

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A real connection is needed, because a listener closed without one leaves nothing in
  // TIME_WAIT.
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The service's side closes first and ends: its connection stays in TIME_WAIT on the port.
  ::close(served);
  ::close(listener);
  char byte;
  // A read of zero bytes shows that the service's close has reached the client. The client may
  // close only after this, or the lingering state could end up on its side instead.
  ASSERT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  // The listener is gone and just the old connection remains, so the port must count as free.
  EXPECT_TRUE(probe_port(port));
}

TEST(PortsTest, EachServiceGetsItsEnvironmentInOrder) {
  EnvGuard env;
  ::setenv("PRODUCT_NAME", "  Tolm Pro  ", 1);
  // Plain literals suffice for the paths, because sidecar_env only joins them and does not look at
  // the disk.
  const auto d = sidecar_env("/data", "/res", "0.7.1", 47330, 47332);
  ASSERT_EQ(d.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(d[0].name, "tolm-daemon");
  EXPECT_EQ(d[0].service, SidecarService::Daemon);
  EXPECT_EQ(d[0].port, 47330);
  EXPECT_EQ(d[0].working_dir, std::filesystem::path("/res/daemon-runtime"));
  // Comparing whole vectors also fixes the order and rules out extra variables. The cloud address
  // is the built-in one because the guard removed any override.
  EXPECT_EQ(d[0].env, (std::vector<std::pair<std::string, std::string>>{
                          {"API_PORT", "47330"},
                          {"TOLM_DATA_DIR", "/data"},
                          {"TOLM_MIGRATIONS_DIR", "/res/migrations"},
                          {"TOLM_CLOUD_URL", "https://cloud.tolm.app"},
                          {"PRODUCT_NAME", "  Tolm Pro  "},
                          {"TOLM_GATEWAY_URL", "http://localhost:47332"},
                          {"TOLM_ENV", "production"},
                          {"TOLM_PARENT_PID", pid},
                          {"TOLM_APP_VERSION", "0.7.1"},
                      }));
  EXPECT_EQ(d[1].name, "tolm-gateway");
  EXPECT_EQ(d[1].working_dir, std::nullopt);
  EXPECT_EQ(d[1].env, (std::vector<std::pair<std::string, std::string>>{
                          {"CHANNEL_PORT", "47332"},
                          {"PRODUCT_NAME", "  Tolm Pro  "},
                          {"TOLM_DATA_DIR", "/data"},
                          // the webview's own scheme on the loopback host, then the development server
                          {"CHANNEL_ALLOWED_ORIGINS",
                           std::string(config::kAppScheme) + "://localhost,http://localhost:5173"},
                          {"TOLM_PARENT_PID", pid},
                      }));
  ::setenv("PRODUCT_NAME", " \t ", 1);
  // Index 1 is the gateway and its second variable is PRODUCT_NAME. The environment is read on
  // each call, so the blank value set just above takes effect and gives the default.
  EXPECT_EQ(sidecar_env("/data", "/res", "v", 1, 2)[1].env[1].second, "Tolm");
}

}  // namespace
}  // namespace tolm::desktop::sidecars
