// The dial through real proxies started by the test: microsocks (SOCKS5, with and without a user name and password)
// and tinyproxy (HTTP CONNECT; as an https proxy behind a TLS front). Each proxy makes its outgoing connections from
// an address of its own on the loopback network, so the scripted service sees from where the client arrived: through
// the proxy or directly.
#include <fstream>

#include "pellix/socket/errors.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/media/transfer.h"
#include "testkit/free_port.h"
#include "testkit/https_host.h"
#include "testkit/subprocess.h"
#include "testkit/test_ca.h"
#include "testkit/tls_front.h"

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

// With a user name, the proxy asks every client for it and its password (Basic).
std::unique_ptr<ProxyProcess> StartTinyproxy(const std::string& config_path, const std::string& user = "",
                                             const std::string& password = "") {
  uint16_t port = testkit::FreePort();
  std::ofstream config(config_path);
  config << "Port " << port << "\nListen 127.0.0.1\nBind " << kHTTPProxyOut
         << "\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Critical\n";
  if (!user.empty()) config << "BasicAuth " << user << " " << password << "\n";
  config.close();
  return std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config_path}, port);
}

// tinyproxy behind a TLS front: an https proxy. The front's certificate comes from `certs`.
struct HTTPSProxy {
  std::unique_ptr<ProxyProcess> proxy;
  std::unique_ptr<testkit::TlsFront> front;
  HTTPSProxy(const std::string& config_path, const testkit::TestCertificates& certs, const std::string& user = "",
             const std::string& password = "")
      : proxy(StartTinyproxy(config_path, user, password)),
        front(std::make_unique<testkit::TlsFront>(proxy->port(), certs.server_cert_pem, certs.server_key_pem)) {}
  bool ready() const { return proxy->ready(); }
  std::string URL(const std::string& host, const std::string& userinfo = "") const {
    return fmt::format("https://{}{}:{}", userinfo.empty() ? "" : userinfo + "@", host, front->Port());
  }
};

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

// The web socket through an https proxy: TLS to the proxy (its certificate checked against the client's trust
// anchors, by name or by address), the CONNECT inside that session, then the service's web socket, plain or with its
// own TLS, inside the tunnel. The password goes to the proxy only: it shows in no log line.
TEST_F(ProxyTest, HTTPSProxyCarriesTheDial) {
  HTTPSProxy open_proxy(dir_.File("open.conf"), testkit::TestCA());
  HTTPSProxy auth_proxy(dir_.File("auth.conf"), testkit::TestCA(), "tolm", "s3cret-pw");
  ASSERT_TRUE(open_proxy.ready());
  ASSERT_TRUE(auth_proxy.ready());
  struct Case {
    std::string name;
    bool service_tls;
    const HTTPSProxy* proxy;
    std::string host, userinfo;
  };
  const std::vector<Case> cases = {
      {"ws, by name", false, &open_proxy, "localhost", ""},
      {"wss, by name", true, &open_proxy, "localhost", ""},
      {"wss, by address", true, &open_proxy, "127.0.0.1", ""},
      {"ws, with credentials", false, &auth_proxy, "localhost", "tolm:s3cret-pw"},
      {"wss, with credentials", true, &auth_proxy, "localhost", "tolm:s3cret-pw"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int handshakes = tc.proxy->front->Handshakes();
    testkit::ScriptedService service({.tls = tc.service_tls});
    auto& c = *MakeClient(service);
    auto endpoint = service.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;  // the proxy's authority, and the service's under wss
    SetService(c, endpoint);
    ASSERT_TRUE(c.SetProxyAddress(tc.proxy->URL(tc.host, tc.userinfo)).has_value());
    EXPECT_EQ(ArrivedFrom(c, service), kHTTPProxyOut);
    EXPECT_TRUE(c.WaitForConnection(kLoginBound));
    EXPECT_EQ(tc.proxy->front->Handshakes(), handshakes + 1);
    c.Disconnect();
  }
  EXPECT_EQ(lines_->Count("s3cret-pw"), 0);
}

// Failures at the proxy fail the dial with the proxy's reason, and never show the password.
TEST_F(ProxyTest, HTTPSProxyRefusals) {
  HTTPSProxy untrusted(dir_.File("untrusted.conf"), testkit::UntrustedCA());
  HTTPSProxy auth_proxy(dir_.File("auth.conf"), testkit::TestCA(), "tolm", "s3cret-pw");
  ASSERT_TRUE(untrusted.ready());
  ASSERT_TRUE(auth_proxy.ready());
  struct Case {
    std::string name;
    std::string address;
    std::string want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"certificate of an unknown authority", untrusted.URL("localhost", "tolm:s3cret-pw"),
       fmt::format("proxy localhost:{}: tls handshake: certificate verify failed: unable to get local issuer certificate",
                   untrusted.front->Port())},
      {"wrong password", auth_proxy.URL("localhost", "tolm:wrong-pw"), "failed: HTTP/1.0 401 Unauthorized"},
      {"no credentials", auth_proxy.URL("localhost"), "failed: HTTP/1.0 407 Proxy Authentication Required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service({.tls = true});
    auto& c = *MakeClient(service);
    c.EnableAutoReconnect = false;
    ASSERT_TRUE(c.SetProxyAddress(tc.address).has_value());
    auto s = c.Connect();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(socket::ErrDialFailed)) << s.error().Text();
    EXPECT_NE(s.error().Text().find(tc.want), std::string::npos) << s.error().Text();
    for (const char* secret : {"s3cret", "wrong-pw", "dG9sbT"}) {  // the passwords, and the Basic form's start
      EXPECT_EQ(s.error().Text().find(secret), std::string::npos) << s.error().Text();
    }
    EXPECT_EQ(service.Sessions(), 0u);
  }
  EXPECT_TRUE(testkit::Eventually([&] { return untrusted.front->FailedHandshakes() == 1; }));
  EXPECT_EQ(untrusted.front->Handshakes(), 0);
  EXPECT_EQ(lines_->Count("s3cret"), 0);
  EXPECT_EQ(lines_->Count("wrong-pw"), 0);
}

// Media transfers through the same https proxy setting: libcurl's TLS to the proxy checks it against the client's
// trust anchors as the media host's certificate is.
TEST_F(ProxyTest, HTTPSProxyCarriesMediaTransfers) {
  HTTPSProxy auth_proxy(dir_.File("auth.conf"), testkit::TestCA(), "tolm", "s3cret-pw");
  HTTPSProxy untrusted(dir_.File("untrusted.conf"), testkit::UntrustedCA());
  ASSERT_TRUE(auth_proxy.ready());
  ASSERT_TRUE(untrusted.ready());
  testkit::HttpsHost host;
  host.Set("/blob", {200, "media bytes"});
  auto through = [&](const std::string& proxy) {
    media::TransferOptions opts;
    opts.Transport.Proxy = [proxy](const http::ProxyRequest&) -> base::Result<std::optional<std::string>> {
      return proxy;
    };
    opts.TrustAnchorPEM = testkit::TestCA().ca_pem;
    media::HTTPRequest req;
    req.URL = host.Url("/blob");
    return media::Perform(ctx_, req, opts);
  };
  auto got = through(auth_proxy.URL("localhost", "tolm:s3cret-pw"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "media bytes");
  EXPECT_EQ(auth_proxy.front->Handshakes(), 1);

  auto refused = through(untrusted.URL("localhost"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(testkit::Eventually([&] { return untrusted.front->FailedHandshakes() == 1; }));
  EXPECT_EQ(host.Requests().size(), 1u);
}

}  // namespace
}  // namespace pellix::testing
