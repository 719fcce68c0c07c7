// Media through a logged-in client: the media connection from the scripted service, uploads, downloads and
// deletions against loopback HTTPS media hosts with scripted faults, the waits between tries (recorded, never slept),
// the byte ceiling, and the media-retry receipt and notification.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "pellix/media/blob.h"
#include "pellix/media/errors.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media.h"
#include "pellix/media/test_pattern.h"
#include "pellix/tests/client_fixture.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "testkit/pellix/media_host.h"
#include "testkit/scoped_env.h"
#include "testkit/test_ca.h"
#include "testkit/thread_count.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using testkit::MediaHost;
using Fault = testkit::MediaHost::Fault;
using std::chrono::milliseconds;

// Sets a status and, when given, a Retry-After value; the other fault fields keep their defaults.
// A scripted list is used up one entry per request, so {St(503), St(503), St(503)} refuses three
// tries and the fourth gets the blob.
Fault St(int status, std::string retry_after = "") {
  Fault f;
  f.status = status;
  f.retry_after = std::move(retry_after);
  return f;
}
Fault Cut(uint64_t after) {
  Fault f;
  f.cut_after = after;
  return f;
}
// The transfer itself completes here, unlike with Cut, so nothing but a hash check can notice the
// damage. That is why the tests expect a move to the next host rather than a wait and a retry.
Fault Flip(uint64_t at) {
  Fault f;
  f.flip = at;
  return f;
}
// With true the host announces no length, so a size limit has to be applied while the body streams
// in.
Fault Chunked(bool chunked) {
  Fault f;
  f.chunked = chunked;
  return f;
}

// The tail holds three characters that must be escaped in a query, so a request shows
// "AUTHSECRET%2F%2B%3D". The letters come through escaping unchanged, which lets the leak checks
// search for them alone.
constexpr const char* kAuth = "AUTHSECRET/+=";

using media::testing::PatternBytes;

// Each test builds its media hosts first, since Start needs their names, then drives the client it
// returns. The scripted service answers the media connection query, and the fixture counts those
// queries and records every wait the client asks for.
class MediaTest : public ClientTest {
 protected:
  // A logged-in client whose media connection lists the given hosts.
  Client& Start(std::vector<std::string> hosts, int64_t ttl = 3600) {
    // The route handler reads these two members anew on each query. A test can therefore change
    // hosts_ later, and the change shows as soon as the client's current connection record has
    // expired.
    hosts_ = std::move(hosts);
    ttl_ = ttl;
    service_.Route({"w:m", "set", "media_conn"}, [this](testkit::ScriptedSession& s, const Node& n) {
      queries_++;
      NodeList children;
      for (const auto& h : hosts_) children.push_back(Node{"host", {{"hostname", h}}, {}});
      s.Send(testkit::ScriptedService::Result(
          n, NodeList{Node{"media_conn",
                           {{"auth", std::string(kAuth)}, {"ttl", std::to_string(ttl_)}, {"auth_ttl", std::string("21600")},
                            {"max_buckets", std::string("12")}},
                           children}}));
    });
    auto& c = *MakeClient(service_);
    auto endpoint = service_.Endpoint();
    endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;
    // The endpoint with the test CA has to be in place before ConnectAndLogin, which dials with
    // it.
    SetService(c, endpoint);
    // Replaces the real wait: the duration is noted and the call returns at once, true for a wait
    // that ran its course and false for one the context ended. The hook runs with mu_ held, so it
    // must not call Waits or ClearWaits, which would lock the same mutex again.
    Internals(c).media().SetSleep([this](const base::Context& ctx, milliseconds d) {
      std::lock_guard g(mu_);
      waits_.push_back(d);
      return on_wait_ ? on_wait_(ctx) : true;
    });
    ConnectAndLogin(c);
    return c;
  }

