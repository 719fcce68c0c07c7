// What sending uses of the other features (device lists, group data, recent messages, privacy tokens, the assistant
// bot's encryption). The client wires its features in; tests may put their own in its place.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/types/jid.h"
#include "pellix/util/bytes.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::send {

struct GroupInfo {
  std::string AddressingMode;  // "pn" or "lid"
  bool CommunityAnnouncementGroup = false;
  std::vector<types::JID> Members;
};

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Every device of these users (cached device lists, else one device query).
  virtual base::Result<std::vector<types::JID>> GetUserDevices(const base::Context& ctx,
                                                               const std::vector<types::JID>& users) = 0;
  // The LID the service reports for a phone-number user (a full user query, which stores what it learns); empty
  // when it reports none.
  virtual base::Result<types::JID> GetUserInfoLID(const base::Context& ctx, const types::JID& user) = 0;
  virtual base::Result<GroupInfo> getCachedGroupData(const base::Context& ctx, const types::JID& group) = 0;
  // Drop cached knowledge after the server's participant hash disagreed.
  virtual void ForgetUserDevices(const types::JID& user) = 0;
  virtual void ForgetGroup(const types::JID& group) = 0;
  // Remembers a sent message for retry receipts, with the users of a group or broadcast send (empty otherwise).
  virtual base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                        const WAWebProtobufsE2E::Message& message,
                                        const std::vector<types::JID>& recipients) = 0;
  // The stored privacy token of the recipient (empty when none); the contact-secret token otherwise (empty when
  // none); after a one-to-one send, issue a fresh token when due. Failures are logged by the owner.
  virtual base::Result<Bytes> ensureTCToken(const base::Context& ctx, const types::JID& to) = 0;
  virtual Bytes generateCsToken(const base::Context& ctx, const types::JID& to) = 0;
  virtual void AfterDirectSend(const base::Context& ctx, const types::JID& to) = 0;
  // The bytes to encrypt for the assistant bot in place of the plain encoding.
  virtual base::Result<Bytes> encryptWASAMessage(const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                 const types::JID& bot) = 0;
};

// Stands in until the directory, group, delivery and token features are wired: lookups fail with a clear error,
// recent messages and tokens are skipped.
class NoNeighbours final : public Neighbours {
 public:
  base::Result<std::vector<types::JID>> GetUserDevices(const base::Context&, const std::vector<types::JID>&) override {
    return base::Fail(base::Error::New("device lists are not available"));
  }
  base::Result<types::JID> GetUserInfoLID(const base::Context&, const types::JID&) override {
    return base::Fail(base::Error::New("user info is not available"));
  }
  base::Result<GroupInfo> getCachedGroupData(const base::Context&, const types::JID&) override {
    return base::Fail(base::Error::New("group data is not available"));
  }
  void ForgetUserDevices(const types::JID&) override {}
  void ForgetGroup(const types::JID&) override {}
  base::Status addRecentMessage(const base::Context&, const types::JID&, const std::string&,
                                const WAWebProtobufsE2E::Message&, const std::vector<types::JID>&) override {
    return base::Ok();
  }
  base::Result<Bytes> ensureTCToken(const base::Context&, const types::JID&) override { return Bytes{}; }
  Bytes generateCsToken(const base::Context&, const types::JID&) override { return {}; }
  void AfterDirectSend(const base::Context&, const types::JID&) override {}
  base::Result<Bytes> encryptWASAMessage(const std::string&, const WAWebProtobufsE2E::Message&,
                                         const types::JID&) override {
    return base::Fail(base::Error::New("assistant bot encryption is not available"));
  }
};

}  // namespace pellix::send
