// A received text message as the adapter builds it, for the event and JSON benchmarks.
#pragma once

#include <string>

#include "base/json/writer.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/payloads.h"

namespace bench {

// With a text body of about text_bytes bytes.
inline tolm::gateway::contracts::ChannelMessageReceivedPayload ReceivedMessage(size_t text_bytes) {
  std::string text;
  // Holds two-byte UTF-8 letters as well as markup characters, so encoders do not see plain ASCII
  // only.
  const std::string chunk = "Olá! Segue o orçamento <v2> & os anexos. ";
  while (text.size() < text_bytes) text += chunk;
  // The cut may split a letter, so the next steps drop trailing continuation bytes and then the
  // lead byte. A whole letter at the end goes too: for 3 or 4 bytes, "Olá" becomes "Ol". The text
  // is thus at most two bytes short of the request.
  text.resize(text_bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();

  std::string content;
  base::json::Writer w(content);
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();

  // One clock reading feeds all three times: Timestamp and OccurredAt agree to the second, and
  // ObservedAt keeps the full reading.
  const base::Time now = base::Time::Now();
  return tolm::gateway::contracts::ChannelMessageReceivedPayload{
      .ChannelID = base::Uuid::NewV4(),
      .MessageID = "3EB0C431C26A1916E4E0",
      .InternalMessageID = base::Uuid::NewV4(),
      .RemoteID = "5511999990000@s.whatsapp.net",
      .SenderID = "5511999990000@s.whatsapp.net",
      .FromMe = false,
      .Author = "HUMAN",
      .IsGroup = false,
      .Timestamp = now.Unix(),
      .OccurredAt = base::Time::Unix(now.Unix()),
      .ObservedAt = now,
      .MessageType = "TEXT",
      .Content = {content},
      .Platform = "WHATSAPP",
      .PlatformData = {R"({"isEphemeral":false,"isViewOnce":false,"isGroup":false,"pushName":"Ana Souza"})"},
      .OwnerID = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a",
  };
}

}  // namespace bench