  // Returns a copy taken under the lock, so the caller can compare it while the client is free to
  // record more.
  std::vector<milliseconds> Waits() {
    std::lock_guard g(mu_);
    return waits_;
  }
  // Waits pile up over the whole test; a table test calls this before each case so that the
  // comparison covers that case alone.
  void ClearWaits() {
    std::lock_guard g(mu_);
    waits_.clear();
  }
  // Matches by prefix because the client appends a query to the path. A path that begins another
  // path counts both, so a test must pick its paths, or the moment it counts, with that in mind.
  static int Count(const MediaHost& h, const std::string& path) {
    int n = 0;
    for (const auto& r : h.Requests()) n += r.target.starts_with(path);
    return n;
  }
  // Looks at the message text of the captured log lines and matches any part of it.
  bool LogsMention(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testkit::ScriptedService service_;
  std::vector<std::string> hosts_;
  int64_t ttl_ = 3600;
  // Counts media connection queries. The route handler raises it while test threads read it, hence
  // the atomic.
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<milliseconds> waits_;  // guarded by mu_
  // Empty means that every wait completes. It is read without regard to who sets it, so a test
  // changes it while no transfer is running.
  std::function<bool(const base::Context&)> on_wait_;
};

// A blob as another client would have sent it, served by both hosts at `path`.
struct Served {
  // What a successful download of the record has to return, byte for byte.
  Bytes plain;
  media::EncryptedMedia enc;
  // Its direct path carries a query, while the hosts store the blob under the bare path.
  WAWebProtobufsE2E::ImageMessage record;
};
// Encrypts a pattern once and stores the same blob on every host, so a download that falls back to
// another host must still give the same plaintext. The seed varies the content between cases.
Served Serve(std::vector<MediaHost*> hosts, const std::string& path, size_t size, int seed) {
  Served s;
  s.plain = PatternBytes(size, seed);
  s.enc = *media::encryptMedia(s.plain, media::MediaImage);
  for (auto* h : hosts) h->Put(path, s.enc.Blob);
  s.record.set_directpath(path + "?ccb=11-4");
  s.record.set_mediakey(ToString(s.enc.MediaKey));
  s.record.set_filesha256(ToString(s.enc.FileSHA256));
  s.record.set_fileencsha256(ToString(s.enc.FileEncSHA256));
  return s;
}

// The record another device gets for an upload.
template <class Message>
Message RecordOf(const media::UploadResponse& up) {
  Message record;
  // The direct path is copied rather than the URL, so the download has to choose its host from the
  // media connection.
  record.set_directpath(up.DirectPath);
  record.set_mediakey(ToString(up.MediaKey));
  record.set_filesha256(ToString(up.FileSHA256));
  record.set_fileencsha256(ToString(up.FileEncSHA256));
  return record;
}

// Runs every kind of transfer through one client and one host. The connection's time to live is
// 3600 s, which is why the whole sequence may cost a single query, checked at the end.
TEST_F(MediaTest, UploadRoundTripDeleteAndOneConnectionQuery) {
  MediaHost host;
  auto& c = Start({host.Hostname()});
  const std::string origin = "https://web.whatsapp.com";

  Bytes plain = PatternBytes(100'000, 1);
  auto up = c.Upload(ctx_, plain, media::MediaImage);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  std::string token = media::URLBase64(up->FileEncSHA256);
  // A SHA-256 hash has 32 bytes, ten groups of three and two left over. Base64 turns that into 11
  // groups of four characters, 44 in all, the last one a padding sign.
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  EXPECT_EQ(up->FileLength, plain.size());
  EXPECT_EQ(up->FileSHA256, media::SHA256Of(plain));
  EXPECT_EQ(up->MediaKey.size(), 32u);
  ASSERT_EQ(host.Stored().size(), 1u);
  const std::string blob_path = host.Stored()[0];
  // These values come from the host's answer. The direct path and the URL differ in their queries,
  // so mixing up the two fields would show.
  EXPECT_EQ(up->DirectPath, blob_path + "?ccb=11-4&oh=x");
  EXPECT_EQ(up->URL, "https://" + host.Hostname() + blob_path + "?ccb=11-4");
  EXPECT_EQ(up->Handle, "h1");
  EXPECT_EQ(up->ObjectID, "1");
  // Hashes what the host really received, so the reported hash is tied to the bytes on the wire.
  EXPECT_EQ(media::SHA256Of(*host.Blob(blob_path)), up->FileEncSHA256);
  auto post = host.Requests().at(0);
  EXPECT_EQ(post.method, "POST");
  // The token's padding sign stays as it is in the path but becomes %3D in the query, so the
  // expected query takes the first 43 characters and adds the escaped form.
  EXPECT_EQ(post.target, "/mms/image/" + token + "?auth=AUTHSECRET%2F%2B%3D&token=" +
                             std::string(token.substr(0, 43)) + "%3D");
  // Padding always adds 1 to 16 bytes and a 10-byte MAC follows. For 100,000 bytes that is 16 *
  // (6250 + 1) + 10 = 100,026.
  EXPECT_EQ(post.body_size, 16 * (plain.size() / 16 + 1) + 10);
  EXPECT_EQ(post.headers["origin"], origin);
  EXPECT_EQ(post.headers["referer"], origin + "/");
  EXPECT_EQ(post.headers.count("user-agent"), 0u);
  EXPECT_EQ(post.headers.count("content-type"), 0u);

  // What another device does with the record: download it.
  const auto record = RecordOf<WAWebProtobufsE2E::ImageMessage>(*up);
  auto down = c.Download(ctx_, media::ProtoDownloadable(record));
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  EXPECT_EQ(*down, plain);
  auto get = host.Requests().back();
  // The direct path already has a query, so the download's own parameters are joined with an
  // ampersand.
  EXPECT_EQ(get.target, up->DirectPath + "&hash=" + token + "&mms-type=image&__wa-mms=");
  EXPECT_EQ(get.headers["origin"], origin);

  // A streamed upload and a file download; an empty upload; a newsletter upload.
  Bytes big = PatternBytes(200'003, 2);
  media::BytesReader reader(big);
  auto streamed = c.UploadReader(ctx_, reader, nullptr, media::MediaDocument);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
  EXPECT_TRUE(host.Requests().back().target.starts_with("/mms/document/" + media::URLBase64(streamed->FileEncSHA256)));
  const auto doc = RecordOf<WAWebProtobufsE2E::DocumentMessage>(*streamed);
  auto file = media::OSFile::Open(dir_.File("doc"), true);
  ASSERT_TRUE(file.has_value());
  // The target starts with old content and is rewound, so the check below also covers a file that
  // was not empty when the download began.
  ASSERT_TRUE(file->Write(ToBytes("stale bytes that must go")).has_value());
  ASSERT_TRUE(file->Seek(0, SEEK_SET).has_value());
  auto to_file = c.DownloadToFile(ctx_, media::ProtoDownloadable(doc), *file);
  ASSERT_TRUE(to_file.has_value()) << to_file.error().Text();
  // One byte more than expected: a ReadAt that still returns exactly big.size() proves that
  // nothing follows the plaintext.
  Bytes back(big.size() + 1);
  EXPECT_EQ(*file->ReadAt(back, 0), big.size());
  back.resize(big.size());
  EXPECT_EQ(back, big);

  auto empty = c.Upload(ctx_, {}, media::MediaAudio);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->FileLength, 0u);
  // No plaintext still means one full block of padding and the MAC: 16 + 10 = 26 bytes.
  EXPECT_EQ(host.Requests().back().body_size, 26u);

  auto news = c.UploadNewsletter(ctx_, AsBytes("plain news"), media::MediaImage);
  ASSERT_TRUE(news.has_value());
  // Newsletter media is sent unencrypted, so there is no key and no ciphertext hash, and the token
  // in the path is the hash of the plain bytes.
  EXPECT_TRUE(news->MediaKey.empty());
  EXPECT_TRUE(news->FileEncSHA256.empty());
  EXPECT_TRUE(host.Requests().back().target.starts_with("/newsletter/newsletter-image/" +
                                                        media::URLBase64(media::SHA256Of(AsBytes("plain news"))) + "?"));
  auto plain_back = c.DownloadMediaWithOnlyPath(ctx_, news->DirectPath);
  ASSERT_TRUE(plain_back.has_value()) << plain_back.error().Text();
  EXPECT_EQ(ToString(*plain_back), "plain news");
  // A bare path gives neither a hash nor a type, and both parameters are still sent with empty
  // values.
  EXPECT_EQ(host.Requests().back().target, news->DirectPath + "&hash=&mms-type=&__wa-mms=");

  // Deletion: the path part in unpadded URL-safe base64, the parameters in key order; 204 is success.
  size_t before = host.Requests().size();
  // With neither a direct path nor a handle there is nothing to delete: the call succeeds and the
  // host sees no request.
  ASSERT_TRUE(c.DeleteMedia(ctx_, media::MediaImage, "", up->FileEncSHA256, "").has_value());
  EXPECT_EQ(host.Requests().size(), before);
  auto del = c.DeleteMedia(ctx_, media::MediaImage, "/a/b?c=1", up->FileEncSHA256, "eh");
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  auto d = host.Requests().back();
  EXPECT_EQ(d.method, "DELETE");
  // The query is cut from the direct path before encoding: "/a/b?c=1" becomes "/a/b", whose base64
  // is "L2EvYg==" and without padding "L2EvYg".
  EXPECT_EQ(d.target, "/mms/image/" + token + "?auth=AUTHSECRET%2F%2B%3D&d_md=L2EvYg&e_handle=eh&token=" +
                          std::string(token.substr(0, 43)) + "%3D");
  EXPECT_EQ(d.headers.count("companion_user_secret"), 0u);  // no nonce on this device

  // The first upload fetched the connection record, and the later transfers and the deletion
  // reused it.
  EXPECT_EQ(queries_.load(), 1);
  EXPECT_FALSE(LogsMention("AUTHSECRET"));
}

// Runs each case twice, in memory and into a file, since both forms have to follow the same rules
// for retrying, waiting and moving on to the second host.
TEST_F(MediaTest, FaultsWaitsAndHostFallback) {
  MediaHost one, two;
  auto& c = Start({one.Hostname(), two.Hostname()});
  // The two fault lists are scripts for one path on the two hosts; an empty list means that the
  // host serves the blob at once.
  struct Case {
    std::string name;
    std::vector<Fault> first, second;
    std::vector<int> waits;  // seconds
    std::string error;       // empty: the plaintext
    // How often the second host may be asked. Zero proves that an error ended the download, or
    // that a retry on the first host was enough.
    int second_requests;
    std::string warning;
  };
  // One first try and four retries use up a host, so five refusals are needed to make it fail for
  // good. The waits grow by a second each, 1, 2, 3 and 4, and start at 1 again on the second host.
  std::vector<Fault> five503(5, St(503));
  // The cases fall into three groups. 403, 404 and 410 end the download; 500 and a wrong
  // ciphertext hash go to the next host without a wait; 429, 502, 503, 504 and a cut body are
  // retried on the same host. A Retry-After that can be read replaces the usual wait, and one that
  // cannot, such as "soon", leaves it at 1 s.
  std::vector<Case> cases = {
      {"404 ends at once", {St(404)}, {}, {}, "download failed with status code 404", 0, ""},
      {"403 ends at once", {St(403)}, {}, {}, "download failed with status code 403", 0, ""},
      {"410 ends at once", {St(410)}, {}, {}, "download failed with status code 410", 0, ""},
      {"500 falls back", {St(500)}, {}, {}, "", 1,
       "Failed to download media: download failed with status code 500, trying with next host..."},
      {"503 thrice", {St(503), St(503), St(503)}, {}, {1, 2, 3}, "", 0, ""},
      {"502 and 504", {St(502), St(504)}, {}, {1, 2}, "", 0, ""},
      {"503 everywhere", five503, five503, {1, 2, 3, 4, 1, 2, 3, 4},
       "failed to download media from last host: download failed with status code 503", 5, ""},
      {"429 retry after 7", {St(429, "7")}, {}, {7}, "", 0, ""},
      {"429 retry after a date", {St(429, "Thu, 01 Jan 2032 00:00:30 GMT")}, {}, {30}, "", 0, ""},
      {"429 retry after a past date", {St(429, "Thu, 01 Jan 2032 00:00:00 GMT")}, {}, {0}, "", 0, ""},
      {"429 odd retry after", {St(429, "soon")}, {}, {1}, "", 0, ""},
      {"cut body", {Cut(1000)}, {}, {1}, "", 0, ""},
      {"flipped byte falls back", {Flip(5)}, {}, {}, "", 1, "hash of media ciphertext doesn't match"},
      {"flipped everywhere", {Flip(5)}, {Flip(7)}, {},
       "failed to download media from last host: hash of media ciphertext doesn't match", 1, ""},
  };
  // The dates in the Retry-After cases are measured against this clock, which stands at midnight:
  // 00:00:30 gives a wait of 30 s and 00:00:00 gives none.
  Internals(c).media().SetClock(std::make_shared<base::TestClock>(base::Time::Unix(1956528000)));  // 2032-01-01
  int n = 0;
  for (const auto& tc : cases) {
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(tc.name + (to_file ? " (file)" : ""));
      // A new path for every run keeps scripts and request counts apart. "case1" is also a prefix
      // of "case10", but the numbers only rise, so case1 has been counted before case10 is first
      // requested.
      std::string path = "/o1/v/t62/case" + std::to_string(n++);
      auto s = Serve({&one, &two}, path, 70'000, n);
      one.Script(path, tc.first);
      two.Script(path, tc.second);
      ClearWaits();
      // An empty search text could match every line, so cases without a warning look for a control
      // character instead; their result is not compared.
      int warnings_before = lines_->Count(tc.warning.empty() ? "\x01" : tc.warning);
      std::optional<base::Error> err;
      if (to_file) {
        auto f = media::OSFile::Open(dir_.File("case"), true);
        // All runs share this file, so what the last one left has to go first.
        ASSERT_TRUE(f->Truncate(0).has_value());
        auto r = c.DownloadToFile(ctx_, media::ProtoDownloadable(s.record), *f);
        if (!r) {
          err = r.error();
        } else {
          Bytes back(s.plain.size() + 1);
          EXPECT_EQ(*f->ReadAt(back, 0), s.plain.size());
          back.resize(s.plain.size());
          EXPECT_EQ(back, s.plain);
        }
      } else {
        auto r = c.Download(ctx_, media::ProtoDownloadable(s.record));
        if (!r) {
          err = r.error();
        } else {
          EXPECT_EQ(*r, s.plain);
        }
      }
      if (tc.error.empty()) {
        // The message after << is evaluated when the check fails, which here means that err holds
        // a value. Reading it outside the macro would not be valid.
        EXPECT_FALSE(err.has_value()) << err->Text();
      } else {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->Text(), tc.error);
      }
      std::vector<milliseconds> want;
      for (int w : tc.waits) want.push_back(std::chrono::seconds(w));
      // Compares the whole list, so a missing, additional or reordered wait fails as well as a
      // wrong duration.
      EXPECT_EQ(Waits(), want);
      EXPECT_EQ(Count(two, path), tc.second_requests);
      if (!tc.warning.empty()) {
        EXPECT_EQ(lines_->Count(tc.warning), warnings_before + 1);
      }
    }
  }
  // The status sentinels match by status, through wrapping.
  auto s = Serve({&one, &two}, "/o1/v/t62/gone", 10, 1);
  one.Script("/o1/v/t62/gone", {St(404)});
  auto r = c.Download(ctx_, media::ProtoDownloadable(s.record));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(media::IsDownloadHTTPError(r.error(), media::ErrMediaDownloadFailedWith404));
  EXPECT_FALSE(media::IsDownloadHTTPError(r.error(), media::ErrMediaDownloadFailedWith410));
  // "503 everywhere" logs this line once per host in both forms, 2 * 2, and "503 thrice" once in
  // both forms, 2 more. Later retries name a longer wait and do not match.
  EXPECT_EQ(lines_->Count("Failed to download media due to network error: download failed with status code 503, retrying in 1s..."),
            2 * 2 + 2);
}

// Both forms take the MAC and the plaintext's hash while the blob arrives: a large blob opens; a plaintext hash that
// is wrong or missing fails after the decryption with no other host asked; a MAC that fails moves to the next host.
TEST_F(MediaTest, HashesTakenOnTheWayKeepTheirChecks) {
  MediaHost one, two;
  auto& c = Start({one.Hostname(), two.Hostname()});
  // 3,145,733 bytes, large enough for the blob to arrive in many pieces, and not a multiple of the
  // cipher block.
  auto s = Serve({&one, &two}, "/o1/v/t62/taken", (3 << 20) + 5, 9);
  struct Case {
    std::string name;
    // Unset and wrong are separate cases: a record without the field has to fail in the same way
    // as one with 32 wrong bytes or with only 31 right ones.
    std::optional<Bytes> sha;  // unset: the record has none
    Bytes media_key;           // empty: the right one
    const base::Error* error;  // null: the plaintext
    // The same blob and record are used on both hosts, so a wrong key costs one more request
    // before it fails there too. A wrong plaintext hash ends the download at the first host.
    int second_requests;
    bool chunked = false;  // no announced length: the buffer grows, and moves, while the taps run
  } cases[] = {
      {"right", s.enc.FileSHA256, {}, nullptr, 0},
      {"right, in chunks", s.enc.FileSHA256, {}, nullptr, 0, true},
      {"wrong hash", Bytes(32, 1), {}, &ErrInvalidMediaSHA256, 0},
      {"short hash", Bytes(s.enc.FileSHA256.begin(), s.enc.FileSHA256.begin() + 31), {}, &ErrInvalidMediaSHA256, 0},
      {"missing hash", std::nullopt, {}, &ErrInvalidMediaSHA256, 0},
      {"wrong key", s.enc.FileSHA256, Bytes(32, 7), &ErrInvalidMediaHMAC, 1},
  };
  for (const auto& tc : cases) {
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(tc.name + (to_file ? " (file)" : ""));
      // A script entry serves one request, so it is set again for the file form.
      if (tc.chunked) one.Script("/o1/v/t62/taken", {Chunked(true)});
      // Each run alters its own copy; the served record stays right for the cases that follow.
      auto record = s.record;
      if (tc.sha) {
        record.set_filesha256(ToString(*tc.sha));
      } else {
        record.clear_filesha256();
      }
      if (!tc.media_key.empty()) record.set_mediakey(ToString(tc.media_key));
      // All runs share one path, so the expected number is compared with the growth of the count
      // and not with its total.
      const int second_before = Count(two, "/o1/v/t62/taken");
      std::optional<base::Error> err;
      Bytes got;
      if (to_file) {
        auto f = media::OSFile::Open(dir_.File("taken"), true);
        ASSERT_TRUE(f->Truncate(0).has_value());
        auto r = c.DownloadToFile(ctx_, media::ProtoDownloadable(record), *f);
        if (!r) {
          err = r.error();
        } else {
          got.resize(s.plain.size() + 1);
          // The buffer shrinks to what was read. A file that is one byte too long or too short
          // then differs from the plaintext in the comparison below.
          got.resize(*f->ReadAt(got, 0));
        }
      } else {
        auto r = c.Download(ctx_, media::ProtoDownloadable(record));
        if (!r) {
          err = r.error();
        } else {
          got = std::move(*r);
        }
      }
      if (tc.error == nullptr) {
        ASSERT_FALSE(err.has_value()) << err->Text();
        EXPECT_EQ(got, s.plain);
      } else {
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->Is(*tc.error)) << err->Text();
      }
      EXPECT_EQ(Count(two, "/o1/v/t62/taken") - second_before, tc.second_requests);
    }
  }
}

