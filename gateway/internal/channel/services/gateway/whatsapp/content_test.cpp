// The sent side's stored content records, byte for byte.
#include "gateway/internal/channel/services/gateway/whatsapp/content.h"

#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

TEST(StoredContentTest, TextRecords) {
  // A default record still writes "text", so this key stays even when its value is empty, while
  // the optional keys beside it are left out.
  EXPECT_EQ(MarshalContent(WhatsAppTextContent{}), R"({"text":""})");

  WhatsAppTextContent forward;
  forward.Text = "a<b>&c";
  forward.Forward = true;
  forward.RemoteID = "5511@s.whatsapp.net";
  forward.MessageID = "M1";
  EXPECT_EQ(MarshalContent(forward),
            R"({"text":"a\u003cb\u003e\u0026c","forward":true,"remoteId":"5511@s.whatsapp.net","messageId":"M1"})");

  WhatsAppTextContent reply;
  reply.Text = "hi";
  // Setting an empty value differs from leaving the member unset: this record carries
  // "extendedTextMessage":{}, while the forward record above has no such key.
  reply.ExtendedTextMessage = ExtendedTextData{};
  // The quoted content is already JSON text. It is embedded as an object, not as a quoted string,
  // and its inner spaces are gone in the expected record.
  reply.ContextInfo = WhatsAppContextInfo{.StanzaID = "S1",
                                          .Participant = "5511",
                                          .QuotedMessageType = "TEXT",
                                          .QuotedMessageContent = {R"({ "text" : "q" })"},
                                          .QuotedSenderName = "Ana"};
  EXPECT_EQ(MarshalContent(reply),
            R"({"text":"hi","extendedTextMessage":{},"contextInfo":{"stanzaId":"S1","participant":"5511",)"
            R"("quotedMessageType":"TEXT","quotedMessageContent":{"text":"q"},"quotedSenderName":"Ana"}})");

  reply.ExtendedTextMessage = ExtendedTextData{.Text = "hi", .MatchedText = "https://x", .Title = "X"};
  // The empty context clears the five values set above but keeps the enclosing object, so the
  // record ends in "contextInfo":{}.
  reply.ContextInfo = WhatsAppContextInfo{};
  EXPECT_EQ(MarshalContent(reply),
            R"({"text":"hi","extendedTextMessage":{"text":"hi","matchedText":"https://x","title":"X"},"contextInfo":{}})");
}

TEST(StoredContentTest, MediaRecordsInFieldOrderWithEmptyValuesLeftOut) {
  WhatsAppImageContent image;
  // Thumbnail bytes are stored as base64: 01 02 03 is 24 bits, split into the six-bit values 0,
  // 16, 8 and 3, which are written as AQID.
  image.Value = ImageMessageData{.URL = "https://u",
                                 .Caption = "c",
                                 .Mimetype = "image/jpeg",
                                 .JPEGThumbnail = std::string("\x01\x02\x03"),
                                 .FileLength = 10,
                                 .Height = 2,
                                 .Width = 3,
                                 .MediaPath = "/m/a.jpg"};
  EXPECT_EQ(MarshalContent(image),
            R"({"imageMessage":{"url":"https://u","caption":"c","mimetype":"image/jpeg","jpegThumbnail":"AQID",)"
            R"("fileLength":10,"height":2,"width":3,"mediaPath":"/m/a.jpg"}})");
  // The wrapper key is written even when nothing inside it is set.
  EXPECT_EQ(MarshalContent(WhatsAppImageContent{}), R"({"imageMessage":{}})");

  WhatsAppVideoContent video;
  // Zero counts as empty for numbers: FileLength 0 leaves no key, just like the empty caption,
  // thumbnail and path, while Seconds 7 is kept.
  video.Value = VideoMessageData{.URL = "u", .Caption = "", .Mimetype = "video/mp4", .JPEGThumbnail = {},
                                 .Seconds = 7, .FileLength = 0, .MediaPath = ""};
  EXPECT_EQ(MarshalContent(video), R"({"videoMessage":{"url":"u","mimetype":"video/mp4","seconds":7}})");

  WhatsAppAudioContent audio;
  audio.Value = AudioMessageData{.URL = "u", .Mimetype = "audio/ogg", .PTT = true, .Seconds = 3, .FileLength = 99,
                                 .MediaPath = "/m/b.ogg"};
  EXPECT_EQ(MarshalContent(audio),
            R"({"audioMessage":{"url":"u","mimetype":"audio/ogg","ptt":true,"seconds":3,"fileLength":99,)"
            R"("mediaPath":"/m/b.ogg"}})");

  WhatsAppDocumentContent doc;
  // The byte ff alone is not valid UTF-8, so it could not be stored as plain text. Its bits give
  // the values 63 and 48, written as "/w" plus two padding signs, which also pins the standard
  // base64 alphabet rather than the URL one.
  doc.Value = DocumentMessageData{.URL = "u", .Caption = "c", .Mimetype = "application/pdf", .FileName = "a.pdf",
                                  .JPEGThumbnail = std::string("\xff"), .FileLength = 5, .MediaPath = ""};
  EXPECT_EQ(MarshalContent(doc),
            R"({"documentMessage":{"url":"u","caption":"c","mimetype":"application/pdf","fileName":"a.pdf",)"
            R"("jpegThumbnail":"/w==","fileLength":5}})");

  WhatsAppStickerContent sticker;
  // Two bytes need one padding sign, so "ab" becomes YWI=.
  sticker.Value = StickerMessageData{.URL = "u", .Mimetype = "image/webp", .IsAnimated = true,
                                     .PNGThumbnail = std::string("ab"), .FileLength = 1, .MediaPath = "/m/c.webp"};
  EXPECT_EQ(MarshalContent(sticker),
            R"({"stickerMessage":{"url":"u","mimetype":"image/webp","isAnimated":true,"pngThumbnail":"YWI=",)"
            R"("fileLength":1,"mediaPath":"/m/c.webp"}})");

  WhatsAppLocationContent location;
  location.Value = LocationMessageData{.DegreesLatitude = -23.55, .DegreesLongitude = 0, .Name = "Sé",
                                       .Address = "", .JPEGThumbnail = {}};
  EXPECT_EQ(MarshalContent(location), R"({"locationMessage":{"degreesLatitude":-23.55,"name":"Sé"}})");
}

TEST(StoredContentTest, PollContactAndReactionRecords) {
  // Unlike the media records, a poll keeps its empty members: the question as "" and the options
  // as [], not null.
  EXPECT_EQ(MarshalContent(WhatsAppPollContent{}), R"({"pollMessage":{"question":"","options":[]}})");
  WhatsAppPollContent poll;
  poll.Value = PollMessageData{.Question = "Q?", .Options = {"a", "b"}};
  EXPECT_EQ(MarshalContent(poll), R"({"pollMessage":{"question":"Q?","options":["a","b"]}})");

  WhatsAppContactContent contacts;
  // The two contacts show which keys may go: fullName and phoneNumber are written even when empty,
  // organization and email only when filled.
  contacts.Contacts = {ContactData{.FullName = "A", .PhoneNumber = "1", .Organization = "", .Email = ""},
                       ContactData{.FullName = "", .PhoneNumber = "", .Organization = "O", .Email = "e@x"}};
  EXPECT_EQ(MarshalContent(contacts),
            R"({"contacts":[{"fullName":"A","phoneNumber":"1"},{"fullName":"","phoneNumber":"","organization":"O",)"
            R"("email":"e@x"}]})");
  WhatsAppContactContent card;
  card.ContactMessage = ContactMessageData{.DisplayName = "A", .VCard = "BEGIN:VCARD"};
  EXPECT_EQ(MarshalContent(card), R"({"contactMessage":{"displayName":"A","vcard":"BEGIN:VCARD"}})");
  // With neither a list nor a card the record is a bare object, so an empty contact list is left
  // out, unlike the options of a poll.
  EXPECT_EQ(MarshalContent(WhatsAppContactContent{}), R"({})");

  WhatsAppReactionContent reaction;
  // The emoji is given as its four UTF-8 bytes and must come out unescaped. The expected text
  // below is an ordinary literal because a raw string would not interpret the \x sequences.
  reaction.ReactionMessage = ReactionMessageData{.Text = "\xf0\x9f\x91\x8d",
                                                 .Key = ReactionKeyData{.ID = "M", .RemoteID = "r", .FromMe = true}};
  reaction.Text = "\xf0\x9f\x91\x8d";
  EXPECT_EQ(MarshalContent(reaction),
            "{\"reactionMessage\":{\"text\":\"\xf0\x9f\x91\x8d\",\"key\":{\"id\":\"M\",\"remoteId\":\"r\","
            "\"fromMe\":true}},\"text\":\"\xf0\x9f\x91\x8d\"}");
  // The nested text is kept when empty, while the nested key and the outer text are left out.
  EXPECT_EQ(MarshalContent(WhatsAppReactionContent{}), R"({"reactionMessage":{"text":""}})");
  // Credentials go through the same template as content; the empty OwnerJID leaves no key between
  // the other two.
  EXPECT_EQ(MarshalContent(WhatsAppCredentials{.PhoneNumber = "1", .OwnerJID = "", .DeviceJID = "d"}),
            R"({"phoneNumber":"1","deviceJid":"d"})");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
