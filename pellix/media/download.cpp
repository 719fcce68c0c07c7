// Downloads: host by host in the media connection's order, each with up to five tries, then the blob checks.
#include <fmt/format.h>

#include "base/duration.h"
#include "base/json/codec.h"
#include "pellix/errors.h"
#include "pellix/media/batch_writer.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/errors.h"
#include "pellix/media/hash_worker.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media.h"
#include "pellix/media/opening_writer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::media {

namespace {
// The first attempt counts as one of the five, so at most four waits fall between the tries on one
// host. Each further host starts its count anew.
constexpr int kMaxTries = 5;
// That is 67,108,864 bytes. It bounds only what is set aside up front: a longer body is still
// taken, its buffer growing as the pieces come.
constexpr uint64_t kMaxAnnouncedReserve = 64 << 20;
}  // namespace

// One download's inputs, held by value because downloadCore and downloadCoreToFile fill gaps in
// their own copy. An empty enc_sha marks a plain, unencrypted body, and an empty mms is derived
// from type. An empty sha passes through as empty only with allow_no_hash set.
struct Media::Target {
  std::string direct_path;
  Bytes enc_sha, sha, media_key;
  MediaType type;
  std::string mms;
  bool allow_no_hash = false;
  DownloadOptions opts;
};

// The message supplies the fields, and the hosts, retries and checks follow in downloadCore. The
// type is settled first, since both the mms type and the media keys are derived from it.
base::Result<Bytes> Media::Download(const base::Context& ctx, const DownloadableMessage& msg,
                                    const DownloadOptions& opts) {
  MediaType type = GetMediaType(&msg);
  if (type.empty()) {
    return base::Fail(base::Error::WithCause(ErrUnknownMediaType.Text() + " " + msg.TypeName(), ErrUnknownMediaType));
  }
  Target t{msg.GetDirectPath(), msg.GetFileEncSHA256(), msg.GetFileSHA256(), msg.GetMediaKey(), type,
           mediaTypeToMMSType(type), false, opts};
  // A message without a path gets its own error here; otherwise CheckPath would report it as a
  // path lacking its slash.
  if (t.direct_path.empty()) return base::Fail(ErrNoURLPresent);
  // Without the blob's hash there is nothing to split a MAC off: the bytes are taken as plain media.
  if (t.enc_sha.empty()) t.media_key.clear();
  return downloadCore(ctx, std::move(t));
}

// Resolves the message as Download does, but the bytes go to the caller's file. The first host
// writes without a seek beforehand, so the file should be handed over empty and at its start. An
// error after the transfer has begun cuts the file to zero length.
base::Status Media::DownloadToFile(const base::Context& ctx, const DownloadableMessage& msg, File& file,
                                   const DownloadOptions& opts) {
  MediaType type = GetMediaType(&msg);
  if (type.empty()) {
    return base::Fail(base::Error::WithCause(ErrUnknownMediaType.Text() + " " + msg.TypeName(), ErrUnknownMediaType));
  }
  Target t{msg.GetDirectPath(), msg.GetFileEncSHA256(), msg.GetFileSHA256(), msg.GetMediaKey(), type,
           mediaTypeToMMSType(type), false, opts};
  if (t.direct_path.empty()) return base::Fail(ErrNoURLPresent);
  if (t.enc_sha.empty()) t.media_key.clear();
  return downloadCoreToFile(ctx, std::move(t), file);
}

// The first field present wins, in the order below: a message with both an image and a document
// yields the image. Errors of the chosen download are returned as they are, without trying the
// next field.
base::Result<Bytes> Media::DownloadAny(const base::Context& ctx, const WAWebProtobufsE2E::Message& msg,
                                       const DownloadOptions& opts) {
  if (msg.has_imagemessage()) return Download(ctx, ProtoDownloadable(msg.imagemessage()), opts);
  if (msg.has_videomessage()) return Download(ctx, ProtoDownloadable(msg.videomessage()), opts);
  if (msg.has_audiomessage()) return Download(ctx, ProtoDownloadable(msg.audiomessage()), opts);
  if (msg.has_documentmessage()) return Download(ctx, ProtoDownloadable(msg.documentmessage()), opts);
  if (msg.has_stickermessage()) return Download(ctx, ProtoDownloadable(msg.stickermessage()), opts);
  return base::Fail(ErrNothingDownloadableFound);
}

