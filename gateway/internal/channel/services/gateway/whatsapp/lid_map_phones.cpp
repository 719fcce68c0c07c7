/*
 * Finds the phone address behind a hidden-user address with one lookup in the pellix_lid_map
 * table. Text that does not parse, belongs to another server or has no number mapped comes back
 * unchanged, so only a failed read is an error.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/lid_map_phones.h"

#include <utility>

#include "base/sqlite/errors.h"
#include "pellix/types/jid.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp {

namespace {

class lidMapPhoneAddresses final : public projectors::PhoneAddresses {
 public:
  explicit lidMapPhoneAddresses(std::shared_ptr<shared::sqlite::Handles> handles) : handles_(std::move(handles)) {}

  base::Result<std::string> PhoneOf(const base::Context& ctx, const std::string&, const std::string& address) override {
    auto jid = pellix::types::ParseJID(address);
    if (!jid || jid->Server != pellix::types::HiddenUserServer) return address;
    // The user part alone is the key, and the result is built from the stored number and a server,
    // so a device named in the input does not reach the result.
    auto row = handles_->For(ctx).QueryRow(ctx, "SELECT pn FROM pellix_lid_map WHERE lid = ?", jid->User);
    if (!row) {
      if (row.error().Is(base::sqlite::kNoRows)) return address;
      return base::Fail(base::Error::Wrap("lid map phone address", row.error()));
    }
    auto pn = row->GetText(0);
    if (!pn) return base::Fail(pn.error());
    if (pn->empty()) return address;
    return pellix::types::NewJID(std::string(*pn), pellix::types::DefaultUserServer).String();
  }

 private:
  std::shared_ptr<shared::sqlite::Handles> handles_;
};

}  // namespace

std::shared_ptr<projectors::PhoneAddresses> NewLIDMapPhoneAddresses(std::shared_ptr<shared::sqlite::Handles> handles) {
  return std::make_shared<lidMapPhoneAddresses>(std::move(handles));
}

}  // namespace tolm::gateway::channel::whatsapp
