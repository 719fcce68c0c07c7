/*
 * Turns queued history notifications into stored data and events, one chunk at a time. Enqueue
 * puts a notification on a bounded channel and starts the loop task if the atomic flag says none
 * runs; the loop hands each to handleNotification, which fetches and decodes it through
 * DownloadHistorySync, dispatches the event and settles the message's answer. Storage runs as a
 * task of its own in the same group, so handlers may see an event before the chunk's mappings and
 * secrets are stored. The loop ends when idle, and the flag and the channel together decide who
 * starts the next one.
 */
#include "pellix/receive/history_sync.h"

#include <zlib.h>

#include <exception>

#include "base/throw_trace.h"
#include "pellix/errors.h"
#include "pellix/media/errors.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/device.h"

namespace pellix::receive {

using base::Error;
using base::Fail;
using types::JID;

// Checks the header first, then inflates in steps of 64 KiB, so memory grows with what really
// comes out and not with a size the data claims. A header of 78 9c passes: the low nibble of 78 is
// 8, and 0x789c is 30876, or 31 * 996. Bytes after the end of the stream are ignored.
base::Result<Bytes> InflateZlib(ByteView data, size_t limit) {
  // The two header bytes: deflate method, and a check value that makes them a multiple of 31.
  if (data.size() < 2 || (data[0] & 0x0f) != 8 || ((data[0] << 8) | data[1]) % 31 != 0) {
    return Fail(Error::New(data.size() < 2 ? "failed to prepare to decompress: unexpected EOF"
                                           : "failed to prepare to decompress: zlib: invalid header"));
  }
  z_stream zs{};
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  if (inflateInit(&zs) != Z_OK) return Fail(Error::New("failed to prepare to decompress: out of memory"));
  Bytes out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = chunk.size() - zs.avail_out;
    // Tested before the append, so the output never grows past the limit; exactly `limit` bytes
    // still pass. Every way out after inflateInit has to call inflateEnd, or zlib's state leaks.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return Fail(Error::New("failed to decompress: inflated data exceeds " + std::to_string(limit) + " bytes"));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
    // Comes after the append because the call that reports the end may also have produced the last
    // bytes.
    if (rc == Z_STREAM_END) break;
    // A stream cut short runs out of input without an error text from zlib, which is why a null
    // msg is reported as an unexpected EOF. The second condition keeps the loop from turning on
    // without input or output.
    if (rc != Z_OK || (got == 0 && zs.avail_in == 0)) {
      std::string why = zs.msg != nullptr ? std::string("zlib: ") + zs.msg : "unexpected EOF";
      inflateEnd(&zs);
      return Fail(Error::New("failed to decompress: " + why));
    }
  }
  inflateEnd(&zs);
  return out;
}

// An announced 1 MiB adds 1048576 * 1000 / 65536 = 16000 ms to the fixed part; a length of 0
// leaves just the fixed part.
std::chrono::milliseconds HistorySyncDownloadTimeout(const Timings& timings, uint64_t file_length) {
  return timings.HistorySyncDownload + std::chrono::milliseconds(file_length * 1000 / kHistorySyncFloorRate);
}

HistorySyncQueue::HistorySyncQueue(Core& core, HistoryHooks hooks) : core_(core), hooks_(std::move(hooks)) {}

// Runs before any member is destroyed: the tasks use the channel, the hooks and the core through
// `this`.
HistorySyncQueue::~HistorySyncQueue() { tasks_.Stop(); }

// Gets errors that DownloadHistorySync has already wrapped, so the tests must find the cause
// inside the wrapping. A kind missing here counts as one that may pass, and its message stays
// unanswered; a kind added here wrongly gives up chunks that a later try would have fetched.
bool FailsForGood(const base::Error& err) {
  using media::IsDownloadHTTPError;
  return IsDownloadHTTPError(err, media::ErrMediaDownloadFailedWith403) ||
         IsDownloadHTTPError(err, media::ErrMediaDownloadFailedWith404) ||
         IsDownloadHTTPError(err, media::ErrMediaDownloadFailedWith410) || err.Is(ErrInvalidMediaHMAC) ||
         err.Is(ErrInvalidMediaEncSHA256) || err.Is(ErrInvalidMediaSHA256) || err.Is(ErrTooShortFile) ||
         err.Is(media::ErrMediaTooLarge) || err.Is(media::ErrInvalidDirectPath) || err.Is(ErrNoURLPresent);
}