// The type comes from the schema name rather than from the message object, and the path and hashes
// are the thumbnail's own. The key is the message's ordinary media key.
base::Result<Bytes> Media::DownloadThumbnail(const base::Context& ctx, const DownloadableThumbnail& msg,
                                             const DownloadOptions& opts) {
  MediaType type = classToThumbnailMediaType(msg.SchemaName());
  if (type.empty()) {
    return base::Fail(base::Error::WithCause(fmt::format("{} '{}'", ErrUnknownMediaType.Text(), msg.SchemaName()),
                                             ErrUnknownMediaType));
  }
  Target t{msg.GetThumbnailDirectPath(), msg.GetThumbnailEncSHA256(), msg.GetThumbnailSHA256(), msg.GetMediaKey(),
           type, mediaTypeToMMSType(type), false, opts};
  if (t.direct_path.empty()) return base::Fail(ErrNoURLPresent);
  if (t.enc_sha.empty()) t.media_key.clear();
  return downloadCore(ctx, std::move(t));
}

// For callers that hold the fields themselves. Unlike Download, it keeps the media key when the
// encrypted hash is empty; downloadAndDecrypt then goes the way of encrypted media without a MAC
// and fails. An empty path is refused by CheckPath, and an empty mms_type is derived from
// media_type.
base::Result<Bytes> Media::DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                 ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                                 const MediaType& media_type, const std::string& mms_type,
                                                 bool allow_no_hash, const DownloadOptions& opts) {
  return downloadCore(ctx, Target{direct_path, Bytes(enc_file_hash.begin(), enc_file_hash.end()),
                                  Bytes(file_hash.begin(), file_hash.end()), Bytes(media_key.begin(), media_key.end()),
                                  media_type, mms_type, allow_no_hash, opts});
}

// The arguments follow the same rules as for DownloadMediaWithPath. The views are copied into the
// Target, so the retries do not depend on the caller's buffers.
base::Status Media::DownloadMediaWithPathToFile(const base::Context& ctx, const std::string& direct_path,
                                                ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                                const MediaType& media_type, const std::string& mms_type,
                                                bool allow_no_hash, File& file, const DownloadOptions& opts) {
  return downloadCoreToFile(ctx,
                            Target{direct_path, Bytes(enc_file_hash.begin(), enc_file_hash.end()),
                                   Bytes(file_hash.begin(), file_hash.end()), Bytes(media_key.begin(), media_key.end()),
                                   media_type, mms_type, allow_no_hash, opts},
                            file);
}

namespace {

// The checks before any traffic; the hosts to try.
base::Status CheckPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return base::Fail(base::Error::New("media download path does not start with slash: " + path));
  }
  // The path comes from a peer's message and goes into a URL as it is.
  if (!directPathIsSafe(path)) return base::Fail(ErrInvalidDirectPath);
  return base::Ok();
}

// Decides whether an error is final for the whole download. A wrong plaintext hash, a 403, 404 or
// 410, a body over the limit and an ended context stop the loop; other errors, such as a 500 or a
// 503 that outlasted its retries, move on to the next host.
bool EndsTheHostLoop(const base::Context& ctx, const base::Error& err) {
  return err.Is(ErrInvalidMediaSHA256) || IsDownloadHTTPError(err, ErrMediaDownloadFailedWith403) ||
         IsDownloadHTTPError(err, ErrMediaDownloadFailedWith404) ||
         IsDownloadHTTPError(err, ErrMediaDownloadFailedWith410) || err.Is(ErrMediaTooLarge) || ctx.Done();
}

// Decides whether the same host gets another try. The context comes first, because a request cut
// short by its end may look like a network failure. Failed hash checks are not retried here; that
// is left to the host loop.
bool shouldRetryMediaDownload(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return false;
  if (err.As<NetworkError>() != nullptr) return true;
  // This matches the start of the text, so the layers between must hand the transfer's error up
  // without a prefix of their own.
  if (err.Text().starts_with("stream error:")) return true;
  if (const auto* h = err.As<DownloadHTTPError>()) {
    // Only these four statuses are retried. A 500 gives up on this host at once, and so do 403,
    // 404 and 410, which also end the host loop.
    return h->StatusCode == 429 || h->StatusCode == 502 || h->StatusCode == 503 || h->StatusCode == 504;
  }
  return false;
}

}  // namespace