// The bytes a download has written into its file since the file was last rewound, for a host that waits for them
// before it cuts the transfer: the writes run on threads of their own, behind the transfer.
class WriteProgress {
 public:
  // No waiter is woken here: a count that falls to zero cannot fulfil a wait for more bytes.
  void Rewound() {
    std::lock_guard lock(mu_);
    since_rewind_ = 0;
  }
  // Called after the write has succeeded, so a woken waiter can rely on the bytes being in the
  // file.
  void Wrote(size_t n) {
    std::lock_guard lock(mu_);
    since_rewind_ += n;
    changed_.notify_all();
  }
  // A download that never writes that much is failed by the checks after the cut, not hung here.
  void WaitFor(uint64_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait and after each wake-up, so bytes written
    // earlier count and a spurious wake-up does no harm. After a minute the call returns whatever
    // the count is.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return since_rewind_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t since_rewind_ = 0;  // guarded by mu_
};

// A download target that notes its length whenever it is rewound to its start, as the host loop and the retries do.
class NotingFile final : public media::File {
 public:
  // Takes over the file but merely refers to the progress object, which has to outlive it.
  NotingFile(media::OSFile f, WriteProgress& progress) : f_(std::move(f)), progress_(progress) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return f_.Read(out); }
  base::Result<size_t> ReadAt(std::span<uint8_t> out, uint64_t offset) override { return f_.ReadAt(out, offset); }
  base::Result<uint64_t> Seek(int64_t offset, int whence) override {
    // Other seeks pass through unnoted, so asking for the end of the file does not add an entry.
    if (offset == 0 && whence == SEEK_SET) {
      // The length is taken at the moment of the rewind, before the caller can truncate, and so
      // shows what the previous try had left behind.
      rewound_at.push_back(*f_.Size());
      progress_.Rewound();
    }
    return f_.Seek(offset, whence);
  }
  base::Result<uint64_t> Size() override { return f_.Size(); }
  base::Status Truncate(uint64_t size) override { return f_.Truncate(size); }
  // Plain writes and writes at an offset are both counted, so the progress is right whichever way
  // the download writes.
  base::Status Write(ByteView data) override { return Noted(f_.Write(data), data.size()); }
  bool HasWriteAt() const override { return true; }
  base::Status WriteAt(ByteView data, uint64_t offset) override {
    return Noted(f_.WriteAt(data, offset), data.size());
  }

