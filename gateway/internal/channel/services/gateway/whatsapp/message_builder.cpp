#include "gateway/internal/channel/services/gateway/whatsapp/message_builder.h"

#include <fmt/format.h>

#include "gateway/internal/channel/services/gateway/whatsapp/status_style.h"
#include "gateway/internal/channel/services/gateway/whatsapp/vcard.h"

namespace tolm::gateway::channel::whatsapp {

namespace wa = WAWebProtobufsE2E;

wa::Message buildTextMessage(const gateway::SendTextContent& content) {
  wa::Message msg;
  if (content.QuotedMessageID.empty()) {
    msg.set_conversation(content.Text);
    return msg;
  }
  auto* text = msg.mutable_extendedtextmessage();
  text->set_text(content.Text);
  text->mutable_contextinfo()->set_stanzaid(content.QuotedMessageID);
  return msg;
}

wa::Message buildForwardMessage() {
  wa::Message msg;
  msg.set_conversation("");
  return msg;
}

wa::Message buildLocationMessage(const gateway::SendLocationContent& content) {
  wa::Message msg;
  auto* loc = msg.mutable_locationmessage();
  loc->set_degreeslatitude(content.Latitude);
  loc->set_degreeslongitude(content.Longitude);
  if (!content.Name.empty()) loc->set_name(content.Name);
  if (!content.Address.empty()) loc->set_address(content.Address);
  return msg;
}

base::Result<wa::Message> buildContactMessage(const std::vector<gateway::SendContactInfo>& contacts) {
  if (contacts.empty()) return base::Fail(base::Error::New("no contacts provided"));
  auto fill = [](wa::ContactMessage* out, const gateway::SendContactInfo& contact) {
    out->set_displayname(contact.FullName);
    out->set_vcard(buildVCardFromInfo(contact));
  };
  wa::Message msg;
  if (contacts.size() == 1) {
    fill(msg.mutable_contactmessage(), contacts.front());
    return msg;
  }
  auto* array = msg.mutable_contactsarraymessage();
  array->set_displayname(fmt::format("{} contacts", contacts.size()));
  for (const auto& contact : contacts) fill(array->add_contacts(), contact);
  return msg;
}

std::vector<std::string> pollOptionNames(const gateway::SendPollContent& content) {
  std::vector<std::string> names;
  names.reserve(content.Options.size());
  for (const auto& option : content.Options) names.push_back(option.OptionName);
  return names;
}

wa::Message buildListMessage(const std::string& title, const std::string& description, const std::string& buttonText,
                             const std::string& footerText, const std::vector<gateway::SendListSection>& sections) {
  wa::Message msg;
  auto* list = msg.mutable_listmessage();
  list->set_title(title);
  list->set_description(description);
  list->set_buttontext(buttonText);
  list->set_listtype(wa::ListMessage::SINGLE_SELECT);
  if (!footerText.empty()) list->set_footertext(footerText);
  for (const auto& section : sections) {
    auto* out = list->add_sections();
    out->set_title(section.Title);
    for (const auto& row : section.Rows) {
      auto* r = out->add_rows();
      r->set_rowid(row.RowID);
      r->set_title(row.Title);
      if (!row.Description.empty()) r->set_description(row.Description);
    }
  }
  return msg;
}

wa::Message buildButtonMessage(const std::string& title, const std::string& description, const std::string& footer,
                               const std::vector<gateway::SendButtonItem>& buttons) {
  wa::Message msg;
  auto* b = msg.mutable_buttonsmessage();
  b->set_contenttext(description);
  b->set_headertype(wa::ButtonsMessage::TEXT);
  if (!title.empty()) b->set_text(title);
  if (!footer.empty()) b->set_footertext(footer);
  for (const auto& button : buttons) {
    auto* out = b->add_buttons();
    out->set_buttonid(button.ButtonID);
    out->mutable_buttontext()->set_displaytext(button.DisplayText);
    out->set_type(wa::ButtonsMessage::Button::RESPONSE);
  }
  return msg;
}

wa::Message buildStatusTextMessage(const gateway::SendStatusContent& content) {
  wa::Message msg;
  auto* text = msg.mutable_extendedtextmessage();
  text->set_text(content.Content);
  text->set_backgroundargb(content.BackgroundColor.empty() ? kDefaultStatusColor
                                                           : parseColorToARGB(content.BackgroundColor));
  text->set_font(StatusFont(content.Font));
  return msg;
}

}  // namespace tolm::gateway::channel::whatsapp