// Calls attempt with a full URL for one host after another and returns the first success. The
// result type is the attempt's own, so one loop serves both the in-memory and the file downloads.
// As each attempt does its own retries, three hosts can mean up to fifteen requests.
template <class Fn>
static auto ForEachHost(const base::Context& ctx, const log::LoggerPtr& log, const MediaConn& conn,
                        const std::string& url_tail, Fn&& attempt) -> decltype(attempt(std::string())) {
  if (conn.Hosts.empty()) return base::Fail(ErrNoMediaHosts);
  for (size_t i = 0; i < conn.Hosts.size(); ++i) {
    auto r = attempt("https://" + conn.Hosts[i].Hostname + url_tail);
    if (r) return r;
    // A final error is returned without the "last host" wording, whichever host gave it.
    if (EndsTheHostLoop(ctx, r.error())) return base::Fail(r.error());
    // Only the last host's error reaches the caller; those of earlier hosts are just logged.
    if (i + 1 == conn.Hosts.size()) return base::Fail(base::Error::Wrap("failed to download media from last host", r.error()));
    log->Warnf("Failed to download media: {}, trying with next host...", r.error().Text());
  }
  return base::Fail(ErrNoMediaHosts);
}

// Completes the target, builds the part of the URL that all hosts share, and runs
// downloadAndDecrypt per host. The path is checked before the connection is refreshed, so a bad
// path costs no traffic.
base::Result<Bytes> Media::downloadCore(const base::Context& ctx, Target t) {
  // A missing plaintext hash is replaced by 32 zero bytes, the length of a SHA-256. The later
  // checks therefore see an empty hash only when the caller allowed it.
  if (!t.allow_no_hash && t.sha.empty()) t.sha = Bytes(32, 0);
  if (auto s = CheckPath(t.direct_path); !s) return base::Fail(s.error());
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return base::Fail(base::Error::Wrap("failed to refresh media connections", conn.error()));
  if (t.mms.empty()) t.mms = mediaTypeToMMSType(t.type);
  // The parameters are joined with "&" and not "?", so the direct path is expected to carry a
  // query already. For "/v/a?x=1" without an encrypted hash and with mms type "image", the tail is
  // "/v/a?x=1&hash=&mms-type=image&__wa-mms=".
  std::string tail = fmt::format("{}&hash={}&mms-type={}&__wa-mms=", t.direct_path,
                                 t.enc_sha.empty() ? std::string() : URLBase64(t.enc_sha), t.mms);
  // The host list is read through conn, which has to stay alive for the whole loop. The lambda may
  // hold t by reference because the loop runs it before returning.
  return ForEachHost(ctx, core_.logger(), **conn, tail,
                     [&](const std::string& url) {
                       return downloadAndDecrypt(ctx, url, t.media_key, t.type, t.enc_sha, t.sha, t.opts);
                     });
}

// Prepares the target as downloadCore does, but all hosts share one file, so each host after the
// first has to start over in it.
base::Status Media::downloadCoreToFile(const base::Context& ctx, Target t, File& file) {
  if (!t.allow_no_hash && t.sha.empty()) t.sha = Bytes(32, 0);
  if (auto s = CheckPath(t.direct_path); !s) return base::Fail(s.error());
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return base::Fail(base::Error::Wrap("failed to refresh media connections", conn.error()));
  if (t.mms.empty()) t.mms = mediaTypeToMMSType(t.type);
  std::string tail = fmt::format("{}&hash={}&mms-type={}&__wa-mms=", t.direct_path,
                                 t.enc_sha.empty() ? std::string() : URLBase64(t.enc_sha), t.mms);
  bool first = true;
  return ForEachHost(ctx, core_.logger(), **conn, tail, [&](const std::string& url) -> base::Status {
    // A failed host leaves the offset wherever its writes ended, and truncating the file does not
    // move it. Without the seek the next host's bytes would begin after a gap. A failed seek
    // counts as this host's failure, and the loop judges it like any other.
    if (!first) {
      if (auto s = file.Seek(0, SEEK_SET); !s) return base::Fail(base::Error::Wrap("failed to seek to start of file", s.error()));
    }
    first = false;
    return downloadAndDecryptToFile(ctx, url, t.media_key, t.type, t.enc_sha, t.sha, file, t.opts);
  });
}