  std::vector<uint64_t> rewound_at;

 private:
  // The write has already run when this is called, as its result is the argument. A failed write
  // adds nothing, and the status goes back to the download unchanged.
  base::Status Noted(base::Status written, size_t n) {
    if (written) progress_.Wrote(n);
    return written;
  }

  media::OSFile f_;
  WriteProgress& progress_;
};

// A file download receives the plaintext before the checks: a failing check, or a transfer that fails after bytes
// were written, leaves the file empty, also before the next host is tried; a success leaves exactly the plaintext.
TEST_F(MediaTest, FileDownloadsLeaveNoUncheckedPlaintext) {
  WriteProgress progress;  // before the hosts, whose scripts wait on it
  MediaHost one, two;
  auto& c = Start({one.Hostname(), two.Hostname()});
  const uint64_t kSize = (3 << 20) + 5;  // several of the writer's 1 MB batches
  // Past three batches; the host cuts only once the first batch's plaintext is in the file.
  const uint64_t kCut = 3 << 20;
  // One 16-byte block less than 1 MiB, 1,048,560 bytes: the least that a try must have put into
  // the file before the host may cut it.
  const uint64_t kWritten = (1 << 20) - 16;
  Fault cut = Cut(kCut);
  // The writes lag behind the transfer, so a cut without this wait could come before any plaintext
  // was in the file, and the rewind lengths below would depend on timing.
  cut.before_cut = [&] { progress.WaitFor(kWritten); };
  // Nine rewinds: four retries on the first host, one on moving to the second, and four retries
  // there. A retry rewinds a file that still holds the last try's bytes; by the time the host
  // changes, the file has been emptied, hence the single false in the middle.
  const std::vector<bool> retries_then_next_host = {true, true, true, true, false, true, true, true, true};
  struct Case {
    std::string name;
    Bytes media_key;  // empty: the right one
    Bytes sha;        // empty: the right one
    std::vector<Fault> first, second;
    bool fails;
    const base::Error* error;  // what it is, when given
    // Its length is also the expected number of rewinds. A wrong plaintext hash has none, since it
    // ends the download on the first host, while a wrong MAC or blob hash has one, for the move to
    // the second host.
    std::vector<bool> held_plaintext;  // at each rewind: whether the file held a try's plaintext
  } cases[] = {
      {"MAC fails on every host", Bytes(32, 7), {}, {}, {}, true, &ErrInvalidMediaHMAC, {false}},
      {"plaintext hash fails", {}, Bytes(32, 1), {}, {}, true, &ErrInvalidMediaSHA256, {}},
      {"blob hash fails on the first host", {}, {}, {Flip(5)}, {}, false, nullptr, {false}},
      {"cut on every try", {}, {}, std::vector<Fault>(5, cut), std::vector<Fault>(5, cut), true, nullptr,
       retries_then_next_host},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = "/o1/v/t62/unchecked" + std::to_string(n++);
    auto s = Serve({&one, &two}, path, kSize, n);
    one.Script(path, tc.first);
    two.Script(path, tc.second);
    auto record = s.record;
    if (!tc.media_key.empty()) record.set_mediakey(ToString(tc.media_key));
    if (!tc.sha.empty()) record.set_filesha256(ToString(tc.sha));
    auto os = media::OSFile::Open(dir_.File("unchecked"), true);
    ASSERT_TRUE(os.has_value());
    ASSERT_TRUE(os->Truncate(0).has_value());
    // Clears the count of the case before; otherwise its bytes could satisfy the wait before this
    // download has written anything.
    progress.Rewound();
    NotingFile f(std::move(*os), progress);
    auto r = c.DownloadToFile(ctx_, media::ProtoDownloadable(record), f);
    if (tc.fails) {
      ASSERT_FALSE(r.has_value());
      if (tc.error != nullptr) {
        EXPECT_TRUE(r.error().Is(*tc.error)) << r.error().Text();
      }
      // The download returned an error, so not even plaintext that was written and decrypted
      // correctly may remain.
      EXPECT_EQ(*f.Size(), 0u);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      Bytes back(kSize + 1);
      EXPECT_EQ(*f.ReadAt(back, 0), kSize);
      back.resize(kSize);
      EXPECT_EQ(back, s.plain);
    }
    // Has to hold before the loop, which indexes both lists with the same number.
    ASSERT_EQ(f.rewound_at.size(), tc.held_plaintext.size());
    for (size_t i = 0; i < f.rewound_at.size(); ++i) {
      SCOPED_TRACE(i);
      if (tc.held_plaintext[i]) {
        // A lower bound, because the first batch is guaranteed by the wait and later batches may
        // or may not have been written when the cut came.
        EXPECT_GE(f.rewound_at[i], kWritten);
      } else {
        EXPECT_EQ(f.rewound_at[i], 0u);
      }
    }
  }
}