base::Status HistorySyncQueue::Enqueue(const base::Context& ctx, std::shared_ptr<Notification> notification,
                                       delivery::AnswerGate::Part answer, std::string message_id) {
  if (auto s = historySyncNotifications.Send(
          ctx, Pending{std::move(notification), std::move(answer), std::move(message_id)});
      !s) {
    return s;
  }
  bool expected = false;
  // Tested only after the send. If the loop is just ending, either it has not yet cleared the flag
  // and will find this entry in its last look at the queue, or the flag is false and this call
  // starts a new loop. Testing first could leave the entry with no loop to take it.
  if (historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    // Without the reset the flag would stay true with no loop behind it, and no later call would
    // start one.
    if (!startLoop()) historySyncHandlerStarted.store(false);
  }
  return base::Ok();
}

bool HistorySyncQueue::startLoop() {
  return tasks_.Go("history sync", [this](const base::Context& ctx) { handleHistorySyncNotificationLoop(ctx); });
}

void HistorySyncQueue::handleHistorySyncNotificationLoop(const base::Context& ctx) {
  const auto& log = core_.logger();
  // Kept while the loop runs, so that a panic is logged with the stack it was thrown from.
  const base::ThrowTraces throws;
  try {
    for (;;) {
      // A new deadline each turn: the idle time counts from the end of the last chunk, not from
      // the start of the loop. The group's stop ends the wait as well, since the deadline derives
      // from its context.
      auto [idle, cancel] = ctx.WithTimeout(core_.timings().HistorySyncIdle);
      auto next = historySyncNotifications.Recv(idle);
      cancel();
      if (!next || !next->has_value()) break;
      Pending queued = std::move(**next);
      handleNotification(ctx, queued.notification, queued.answer, queued.messageId);
    }
    historySyncHandlerStarted.store(false);
  } catch (const std::exception& e) {
    // The notification in hand has already left the queue and is not tried again here. The flag
    // must be cleared on this path too, so that the check below can start a fresh loop for the
    // ones still waiting.
    historySyncHandlerStarted.store(false);
    log->Errorf("History sync handler panicked: {}\n{}", e.what(), throws.PanicStack());
  }
  // A notification queued while the loop was deciding to stop is picked up by a fresh loop.
  if (historySyncNotifications.Size() > 0 && !ctx.Done()) {
    bool expected = false;
    // An Enqueue at the same moment may have won the flag already; its loop then takes the queue
    // and this task just ends.
    if (historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
      log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
      if (!startLoop()) historySyncHandlerStarted.store(false);
    }
  }
}

// Each path that returns settles the answer exactly once. An inline payload that is not zlib
// counts as fetched, fails to inflate and is settled with true, since the same bytes would come
// again; a host that answers 503 leaves `fetched` false and is not final, so it is settled with
// false.
void HistorySyncQueue::handleNotification(const base::Context& ctx, const std::shared_ptr<Notification>& notification,
                                          const delivery::AnswerGate::Part& answer, const std::string& messageId) {
  const auto& log = core_.logger();
  bool fetched = false;
  auto data = DownloadHistorySync(ctx, notification, false, &fetched);
  if (!data) {
    log->Errorf("Failed to download history sync: {}", data.error().Text());
    // A chunk whose bytes never came (the link was cut, the time ran out, the host or the media connection failed)
    // comes again with its message. One that would fail the same way on every later try is given up: its message
    // is answered, and its blob left at the host.
    if (fetched || FailsForGood(data.error())) {
      log->Warnf("Giving up history sync chunk of message {}: {}", messageId, data.error().Text());
      answer.Settle(true);
    } else {
      answer.Settle(false);
    }
    return;
  }
  // True means that a handler failed. Handlers run on the loop's thread, so one that blocks also
  // holds back the chunks queued behind it.
  if (core_.dispatchEvent(events::Event::Make(events::HistorySync{*data, notification}))) {
    log->Warnf("History sync handler failed, the chunk is taken again with its message");
    answer.Settle(false);
    return;
  }
  // The blob goes only once the service knows the chunk is stored: until then it is what a redelivery fetches.
  answer.Settle(true, [this, ctx, notification] {
    // Context and notification are captured by value because this may run after the method has
    // returned. A failed deletion is only logged: the answer is decided by then.
    auto deleted = hooks_.deleteMedia(ctx, kHistoryMediaType, notification->directpath(),
                                      notification->fileencsha256(), notification->enchandle());
    if (!deleted) {
      core_.logger()->Warnf("Failed to delete history sync media from server: {}", deleted.error().Text());
    }
  });
}

