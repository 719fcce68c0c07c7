/*
 * Pins the exact JSON stored for each kind of send request. One table pairs a request with the
 * text expected from buildPersistContent, and a single loop compares them. The comparison is on
 * the encoded string, so a change in key order, a renamed key or an empty field that starts to
 * appear fails a case just as a wrong value does.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/persist_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::gateway::channel::whatsapp {
namespace {

// name labels a failure, params is the whole input, and want is the complete output rather than a
// fragment to search for.
struct PersistCase {
  std::string name;
  gateway::SendMessageParams params;
  std::string want;
};

// The recipient is the same throughout because it is not part of the stored content; a case varies
// only the type and the content.
gateway::SendMessageParams Params(contracts::MessageType type, gateway::MessageContent content) {
  return {.To = "5511999990000", .MessageType = std::move(type), .Content = std::move(content)};
}

// Empty strings normally vanish from the output: the second contact has no organization or email
// and is stored with two keys. Two kinds keep an empty text on purpose, since it carries meaning
// there: a forward writes "text":"" beside its origin, and a removed reaction writes it inside
// reactionMessage.
TEST(PersistContent, EachRequestKindKeepsItsStoredRecord) {
  using namespace gateway;
  // Where a request has both a URL and a path, only the URL is expected; the image with a path
  // alone has no url key at all. The four generic media cases pass the same values u, p, c and f
  // and differ in type only: IMAGE and VIDEO keep u and c, DOCUMENT keeps u and f, and AUDIO keeps
  // all four under the request's own field names. The reaction's expected text is an ordinary
  // literal because a raw string would not expand the \x escapes.
  const std::vector<PersistCase> cases = {
      {"text keeps only the text",
       Params("TEXT", SendTextContent{.Text = "hi", .QuotedMessageID = "Q1", .LinkPreview = true, .Title = "t",
                                      .Description = "d", .ThumbnailURL = "u"}),
       R"({"text":"hi"})"},
      {"status keeps its content as text",
       Params("STATUS", SendStatusContent{.Type = "TEXT", .Content = "away", .Caption = "c", .BackgroundColor = "#fff"}),
       R"({"text":"away"})"},
      {"forward writes the empty text and its origin",
       Params("TEXT", SendForwardContent{.RemoteID = "4930123@s.whatsapp.net", .MessageID = "3EB0F"}),
       R"({"text":"","forward":true,"remoteId":"4930123@s.whatsapp.net","messageId":"3EB0F"})"},
      {"image by URL", Params("IMAGE", SendImageContent{.MediaURL = "https://x/a.jpg", .Caption = "look",
                                                        .Mentioned = {"1@s.whatsapp.net"}}),
       R"({"imageMessage":{"url":"https://x/a.jpg","caption":"look"}})"},
      {"image from a stored file has no url and no path",
       Params("IMAGE", SendImageContent{.MediaPath = "/m/ab.jpg", .Caption = "c"}),
       R"({"imageMessage":{"caption":"c"}})"},
      {"video", Params("VIDEO", SendVideoContent{.MediaURL = "https://x/v.mp4", .MediaPath = "/m/v", .Caption = "v"}),
       R"({"videoMessage":{"url":"https://x/v.mp4","caption":"v"}})"},
      {"audio", Params("AUDIO", SendAudioContent{.MediaURL = "https://x/a.ogg", .MediaPath = "/m/a"}),
       R"({"audioMessage":{"url":"https://x/a.ogg"}})"},
      {"document",
       Params("DOCUMENT", SendDocumentContent{.MediaURL = "https://x/d", .MediaPath = "/m/d", .FileName = "d.pdf",
                                              .Mimetype = "application/pdf"}),
       R"({"documentMessage":{"url":"https://x/d","mimetype":"application/pdf","fileName":"d.pdf"}})"},
      {"sticker", Params("STICKER", SendStickerContent{.MediaURL = "https://x/s.webp"}),
       R"({"stickerMessage":{"url":"https://x/s.webp"}})"},
      {"generic media as image",
       Params("IMAGE", SendMediaContent{.MediaURL = "u", .MediaPath = "p", .Caption = "c", .FileName = "f"}),
       R"({"imageMessage":{"url":"u","caption":"c"}})"},
      {"generic media as video",
       Params("VIDEO", SendMediaContent{.MediaURL = "u", .MediaPath = "p", .Caption = "c", .FileName = "f"}),
       R"({"videoMessage":{"url":"u","caption":"c"}})"},
      {"generic media as document drops the caption",
       Params("DOCUMENT", SendMediaContent{.MediaURL = "u", .MediaPath = "p", .Caption = "c", .FileName = "f"}),
       R"({"documentMessage":{"url":"u","fileName":"f"}})"},
      {"generic media of another type keeps the request record",
       Params("AUDIO", SendMediaContent{.MediaURL = "u", .MediaPath = "p", .Caption = "c", .FileName = "f"}),
       R"({"MediaURL":"u","MediaPath":"p","Caption":"c","FileName":"f"})"},
      {"location", Params("LOCATION", SendLocationContent{.Latitude = -23.5, .Longitude = 46.25, .Name = "Home",
                                                          .Address = "Rua 1"}),
       R"({"locationMessage":{"degreesLatitude":-23.5,"degreesLongitude":46.25,"name":"Home","address":"Rua 1"}})"},
      {"contacts in order without a contact message",
       Params("CONTACT", SendContactContent{.Contacts = {{.FullName = "Ana", .PhoneNumber = "55", .Organization = "T",
                                                          .Email = "a@x"},
                                                         {.FullName = "Bo", .PhoneNumber = "49"}}}),
       R"({"contacts":[{"fullName":"Ana","phoneNumber":"55","organization":"T","email":"a@x"},)"
       R"({"fullName":"Bo","phoneNumber":"49"}]})"},
      {"poll without its selectable count",
       Params("POLL", SendPollContent{.Name = "Lunch?", .Options = {{"yes"}, {"no"}}, .SelectableCount = 1}),
       R"({"pollMessage":{"question":"Lunch?","options":["yes","no"]}})"},
      {"reaction", Params("REACTION", SendReactionContent{.Key = {.RemoteID = "r", .FromMe = true, .ID = "i"},
                                                          .Reaction = "\xF0\x9F\x91\x8D"}),
       "{\"reactionMessage\":{\"text\":\"\xF0\x9F\x91\x8D\"},\"text\":\"\xF0\x9F\x91\x8D\"}"},
      {"reaction removed", Params("REACTION", SendReactionContent{.Key = {.ID = "i"}}),
       R"({"reactionMessage":{"text":""}})"},
      {"list keeps the request record",
       Params("LIST", SendListContent{.Title = "T", .Description = "D", .ButtonText = "B", .FooterText = "F",
                                      .Sections = {{.Title = "S", .Rows = {{.Title = "r", .Description = "d",
                                                                            .RowID = "1"}}}}}),
       R"({"Title":"T","Description":"D","ButtonText":"B","FooterText":"F","Sections":[{"Title":"S","Rows":)"
       R"([{"Title":"r","Description":"d","RowID":"1"}]}]})"},
      {"buttons keep the request record",
       Params("BUTTON", SendButtonContent{.Title = "T", .Description = "D", .Footer = "F",
                                          .Buttons = {{.ButtonID = "b1", .DisplayText = "One"}}}),
       R"({"Title":"T","Description":"D","Footer":"F","Buttons":[{"ButtonID":"b1","DisplayText":"One"}]})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as all cases fail on the same line.
    SCOPED_TRACE(c.name);
    // An EXPECT rather than an ASSERT, so one mismatch does not hide the cases after it.
    EXPECT_EQ(buildPersistContent(c.params).text, c.want);
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