// Goes through the rules that decide whether a download may start, how much it may fetch and when
// it must stop without asking another host.
TEST_F(MediaTest, RecordRulesCeilingPathsAndCancel) {
  MediaHost one, two;
  auto& c = Start({one.Hostname(), two.Hostname()});

  // A plaintext hash missing: the blob decrypts, then fails, and no other host is asked.
  auto s = Serve({&one, &two}, "/o1/v/t62/nohash", 1000, 3);
  s.record.clear_filesha256();
  auto r = c.Download(ctx_, media::ProtoDownloadable(s.record));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidMediaSHA256));
  EXPECT_EQ(Count(two, "/o1/v/t62/nohash"), 0);

  // A media key without the blob's hash: fetched as plain media.
  auto p = Serve({&one, &two}, "/o1/v/t62/plain", 1000, 4);
  // Replaces the encrypted blob under the same path with the plain bytes, while the record still
  // carries a media key.
  one.Put("/o1/v/t62/plain", p.plain);
  two.Put("/o1/v/t62/plain", p.plain);
  p.record.clear_fileencsha256();
  p.record.set_filesha256(ToString(media::SHA256Of(p.plain)));
  auto plain = c.Download(ctx_, media::ProtoDownloadable(p.record));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, p.plain);
  // Without the plaintext hash too, nothing is left to check plain media against, and the download
  // fails rather than hand out unchecked bytes.
  p.record.clear_filesha256();
  auto unhashed = c.Download(ctx_, media::ProtoDownloadable(p.record));
  ASSERT_FALSE(unhashed.has_value());
  EXPECT_TRUE(unhashed.error().Is(ErrInvalidUnencryptedMediaSHA256));

  // The caller's ceiling, by the announced length and while a chunked body streams; never retried elsewhere.
  auto big = Serve({&one, &two}, "/o1/v/t62/big", 300'000, 5);
  for (bool chunked : {false, true}) {
    // Covers both ways of noticing the excess: from the announced length before the body, and by
    // counting when no length is given.
    one.Script("/o1/v/t62/big", {Chunked(chunked)});
    ClearWaits();
    auto capped = c.Download(ctx_, media::ProtoDownloadable(big.record), media::DownloadOptions{.MaxBytes = 100'000});
    ASSERT_FALSE(capped.has_value());
    EXPECT_TRUE(capped.error().Is(media::ErrMediaTooLarge)) << capped.error().Text();
    auto f = media::OSFile::Open(dir_.File("big"), true);
    // The in-memory download above used up the script entry, so the file form needs its own.
    one.Script("/o1/v/t62/big", {Chunked(chunked)});
    auto capped_file =
        c.DownloadToFile(ctx_, media::ProtoDownloadable(big.record), *f, media::DownloadOptions{.MaxBytes = 100'000});
    ASSERT_FALSE(capped_file.has_value());
    EXPECT_TRUE(capped_file.error().Is(media::ErrMediaTooLarge));
    // Going over the ceiling is the caller's limit and not a fault of the host, so no retry is
    // made.
    EXPECT_TRUE(Waits().empty());
  }
  EXPECT_EQ(Count(two, "/o1/v/t62/big"), 0);
  auto fits = c.Download(ctx_, media::ProtoDownloadable(big.record),
                         media::DownloadOptions{.MaxBytes = big.enc.Blob.size()});
  ASSERT_TRUE(fits.has_value());

  // Direct paths from a peer: checked before any traffic.
  size_t before = one.Requests().size();
  // Fragment sign, backslash, space, control character and bytes outside ASCII share one error
  // that does not repeat the path. A path without its leading slash has an error of its own.
  struct {
    std::string path;
    std::string error;
  } paths[] = {
      {"/v/t62/a#b?x", "media direct path has invalid characters"},
      {"/v/t62/a\\b", "media direct path has invalid characters"},
      {"/v/t62/a b", "media direct path has invalid characters"},
      {"/v/t62/\x01", "media direct path has invalid characters"},
      {"/v/t62/\xc3\xa9", "media direct path has invalid characters"},
      {"v/t62/x", "media download path does not start with slash: v/t62/x"},
  };
  for (const auto& pc : paths) {
    auto bad = c.DownloadMediaWithOnlyPath(ctx_, pc.path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), pc.error);
  }
  WAWebProtobufsE2E::ImageMessage nopath;
  EXPECT_TRUE(c.Download(ctx_, media::ProtoDownloadable(nopath)).error().Is(ErrNoURLPresent));
  WAWebProtobufsE2E::ExtendedTextMessage text;
  auto unknown = c.Download(ctx_, media::ProtoDownloadable(text));
  EXPECT_TRUE(unknown.error().Is(ErrUnknownMediaType));
  EXPECT_EQ(unknown.error().Text(), "unknown media type WAWebProtobufsE2E.ExtendedTextMessage");
  WAWebProtobufsE2E::Message nothing;
  EXPECT_TRUE(c.DownloadAny(ctx_, nothing).error().Is(ErrNothingDownloadableFound));
  EXPECT_EQ(one.Requests().size(), before);

  // Thumbnails: by the record's schema name, under the link-thumbnail label.
  Bytes thumb = PatternBytes(3000, 8);
  auto thumb_key = Bytes(32, 4);
  // The download derives its keys with the same label, so a blob sealed under another media type
  // would fail the MAC check.
  auto thumb_enc = *media::encryptMediaWithKey(thumb, thumb_key, media::MediaLinkThumbnail);
  one.Put("/o1/v/t62/thumb", thumb_enc.Blob);
  WAWebProtobufsE2E::ExtendedTextMessage link;
  link.set_thumbnaildirectpath("/o1/v/t62/thumb?x=1");
  link.set_thumbnailsha256(ToString(thumb_enc.FileSHA256));
  link.set_thumbnailencsha256(ToString(thumb_enc.FileEncSHA256));
  link.set_mediakey(ToString(thumb_key));
  auto got_thumb = c.DownloadThumbnail(ctx_, media::DownloadableThumbnail(link));
  ASSERT_TRUE(got_thumb.has_value()) << got_thumb.error().Text();
  EXPECT_EQ(*got_thumb, thumb);
  EXPECT_TRUE(one.Requests().back().target.ends_with("&mms-type=thumbnail-link&__wa-mms="));
  // An image message has thumbnail fields, but no media type is assigned to its thumbnail, so it
  // is refused by its schema name.
  WAWebProtobufsE2E::ImageMessage image_thumb;
  auto no_thumb_type = c.DownloadThumbnail(ctx_, media::DownloadableThumbnail(image_thumb));
  EXPECT_TRUE(no_thumb_type.error().Is(ErrUnknownMediaType));
  EXPECT_EQ(no_thumb_type.error().Text(), "unknown media type 'ImageMessage'");

  // DownloadAny takes the image before the video.
  auto img = Serve({&one, &two}, "/o1/v/t62/any", 100, 6);
  WAWebProtobufsE2E::Message both;
  *both.mutable_imagemessage() = img.record;
  // Nothing is stored under the video's path, so choosing the video would fail instead of
  // returning the wrong bytes unnoticed.
  both.mutable_videomessage()->set_directpath("/o1/v/t62/video");
  auto any = c.DownloadAny(ctx_, both);
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  EXPECT_EQ(*any, img.plain);

  // A transport record with a key but no blob hash: the MAC check fails on every host.
  WAMediaTransport::WAMediaTransport_Integral fb;
  fb.set_directpath("/o1/v/t62/any?x=1");
  fb.set_mediakey(img.record.mediakey());
  fb.set_filesha256(img.record.filesha256());
  auto fb_r = c.DownloadFB(ctx_, fb, media::MediaImage);
  ASSERT_FALSE(fb_r.has_value());
  EXPECT_EQ(fb_r.error().Text(), "failed to download media from last host: invalid media hmac");

  // The caller's context ends during a wait: its error at once, no other host.
  auto slow = Serve({&one, &two}, "/o1/v/t62/slow", 100, 7);
  one.Script("/o1/v/t62/slow", {St(503), St(503)});
  auto [cctx, cancel] = ctx_.WithCancel();
  // Acts as a wait during which the caller gives up: it cancels the context and reports the wait
  // as cut short. The cancellation reaches cctx and leaves ctx_ usable.
  on_wait_ = [cancel](const base::Context&) {
    cancel();
    return false;
  };
  auto cancelled = c.Download(cctx, media::ProtoDownloadable(slow.record));
  // Removed again so that later waits complete.
  on_wait_ = nullptr;
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error().Text();
  // Two refusals were scripted but one request arrived: the download stopped in the wait after the
  // first and never made the retry.
  EXPECT_EQ(Count(one, "/o1/v/t62/slow"), 1);
  EXPECT_EQ(Count(two, "/o1/v/t62/slow"), 0);
}

TEST_F(MediaTest, FailedUploadsLeaveNoFileAndNoCredentials) {
  base::sqlite::testing::TempDir tmp;
  const std::string tmp_dir = tmp.File("");
  // Points temporary files at a directory of this test's own, so a leftover can come from no other
  // process. It has to be set before the first upload creates a file.
  testkit::ScopedEnv env("TMPDIR", tmp_dir.c_str());
  MediaHost host;
  auto& c = Start({host.Hostname()});
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_dir)) {
      // Counts the files that the client names itself; the ones the test opens as "w" and "r" in
      // the same directory do not match.
      n += e.path().filename().string().starts_with("pellix-upload-");
    }
    return n;
  };
  Bytes data = PatternBytes(50'000, 9);
  host.SetUploadStatus(500);
  media::BytesReader reader(data);
  // With nullptr for the temporary file, the client makes and removes its own, which is what the
  // leftover count checks.
  auto failed = c.UploadReader(ctx_, reader, nullptr, media::MediaVideo);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "upload failed with status code 500");
  EXPECT_EQ(leftovers(), 0);
  auto failed_mem = c.Upload(ctx_, data, media::MediaVideo);
  EXPECT_EQ(failed_mem.error().Text(), "upload failed with status code 500");
  // A reader that throws part way ends the upload with the reading error, before anything is posted.
  class Throwing final : public media::Reader {
   public:
    explicit Throwing(ByteView data) : in_(data) {}
    base::Result<size_t> Read(std::span<uint8_t> out) override {
      // Three reads of at most 1000 bytes succeed and the fourth throws, so encryption has begun
      // but most of the 50,000 bytes are missing.
      if (++reads_ > 3) throw std::runtime_error("device unplugged");
      return in_.Read(out.first(std::min<size_t>(out.size(), 1000)));
    }

   private:
    media::BytesReader in_;
    int reads_ = 0;
  };
  // Taken after the two refused uploads. No request may be added to it until the last upload of
  // this part, through all the throwing readers and files.
  const size_t posts = host.Requests().size();
  Throwing throwing(data);
  auto thrown = c.UploadReader(ctx_, throwing, nullptr, media::MediaVideo);
  ASSERT_FALSE(thrown.has_value());
  // The exception does not leave UploadReader: it becomes an error value with each layer's prefix
  // in front.
  EXPECT_EQ(thrown.error().Text(), "failed to encrypt file: failed to read file: reader panicked: device unplugged");
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(host.Requests().size(), posts);
  // A caller's temporary file that throws, when the blob is written into it or when the upload reads it back: the
  // upload ends with that error, nothing is posted, and no thread of the stream is left.
  class ThrowingFile final : public media::File {
   public:
    ThrowingFile(media::OSFile f, bool on_write) : f_(std::move(f)), on_write_(on_write) {}
    base::Result<size_t> Read(std::span<uint8_t> out) override {
      // Fires when the finished blob is read back for sending, since encryption writes to the file
      // and reads from the other reader.
      if (!on_write_) throw std::runtime_error("file gone");
      return f_.Read(out);
    }
    base::Result<size_t> ReadAt(std::span<uint8_t> out, uint64_t offset) override { return f_.ReadAt(out, offset); }
    base::Result<uint64_t> Seek(int64_t offset, int whence) override { return f_.Seek(offset, whence); }
    base::Result<uint64_t> Size() override { return f_.Size(); }
    base::Status Truncate(uint64_t size) override { return f_.Truncate(size); }
    base::Status Write(ByteView data) override { return f_.Write(data); }
    bool HasWriteAt() const override { return true; }
    base::Status WriteAt(ByteView data, uint64_t offset) override {
      // The write at offset 0 goes through, so the failure comes when the stream is already under
      // way.
      if (on_write_ && offset > 0) throw std::runtime_error("file gone");
      return f_.WriteAt(data, offset);
    }

   private:
    media::OSFile f_;
    const bool on_write_;
  };
  // The host accepts uploads again, so a failure below can come from the throwing file alone.
  host.SetUploadStatus(200);
  // Measured after the earlier uploads, when the number has settled, so threads that live on from
  // them are part of the baseline.
  const int threads_before = testkit::SettledThreadBaseline();
  for (bool on_write : {true, false}) {
    SCOPED_TRACE(on_write ? "write" : "read");
    auto temp = media::OSFile::Open(tmp.File(on_write ? "w" : "r"), true);
    ASSERT_TRUE(temp.has_value());
    ThrowingFile file(std::move(*temp), on_write);
    media::BytesReader plain(data);
    auto r = c.UploadReader(ctx_, plain, &file, media::MediaVideo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), on_write ? "failed to encrypt file: failed to write file: writer panicked: file gone"
                                         : "failed to execute request: reader panicked: file gone");
    // A thread may need a moment to end after the call has returned, so the count is polled. Fewer
    // threads than before are fine.
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= threads_before; }));
  }
  // In the read case the error comes from executing the request, yet the host has recorded none.
  EXPECT_EQ(host.Requests().size(), posts);
  media::BytesReader again(data);
  ASSERT_TRUE(c.UploadReader(ctx_, again, nullptr, media::MediaVideo).has_value());
  EXPECT_EQ(leftovers(), 0);

  // A host that is gone: the transport error names neither the URL's query nor the credentials.
  hosts_ = {"localhost:1"};
  // Far past the record's 3600 s, so the next upload asks again and gets the host that cannot be
  // reached.
  Internals(c).media().SetClock(std::make_shared<base::TestClock>(base::Time::Unix(4'000'000'000)));  // expired
  auto gone = c.Upload(ctx_, data, media::MediaVideo);
  ASSERT_FALSE(gone.has_value());
  // Only the method and the host name appear. The path, the query with its credentials and even
  // the port are left out.
  EXPECT_TRUE(gone.error().Text().starts_with("failed to execute request: POST localhost: ")) << gone.error().Text();
  EXPECT_EQ(gone.error().Text().find("AUTHSECRET"), std::string::npos);
  EXPECT_EQ(gone.error().Text().find("token"), std::string::npos);
  auto del = c.DeleteMedia(ctx_, media::MediaVideo, "/x", Bytes(32, 1), "");
  EXPECT_EQ(del.error().Text().find("AUTHSECRET"), std::string::npos);
  EXPECT_FALSE(LogsMention("AUTHSECRET"));
}

// Covers how long a connection record is used, how answers of a wrong shape are reported, and what
// transfers do with a record that lists no hosts.
TEST_F(MediaTest, MediaConnectionRefreshRules) {
  MediaHost host;
  auto& c = Start({host.Hostname()}, 0);
  auto& m = Internals(c).media();
  // A time to live of 0: every use asks again. (The clock moves on between uses.)
  ASSERT_TRUE(m.refreshMediaConn(ctx_, false).has_value());
  // The record expires at the very moment it was fetched, so the clock has to move on for the next
  // use to count as later.
  std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(m.refreshMediaConn(ctx_, false).has_value());
  EXPECT_EQ(queries_.load(), 2);
  // Whether this call asks again or not makes no difference to the fields checked below, because
  // the service gives the same answer each time.
  auto conn = m.refreshMediaConn(ctx_, false);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->Auth, kAuth);
  EXPECT_EQ((*conn)->AuthTTL, 21600);
  EXPECT_EQ((*conn)->MaxBuckets, 12);
  ASSERT_EQ((*conn)->Hosts.size(), 1u);

  // Answers of other shapes, one after another; a failure leaves no record behind.
  std::atomic<int> shape{0};
  // Takes the place of the route set by Start. The shape is atomic because the handler reads it
  // while the test changes it.
  service_.Route({"w:m", "set", "media_conn"}, [&](testkit::ScriptedSession& s, const Node& n) {
    queries_++;
    // A complete set of attributes. Shape 1 does without three of them, and its error has to name
    // all three together.
    binary::AttrMap attrs{{"auth", std::string("a")}, {"ttl", std::string("3600")}, {"auth_ttl", std::string("1")},
                          {"max_buckets", std::string("1")}};
    switch (shape.load()) {
      case 0:
        s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"other", {}, {}}}));
        break;
      case 1:
        s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"media_conn", {{"auth", std::string("a")}}, {}}}));
        break;
      case 2:
        s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"media_conn", attrs, NodeList{Node{"host", {}, {}}}}}));
        break;
      case 3:
        s.Send(testkit::ScriptedService::Result(
            n, NodeList{Node{"media_conn", attrs,
                             NodeList{Node{"host", {{"hostname", std::string("h1")}}, {}}, Node{"odd", {}, {}},
                                      Node{"host", {{"hostname", std::string("h2")}}, {}}}}}));
        break;
      default:
        s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"media_conn", attrs, {}}}));
    }
  });
  // The refresh is not forced, so it queries just because no valid record is held: the first had a
  // time to live of 0, and a failed answer is not kept.
  auto expect_error = [&](int which, const std::string& text) {
    shape = which;
    auto r = m.refreshMediaConn(ctx_, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), text);
  };
  expect_error(0, "failed to query media connections: unexpected child tag");
  expect_error(1, "failed to parse media connections: [didn't find required attribute 'ttl' didn't find required "
                  "attribute 'auth_ttl' didn't find required attribute 'max_buckets']");
  expect_error(2, "failed to parse media connection host: [didn't find required attribute 'hostname']");
  shape = 3;
  int before = queries_.load();
  auto hosts = m.refreshMediaConn(ctx_, false);
  ASSERT_TRUE(hosts.has_value());
  // Exactly one more query, although the earlier answers carried a time to live of 3600 s.
  EXPECT_EQ(queries_.load(), before + 1);  // the failure before left nothing cached
  ASSERT_EQ((*hosts)->Hosts.size(), 2u);
  EXPECT_EQ((*hosts)->Hosts[1].Hostname, "h2");
  // An unknown child is logged and skipped; the hosts on both sides of it are kept in their order.
  EXPECT_EQ(lines_->Count("Unexpected child in media_conn element: <odd/>"), 1);

  // No hosts at all: an error for every transfer, never an empty success.
  shape = 4;
  ASSERT_TRUE(m.refreshMediaConn(ctx_, true).has_value());
  EXPECT_TRUE(c.Upload(ctx_, AsBytes("x"), media::MediaImage).error().Is(media::ErrNoMediaHosts));
  EXPECT_TRUE(c.DeleteMedia(ctx_, media::MediaImage, "/x", Bytes(32), "").error().Is(media::ErrNoMediaHosts));
  EXPECT_TRUE(c.DownloadMediaWithOnlyPath(ctx_, "/x").error().Is(media::ErrNoMediaHosts));
}

