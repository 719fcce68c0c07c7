// A logged-in client against the scripted service, with every "w:g2" request recorded and answered by the
// test's current script.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/tests/client_fixture.h"
#include "pellix/tests/internals.h"

namespace pellix::testing {

inline types::JID PN(std::string user) { return types::NewJID(std::move(user), types::DefaultUserServer); }
inline types::JID LID(std::string user) { return types::NewJID(std::move(user), types::HiddenUserServer); }
inline types::JID Group(std::string id) { return types::NewJID(std::move(id), types::GroupServer); }

inline std::string Attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : binary::ValueText(it->second);
}

class GroupsTest : public ClientTest {
 protected:
  // Answers a request: the content of a result, or an error code (then content is ignored).
  struct Answer {
    binary::Value content;
    int error = 0;
    std::vector<binary::Node> first = {};  // sent to the client just before the answer
  };
  using Script = std::function<Answer(const binary::Node& request)>;

  // Routes every request of these namespaces to the script and records it.
  void Serve(std::initializer_list<std::string> namespaces) {
    for (const auto& ns : namespaces) {
      service.Route({ns, "", ""}, [this](testkit::ScriptedSession& s, const binary::Node& n) {
        Script script;
        {
          std::lock_guard g(mu_);
          requests_.push_back(n);
          script = script_;
        }
        Answer a = script ? script(n) : Answer{};
        for (const auto& node : a.first) s.Send(node);
        s.Send(a.error != 0 ? testkit::ScriptedService::ErrorAnswer(n, a.error, ErrorText(a.error))
                            : testkit::ScriptedService::Result(n, a.content));
      });
    }
  }
  Client& Connected() {
    Serve({"w:g2", "w:profile:picture"});
    auto& c = *MakeClient(service);
    ConnectAndLogin(c);
    return c;
  }
  void SetScript(Script s) {
    std::lock_guard g(mu_);
    script_ = std::move(s);
  }
  void Reply(binary::Value content) {
    SetScript([content](const binary::Node&) { return Answer{content}; });
  }
  std::vector<binary::Node> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard g(mu_);
    requests_.clear();
  }
  // The only request recorded since the last clear.
  std::optional<binary::Node> OnlyRequest() {
    auto all = Requests();
    if (all.size() != 1) return std::nullopt;
    return all.front();
  }
  // The service's word for each error code.
  static std::string ErrorText(int code) {
    switch (code) {
      case 401: return "not-authorized";
      case 403: return "forbidden";
      case 404: return "item-not-found";
      case 406: return "not-acceptable";
      case 410: return "gone";
    }
    return "internal-server-error";
  }
  static std::string FirstChild(const binary::Node& iq) {
    const auto& children = iq.GetChildren();
    return children.empty() ? std::string("<none>") : children.front().String();
  }

  testkit::ScriptedService service;

 private:
  std::mutex mu_;
  Script script_;                        // guarded by mu_
  std::vector<binary::Node> requests_;  // guarded by mu_
};

}  // namespace pellix::testing