// Inline payloads and downloaded blobs meet in `data` and share the inflating and decoding below.
// The record returned is the same object the storage task reads, so callers must not change it.
base::Result<std::shared_ptr<HistorySyncData>> HistorySyncQueue::DownloadHistorySync(
    const base::Context& ctx, std::shared_ptr<Notification> notification, bool synchronous_storage, bool* fetched) {
  Bytes data;
  // The bytes are in the notification already, so neither the time limit nor the blob ceiling
  // applies; the limit on the inflated size still does.
  if (notification->has_initialhistbootstrapinlinepayload()) {
    const auto& inline_payload = notification->initialhistbootstrapinlinepayload();
    data.assign(inline_payload.begin(), inline_payload.end());
  } else {
    // A stalled media host or an oversized blob must not hold the loop, and every chunk queued behind it, forever.
    auto [bounded, cancel] = ctx.WithTimeout(HistorySyncDownloadTimeout(core_.timings(), notification->filelength()));
    auto downloaded = hooks_.download(bounded, *notification, maxBlobSize_);
    if (!downloaded && media::IsDownloadHTTPError(downloaded.error(), media::ErrMediaDownloadFailedWith403)) {
      // The host refused the media connection's authorisation, which may be stale before its time to live runs
      // out: once more on a fresh one. Refused then, the blob itself is refused.
      core_.logger()->Warnf("History sync blob refused ({}), trying once more on a fresh media connection",
                            downloaded.error().Text());
      // The refresh and the second download run under the deadline of the first, so a retry does
      // not lengthen the time a chunk may hold the loop.
      if (auto fresh = hooks_.refreshMediaConn(bounded); !fresh) {
        // Reports the refresh's error instead of the 403, which FailsForGood would take as final
        // although the blob was never tried on a fresh connection.
        return Fail(Error::Wrap("failed to refresh media connection", fresh.error()));
      }
      downloaded = hooks_.download(bounded, *notification, maxBlobSize_);
    }
    if (!downloaded) return Fail(Error::Wrap("failed to download", downloaded.error()));
    data = std::move(*downloaded);
  }
  if (fetched != nullptr) *fetched = true;
  auto inflated = InflateZlib(data, kMaxHistorySyncSize);
  if (!inflated) return Fail(inflated.error());
  auto record = std::make_shared<HistorySyncData>();
  if (auto s = proto::Decode(AsText(*inflated), *record); !s) return Fail(Error::Wrap("failed to unmarshal", s.error()));
  core_.logger()->Debugf("Received history sync (type {}, chunk {}, progress {})",
                         WAWebProtobufsHistorySync::HistorySync_HistorySyncType_Name(record->synctype()),
                         record->chunkorder(), record->progress());
  // With synchronous storage the data has been through storeAll when this returns; the loop passes
  // false and goes on to the event at once.
  if (synchronous_storage) {
    storeAll(ctx, *record);
  } else {
    // The storage may overlap the event of the next chunk, never the loop's own teardown: it runs in the group.
    tasks_.Go("history sync storage",
              [this, record, store_ctx = ctx.WithoutCancel()](const base::Context&) { storeAll(store_ctx, *record); });
  }
  return record;
}