TEST_F(MediaTest, StickerPackMetadata) {
  MediaHost host;
  // No media hosts are needed here: the request goes to the static host set on the next line.
  auto& c = Start({});
  c.MediaStaticHost = host.Hostname();
  struct {
    std::string body;
    // Compared as a beginning, since the decoder's own message follows the colon. Empty means that
    // the pack is parsed.
    std::string error;
  } cases[] = {
      {R"([{"sticker-pack-id":"p 1","name":"N","stickers":[{"direct-path":"/v/t","media-key":"AQI="}]},{"name":"2"}])", ""},
      {"[]", "no sticker pack found in response"},
      {"{", "failed to decode response: "},
  };
  for (const auto& tc : cases) {
    host.Put("/sticker", AsBytes(tc.body));
    auto pack = c.FetchStickerPack(ctx_, "p 1&x");
    // The ID is escaped as a query value: "p 1&x" becomes "p+1%26x", so its ampersand cannot start
    // a parameter of its own.
    EXPECT_EQ(host.Requests().back().target, "/sticker?lottie=1&cat=sticker_pack_data&id=p+1%26x&lg=en");
    if (tc.error.empty()) {
      ASSERT_TRUE(pack.has_value()) << pack.error().Text();
      // The body holds two packs and the first one is returned.
      EXPECT_EQ(pack->Name, "N");
      ASSERT_EQ(pack->Stickers.size(), 1u);
      EXPECT_EQ(pack->Stickers[0]->GetMediaKey(), "\x01\x02");
      // The temporary wrapper lives until the end of the full expression, long enough for
      // GetMediaType to look at it.
      EXPECT_EQ(media::GetMediaType(std::make_unique<media::StickerPackItemDownloadable>(*pack->Stickers[0]).get()),
                media::MediaImage);
    } else {
      ASSERT_FALSE(pack.has_value());
      EXPECT_TRUE(pack.error().Text().starts_with(tc.error)) << pack.error().Text();
    }
  }
  host.Script("/sticker", {St(404)});
  EXPECT_TRUE(media::IsDownloadHTTPError(c.FetchStickerPack(ctx_, "p").error(), media::ErrMediaDownloadFailedWith404));
}