// Makes a single request, without retries, and passes the body to on_body piece by piece; the
// returned response is not where callers find the content. The `max` limit goes to the transfer
// itself, so the callers do no counting of their own.
base::Result<HTTPResponse> Media::doMediaDownloadRequest(const base::Context& ctx, const std::string& url,
                                                         std::function<base::Status(ByteView)> on_body, uint64_t max,
                                                         std::function<void(uint64_t)> on_length) {
  HostSettings hs = settings_();
  HTTPRequest req{.Method = "GET", .URL = url, .Headers = {}};
  // Referer is derived from Origin, so both headers are sent or neither is.
  if (!hs.Origin.empty()) {
    req.Headers.emplace_back("Origin", hs.Origin);
    req.Headers.emplace_back("Referer", hs.Origin + "/");
  }
  if (!hs.UserAgent.empty()) req.Headers.emplace_back("User-Agent", hs.UserAgent);
  TransferOptions opts = transferOptions();
  opts.OnBody = std::move(on_body);
  opts.OnLength = std::move(on_length);
  opts.MaxBodyBytes = max;
  auto res = Perform(ctx, req, opts);
  if (!res) return base::Fail(res.error());
  // Even other success codes, such as 206, are errors here. The Retry-After text travels in the
  // error so that retryWait can read it later.
  if (res->Status != 200) return base::Fail(MakeDownloadHTTPError(DownloadHTTPError{res->Status, res->RetryAfter}));
  return res;
}

// The wait grows by a second per try: 1, 2, 3 and 4 seconds, ten in all for a host that fails five
// times. A Retry-After value that parses replaces this, whether it is shorter or longer.
std::chrono::milliseconds Media::retryWait(const base::Error& err, int tries) const {
  std::chrono::milliseconds wait = std::chrono::seconds(tries);
  if (const auto* h = err.As<DownloadHTTPError>()) {
    if (auto after = parseRetryAfter(h->RetryAfter, clock_->Now())) wait = *after;
  }
  return wait;
}

// Runs attempt until it succeeds, fails for good or has been tried kMaxTries times, and returns
// the last status unchanged. The attempt must be repeatable; rewind undoes what a failed one left
// in a shared target and may be empty when there is none.
base::Status Media::downloadWithRetries(const base::Context& ctx, const std::function<base::Status()>& attempt,
                                        const std::function<base::Status()>& rewind) {
  for (int tries = 1;; ++tries) {
    auto s = attempt();
    // The count is tested before the wait, so the fifth failure returns at once instead of
    // sleeping first.
    if (s || !shouldRetryMediaDownload(ctx, s.error()) || tries >= kMaxTries) return s;
    auto wait = retryWait(s.error(), tries);
    core_.logger()->Warnf("Failed to download media due to network error: {}, retrying in {}...", s.error().Text(),
                          base::FormatDuration(wait));
    if (rewind) {
      // A target that cannot be rewound ends the retries, since another try would write after the
      // failed one's bytes.
      if (auto r = rewind(); !r) return base::Fail(base::Error::Wrap("failed to seek to start of file to retry download", r.error()));
    }
    // A sleep that is cut short returns the context's own error, or a stand-by text if it has
    // none. No further try is made, and EndsTheHostLoop then stops on the ended context.
    if (!sleep_(ctx, wait)) return base::Fail(ctx.Err().value_or(base::Error::New("context ended")));
  }
}

// Asks the static host for one pack's metadata. It makes a single request, with neither the host
// loop nor the retries of the media downloads. The id is escaped so that a character such as "&"
// in it cannot start another parameter.
base::Result<types::StickerPack> Media::FetchStickerPack(const base::Context& ctx, const std::string& id) {
  HostSettings hs = settings_();
  if (hs.StaticHost.empty()) return base::Fail(base::Error::New("no static content host set"));
  std::string url =
      fmt::format("https://{}/sticker?lottie=1&cat=sticker_pack_data&id={}&lg=en", hs.StaticHost, QueryEscape(id));
  std::string body;
  // Metadata only: a few kilobytes, and never more than this.
  constexpr uint64_t kMaxMetadata = 16 << 20;
  auto res = doMediaDownloadRequest(ctx, url, [&](ByteView piece) {
    body.append(AsText(piece));
    return base::Ok();
  }, kMaxMetadata);
  if (!res) return base::Fail(res.error());
  std::vector<types::StickerPack> packs;
  if (auto s = base::json::Unmarshal(body, packs); !s) return base::Fail(base::Error::Wrap("failed to decode response", s.error()));
  // The answer is a list, of which only the first entry is used; an empty list is an error, which
  // also keeps packs[0] below in range.
  if (packs.empty()) return base::Fail(base::Error::New("no sticker pack found in response"));
  return std::move(packs[0]);
}