// The steps are independent: a failed one is logged and the next still runs. No failure reaches
// the caller, so none affects the answer to the chunk's message.
void HistorySyncQueue::storeAll(const base::Context& ctx, const HistorySyncData& data) {
  const auto& log = core_.logger();
  if (!data.nctsalt().empty()) {
    if (auto s = core_.device().NCTSalt->PutNCTSalt(ctx, ToBytes(data.nctsalt())); !s) {
      log->Warnf("Failed to store NCT salt from history sync: {}", s.error().Text());
    }
  }
  // Must come before the conversations: storeHistoricalMessageSecrets looks up the LID of a phone
  // number to file its privacy token, and finds the pairs this same chunk brought.
  if (data.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(ctx, data);
  // A chunk of this type gives only its push names here; conversations in it would not be looked
  // at.
  if (data.synctype() == WAWebProtobufsHistorySync::HistorySync::PUSH_NAME) {
    hooks_.handleHistoricalPushNames(ctx, data.pushnames());
  } else if (data.conversations_size() > 0) {
    storeHistoricalMessageSecrets(ctx, data);
  }
  if (data.has_globalsettings()) storeGlobalSettings(ctx, data.globalsettings());
  if (data.has_companionmetanonce()) storeCompanionMetaNonce(ctx, data.companionmetanonce());
}

void HistorySyncQueue::storeHistoricalPNLIDMappings(const base::Context& ctx, const HistorySyncData& data) {
  const auto& log = core_.logger();
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(data.phonenumbertolidmappings_size());
  for (const auto& m : data.phonenumbertolidmappings()) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      log->Errorf("Failed to parse phone number from history sync (pn_jid={}, lid_jid={}): {}", m.pnjid(), m.lidjid(),
                  pn.error().Text());
      continue;
    }
    if (pn->Server == types::LegacyUserServer) pn->Server = std::string(types::DefaultUserServer);
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      log->Errorf("Failed to parse LID from history sync (pn_jid={}, lid_jid={}): {}", m.pnjid(), m.lidjid(),
                  lid.error().Text());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  // One call for the whole chunk. An entry that failed to parse was skipped above, so the list may
  // be shorter than the chunk's, or even empty.
  if (auto s = core_.device().LIDs->PutManyLIDMappings(ctx, pairs); !s) {
    log->Errorf("Failed to store phone number to LID mappings from history sync (pair_count={}): {}", pairs.size(),
                s.error().Text());
  } else {
    log->Debugf("Stored PN-LID mappings from history sync (pair_count={})", pairs.size());
  }
}

namespace {

// A JID text as the parser leaves it, also when it fails half-way.
JID ParseLoose(const std::string& text) {
  // A text that does not parse gives an empty JID, which the callers test for to skip the
  // conversation or the message.
  auto parsed = types::ParseJID(text);
  return parsed ? *parsed : JID{};
}

}  // namespace

