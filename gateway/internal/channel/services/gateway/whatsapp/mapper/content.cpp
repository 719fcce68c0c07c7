/*
 * Turns a received WhatsApp message into a type name and the JSON text kept for it.
 * extractMessageContent picks the first kind that is present and hands it to one helper, which
 * copies the present fields into a ContentMap and finishes through make, directly or by way of
 * wrap. Replies close a loop: extendedText calls extractContextInfo, which calls
 * extractMessageContent again for the quoted message, so content nests as deep as the quotes do.
 * The functions share no state, and the order in which a helper sets its keys does not show in the
 * output because the map sorts them.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content.h"

#include <vector>

#include "gateway/contracts/enums.h"

namespace tolm::gateway::channel::whatsapp::mapper {

namespace {

using namespace WAWebProtobufsE2E;

// The type survives even when the content does not, so IsMarker stays false for a message whose
// JSON could not be written.
ExtractedContent make(std::string type, const ContentMap& content) {
  auto json = content.JSON();
  // A value without a JSON form (a NaN coordinate) leaves the message without stored content, as a failed
  // encoding does everywhere else.
  return {std::move(type), base::json::RawJson{json.value_or(std::string())}};
}

// Puts the fields one level down under the kind's key: a caption "c" becomes
// {"imageMessage":{"caption":"c"}}. A nested map without a JSON form passes that state on to the
// outer one, so make sees it too.
ExtractedContent wrap(std::string type, std::string_view key, const ContentMap& nested) {
  ContentMap top;
  top.Object(key, nested);
  return make(std::move(type), top);
}

// An empty path means there is no file to name and leaves the key out, unlike a protobuf string,
// which is written even when empty as long as it is present.
void mediaPath(ContentMap& m, std::string_view path) {
  if (!path.empty()) m.String("mediaPath", path);
}

// The text is written twice, nested and at the top level, so a reader finds it under the same
// top-level "text" key that a plain conversation uses. With "hi" the result is
// {"extendedTextMessage":{"text":"hi"},"text":"hi"}.
ExtractedContent extendedText(const ExtendedTextMessage& e) {
  ContentMap top;
  ContentMap nested;
  if (e.has_text()) {
    nested.String("text", e.text());
    top.String("text", e.text());
  }
  if (e.has_matchedtext()) nested.String("matchedText", e.matchedtext());
  if (e.has_title()) nested.String("title", e.title());
  if (e.has_contextinfo()) {
    // A context info may be present and still yield an empty map, for example when it carries just
    // a forwarded flag, which is not copied. The key is then left out rather than written as {}.
    if (auto ctx = extractContextInfo(&e.contextinfo()); ctx && !ctx->empty()) top.Object("contextInfo", *ctx);
  }
  // Set without a condition: an extended text with no fields still gives
  // {"extendedTextMessage":{}}.
  top.Object("extendedTextMessage", nested);
  return make(contracts::MessageTypeText, top);
}

// The has_ checks test presence, not value, so a caption of "" or a length of 0 sent by the peer
// is written, while an unset field leaves no key. The other kinds follow the same pattern.
ExtractedContent image(const ImageMessage& i, std::string_view path) {
  ContentMap m;
  if (i.has_caption()) m.String("caption", i.caption());
  if (i.has_mimetype()) m.String("mimetype", i.mimetype());
  if (i.has_url()) m.String("url", i.url());
  mediaPath(m, path);
  if (i.has_jpegthumbnail()) m.Bytes("jpegThumbnail", i.jpegthumbnail());
  if (i.has_filelength()) m.Uint("fileLength", i.filelength());
  if (i.has_height()) m.Uint("height", i.height());
  if (i.has_width()) m.Uint("width", i.width());
  return wrap(contracts::MessageTypeImage, "imageMessage", m);
}

ExtractedContent video(const VideoMessage& v, std::string_view path) {
  ContentMap m;
  if (v.has_caption()) m.String("caption", v.caption());
  if (v.has_mimetype()) m.String("mimetype", v.mimetype());
  if (v.has_url()) m.String("url", v.url());
  mediaPath(m, path);
  if (v.has_jpegthumbnail()) m.Bytes("jpegThumbnail", v.jpegthumbnail());
  if (v.has_seconds()) m.Uint("seconds", v.seconds());
  if (v.has_filelength()) m.Uint("fileLength", v.filelength());
  return wrap(contracts::MessageTypeVideo, "videoMessage", m);
}

// An explicit ptt of false is stored as false, which keeps it distinct from a message that does
// not say.
ExtractedContent audio(const AudioMessage& a, std::string_view path) {
  ContentMap m;
  if (a.has_mimetype()) m.String("mimetype", a.mimetype());
  if (a.has_url()) m.String("url", a.url());
  mediaPath(m, path);
  if (a.has_ptt()) m.Bool("ptt", a.ptt());
  if (a.has_seconds()) m.Uint("seconds", a.seconds());
  if (a.has_filelength()) m.Uint("fileLength", a.filelength());
  return wrap(contracts::MessageTypeAudio, "audioMessage", m);
}

ExtractedContent document(const DocumentMessage& d, std::string_view path) {
  ContentMap m;
  if (d.has_caption()) m.String("caption", d.caption());
  if (d.has_mimetype()) m.String("mimetype", d.mimetype());
  if (d.has_url()) m.String("url", d.url());
  mediaPath(m, path);
  if (d.has_filename()) m.String("fileName", d.filename());
  if (d.has_jpegthumbnail()) m.Bytes("jpegThumbnail", d.jpegthumbnail());
  if (d.has_filelength()) m.Uint("fileLength", d.filelength());
  return wrap(contracts::MessageTypeDocument, "documentMessage", m);
}

ExtractedContent sticker(const StickerMessage& s, std::string_view path) {
  ContentMap m;
  if (s.has_mimetype()) m.String("mimetype", s.mimetype());
  if (s.has_url()) m.String("url", s.url());
  mediaPath(m, path);
  if (s.has_isanimated()) m.Bool("isAnimated", s.isanimated());
  if (s.has_pngthumbnail()) m.Bytes("pngThumbnail", s.pngthumbnail());
  if (s.has_filelength()) m.Uint("fileLength", s.filelength());
  return wrap(contracts::MessageTypeSticker, "stickerMessage", m);
}

// Handles a single contact. A contacts array is a different protobuf field that
// extractMessageContent does not test, so it ends up as unknown.
ExtractedContent contact(const ContactMessage& c) {
  ContentMap m;
  if (c.has_displayname()) m.String("displayName", c.displayname());
  if (c.has_vcard()) m.String("vcard", c.vcard());
  return wrap(contracts::MessageTypeContact, "contactMessage", m);
}

// Takes no path, so a path given for a location is dropped. The coordinates are the values here
// that can lack a JSON form, and one such value costs the message its whole content, name and
// address included.
ExtractedContent location(const LocationMessage& l) {
  ContentMap m;
  if (l.has_degreeslatitude()) m.Double("degreesLatitude", l.degreeslatitude());
  if (l.has_degreeslongitude()) m.Double("degreesLongitude", l.degreeslongitude());
  if (l.has_name()) m.String("name", l.name());
  if (l.has_address()) m.String("address", l.address());
  if (l.has_jpegthumbnail()) m.Bytes("jpegThumbnail", l.jpegthumbnail());
  return wrap(contracts::MessageTypeLocation, "locationMessage", m);
}

// The poll's name is stored as "question", and "options" is written even when the list is empty.
ExtractedContent poll(const PollCreationMessage& p) {
  ContentMap m;
  if (p.has_name()) m.String("question", p.name());
  std::vector<std::string> options;
  for (const auto& option : p.options()) {
    // Options without a name are skipped, so positions in the stored list can differ from those in
    // the message: "a", unnamed, "" is stored as ["a",""].
    if (option.has_optionname()) options.push_back(option.optionname());
  }
  m.Strings("options", options);
  return wrap(contracts::MessageTypePoll, "pollMessage", m);
}

// Unlike the other kinds, an absent text is written as "", both nested and at the top level, so a
// reader can rely on both keys.
ExtractedContent reaction(const ReactionMessage& r) {
  ContentMap m;
  const std::string text = r.has_text() ? r.text() : std::string();
  m.String("text", text);
  if (r.has_key()) {
    // The chat address is copied as the key gives it, untranslated.
    ContentMap key;
    if (r.key().has_id()) key.String("id", r.key().id());
    if (r.key().has_remotejid()) key.String("remoteId", r.key().remotejid());
    if (r.key().has_fromme()) key.Bool("fromMe", r.key().fromme());
    m.Object("key", key);
  }
  ContentMap top;
  top.Object("reactionMessage", m);
  top.String("text", text);
  return make(contracts::MessageTypeReaction, top);
}

}  // namespace

// Compares characters, not pointers, because the view is on the left. buildHistoryMessageRecord
// uses this to drop a message before it makes a row.
bool IsMarker(std::string_view type) { return type == kTypeProtocol || type == kTypeUnknown; }

std::string stripJIDServer(std::string_view address) { return std::string(address.substr(0, address.find('@'))); }

// The order of the tests is the rule for messages that carry several kinds: the first hit returns
// and the rest is ignored. The path reaches just the five media helpers.
ExtractedContent extractMessageContent(const WAWebProtobufsE2E::Message* message, std::string_view path) {
  if (message == nullptr) return {kTypeUnknown, {}};
  const Message& m = *message;
  // True for a conversation set to "", which therefore counts as text with {"text":""} and not as
  // unknown.
  if (m.has_conversation()) {
    ContentMap top;
    top.String("text", m.conversation());
    return make(contracts::MessageTypeText, top);
  }
  if (m.has_extendedtextmessage()) return extendedText(m.extendedtextmessage());
  if (m.has_imagemessage()) return image(m.imagemessage(), path);
  if (m.has_videomessage()) return video(m.videomessage(), path);
  if (m.has_audiomessage()) return audio(m.audiomessage(), path);
  if (m.has_documentmessage()) return document(m.documentmessage(), path);
  if (m.has_stickermessage()) return sticker(m.stickermessage(), path);
  if (m.has_contactmessage()) return contact(m.contactmessage());
  if (m.has_locationmessage()) return location(m.locationmessage());
  if (m.has_pollcreationmessage()) return poll(m.pollcreationmessage());
  if (m.has_reactionmessage()) return reaction(m.reactionmessage());
  // Tested last, so a message that carries both a protocol part and one of the kinds above is
  // stored as that kind.
  if (m.has_protocolmessage()) return {kTypeProtocol, {}};
  return {kTypeUnknown, {}};
}

std::optional<ContentMap> extractContextInfo(const WAWebProtobufsE2E::ContextInfo* info) {
  if (info == nullptr) return std::nullopt;
  ContentMap m;
  if (info->has_stanzaid()) m.String("stanzaId", info->stanzaid());
  // The author's user part as given; a LID author is not translated.
  if (info->has_participant()) m.String("participant", stripJIDServer(info->participant()));
  if (info->has_quotedmessage()) {
    // The quoted message is classified by the same rules. It gets no path, since the path belongs
    // to the message being received, not to the one it quotes.
    const ExtractedContent quoted = extractMessageContent(&info->quotedmessage(), "");
    // Written for the markers too, so a reply to a protocol message still records "protocol" as
    // the quoted type.
    m.String("quotedMessageType", quoted.type);
    // The content is already JSON text, and String would turn it into a quoted string. The check
    // for empty matters because Raw would otherwise leave a key without a value. It also confines
    // a quoted location with a NaN coordinate to a missing key, and the reply itself stays
    // writable.
    if (!quoted.content.empty()) m.Raw("quotedMessageContent", quoted.content.text);
  }
  return m;
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