namespace {

// What takes an in-memory body as it arrives: its SHA-256, and the MAC and the plaintext hash when asked, each on a
// thread of its own unless the body is small (a thread would cost more than it saves). They read the body's buffer,
// so the buffer grows (and moves) only once they are done with it.
class BodyTaps {
 public:
  // The pointers are borrowed and may be null, which means that tap is not wanted. Whatever they
  // point to must outlive this object, because the workers use it until they end.
  BodyTaps(bool sha256, StreamMAC* mac, StreamPlainHash* plain) : sha256_(sha256), mac_(mac), plain_(plain) {}
  bool Started() const { return started_; }
  // Only the first call has an effect, so the place chosen then holds for the whole body.
  // downloadMedia relies on this when it calls Start from several points.
  void Start(WorkerPlace place) {
    if (started_) return;
    started_ = true;
    // The most work first: a pool thread that has slept takes a while to wake, and the first asked wakes first.
    if (plain_ != nullptr) plain_worker_.emplace([p = plain_](ByteView b) { p->Update(b); }, place);
    if (mac_ != nullptr) mac_worker_.emplace([m = mac_](ByteView p) { m->Update(p); }, place);
    if (sha256_) hash_.emplace(place);
  }
  // Pieces must come in body order and only after Start: before it the workers do not exist, and a
  // piece would be dropped without notice. The bytes viewed must stay in place until WaitAll
  // returns.
  void Add(ByteView piece) {
    if (hash_) hash_->Add(piece);
    if (mac_worker_) mac_worker_->Add(piece);
    if (plain_worker_) plain_worker_->Add(piece);
  }
  // All workers are kicked before the first wait, so that they work off their remaining pieces
  // side by side rather than one after another. On return none of them needs the pieces added so
  // far, and the buffer may move.
  void WaitAll() {
    if (hash_) hash_->Kick();
    if (mac_worker_) mac_worker_->Kick();
    if (plain_worker_) plain_worker_->Kick();
    if (hash_) hash_->Wait(hash_->Added());
    if (mac_worker_) mac_worker_->WaitAll();
    if (plain_worker_) plain_worker_->WaitAll();
  }
  // Needs a tap built with sha256 set and already started, as hash_ is empty otherwise.
  Bytes Sum() { return hash_->Sum(); }

 private:
  bool sha256_;
  bool started_ = false;
  StreamMAC* mac_;
  StreamPlainHash* plain_;
  // These stay empty until Start, and afterwards for each tap that was not asked for.
  std::optional<HashWorker> hash_;
  std::optional<PieceWorker> mac_worker_;
  std::optional<PieceWorker> plain_worker_;
};

}  // namespace

// Fetches one body into memory while up to three taps read it on the way; a null sha256, mac or
// plain leaves that tap out. The mac and plain objects are only fed here, and the caller reads
// their sums after a successful return.
base::Result<Bytes> Media::downloadMedia(const base::Context& ctx, const std::string& url,
                                         const DownloadOptions& opts, Bytes* sha256, StreamMAC* mac,
                                         StreamPlainHash* plain) {
  // With the plaintext taken on the way, the body is dropped after the checks: it may as well be the kept buffer,
  // whose pages are mapped already.
  Bytes body = plain != nullptr ? spare_blob_.Take() : Bytes{};
  // Clearing drops the old bytes but keeps the capacity, which is the point of reusing the buffer.
  body.clear();
  // Declared after the body, so that their threads end before the body goes.
  BodyTaps taps(sha256 != nullptr, mac, plain);
  const bool tapped = sha256 != nullptr || mac != nullptr || plain != nullptr;
  auto res = doMediaDownloadRequest(
      ctx, url,
      [&](ByteView piece) {
        // Reached unstarted only when no length was announced. The size is unknown then, so the
        // taps get threads in case the body is large.
        if (tapped && !taps.Started()) taps.Start({.threaded = true, .pool = &workers_});
        // An insert beyond the capacity moves the buffer while workers may still be reading the
        // old one. With a capacity of 100 and 90 bytes held, a piece of 20 waits first and a piece
        // of 5 does not.
        if (tapped && body.size() + piece.size() > body.capacity()) taps.WaitAll();
        const size_t at = body.size();
        body.insert(body.end(), piece.begin(), piece.end());
        // The taps get the copy inside body, from the old end onwards, so each byte is passed to
        // them once.
        if (tapped) taps.Add(ByteView(body).subspan(at));
        return base::Ok();
      },
      opts.MaxBytes,
      // The announced length is the host's word, not yet its bytes: what is set aside for it is capped.
      [&](uint64_t announced) {
        // An announced 200 MiB sets aside 64 MiB, while an announced 1 MiB sets aside just that.
        const auto reserve = static_cast<size_t>(std::min(announced, kMaxAnnouncedReserve));
        if (plain != nullptr) plain->Reserve(reserve);
        // The choice of threads goes by the full announced length, not the capped reserve. This
        // has to happen before the first piece, as the reserve below may move the buffer without
        // waiting for the taps.
        if (tapped) taps.Start({.threaded = announced >= kThreadedHashFrom, .pool = &workers_});
        body.reserve(reserve);
      });
  if (!res) return base::Fail(res.error());
  // Sum needs a started hash even for an empty body; the result is then the SHA-256 of no bytes.
  if (!taps.Started()) {
    // No body came: the taps take nothing.
    taps.Start({.threaded = false});
  }
  // The sums are complete only after this wait, and the body must not be handed out while a worker
  // still reads it.
  taps.WaitAll();
  if (sha256 != nullptr) *sha256 = taps.Sum();
  return body;
}

