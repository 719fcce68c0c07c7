// Encode and decode cost of typical message contents, through the checked helpers that callers use.
#include <benchmark/benchmark.h>

#include <string>

#include "pellix/proto/proto_util.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

namespace e2e = WAWebProtobufsE2E;

// The caller gets a fresh message by value. Each benchmark function builds its input once, before
// the timed loop, so construction cost stays out of the figures.
e2e::Message TextMessage() {
  e2e::Message m;
  m.set_conversation("Olá! The meeting moved to 15:30, see you there.");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x5a'));
  return m;
}

// The 2,000-byte thumbnail outweighs the other fields, so bytes per second here mostly reflect
// copying one large field, while the text message spends more of its time on small ones.
e2e::Message ImageMessage() {
  e2e::Message m;
  auto* image = m.mutable_imagemessage();
  image->set_url("https://mmg.whatsapp.net/v/t62.7118-24/12345678_901234567890123_1234567890123456789_n.enc");
  image->set_directpath("/v/t62.7118-24/12345678_901234567890123_1234567890123456789_n.enc?ccb=11-4&oh=01_Q5AaI");
  image->set_mimetype("image/jpeg");
  image->set_caption("holiday");
  image->set_mediakey(std::string(32, '\x11'));
  image->set_fileencsha256(std::string(32, '\x22'));
  image->set_filesha256(std::string(32, '\x33'));
  // Only the number is encoded, as a three-byte varint; no payload of that length exists here.
  image->set_filelength(183'211);
  image->set_height(1280);
  image->set_width(960);
  image->set_jpegthumbnail(std::string(2'000, '\x44'));
  auto* context = image->mutable_contextinfo();
  context->set_stanzaid("3EB0C431C2A1B5D8E9F0");
  context->set_participant("5511999998888@s.whatsapp.net");
  context->add_mentionedjid("5511999997777@s.whatsapp.net");
  context->add_mentionedjid("5511999996666@s.whatsapp.net");
  context->set_forwardingscore(2);
  context->set_isforwarded(true);
  context->mutable_quotedmessage()->set_conversation("send the photo please");
  return m;
}

// A reply quoting a reply quoting a reply: three levels of ContextInfo.quotedMessage.
e2e::Message QuotedChain() {
  e2e::Message m;
  // Points into m and owns nothing: every mutable_ call creates the submessage inside its parent,
  // so the pointer stays valid while m keeps those fields.
  e2e::Message* level = &m;
  for (int depth = 0; depth < 3; ++depth) {
    auto* text = level->mutable_extendedtextmessage();
    text->set_text("reply at depth " + std::to_string(depth));
    auto* context = text->mutable_contextinfo();
    context->set_stanzaid("3EB0" + std::to_string(depth));
    context->set_participant("5511999998888@s.whatsapp.net");
    // Step down one level: depth 0 fills m itself, depth 1 the message it quotes, depth 2 the one
    // below that.
    level = context->mutable_quotedmessage();
  }
  // After the loop level is the fourth, innermost message, still empty; plain text here ends the
  // chain.
  level->set_conversation("the original message");
  return m;
}

void Encode(benchmark::State& state, const e2e::Message& message) {
  size_t size = 0;
  for (auto _ : state) {
    // The result is created and destroyed in each pass, so its allocation counts towards the time.
    auto out = pellix::proto::Encode(message);
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void Decode(benchmark::State& state, const e2e::Message& message) {
  // Serialized once, ahead of the loop, so that only decoding is timed.
  const std::string bytes = message.SerializeAsString();
  // Shared by all passes, which keeps its construction and destruction out of the measurement.
  e2e::Message parsed;
  for (auto _ : state) {
    auto status = pellix::proto::Decode(bytes, parsed);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_EncodeText(benchmark::State& state) { Encode(state, TextMessage()); }
void BM_DecodeText(benchmark::State& state) { Decode(state, TextMessage()); }
void BM_EncodeImageWithContext(benchmark::State& state) { Encode(state, ImageMessage()); }
void BM_DecodeImageWithContext(benchmark::State& state) { Decode(state, ImageMessage()); }
void BM_EncodeQuotedChain3(benchmark::State& state) { Encode(state, QuotedChain()); }
void BM_DecodeQuotedChain3(benchmark::State& state) { Decode(state, QuotedChain()); }

BENCHMARK(BM_EncodeText);
BENCHMARK(BM_DecodeText);
BENCHMARK(BM_EncodeImageWithContext);
BENCHMARK(BM_DecodeImageWithContext);
BENCHMARK(BM_EncodeQuotedChain3);
BENCHMARK(BM_DecodeQuotedChain3);

}  // namespace
