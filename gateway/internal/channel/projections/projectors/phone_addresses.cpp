/*
 * Resolves by identity: PhoneOf returns the address it was given as a success, reading neither the
 * context nor the channel, so it needs no database.
 */
#include "gateway/internal/channel/projections/projectors/phone_addresses.h"

namespace tolm::gateway::channel::projectors {

namespace {

class unchangedPhoneAddresses final : public PhoneAddresses {
 public:
  base::Result<std::string> PhoneOf(const base::Context&, const std::string&, const std::string& address) override {
    return address;
  }
};

}  // namespace

std::shared_ptr<PhoneAddresses> NewUnchangedPhoneAddresses() { return std::make_shared<unchangedPhoneAddresses>(); }

}  // namespace tolm::gateway::channel::projectors