// Compares the two directions in this mode: uploads choose the last host listed, while downloads
// begin with the first.
TEST_F(MediaTest, MessengerModeUsesTheLastHostAndItsPaths) {
  MediaHost one, two;
  auto& c = Start({one.Hostname(), two.Hostname()});
  // Read by the dial alone, which has happened; the media requests read it from here on.
  c.MessengerConfig = MessengerConfig{.UserAgent = "MsgrUA", .BaseURL = "", .WebsocketURL = ""};
  auto audio = c.Upload(ctx_, AsBytes("voice"), media::MediaAudio);
  ASSERT_TRUE(audio.has_value()) << audio.error().Text();
  EXPECT_TRUE(one.Requests().empty());
  ASSERT_EQ(two.Requests().size(), 1u);
  // Audio goes under "ptt", and encrypted uploads get the "/wa-msgr" prefix, which the newsletter
  // path below does not.
  EXPECT_TRUE(two.Requests()[0].target.starts_with("/wa-msgr/mms/ptt/" + media::URLBase64(audio->FileEncSHA256) + "?"));
  // The configured user agent is left out of uploads, although the download further down sends it.
  EXPECT_EQ(two.Requests()[0].headers.count("user-agent"), 0u);
  auto news = c.UploadNewsletter(ctx_, AsBytes("voice"), media::MediaAudio);
  ASSERT_TRUE(news.has_value());
  EXPECT_TRUE(two.Requests().back().target.starts_with("/newsletter/newsletter-ptt/"));
  // Downloads still go host by host, with the Messenger user agent.
  auto s = Serve({&one, &two}, "/o1/v/t62/msgr", 10, 1);
  ASSERT_TRUE(c.Download(ctx_, media::ProtoDownloadable(s.record)).has_value());
  EXPECT_EQ(one.Requests().back().headers["user-agent"], "MsgrUA");
}