// Fetches a blob and returns its ciphertext and its MAC, in that order. The given mac and plain
// are fed during the transfer, but nothing here compares their results; that is left to the
// decrypting caller.
base::Result<std::pair<Bytes, Bytes>> Media::downloadEncryptedMedia(const base::Context& ctx, const std::string& url,
                                                                    ByteView checksum, const DownloadOptions& opts,
                                                                    StreamMAC* mac, StreamPlainHash* plain) {
  // A checksum of the wrong length can match nothing, so it fails before any request is made.
  if (auto s = checkEncSHA256Length(checksum); !s) return base::Fail(s.error());
  Bytes sum;
  auto body = downloadMedia(ctx, url, opts, &sum, mac, plain);
  if (!body) return base::Fail(body.error());
  // The hash taken during the transfer is compared with the checksum here, which saves a second
  // pass over the body.
  auto split = splitEncryptedMediaWithHash(std::move(*body), checksum, sum);
  if (!split) return base::Fail(split.error());
  return std::pair{std::move(split->ciphertext), std::move(split->mac)};
}

// With a checksum the pair is ciphertext and MAC; without one it is the plain body and an empty
// MAC. `taken` is filled only when keys are given too, and only by a try that succeeded.
base::Result<std::pair<Bytes, Bytes>> Media::downloadPossiblyEncryptedMediaWithRetries(const base::Context& ctx,
                                                                                      const std::string& url,
                                                                                      ByteView checksum,
                                                                                      const DownloadOptions& opts,
                                                                                      const MediaKeys* keys,
                                                                                      TakenHashes* taken) {
  std::pair<Bytes, Bytes> out;
  // No rewind is passed, because each try collects into a buffer of its own and `out` is set only
  // on success.
  auto transferred = downloadWithRetries(
      ctx,
      [&]() -> base::Status {
        if (!checksum.empty()) {
          // Every try takes them afresh.
          std::optional<StreamMAC> mac;
          std::optional<StreamPlainHash> plain;
          if (keys != nullptr && taken != nullptr) {
            mac.emplace(keys->macKey, keys->iv);
            plain.emplace(keys->cipherKey, keys->iv, /*keep=*/true);
          }
          auto got = downloadEncryptedMedia(ctx, url, checksum, opts, mac ? &*mac : nullptr, plain ? &*plain : nullptr);
          if (!got) return base::Fail(got.error());
          out = std::move(*got);
          // Braces evaluate from left to right, so both sums are finished before the plaintext is
          // taken out of `plain`.
          if (mac) *taken = TakenHashes{mac->Sum(), plain->Sum(), plain->TakePlaintext()};
          return base::Ok();
        }
        auto got = downloadMedia(ctx, url, opts);
        if (!got) return base::Fail(got.error());
        out = {std::move(*got), Bytes{}};
        return base::Ok();
      },
      nullptr);
  if (!transferred) return base::Fail(transferred.error());
  return out;
}