// Gathers secrets and tokens in one pass over the conversations, then writes each kind as one
// batch, so that a failure of one does not keep the other from being stored.
void HistorySyncQueue::storeHistoricalMessageSecrets(const base::Context& ctx, const HistorySyncData& data) {
  const auto& log = core_.logger();
  auto& device = core_.device();
  const JID own = device.GetJID().ToNonAD();
  // Without an own JID the sender of own messages cannot be named; nothing is stored then, tokens
  // included.
  if (own.IsEmpty()) return;
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : data.conversations()) {
    const JID chat = ParseLoose(conv.id());
    if (chat.IsEmpty()) continue;
    JID user;
    if (chat.Server == types::HiddenUserServer) {
      user = chat;
    } else if (chat.Server == types::DefaultUserServer) {
      auto lid = device.LIDs->GetLIDForPN(ctx, chat);
      // Tokens go under the LID when one is known and under the phone number otherwise; a failed
      // lookup counts as none known. For chats on other servers `user` stays empty, so their
      // tokens are skipped.
      user = lid && !lid->IsEmpty() ? *lid : chat;
    }
    if (!user.IsEmpty() && conv.has_tctoken()) {
      tokens.push_back({user, ToBytes(conv.tctoken()), base::Time::Unix(static_cast<int64_t>(conv.tctokentimestamp())),
                        base::Time::Unix(static_cast<int64_t>(conv.tctokensendertimestamp()))});
    }
    for (const auto& hmsg : conv.messages()) {
      const auto& msg = hmsg.message();
      if (msg.messagesecret().empty()) continue;
      JID sender;
      if (msg.key().fromme()) {
        sender = own;
      } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
        sender = chat;
      } else if (!msg.key().participant().empty()) {
        sender = ParseLoose(msg.key().participant());
      } else if (!msg.participant().empty()) {
        sender = ParseLoose(msg.participant());
      }
      // Chat, sender and message id are what a secret is looked up by, so an entry lacking the
      // sender or the id could not be found again.
      if (sender.IsEmpty() || msg.key().id().empty()) continue;
      secrets.push_back({chat, sender, msg.key().id(), ToBytes(msg.messagesecret())});
    }
  }
  if (!secrets.empty()) {
    log->Debugf("Storing {} message secret keys in history sync", secrets.size());
    if (auto s = device.MsgSecrets->PutMessageSecrets(ctx, secrets); !s) {
      log->Errorf("Failed to store message secret keys in history sync: {}", s.error().Text());
    } else {
      log->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    if (auto s = device.PrivacyTokens->PutPrivacyTokens(ctx, tokens); !s) {
      log->Errorf("Failed to store privacy tokens in history sync: {}", s.error().Text());
    } else {
      log->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

void HistorySyncQueue::storeGlobalSettings(const base::Context& ctx,
                                           const WAWebProtobufsHistorySync::GlobalSettings& settings) {
  auto& device = core_.device();
  const int64_t ts = settings.chatdblidmigrationtimestamp();
  // The first timestamp wins, and 0 stands for none yet: once 1700000000 is set, a later chunk
  // with 1800000000 changes nothing.
  if (device.Identity()->LIDMigrationTimestamp != 0 || ts <= 0) return;
  device.UpdateIdentity([&](store::DeviceIdentity& identity) { identity.LIDMigrationTimestamp = ts; });
  if (auto s = device.Save(ctx); !s) {
    core_.logger()->Errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp={}): {}", ts,
                           s.error().Text());
  } else {
    core_.logger()->Debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp={})", ts);
  }
}

void HistorySyncQueue::storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce) {
  auto& device = core_.device();
  // Unlike the migration timestamp, a different nonce replaces the stored one; an equal one is
  // skipped to spare a save. The log lines leave out its value.
  if (nonce.empty() || nonce == device.Identity()->CompanionMetaNonce) return;
  device.UpdateIdentity([&](store::DeviceIdentity& identity) { identity.CompanionMetaNonce = nonce; });
  if (auto s = device.Save(ctx); !s) {
    core_.logger()->Errorf("Failed to save companion meta nonce: {}", s.error().Text());
  } else {
    core_.logger()->Debugf("Saved companion meta nonce");
  }
}

// Builds a receipt to the own account, without the device part of the JID, whose `encrypt` child
// carries the payload encrypted for this message id and media key. Returns once the node is sent
// and does not wait for a reply.
base::Status HistorySyncQueue::SendHistorySyncServerErrorReceipt(const base::Context& ctx, const std::string& id,
                                                                 const std::string& media_key) {
  auto encrypted = hooks_.encryptMediaRetryReceipt(id, media_key);
  if (!encrypted) return Fail(Error::Wrap("failed to encrypt history sync server-error receipt", encrypted.error()));
  const JID own = core_.device().GetJID();
  if (own.IsEmpty()) return Fail(ErrNotLoggedIn);
  // The pair holds the ciphertext first and the IV second. Both have the same type, so the
  // compiler would not notice a swap.
  binary::Node enc_p{"enc_p", {}, encrypted->first};
  binary::Node enc_iv{"enc_iv", {}, encrypted->second};
  binary::Node receipt{"receipt",
                       {{"id", id}, {"type", std::string("server-error")}, {"to", own.ToNonAD()},
                        {"category", std::string("peer")}},
                       binary::NodeList{binary::Node{"encrypt", {}, binary::NodeList{enc_p, enc_iv}}}};
  if (auto s = core_.sendNode(ctx, receipt); !s) {
    return Fail(Error::Wrap("failed to send history sync server-error receipt", s.error()));
  }
  return base::Ok();
}

}  // namespace pellix::receive
