// Received messages: classification and stored content, byte for byte (keys in ascending byte order, a key for
// every present field).
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

using WAWebProtobufsE2E::Message;

// One row of the table: fill prepares a fresh message, and type and json are what must come out of
// it.
struct Case {
  const char* name;
  std::function<void(Message&)> fill;
  // Some rows give a path to a kind that must ignore it, to show that it does not leak into the
  // content.
  std::string path;
  std::string type;
  std::string json;  // empty: no content
};

// Compares the whole text, so an extra or missing key, another key order or a change in escaping
// fails the row.
TEST(ExtractMessageContentTest, GoldenContent) {
  const Case cases[] = {
      {"empty conversation", [](Message& m) { m.set_conversation(""); }, "", "TEXT", R"({"text":""})"},
      {"escaping", [](Message& m) { m.set_conversation("a<b>&c \"q\"\n\xe2\x80\xa8"); }, "", "TEXT",
       R"({"text":"a\u003cb\u003e\u0026c \"q\"\n\u2028"})"},
      {"invalid UTF-8", [](Message& m) { m.set_conversation("a\xff" "b"); }, "", "TEXT", R"({"text":"a\ufffdb"})"},
      {"conversation wins over image",
       [](Message& m) {
         // Both kinds are set. The conversation is tested first, so neither the caption nor the
         // path appears.
         m.set_conversation("hi");
         m.mutable_imagemessage()->set_caption("c");
       },
       "/m/x.jpg", "TEXT", R"({"text":"hi"})"},
      {"extended text without text", [](Message& m) { m.mutable_extendedtextmessage(); }, "", "TEXT",
       R"({"extendedTextMessage":{}})"},
      {"extended text, empty context info",
       [](Message& m) {
         m.mutable_extendedtextmessage()->set_text("x");
         // The context info is present, but its one field is not copied. Its map is empty and
         // "contextInfo" must be absent.
         m.mutable_extendedtextmessage()->mutable_contextinfo()->set_isforwarded(true);
       },
       "", "TEXT", R"({"extendedTextMessage":{"text":"x"},"text":"x"})"},
      {"reply",
       [](Message& m) {
         auto* e = m.mutable_extendedtextmessage();
         e->set_text("hi");
         e->set_matchedtext("https://x");
         // Present but empty, so "title":"" is expected.
         e->set_title("");
         auto* ci = e->mutable_contextinfo();
         ci->set_stanzaid("S1");
         // Just the server is cut off: the device part ":3" stays in the expected participant.
         ci->set_participant("5511:3@s.whatsapp.net");
         // The expected quoted content holds the caption but no "mediaPath", although the row
         // passes a path.
         ci->mutable_quotedmessage()->mutable_imagemessage()->set_caption("see");
       },
       "/m/ignored.jpg", "TEXT",
       R"({"contextInfo":{"participant":"5511:3","quotedMessageContent":{"imageMessage":{"caption":"see"}},)"
       R"("quotedMessageType":"IMAGE","stanzaId":"S1"},"extendedTextMessage":{"matchedText":"https://x",)"
       R"("text":"hi","title":""},"text":"hi"})"},
      {"reply to a protocol message",
       [](Message& m) {
         // No text is set on the outer message, so "text" is missing at both levels.
         auto* ci = m.mutable_extendedtextmessage()->mutable_contextinfo();
         ci->set_participant("777");
         // A quoted marker has a type but no content, so "quotedMessageType" stands without
         // "quotedMessageContent".
         ci->mutable_quotedmessage()->mutable_protocolmessage();
       },
       "", "TEXT", R"({"contextInfo":{"participant":"777","quotedMessageType":"protocol"},"extendedTextMessage":{}})"},
      {"image, all fields",
       [](Message& m) {
         auto* i = m.mutable_imagemessage();
         i->set_url("https://u");
         i->set_mimetype("image/jpeg");
         i->set_caption("c");
         i->set_filelength(10);
         i->set_height(2);
         i->set_width(3);
         // Three bytes make exactly four base64 characters, "AQID", without padding.
         i->set_jpegthumbnail(std::string("\x01\x02\x03"));
       },
       "/m/a.jpg", "IMAGE",
       R"({"imageMessage":{"caption":"c","fileLength":10,"height":2,"jpegThumbnail":"AQID","mediaPath":"/m/a.jpg",)"
       R"("mimetype":"image/jpeg","url":"https://u","width":3}})"},
      {"image, present but empty",
       [](Message& m) {
         auto* i = m.mutable_imagemessage();
         // Three fields are set to empty values and must all be written: "", 0 and an empty base64
         // string. The empty path, by contrast, leaves no key.
         i->set_caption("");
         i->set_filelength(0);
         i->set_jpegthumbnail("");
       },
       "", "IMAGE", R"({"imageMessage":{"caption":"","fileLength":0,"jpegThumbnail":""}})"},
      {"video",
       [](Message& m) {
         auto* v = m.mutable_videomessage();
         // A duration of 0 is present and therefore written.
         v->set_seconds(0);
         v->set_url("u");
         // Two bytes leave the last base64 group one character short, hence the single = in
         // "YWI=".
         v->set_jpegthumbnail("ab");
       },
       "/m/v.mp4", "VIDEO", R"({"videoMessage":{"jpegThumbnail":"YWI=","mediaPath":"/m/v.mp4","seconds":0,"url":"u"}})"},
      {"audio",
       [](Message& m) {
         auto* a = m.mutable_audiomessage();
         // False is a present value, so the key is expected. The duration is not set and has no
         // key.
         a->set_ptt(false);
         a->set_mimetype("audio/ogg; codecs=opus");
         a->set_filelength(5);
       },
       "", "AUDIO", R"({"audioMessage":{"fileLength":5,"mimetype":"audio/ogg; codecs=opus","ptt":false}})"},
      {"document before sticker",
       [](Message& m) {
         m.mutable_documentmessage()->set_filename("a.pdf");
         m.mutable_documentmessage()->set_caption("c");
         // The sticker is set as well, but documents are tested earlier, so nothing of it shows.
         m.mutable_stickermessage()->set_isanimated(true);
       },
       "/m/d.pdf", "DOCUMENT", R"({"documentMessage":{"caption":"c","fileName":"a.pdf","mediaPath":"/m/d.pdf"}})"},
      {"sticker",
       [](Message& m) {
         auto* s = m.mutable_stickermessage();
         s->set_isanimated(false);
         // The single byte 0xff splits into the six-bit values 63 and 48, which are "/" and "w",
         // followed by two padding characters.
         s->set_pngthumbnail("\xff");
         s->set_mimetype("image/webp");
       },
       "", "STICKER", R"({"stickerMessage":{"isAnimated":false,"mimetype":"image/webp","pngThumbnail":"/w=="}})"},
      {"contact",
       [](Message& m) {
         m.mutable_contactmessage()->set_displayname("Ana");
         // The line break must come out as the two characters \n inside the JSON string.
         m.mutable_contactmessage()->set_vcard("BEGIN:VCARD\nEND:VCARD");
       },
       "", "CONTACT", R"({"contactMessage":{"displayName":"Ana","vcard":"BEGIN:VCARD\nEND:VCARD"}})"},
      {"location never has a media path",
       [](Message& m) {
         auto* l = m.mutable_locationmessage();
         l->set_degreeslatitude(-23.55);
         // A coordinate of zero is still present, and it is printed as 0 without a fraction.
         l->set_degreeslongitude(0);
         l->set_name("Sé");
         l->set_address("");
       },
       "/m/l.jpg", "LOCATION",
       R"({"locationMessage":{"address":"","degreesLatitude":-23.55,"degreesLongitude":0,"name":"Sé"}})"},
      {"poll without named options",
       [](Message& m) {
         // An option with just a hash has no name and is skipped, like the blank one after it. The
         // list stays as [], and without a poll name there is no "question".
         m.mutable_pollcreationmessage()->add_options()->set_optionhash("h");
         m.mutable_pollcreationmessage()->add_options();
       },
       "", "POLL", R"({"pollMessage":{"options":[]}})"},
      {"poll",
       [](Message& m) {
         auto* p = m.mutable_pollcreationmessage();
         p->set_name("Q?");
         p->add_options()->set_optionname("a");
         // This unnamed option is dropped, while the next one, whose name is present but empty, is
         // kept. Three options give ["a",""].
         p->add_options();
         p->add_options()->set_optionname("");
       },
       "", "POLL", R"({"pollMessage":{"options":["a",""],"question":"Q?"}})"},
      {"reaction without text",
       [](Message& m) {
         // Sets the key but no text, so the row expects "text":"" at both levels.
         auto* key = m.mutable_reactionmessage()->mutable_key();
         key->set_id("M1");
         // A LID address must come through with its server and untranslated.
         key->set_remotejid("123@lid");
         key->set_fromme(true);
       },
       "", "REACTION",
       R"({"reactionMessage":{"key":{"fromMe":true,"id":"M1","remoteId":"123@lid"},"text":""},"text":""})"},
      {"reaction", [](Message& m) { m.mutable_reactionmessage()->set_text("<3"); }, "", "REACTION",
       R"({"reactionMessage":{"text":"\u003c3"},"text":"\u003c3"})"},
      {"protocol", [](Message& m) { m.mutable_protocolmessage(); }, "", "protocol", ""},
      {"multi-contact array", [](Message& m) { m.mutable_contactsarraymessage()->set_displayname("x"); }, "", "unknown",
       ""},
      {"later poll variant", [](Message& m) { m.mutable_pollcreationmessagev3()->set_name("x"); }, "", "unknown", ""},
      {"empty message", [](Message&) {}, "", "unknown", ""},
  };
  // Each row gets its own Message, so fields from one cannot affect the next. The name is added to
  // a failure, as the loop would otherwise hide which row failed.
  for (const auto& c : cases) {
    Message m;
    c.fill(m);
    const ExtractedContent got = extractMessageContent(&m, c.path);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.content.text, c.json) << c.name;
  }
  // A null message is handled before any field is read and gives the unknown marker, whatever the
  // path.
  const ExtractedContent absent = extractMessageContent(nullptr, "/m/x");
  EXPECT_EQ(absent.type, "unknown");
  EXPECT_TRUE(absent.content.empty());
}

TEST(ExtractMessageContentTest, ACoordinateWithoutJSONFormLeavesNoContent) {
  Message m;
  // NaN has no JSON form. The type is still decided by the kind, and just the content is lost.
  m.mutable_locationmessage()->set_degreeslatitude(std::nan(""));
  const ExtractedContent got = extractMessageContent(&m, "");
  EXPECT_EQ(got.type, "LOCATION");
  EXPECT_TRUE(got.content.empty());
}

TEST(ExtractContextInfoTest, AbsentInAbsentOut) {
  EXPECT_FALSE(extractContextInfo(nullptr).has_value());
  WAWebProtobufsE2E::ContextInfo info;
  // Without an at sign the whole text is the participant.
  info.set_participant("plain");
  // JSON() returns an optional, and comparing it directly makes a missing text fail the check
  // instead of being dereferenced.
  EXPECT_EQ(extractContextInfo(&info)->JSON(), R"({"participant":"plain"})");
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
