// A gateway instance for tests of the pool and the projectors: every operation succeeds and does nothing, except
// those a test scripts (disconnects counted, contact snapshot, phone addresses and avatars as given).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/task_group.h"
#include "gateway/internal/channel/services/gateway/channel.h"

namespace tolm::gateway::channel::gateway::testing {

// Tests fill the public members and then hand the fake over. The streaming methods copy what they
// need at the call, so a later change does not reach a stream already started. The containers have
// no lock, so they must not be changed while another thread may be calling in; only the disconnect
// counter is atomic.
class FakeChannel : public Channel {
 public:
  explicit FakeChannel(base::Uuid id = {}) : id_(id) {}
  ~FakeChannel() override { streams_.Stop(); }

  // Scripted answers.
  std::vector<ContactSnapshot> snapshot;
  std::map<std::string, std::string> phoneOf;      // LID address -> phone address
  std::map<std::string, std::string> avatarOf;     // chat -> picture address (absent: empty)
  // Raised by each Disconnect; atomic, so a test can read it while another thread disconnects.
  std::atomic<int> disconnects{0};

  base::Status ArchiveChat(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  base::Result<std::vector<ContactValidation>> CheckIsOnPlatform(const base::Context&,
                                                                 const std::vector<std::string>&) override {
    return std::vector<ContactValidation>{};
  }
  base::Status Connect(const base::Context&) override { return base::Ok(); }
  base::Status DeleteMessage(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status Disconnect() override {
    disconnects.fetch_add(1);
    return base::Ok();
  }
  base::Status EditMessage(const base::Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return base::Ok();
  }
  base::Uuid GetChannelID() const override { return id_; }
  std::string GetDeviceID() const override { return {}; }
  base::Result<std::optional<GroupInfo>> GetGroupInfo(const base::Context&, const std::string&) override {
    // An empty optional inside a successful result: no group information, as opposed to a failed
    // lookup.
    return std::optional<GroupInfo>{};
  }
  base::Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(const base::Context&,
                                                                              const std::string&) override {
    return std::optional<IndividualContactInfo>{};
  }
  std::string GetOwnerRemoteID() const override { return {}; }
  base::Result<std::string> GetProfilePicture(const base::Context&, const std::string&) override {
    return std::string();
  }
  base::Result<base::Chan<QRCodeData>> GetQRChannel(const base::Context&) override {
    // The one operation here that fails, with the text the scripted mock gives once it is
    // connected, so no test can pair through this fake.
    return base::Fail(base::Error::New("already logged in"));
  }
  base::Chan<AvatarUpdate> HydrateAvatars(const base::Context& ctx, const std::vector<std::string>& ids) override {
    base::Chan<AvatarUpdate> out;
    // Copied on the caller's thread, so the task never touches the member map.
    std::map<std::string, std::string> avatars = avatarOf;
    // Everything is captured by value because the task may outlive this call; the copies of out
    // share one channel with the returned one.
    streams_.Go("avatars", [out, ids, avatars, ctx](const base::Context&) {
      for (const auto& id : ids) {
        auto it = avatars.find(id);
        // One update per requested id, in order and with duplicates kept. With avatarOf {a: u} and
        // ids [a, b] the stream gives (a, u), then (b, ""). A failed Send, tied to the caller's
        // ctx, ends the loop early.
        if (!out.Send(ctx, AvatarUpdate{.RemoteID = id, .AvatarURL = it == avatars.end() ? "" : it->second})) break;
      }
      // Reached after a break as well, so a receiver sees the end of the stream instead of waiting
      // on.
      out.Close();
    });
    return out;
  }
  bool IsGroupJID(const std::string& jid) const override { return jid.ends_with("@g.us"); }
  base::Status Logout(const base::Context&) override { return base::Ok(); }
  base::Status MarkChatRead(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  base::Status MuteChat(const base::Context&, const std::string&, bool, int64_t) override { return base::Ok(); }
  base::Status PinChat(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  std::string ResolvePhoneJID(const base::Context&, const std::string& jid) override {
    auto it = phoneOf.find(jid);
    // An address without an entry comes back unchanged, as the port requires.
    return it == phoneOf.end() ? jid : it->second;
  }
  base::Status SendChatPresence(const base::Context&, const std::string&, const contracts::ChatPresenceType&) override {
    return base::Ok();
  }
  base::Result<SendMessageResult> SendMessage(const base::Context&, const SendMessageParams&) override {
    // An empty MessageID and a Timestamp of 0, which the port reads as no time given.
    return SendMessageResult{};
  }
  base::Status SetPresence(const base::Context&, const contracts::PresenceType&) override { return base::Ok(); }
  // Fixed, whatever Connect or Disconnect was called before; the class is not final, so a test
  // that needs another state can override it.
  ConnectionStatus Status() const override { return StatusDisconnected; }
  base::Chan<ContactSnapshot> StreamContactSnapshot(const base::Context& ctx) override {
    base::Chan<ContactSnapshot> out;
    std::vector<ContactSnapshot> entries = snapshot;
    // Works like the avatar stream: sends the copied entries in order, then closes, so an empty
    // snapshot gives a stream that ends at once.
    streams_.Go("snapshot", [out, entries, ctx](const base::Context&) {
      for (const auto& e : entries) {
        if (!out.Send(ctx, e)) break;
      }
      out.Close();
    });
    return out;
  }

 private:
  base::Uuid id_;
  base::TaskGroup streams_;
};

}  // namespace tolm::gateway::channel::gateway::testing
