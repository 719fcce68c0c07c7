// The outgoing end-to-end messages built from a send request's content. The builders that need the client (uploads,
// polls, reactions) or the media store are methods of PellixChannel; these need neither.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/internal/channel/services/gateway/content.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::channel::whatsapp {

// A plain conversation, or an extended text whose context info holds only the quoted message id.
WAWebProtobufsE2E::Message buildTextMessage(const gateway::SendTextContent& content);
// A forward goes out as an empty conversation; its origin is kept only in the stored content.
WAWebProtobufsE2E::Message buildForwardMessage();
WAWebProtobufsE2E::Message buildLocationMessage(const gateway::SendLocationContent& content);
// One contact: a contact message; several: a contacts array. None fails with "no contacts provided".
base::Result<WAWebProtobufsE2E::Message> buildContactMessage(const std::vector<gateway::SendContactInfo>& contacts);
// The option names of a poll, in request order.
std::vector<std::string> pollOptionNames(const gateway::SendPollContent& content);
WAWebProtobufsE2E::Message buildListMessage(const std::string& title, const std::string& description,
                                            const std::string& buttonText, const std::string& footerText,
                                            const std::vector<gateway::SendListSection>& sections);
WAWebProtobufsE2E::Message buildButtonMessage(const std::string& title, const std::string& description,
                                              const std::string& footer,
                                              const std::vector<gateway::SendButtonItem>& buttons);
// A text status: the text on its background colour (opaque green when none is given) in its font.
WAWebProtobufsE2E::Message buildStatusTextMessage(const gateway::SendStatusContent& content);

}  // namespace tolm::gateway::channel::whatsapp
