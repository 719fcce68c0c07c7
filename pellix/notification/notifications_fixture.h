// A logged-in client to which the scripted service sends notifications, with the events and log lines they leave.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pellix/tests/client_fixture.h"

namespace pellix::testing {

using binary::Node;
using binary::NodeList;
using types::JID;

inline JID J(const char* text) { return types::ParseJID(text).value(); }

inline Node Notification(const std::string& type, const std::string& id, binary::AttrMap extra, NodeList children) {
  binary::AttrMap attrs{{"type", type}, {"id", id}, {"t", std::string("1700000000")}};
  for (auto& [k, v] : extra) attrs[k] = v;
  return Node{"notification", std::move(attrs), std::move(children)};
}

class NotificationsTest : public ClientTest {
 protected:
  Client& Start(const std::function<void(Client&)>& configure = {}) {
    auto& c = *MakeClient(service_);
    if (configure) configure(c);
    ConnectAndLogin(c);
    return c;
  }
  // Sends the notification and waits for its ack; true when the ack names it.
  bool Deliver(const Node& n) {
    if (!service_.Inject(n)) return false;
    const std::string id = n.AttrGetter().OptionalString("id");
    auto ack = service_.WaitFor(
        [&](const Node& a) { return a.Tag == "ack" && a.AttrGetter().OptionalString("id") == id; });
    return ack && ack->AttrGetter().OptionalString("class") == "notification" &&
           ack->AttrGetter().OptionalString("type") == n.AttrGetter().OptionalString("type");
  }
  template <class E>
  std::vector<E> Events() {
    std::vector<E> out;
    for (const auto& e : events_->All()) {
      if (auto* x = e.As<E>()) out.push_back(*x);
    }
    return out;
  }

  testkit::ScriptedService service_;
};

}  // namespace pellix::testing