// Transfers one after another share the kept connection; one that fails mid-body leaves it, and its retry and the
// transfers after it share a new one.
TEST_F(MediaTest, KeptConnectionCarriesTheNextTransfers) {
  MediaHost host;
  auto& c = Start({host.Hostname()});
  auto up = c.Upload(ctx_, PatternBytes(300'000, 3), media::MediaImage);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  auto s = Serve({&host}, "/o1/v/t62/kept", 70'000, 4);
  ASSERT_TRUE(c.Download(ctx_, media::ProtoDownloadable(s.record)).has_value());
  host.Script("/o1/v/t62/kept", {Cut(1000)});
  auto again = c.Download(ctx_, media::ProtoDownloadable(s.record));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, s.plain);
  ASSERT_TRUE(c.Download(ctx_, media::ProtoDownloadable(s.record)).has_value());
  std::vector<uint64_t> connections;
  for (const auto& r : host.Requests()) connections.push_back(r.connection);
  // The requests in order: the upload, a download and the download that is cut, all on connection
  // 1; then its retry and the last download on connection 2.
  EXPECT_EQ(connections, (std::vector<uint64_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(Waits(), (std::vector<milliseconds>{std::chrono::seconds(1)}));
}

// In-memory uploads reuse the last blob's buffer: each, larger or smaller than the one before, after a refused one
// too, sends exactly its own blob.
TEST_F(MediaTest, UploadsOneAfterAnotherSendTheirOwnBlobs) {
  MediaHost host;
  auto& c = Start({host.Hostname()});
  int seed = 10;
  // The sizes go down, to nothing, up beyond the first and down again, so a buffer kept at the
  // wrong length would send too much or too little.
  for (size_t size : {size_t{300'000}, size_t{1000}, size_t{0}, size_t{300'017}, size_t{70'001}}) {
    SCOPED_TRACE(size);
    const Bytes plain = PatternBytes(size, seed++);
    if (size == 1000) {
      // A refused upload of 200,000 bytes comes right before the one of 1000, so the small blob
      // follows a larger one that never succeeded.
      host.SetUploadStatus(500);
      EXPECT_FALSE(c.Upload(ctx_, PatternBytes(200'000, 1), media::MediaImage).has_value());
      host.SetUploadStatus(200);
    }
    auto up = c.Upload(ctx_, plain, media::MediaImage);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    // For 1000 bytes this is 16 * (62 + 1) + 10 = 1018. Bytes left over from a larger blob would
    // make the body longer.
    EXPECT_EQ(host.Requests().back().body_size, 16 * (size / 16 + 1) + 10);
    EXPECT_EQ(media::SHA256Of(*host.Blob(host.Stored().back())), up->FileEncSHA256);
    const auto record = RecordOf<WAWebProtobufsE2E::ImageMessage>(*up);
    auto down = c.Download(ctx_, media::ProtoDownloadable(record));
    ASSERT_TRUE(down.has_value()) << down.error().Text();
    EXPECT_EQ(*down, plain);
  }
}

TEST_F(MediaTest, ConcurrentUploadsShareOneQuery) {
  MediaHost host;
  auto& c = Start({host.Hostname()});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { ok += c.Upload(ctx_, PatternBytes(1000, i), media::MediaImage).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  // Neither thread finds a record at the start, so the one that comes second has to use the first
  // one's query instead of sending its own.
  EXPECT_EQ(queries_.load(), 1);
}

// The included file supplies the string literal itself, which is why the semicolon stands on a
// line of its own after it.
const char* kVectors =
#include "pellix/media/testdata/media_vectors.inc"
    ;

TEST_F(MediaTest, RetryReceiptAndNotification) {
  MediaHost host;
  auto& c = Start({host.Hostname()});
  // The independent vector: key, IV and sealed payload.
  std::string line = kVectors;
  // Cuts the text to begin at the "retry" line. Without a match, find gives npos and adding 1
  // wraps to 0, which keeps the whole text and leaves the field checks to fail.
  line = line.substr(line.find("\nretry|") + 1);
  std::vector<std::string> f;
  // Splits one line at the bars, keeping empty fields, and stops at the line's end or the end of
  // the text.
  for (size_t at = 0; at <= line.size();) {
    size_t bar = line.find_first_of("|\n", at);
    f.push_back(line.substr(at, bar - at));
    if (bar == std::string::npos || line[bar] == '\n') break;
    at = bar + 1;
  }
  // The tag, the media key, the message ID, the derived key, the IV and the sealed payload, in
  // this order.
  ASSERT_EQ(f.size(), 6u);
  Bytes media_key = *FromHex(f[1]);
  const std::string id = f[2];
  Bytes key = *FromHex(f[3]);
  // The IV is passed in so that the output can be compared byte for byte; the receipts sent below
  // choose their own.
  auto sealed = media::encryptMediaRetryReceiptWithIV(id, media_key, *FromHex(f[4]));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(Hex(*sealed), f[5]);

  types::MessageInfo one_to_one;
  one_to_one.ID = id;
  one_to_one.Chat = types::JID{"15550002", 0, 0, 0, "s.whatsapp.net"};
  one_to_one.Sender = one_to_one.Chat;
  types::MessageInfo group = one_to_one;
  group.Chat = types::JID{"120363", 0, 0, 0, "g.us"};
  group.IsGroup = true;
  group.IsFromMe = true;
  ASSERT_TRUE(c.SendMediaRetryReceipt(ctx_, one_to_one, media_key).has_value());
  ASSERT_TRUE(c.SendMediaRetryReceipt(ctx_, group, media_key).has_value());
  std::vector<Node> receipts;
  ASSERT_TRUE(testkit::Eventually([&] {
    // Each poll scans the whole list again, so what the last poll found must go first or it would
    // be counted twice.
    receipts.clear();
    for (const auto& n : service_.Session(0)->Received()) {
      if (n.Tag == "receipt" && n.AttrGetter().OptionalString("type") == "server-error") receipts.push_back(n);
    }
    return receipts.size() == 2;
  }));
  Bytes ivs[2];
  for (int i = 0; i < 2; ++i) {
    const Node& r = receipts[i];
    auto ag = r.AttrGetter();
    EXPECT_EQ(ag.String("id"), id);
    // Both receipts go to this account and not to the chat, which is named in the <rmr> child
    // instead.
    EXPECT_EQ(ag.JID("to").String(), "15550001@s.whatsapp.net");
    const auto& children = r.GetChildren();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].Tag, "encrypt");
    ASSERT_EQ(children[0].GetChildren().size(), 2u);
    EXPECT_EQ(children[0].GetChildren()[0].Tag, "enc_p");
    EXPECT_EQ(children[0].GetChildren()[1].Tag, "enc_iv");
    EXPECT_EQ(children[1].Tag, "rmr");
    auto rg = children[1].AttrGetter();
    EXPECT_EQ(rg.JID("jid"), i == 0 ? one_to_one.Chat : group.Chat);
    EXPECT_EQ(rg.Bool("from_me"), i == 1);
    // The participant is needed just for the group, where the chat does not identify the sender.
    EXPECT_EQ(children[1].Attrs.count("participant"), i == 1 ? 1u : 0u);
    ivs[i] = std::get<Bytes>(children[0].GetChildren()[1].Content);
    ASSERT_EQ(ivs[i].size(), 12u);
    // The message ID is the additional authenticated data, so the payload opens with the right ID
    // alone. The key is the one from the vector, since both use the same media key.
    auto opened = gcmutil::Decrypt(key, ivs[i], std::get<Bytes>(children[0].GetChildren()[0].Content), AsBytes(id));
    ASSERT_TRUE(opened.has_value());
    // The protobuf encoding by hand: 0x0a is field 1 with a length, followed by the length and the
    // ID. One length byte is enough for an ID shorter than 128 bytes.
    Bytes want{0x0a, static_cast<uint8_t>(id.size())};
    want.insert(want.end(), id.begin(), id.end());
    EXPECT_EQ(*opened, want);
  }
  // Both payloads are sealed under the same key, and GCM does not allow an IV to be used twice
  // with one key.
  EXPECT_NE(ivs[0], ivs[1]);

  // Notifications become events; one that cannot be parsed is only logged.
  auto note = [&](NodeList children) {
    return Node{"notification",
                {{"type", std::string("mediaretry")}, {"id", id}, {"t", std::string("1700000000")},
                 {"from", types::JID{"15550001", 0, 0, 0, "s.whatsapp.net"}}},
                std::move(children)};
  };
  Node rmr{"rmr", {{"jid", group.Chat}, {"from_me", std::string("false")}, {"participant", one_to_one.Chat}}, {}};
  // The payload and IV are arbitrary bytes. They have to arrive in the event as they are, since
  // nothing is decrypted on the way.
  ASSERT_TRUE(service_.Inject(note({Node{"encrypt", {}, NodeList{Node{"enc_p", {}, Bytes{1, 2}}, Node{"enc_iv", {}, Bytes{3}}}}, rmr})));
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.MediaRetry") == 1; }));
  // Has neither an <encrypt> nor an <error> child, so parsing fails.
  ASSERT_TRUE(service_.Inject(note({rmr})));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Failed to parse media retry notification:") == 1; }));
  const events::MediaRetry* got = nullptr;
  // The copy has to stay in scope, because got points to an event inside it.
  auto all = events_->All();
  for (const auto& e : all) {
    if (auto* m = e.As<events::MediaRetry>()) got = m;
  }
  ASSERT_NE(got, nullptr);
  // The length is given explicitly so that the expected value is exactly these two bytes.
  EXPECT_EQ(got->Ciphertext, std::string("\x01\x02", 2));
  EXPECT_EQ(got->IV, "\x03");
  EXPECT_EQ(got->MessageID, id);
  EXPECT_EQ(got->Timestamp.Unix(), 1700000000);
  EXPECT_EQ(got->ChatID, group.Chat);
  EXPECT_EQ(got->SenderID, one_to_one.Chat);
  EXPECT_FALSE(got->FromMe);
  EXPECT_EQ(got->Error, nullptr);
}

TEST(MediaRetryParse, Cases) {
  types::JID chat{"1", 0, 0, 0, "s.whatsapp.net"};
  Node rmr{"rmr", {{"jid", chat}, {"from_me", std::string("true")}}, {}};
  Node enc{"encrypt", {}, NodeList{Node{"enc_p", {}, Bytes{9}}, Node{"enc_iv", {}, Bytes{8}}}};
  auto make = [](binary::AttrMap attrs, NodeList children) { return Node{"notification", std::move(attrs), std::move(children)}; };
  binary::AttrMap base{{"t", std::string("5")}, {"id", std::string("M1")}};
  struct {
    const char* name;
    Node node;
    std::string error;  // empty: parsed
    // The expected error code; unset means that the result must carry a ciphertext and no error.
    std::optional<int64_t> code;
  } cases[] = {
      {"error code", make(base, {rmr, Node{"error", {{"code", std::string("2")}}, {}}, enc}), "", 2},
      {"error without code", make(base, {rmr, Node{"error", {}, {}}}), "", 0},
      {"ciphertext", make(base, {rmr, enc}), "", std::nullopt},
      {"no rmr", make(base, {enc}), "missing <rmr> element in retry notification", std::nullopt},
      {"no id", make({{"t", std::string("5")}}, {rmr, enc}), "[didn't find required attribute 'id']", std::nullopt},
      {"rmr without jid", make(base, {Node{"rmr", {{"from_me", std::string("true")}}, {}}, enc}),
       "missing attributes in <rmr> tag: [didn't find required JID attribute 'jid']", std::nullopt},
      {"text in enc_p", make(base, {rmr, Node{"encrypt", {}, NodeList{Node{"enc_p", {}, std::string("text")}, Node{"enc_iv", {}, Bytes{8}}}}}),
       "missing <enc_p> element in retry notification M1", std::nullopt},
      {"no enc_iv", make(base, {rmr, Node{"encrypt", {}, NodeList{Node{"enc_p", {}, Bytes{9}}}}}),
       "missing <enc_iv> element in retry notification M1", std::nullopt},
  };
  // Calls the parser directly on built nodes. An <error> child wins: the first case also has a
  // ciphertext, which must be dropped, and an <error> without a code counts as code 0.
  for (const auto& c : cases) {
    auto r = media::parseMediaRetryNotification(c.node);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->FromMe);
    if (c.code) {
      ASSERT_NE(r->Error, nullptr) << c.name;
      EXPECT_EQ(r->Error->Code, *c.code);
      EXPECT_TRUE(r->Ciphertext.empty());
    } else {
      EXPECT_EQ(r->Error, nullptr);
      EXPECT_EQ(r->Ciphertext, "\x09");
      EXPECT_EQ(r->IV, "\x08");
    }
  }
}

TEST(MediaRetryAfter, Values) {
  base::Time now = base::Time::Unix(1956528000);  // Thu, 01 Jan 2032 00:00:00 GMT
  struct {
    std::string value;
    // Unset means that the value cannot be used and the caller keeps its own wait, which differs
    // from zero, a retry without waiting. Whole seconds and the one GMT date form are read; a past
    // date gives zero, while negative, fractional and empty values and the older date form with a
    // two-digit year are refused.
    std::optional<milliseconds> want;
  } cases[] = {
      {"7", std::chrono::seconds(7)},
      {"0", milliseconds(0)},
      {"Thu, 01 Jan 2032 00:01:00 GMT", std::chrono::seconds(60)},
      {"Wed, 31 Dec 2031 23:59:00 GMT", milliseconds(0)},
      {"Thu, 01 Foo 2032 00:01:00 GMT", std::nullopt},
      {"Thursday, 01-Jan-32 00:01:00 GMT", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media::parseRetryAfter(c.value, now), c.want) << c.value;
}

}  // namespace
}  // namespace pellix::testing
