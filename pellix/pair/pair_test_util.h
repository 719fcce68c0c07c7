// What the pairing tests share: an unpaired client against the scripted service and phone, and reading the QR
// channel with a bound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellix/pair/qr_channel.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/types/servers.h"
#include "testkit/pellix/scripted_phone.h"

namespace pellix::testing {

inline std::vector<std::string> Refs(int n) {
  std::vector<std::string> refs;
  for (int i = 1; i <= n; ++i) refs.push_back("2@ref-" + std::to_string(i));
  return refs;
}

// An attribute in its text form; empty when absent.
inline std::string AttrText(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : binary::ValueText(it->second);
}

class PairingTest : public ClientTest {
 protected:
  // An unpaired client whose service offers `refs` in "pair-device" at registration.
  std::shared_ptr<Client> Unpaired(testkit::ScriptedService& service, std::vector<std::string> refs = Refs(6)) {
    service.SetOnLogin(testkit::ScriptedPhone::PairingLogin(std::move(refs), phone_.LID()));
    return MakeClient(service, /*paired=*/false);
  }
  // Connects and waits for the service's "pair-device", so that the service's side of the session is up too.
  void ConnectUnpaired(Client& c) {
    ASSERT_TRUE(c.Connect().has_value());
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.QR") >= 1; }));
  }
  // The client's QR channel, taken before it connects; a closed queue when either step fails.
  base::Chan<pair::QRChannelItem> OpenChannel(Client& c, const base::Context& ctx) {
    auto qr = c.GetQRChannel(ctx);
    EXPECT_TRUE(qr.has_value()) << (qr ? "" : qr.error().Text());
    EXPECT_TRUE(qr && c.Connect().has_value());
    if (qr) return *qr;
    base::Chan<pair::QRChannelItem> closed(1);
    closed.Close();
    return closed;
  }
  // Connects, waits for the QR texts and has the phone answer the first one; the client's answer to it.
  std::optional<binary::Node> ConnectAndScan(Client& c, testkit::ScriptedService& service,
                                             const testkit::PairSuccessOptions& options,
                                             testkit::QRText* read = nullptr) {
    ConnectUnpaired(c);
    auto codes = LastCodes();
    auto text = codes.empty() ? std::nullopt : testkit::ScriptedPhone::ReadQR(codes.front());
    EXPECT_TRUE(text.has_value());
    if (!text) return std::nullopt;
    if (read) *read = *text;
    auto answer = phone_.SendPairSuccess(service, *text, options);
    EXPECT_TRUE(answer.has_value());
    return answer;
  }
  // The next item of a QR channel; nullopt once it is closed (or nothing came within the bound).
  static std::optional<pair::QRChannelItem> Next(const base::Chan<pair::QRChannelItem>& ch,
                                                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(bound);
    auto r = ch.Recv(ctx);
    cancel();
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // The latest QR event's codes.
  std::vector<std::string> LastCodes() const {
    std::vector<std::string> codes;
    for (const auto& e : events_->All())
      if (const auto* qr = e.As<events::QR>()) codes = qr->Codes;
    return codes;
  }
  template <class T>
  std::optional<T> Last() const {
    std::optional<T> out;
    for (const auto& e : events_->All())
      if (const auto* v = e.As<T>()) out = *v;
    return out;
  }
  // A node from the client answering the request with this id.
  static auto AnswerTo(std::string id) {
    return [id](const binary::Node& n) {
      auto it = n.Attrs.find("id");
      return n.Tag == "iq" && it != n.Attrs.end() && binary::ValueText(it->second) == id;
    };
  }

  testkit::ScriptedPhone phone_{types::NewJID("15550007777", types::DefaultUserServer),
                                types::NewJID("81234567890", types::HiddenUserServer)};
};

}  // namespace pellix::testing