// Takes one of three ways. With an encrypted hash the blob is hashed and decrypted as it arrives,
// and the results are checked at the end. With only a media key it goes through decryptMedia, and
// with neither the body is checked as plain media. Retries happen below this method, so a failed
// check here goes straight to the host loop.
base::Result<Bytes> Media::downloadAndDecrypt(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                              const MediaType& appInfo, ByteView fileEncSHA256, ByteView fileSHA256,
                                              const DownloadOptions& opts) {
  MediaKeys keys = getMediaKeys(mediaKey, appInfo);
  std::optional<TakenHashes> taken;
  if (!fileEncSHA256.empty()) taken.emplace();
  auto got = downloadPossiblyEncryptedMediaWithRetries(ctx, url, fileEncSHA256, opts, &keys, taken ? &*taken : nullptr);
  if (!got) return base::Fail(got.error());
  auto& [file, mac] = *got;
  if (taken) {
    SplitBlob blob{std::move(file), std::move(mac)};
    auto plain = decryptMediaWithTakenHashes(blob, keys, fileSHA256, std::move(*taken));
    // The ciphertext is no longer needed once the check has run, whatever its outcome. Its buffer
    // goes back to where downloadMedia takes one for the next blob.
    spare_blob_.Give(std::move(blob.ciphertext));
    return plain;
  }
  // Without an encrypted hash no MAC was split off, and the MAC check fails.
  if (!mediaKey.empty()) return decryptMedia(SplitBlob{std::move(file), std::move(mac)}, keys, fileSHA256);
  if (auto s = checkUnencryptedMedia(file, fileSHA256); !s) return base::Fail(s.error());
  return std::move(file);
}

namespace {

// One answer's body streamed into a file's batch writer, which is then ended; both fail as writes of the file.
template <class Sink, class Request>
auto streamInto(Sink& sink, const Request& request) -> decltype(sink.Finish()) {
  auto res = request([&](ByteView piece) -> base::Status {
    if (auto s = sink.Write(piece); !s) return base::Fail(base::Error::Wrap("failed to write file", s.error()));
    return base::Ok();
  });
  // The request's error is passed on without a prefix, since shouldRetryMediaDownload looks at how
  // the text begins. The sink is not finished in this case.
  if (!res) return base::Fail(res.error());
  auto done = sink.Finish();
  if (!done) return base::Fail(base::Error::Wrap("failed to write file", done.error()));
  return done;
}

}  // namespace

// Returns how many bytes were written and their hash. Callers need the count to cut off what an
// earlier try left, and the hash to compare with the checksum.
base::Result<std::pair<int64_t, Bytes>> Media::downloadMediaToFile(const base::Context& ctx, const std::string& url,
                                                                   Writer& file, const DownloadOptions& opts) {
  BatchWriter sink(file, nullptr);
  return streamInto(sink,
                    [&](const auto& onPiece) { return doMediaDownloadRequest(ctx, url, onPiece, opts.MaxBytes); });
}

// Leaves the ciphertext in the file and returns the MAC that was cut from its end. The hash covers
// the whole blob, MAC included, so it is compared before the cut.
base::Result<Bytes> Media::downloadEncryptedMediaToFile(const base::Context& ctx, const std::string& url,
                                                        ByteView checksum, File& file, const DownloadOptions& opts) {
  if (auto s = checkEncSHA256Length(checksum); !s) return base::Fail(s.error());
  auto got = downloadMediaToFile(ctx, url, file, opts);
  if (!got) return base::Fail(got.error());
  const auto& [written, sum] = *got;
  // A blob of exactly the MAC's length is refused too, as no ciphertext would be left.
  if (written <= static_cast<int64_t>(mediaHMACLength)) return base::Fail(ErrTooShortFile);
  if (!ConstantTimeEqual(sum, checksum)) return base::Fail(ErrInvalidMediaEncSHA256);
  // Cutting the MAC off also drops what an earlier, longer try left behind.
  return cutMediaFileMAC(file, static_cast<uint64_t>(written));
}

