// Uploads (encrypted, and plain for newsletters) to the first media host, and deletions.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "pellix/media/blob.h"
#include "pellix/media/cbc_stream.h"
#include "pellix/media/errors.h"
#include "pellix/media/hashing.h"
#include "pellix/media/media.h"
#include "pellix/store/device.h"

namespace pellix::media {

namespace {

// Parameters in key order, as the hosts expect them.
std::string EncodeQuery(std::map<std::string, std::string> params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // The separator goes in front of each pair but the first, so {auth: a, token: t} gives
    // auth=a&token=t, and an empty map gives an empty string.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// An empty origin sends neither header. Otherwise both come from the one string, the Referer with
// a slash added.
void AddOrigin(HTTPRequest& req, const std::string& origin) {
  if (origin.empty()) return;
  req.Headers.emplace_back("Origin", origin);
  req.Headers.emplace_back("Referer", origin + "/");
}

// The host's answer fills the four text fields it names; the local fields stay as computed.
base::Status DecodeUploadAnswer(const std::string& body, UploadResponse& record) {
  boost::system::error_code ec;
  // This overload reports malformed JSON through ec instead of throwing, so a bad answer becomes
  // an ordinary error.
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  const auto* obj = v.if_object();
  if (obj == nullptr) return base::Fail(base::Error::New("upload answer is not a JSON object"));
  struct {
    const char* key;
    std::string* field;
  } fields[] = {{"url", &record.URL}, {"direct_path", &record.DirectPath}, {"handle", &record.Handle},
                {"object_id", &record.ObjectID}};
  // Fields are written as they are found, so an answer that fails on a later key has already
  // changed the record; rawUpload then returns the error and drops its copy.
  for (const auto& f : fields) {
    auto it = obj->find(f.key);
    // A missing key or a JSON null leaves the field as it was. A value of another type fails the
    // whole answer.
    if (it == obj->end() || it->value().is_null()) continue;
    const auto* s = it->value().if_string();
    if (s == nullptr) return base::Fail(base::Error::New(fmt::format("upload answer field {} is not a string", f.key)));
    *f.field = std::string(*s);
  }
  return base::Ok();
}

}  // namespace

// Builds the whole encrypted blob in memory, in the buffer taken from spare_blob_, and sends it
// through rawUpload. UploadReader does the same work through a file instead.
base::Result<UploadResponse> Media::Upload(const base::Context& ctx, ByteView plaintext, const MediaType& type) {
  auto enc = encryptMedia(plaintext, type, spare_blob_.Take(), &workers_);
  if (!enc) return base::Fail(enc.error());
  UploadResponse record;
  record.FileLength = enc->FileLength;
  record.MediaKey = enc->MediaKey;
  record.FileSHA256 = enc->FileSHA256;
  record.FileEncSHA256 = enc->FileEncSHA256;
  BytesReader body(enc->Blob);
  // The token is a view of enc's own hash, not of the record's, because record is moved away in
  // this same call.
  auto uploaded = rawUpload(ctx, body, enc->Blob.size(), enc->FileEncSHA256, type, false, std::move(record));
  // The request body is read from this blob, so the buffer goes back only once rawUpload has
  // returned. It goes back after a failed upload too.
  spare_blob_.Give(std::move(enc->Blob));
  return uploaded;
}

// The URL holds the hash of the ciphertext and the request states its size, and both are known
// only after the last byte is encrypted. So the blob is first written to a file, then sent from
// it.
base::Result<UploadResponse> Media::UploadReader(const base::Context& ctx, Reader& plaintext, File* temp_file,
                                                 const MediaType& type) {
  UploadResponse record;
  record.MediaKey = RandomBytes(32);
  MediaKeys keys = getMediaKeys(record.MediaKey, type);
  // Both stay empty when the caller brings a file, which is then left for the caller to remove.
  // Otherwise they live until rawUpload has returned, as the body is read from the file until
  // then.
  std::optional<OSFile> own;
  std::optional<RemoveOnExit> remove;
  if (temp_file == nullptr) {
    auto created = OSFile::CreateTemp("pellix-upload-*");
    if (!created) return base::Fail(base::Error::Wrap("failed to create temporary file", created.error()));
    own.emplace(std::move(*created));
    remove.emplace(own->Path());
    temp_file = &*own;
  }
  auto streamed = EncryptStream(keys.cipherKey, keys.iv, keys.macKey, plaintext, *temp_file);
  if (!streamed) return base::Fail(base::Error::Wrap("failed to encrypt file", streamed.error()));
  record.FileSHA256 = streamed->FileSHA256;
  record.FileEncSHA256 = streamed->FileEncSHA256;
  record.FileLength = streamed->FileLength;
  // The body is read from the file's current position, which encryption may have left behind the
  // last byte written.
  if (auto s = temp_file->Seek(0, SEEK_SET); !s) {
    return base::Fail(base::Error::Wrap("failed to seek to start of temporary file", s.error()));
  }
  // A copy of its own: record is moved in the call below, and the order in which arguments are set
  // up is not fixed, so a view into record could be taken too late.
  Bytes token = record.FileEncSHA256;
  // The body's size is the blob's length, not the file's, so older bytes behind the blob in a
  // caller's file are not sent.
  return rawUpload(ctx, *temp_file, streamed->BlobLength, token, type, false, std::move(record));
}

// Newsletter media goes out unencrypted: MediaKey and FileEncSHA256 stay empty, and the hash of
// the plain bytes serves as the token.
base::Result<UploadResponse> Media::UploadNewsletter(const base::Context& ctx, ByteView data, const MediaType& type) {
  UploadResponse record;
  record.FileLength = data.size();
  record.FileSHA256 = SHA256Of(data);
  BytesReader body(data);
  Bytes token = record.FileSHA256;
  return rawUpload(ctx, body, data.size(), token, type, true, std::move(record));
}

// Reads the data twice, once to hash and count it for the URL and the size, once to send it. It
// must stand at its start on entry and give the same bytes both times.
base::Result<UploadResponse> Media::UploadNewsletterReader(const base::Context& ctx, ReadSeeker& data,
                                                           const MediaType& type) {
  UploadResponse record;
  Sha256 hash;
  Bytes buf(kStreamPiece);
  for (;;) {
    auto n = data.Read(buf);
    if (!n) return base::Fail(base::Error::Wrap("failed to hash data", n.error()));
    if (*n == 0) break;
    hash.Update(ByteView(buf.data(), *n));
    record.FileLength += *n;
  }
  record.FileSHA256 = hash.Sum();
  if (auto s = data.Seek(0, SEEK_SET); !s) return base::Fail(base::Error::Wrap("failed to seek to start of data", s.error()));
  Bytes token = record.FileSHA256;
  return rawUpload(ctx, data, record.FileLength, token, type, true, std::move(record));
}

// The common end of the four uploads. The record arrives with the locally computed fields set and
// leaves with the host's fields added; token_hash appears in the URL both as the last path segment
// and as the token parameter.
base::Result<UploadResponse> Media::rawUpload(const base::Context& ctx, Reader& data, uint64_t size,
                                              ByteView token_hash, const MediaType& type, bool newsletter,
                                              UploadResponse record) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return base::Fail(base::Error::Wrap("failed to refresh media connections", conn.error()));
  // Both front() and back() below need at least one host.
  if ((*conn)->Hosts.empty()) return base::Fail(ErrNoMediaHosts);
  HostSettings hs = settings_();
  std::string token = URLBase64(token_hash);
  std::string mms = mediaTypeToMMSType(type);
  std::string prefix = "mms";
  // For audio the path begins mms/audio, with Messenger wa-msgr/mms/ptt. The newsletter step comes
  // second, so it replaces either prefix but keeps the renamed type: newsletter/newsletter-audio,
  // or newsletter/newsletter-ptt with Messenger.
  if (hs.Messenger) {
    if (mms == "audio") mms = "ptt";
    prefix = "wa-msgr/mms";
  }
  if (newsletter) {
    mms = "newsletter-" + mms;
    prefix = "newsletter";
  }
  const auto& host = hs.Messenger ? (*conn)->Hosts.back() : (*conn)->Hosts.front();
  HTTPRequest req{.Method = "POST",
                  .URL = fmt::format("https://{}/{}/{}/{}?{}", host.Hostname, prefix, mms, token,
                                     EncodeQuery({{"auth", (*conn)->Auth}, {"token", token}})),
                  .Headers = {},
                  .Body = &data,
                  .BodySize = size};
  AddOrigin(req, hs.Origin);
  auto res = Perform(ctx, req, transferOptions());
  if (!res) return base::Fail(base::Error::Wrap("failed to execute request", res.error()));
  // Perform returns an answer of whatever status, so the check is made here. The text names the
  // status alone, as the URL carries the auth.
  if (res->Status != 200) return base::Fail(base::Error::New(fmt::format("upload failed with status code {}", res->Status)));
  if (auto s = DecodeUploadAnswer(res->Body, record); !s) {
    return base::Fail(base::Error::Wrap("failed to parse upload response", s.error()));
  }
  return record;
}

base::Status Media::DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                                ByteView enc_file_hash, const std::string& enc_handle) {
  // Without a path there is nothing to delete: this counts as success and sends no request.
  if (direct_path.empty()) return base::Ok();
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return base::Fail(base::Error::Wrap("failed to refresh media connections", conn.error()));
  if ((*conn)->Hosts.empty()) return base::Fail(ErrNoMediaHosts);
  size_t q = direct_path.find('?');
  // Drops the query: /a/b.enc?x=1 becomes /a/b.enc. A path that begins with the question mark is
  // kept whole, so the result is not empty.
  std::string path_part = q != std::string::npos && q > 0 ? direct_path.substr(0, q) : direct_path;
  std::string token = URLBase64(enc_file_hash);
  std::map<std::string, std::string> params{{"auth", (*conn)->Auth},
                                            {"d_md", base::Base64Encode(path_part, base::Base64::kRawURL)},
                                            {"token", token}};
  // Added late, yet still sent in key order, between d_md and token, because the map sorts its
  // keys.
  if (!enc_handle.empty()) params["e_handle"] = enc_handle;
  HostSettings hs = settings_();
  HTTPRequest req{.Method = "DELETE",
                  .URL = fmt::format("https://{}/mms/{}/{}?{}", (*conn)->Hosts.front().Hostname,
                                     mediaTypeToMMSType(type), token, EncodeQuery(std::move(params))),
                  .Headers = {}};
  AddOrigin(req, hs.Origin);
  std::string nonce = core_.device().Identity()->CompanionMetaNonce;
  // The nonce is sent only along with a handle; without either of the two the header is left out.
  if (!nonce.empty() && !enc_handle.empty()) req.Headers.emplace_back("Companion_User_Secret", nonce);
  auto res = Perform(ctx, req, transferOptions());
  if (!res) return base::Fail(base::Error::Wrap("failed to execute request", res.error()));
  // Any 2xx counts as done here, while an upload needs exactly 200 because its answer must be
  // decoded.
  if (res->Status < 200 || res->Status > 299) {
    return base::Fail(base::Error::New(fmt::format("media delete failed with status code {}", res->Status)));
  }
  return base::Ok();
}

}  // namespace pellix::media
