// The dial through real proxies started by the test: microsocks (SOCKS5, with and without a user name and password)
// and tinyproxy (HTTP CONNECT). Each proxy makes its outgoing connections from an address of its own on the loopback
// network, so the scripted service sees from where the client arrived: through the proxy or directly.
#include <fstream>

#include "pellix/tests/client_fixture.h"
#include "testkit/free_port.h"
#include "testkit/subprocess.h"

namespace pellix::testing {
namespace {

constexpr const char* kSocksOut = "127.0.0.2";
constexpr const char* kHTTPProxyOut = "127.0.0.3";
constexpr const char* kDirect = "127.0.0.1";

testkit::SubprocessOptions MergedOutput() {
  testkit::SubprocessOptions options;
  options.merge_stderr = true;
  return options;
}

// A proxy program for one test; stopped when the test ends.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> argv, uint16_t port) : port_(port), process_(argv, MergedOutput()) {
    ready_ = testkit::EventuallyWithin(10s, [&] { return Accepts(); });
  }
  ~ProxyProcess() { process_.Kill(SIGTERM); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  uint16_t port_;
  testkit::Subprocess process_;
  bool ready_ = false;
};

std::unique_ptr<ProxyProcess> StartMicrosocks(const std::string& user = "", const std::string& password = "") {
  uint16_t port = testkit::FreePort();
  std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", kSocksOut};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return std::make_unique<ProxyProcess>(argv, port);
}

std::unique_ptr<ProxyProcess> StartTinyproxy(const std::string& config_path) {
  uint16_t port = testkit::FreePort();
  std::ofstream(config_path) << "Port " << port << "\nListen 127.0.0.1\nBind " << kHTTPProxyOut
                             << "\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Critical\n";
  return std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config_path}, port);
}

class ProxyTest : public ClientTest {
 protected:
  // Connects, and gives the address the service saw the client come from.
  std::string ArrivedFrom(Client& c, testkit::ScriptedService& service) {
    auto s = c.Connect();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return "";
    auto session = service.Session(0);
    return session ? session->PeerAddress() : "";
  }
};

TEST_F(ProxyTest, SocksProxyWithoutCredentials) {
  auto proxy = StartMicrosocks();
  ASSERT_TRUE(proxy->ready());
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ASSERT_TRUE(c.SetProxyAddress(fmt::format("socks5://127.0.0.1:{}", proxy->port())).has_value());
  EXPECT_EQ(ArrivedFrom(c, service), kSocksOut);
  EXPECT_TRUE(c.WaitForConnection(kLoginBound));
}

TEST_F(ProxyTest, SocksProxyWithCredentialsOverTLS) {
  auto proxy = StartMicrosocks("tolm", "s3cret-pw");
  ASSERT_TRUE(proxy->ready());
  testkit::ScriptedService service({.tls = true});
  auto& c = *MakeClient(service);
  ASSERT_TRUE(c.SetProxyAddress(fmt::format("socks5://tolm:s3cret-pw@127.0.0.1:{}", proxy->port())).has_value());
  EXPECT_EQ(ArrivedFrom(c, service), kSocksOut);
  EXPECT_TRUE(c.WaitForConnection(kLoginBound));
}

TEST_F(ProxyTest, SocksProxyRejectsAWrongPasswordWithoutShowingIt) {
  auto proxy = StartMicrosocks("tolm", "s3cret-pw");
  ASSERT_TRUE(proxy->ready());
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  c.EnableAutoReconnect = false;
  ASSERT_TRUE(c.SetProxyAddress(fmt::format("socks5://tolm:wrong-pw@127.0.0.1:{}", proxy->port())).has_value());
  auto s = c.Connect();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(socket::ErrDialFailed)) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("wrong-pw"), std::string::npos) << s.error().Text();
  EXPECT_EQ(service.Sessions(), 0u);
}

TEST_F(ProxyTest, HTTPConnectProxy) {
  auto proxy = StartTinyproxy(dir_.File("tinyproxy.conf"));
  ASSERT_TRUE(proxy->ready());
  for (bool tls : {false, true}) {
    testkit::ScriptedService service({.tls = tls});
    auto& c = *MakeClient(service);
    ASSERT_TRUE(c.SetProxyAddress(fmt::format("http://127.0.0.1:{}", proxy->port())).has_value());
    EXPECT_EQ(ArrivedFrom(c, service), kHTTPProxyOut) << "tls " << tls;
    EXPECT_TRUE(c.WaitForConnection(kLoginBound));
    c.Disconnect();
  }
}

// Which HTTP client each dial uses: the logged-in one for a paired device, the pre-login one before pairing; the
// options decide which of them a setter changes, and an empty address or a refused one leaves direct dials.
TEST_F(ProxyTest, SettersChangeOnlyTheClientsTheirOptionsName) {
  auto proxy = StartMicrosocks();
  ASSERT_TRUE(proxy->ready());
  const std::string address = fmt::format("socks5://127.0.0.1:{}", proxy->port());
  struct Case {
    std::string name;
    bool paired;
    SetProxyOptions options;
    std::string then;  // a second address set after the first; "-" for none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only login, paired", true, {.OnlyLogin = true}, "-", kDirect},
      {"only login, pairing", false, {.OnlyLogin = true}, "-", kSocksOut},
      {"no web socket", false, {.NoWebsocket = true, .NoMedia = true}, "-", kDirect},
      {"removed again", true, {}, "", kDirect},
      {"unsupported scheme changes nothing", true, {}, "ftp://127.0.0.1:21", kSocksOut},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    auto& c = *MakeClient(service, tc.paired);
    c.EnableAutoReconnect = false;
    ASSERT_TRUE(c.SetProxyAddress(address, tc.options).has_value());
    if (tc.then != "-") [[maybe_unused]] auto r = c.SetProxyAddress(tc.then);
    EXPECT_EQ(ArrivedFrom(c, service), tc.want);
    c.Disconnect();
  }
}

TEST_F(ProxyTest, SetProxyAddressErrors) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  auto ftp = c.SetProxyAddress("ftp://127.0.0.1:21");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), "unsupported proxy scheme \"ftp\"");
  auto bad = c.SetProxyAddress("http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ArrivedFrom(c, service), kDirect);
}

TEST_F(ProxyTest, MessengerConfigDecidesURLOriginAndUserAgent) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  c.UserAgent = "ignored in Messenger mode";
  c.MessengerConfig = pellix::MessengerConfig{
      .UserAgent = "Tolm Messenger", .BaseURL = "https://messenger.test", .WebsocketURL = service.Endpoint().ChatURL};
  ASSERT_FALSE(ArrivedFrom(c, service).empty());
  auto headers = service.Session(0)->RequestHeaders();
  EXPECT_EQ(headers["origin"], "https://messenger.test");
  EXPECT_EQ(headers["user-agent"], "Tolm Messenger");
}

}  // namespace
}  // namespace pellix::testing