// Checks only the blob's length and its hash. The file already holds plaintext by then, and the
// rest of the checking is done by checkOpenedMediaFile in downloadAndDecryptToFile, which also
// empties the file on failure.
base::Result<OpenedStream> Media::downloadOpenedMediaToFile(const base::Context& ctx, const std::string& url,
                                                            ByteView checksum, File& file, const DownloadOptions& opts,
                                                            const MediaKeys& keys) {
  if (auto s = checkEncSHA256Length(checksum); !s) return base::Fail(s.error());
  // The file takes the plaintext as the blob arrives; the checks run once it is all there.
  OpeningWriter sink(file, keys);
  auto opened =
      streamInto(sink, [&](const auto& onPiece) { return doMediaDownloadRequest(ctx, url, onPiece, opts.MaxBytes); });
  if (!opened) return base::Fail(opened.error());
  if (opened->blob_length <= mediaHMACLength) return base::Fail(ErrTooShortFile);
  if (!ConstantTimeEqual(opened->blob_sha256, checksum)) return base::Fail(ErrInvalidMediaEncSHA256);
  return std::move(*opened);
}

// The retry frame shared by both file downloads. The caller's encrypted_try runs when there is a
// checksum and must itself deal with leftovers of a longer try; the plain case is handled here.
base::Status Media::downloadToFileWithRetries(const base::Context& ctx, const std::string& url, ByteView checksum,
                                              File& file, const DownloadOptions& opts,
                                              const std::function<base::Status()>& encrypted_try) {
  return downloadWithRetries(
      ctx,
      [&]() -> base::Status {
        // Every try takes the blob afresh: a rewound file holds only the last try's bytes.
        if (!checksum.empty()) return encrypted_try();
        auto got = downloadMediaToFile(ctx, url, file, opts);
        if (!got) return base::Fail(got.error());
        // What an earlier, longer try left behind goes.
        if (auto s = file.Truncate(static_cast<uint64_t>(got->first)); !s) {
          return base::Fail(base::Error::Wrap("failed to write file", s.error()));
        }
        return base::Ok();
      },
      [&]() -> base::Status {
        auto s = file.Seek(0, SEEK_SET);
        if (!s) return base::Fail(s.error());
        return base::Ok();
      });
}

// Leaves the blob's ciphertext in the file, undecrypted, and returns its MAC. An empty MAC means
// there was no checksum and the file holds the plain body.
base::Result<Bytes> Media::downloadPossiblyEncryptedMediaWithRetriesToFile(const base::Context& ctx,
                                                                           const std::string& url, ByteView checksum,
                                                                           File& file, const DownloadOptions& opts) {
  Bytes mac;
  auto transferred = downloadToFileWithRetries(ctx, url, checksum, file, opts, [&]() -> base::Status {
    auto got = downloadEncryptedMediaToFile(ctx, url, checksum, file, opts);
    if (!got) return base::Fail(got.error());
    mac = std::move(*got);
    return base::Ok();
  });
  if (!transferred) return base::Fail(transferred.error());
  return mac;
}

// Writes the opened plaintext while it arrives and checks it afterwards, so the file holds
// unchecked bytes in between. Each failure, of the transfer or of a check, passes through the one
// truncation at the end.
base::Status Media::downloadAndDecryptToFile(const base::Context& ctx, const std::string& url, ByteView mediaKey,
                                             const MediaType& appInfo, ByteView fileEncSHA256, ByteView fileSHA256,
                                             File& file, const DownloadOptions& opts) {
  MediaKeys keys = getMediaKeys(mediaKey, appInfo);
  // Called on the spot, so that its early returns end only the lambda and still reach the cleanup
  // below.
  auto checked = [&]() -> base::Status {
    // Set only by a try that succeeded, so the check below sees the results belonging to the bytes
    // now in the file.
    OpenedStream opened;
    auto transferred = downloadToFileWithRetries(ctx, url, fileEncSHA256, file, opts, [&]() -> base::Status {
      auto got = downloadOpenedMediaToFile(ctx, url, fileEncSHA256, file, opts, keys);
      if (!got) return base::Fail(got.error());
      opened = std::move(*got);
      return base::Ok();
    });
    if (!transferred) return base::Fail(transferred.error());
    if (!fileEncSHA256.empty()) return checkOpenedMediaFile(file, opened, fileSHA256);
    if (!mediaKey.empty()) return base::Fail(ErrInvalidMediaHMAC);  // no MAC was split off
    return checkUnencryptedMediaFile(file, fileSHA256);
  }();
  if (!checked) {
    // The file took the bytes before they were checked: none of them may stay behind a failure, whichever host
    // comes next. The caller discards the file on an error anyway, so the error it acts on stays the check's.
    (void)file.Truncate(0);
  }
  return checked;
}

}  // namespace pellix::media
