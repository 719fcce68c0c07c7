// The phone-number form of a chat or sender address, as the channel's LID map knows it now: a history row and the
// live copy of its message may name one party in either form.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolm::gateway::channel::projectors {

class PhoneAddresses {
 public:
  virtual ~PhoneAddresses() = default;
  // The phone-number address of a LID address when the channel knows it; any other address unchanged. Runs in the
  // transaction that ctx carries: it reads the database through the gateway's handle and waits for nothing else.
  virtual base::Result<std::string> PhoneOf(const base::Context& ctx, const std::string& channelID,
                                            const std::string& address) = 0;
};

// For channels without a LID map (the scripted test gateway): every address stays as it is.
std::shared_ptr<PhoneAddresses> NewUnchangedPhoneAddresses();

}  // namespace tolm::gateway::channel::projectors
