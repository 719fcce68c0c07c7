// A logged-in client against the scripted service, with helpers to read back the requests it sent.
#pragma once

#include <string>
#include <vector>

#include "pellix/tests/client_fixture.h"

namespace pellix::testing {

class UsersTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client_ = MakeClient(service_);
    ConnectAndLogin(*client_);
  }

  Client& C() { return *client_; }
  usync::Users& U() { return Internals(*client_).users(); }

  // The requests ("iq") of a namespace, in the order they were sent.
  std::vector<binary::Node> Sent(std::string_view xmlns) {
    std::vector<binary::Node> out;
    for (const auto& n : service_.Session(0)->Received())
      if (n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == xmlns) out.push_back(n);
    return out;
  }
  // Every node with the tag, in order.
  std::vector<binary::Node> SentTag(std::string_view tag) {
    std::vector<binary::Node> out;
    for (const auto& n : service_.Session(0)->Received())
      if (n.Tag == tag) out.push_back(n);
    return out;
  }
  // The text form of a request without its per-request id (and sid), to compare with a written-out form.
  static std::string Shape(binary::Node n) {
    n.Attrs.erase("id");
    if (auto& c = n.Content; std::holds_alternative<binary::NodeList>(c))
      for (auto& child : std::get<binary::NodeList>(c)) child.Attrs.erase("sid");
    return n.String();
  }
  // Answers every request of the namespace with the content the function builds from it.
  void Answer(std::string xmlns, std::function<binary::Value(const binary::Node&)> content) {
    service_.Route({std::move(xmlns), "", ""}, [content](testkit::ScriptedSession& s, const binary::Node& n) {
      s.Send(testkit::ScriptedService::Result(n, content(n)));
    });
  }
  void AnswerError(std::string xmlns, int code, std::string text) {
    service_.Route({std::move(xmlns), "", ""}, [code, text](testkit::ScriptedSession& s, const binary::Node& n) {
      s.Send(testkit::ScriptedService::ErrorAnswer(n, code, text));
    });
  }

  testkit::ScriptedService service_;
};

inline types::JID PN(std::string user, uint16_t device = 0) {
  return types::JID{std::move(user), 0, device, 0, std::string(types::DefaultUserServer)};
}
inline types::JID LID(std::string user, uint16_t device = 0) {
  return types::JID{std::move(user), 0, device, 0, std::string(types::HiddenUserServer)};
}

}  // namespace pellix::testing
