// The client's media operations, forwarded to its media feature.
#include "pellix/client.h"
#include "pellix/media/media.h"

namespace pellix {

// Forwards the client's media calls to the `media_` object with the caller's context, and returns
// that object's result or error as it came. On the way some calls unpack a message, fill in
// missing arguments or reorder them, but nothing is checked here, so `media_` must be set before a
// forwarder runs. Several downloads come in two forms, one returning the bytes and one filling a
// file the caller gives; uploads take either a buffer or a reader. Apart from these, one method
// gathers the client's own configuration into the host settings.
media::HostSettings Client::mediaHostSettings() const {
  media::HostSettings s;
  s.Origin = service_.Origin;
  s.TrustAnchorPEM = service_.TrustAnchorPEM;
  // The flag and the user agent hang on the same optional, so they agree: with `MessengerConfig`
  // set, the flag is true and the agent is the config's; without it, the flag is false and the
  // client's own `UserAgent` is used.
  s.Messenger = MessengerConfig.has_value();
  s.UserAgent = MessengerConfig ? MessengerConfig->UserAgent : UserAgent;
  s.StaticHost = MediaStaticHost;
  return s;
}

base::Result<types::StickerPack> Client::FetchStickerPack(const base::Context& ctx, const std::string& id) {
  return media_->FetchStickerPack(ctx, id);
}

base::Result<Bytes> Client::Download(const base::Context& ctx, const media::DownloadableMessage& msg,
                                     const media::DownloadOptions& opts) {
  return media_->Download(ctx, msg, opts);
}

base::Result<Bytes> Client::DownloadAny(const base::Context& ctx, const WAWebProtobufsE2E::Message& msg,
                                        const media::DownloadOptions& opts) {
  return media_->DownloadAny(ctx, msg, opts);
}

base::Result<Bytes> Client::DownloadThumbnail(const base::Context& ctx, const media::DownloadableThumbnail& msg,
                                              const media::DownloadOptions& opts) {
  return media_->DownloadThumbnail(ctx, msg, opts);
}

// Takes the path, both hashes and the key out of the transport message and joins the path-based
// download, so the message itself goes no further than this method.
base::Result<Bytes> Client::DownloadFB(const base::Context& ctx,
                                       const WAMediaTransport::WAMediaTransport_Integral& transport,
                                       const media::MediaType& media_type, const media::DownloadOptions& opts) {
  // The encrypted file's hash goes before the plaintext's, and the key comes last. All three are
  // passed as bytes, so a swapped pair would still compile.
  return media_->DownloadMediaWithPath(ctx, transport.directpath(), AsBytes(transport.fileencsha256()),
                                       AsBytes(transport.filesha256()), AsBytes(transport.mediakey()), media_type,
                                       media::mediaTypeToMMSType(media_type), false, opts);
}

base::Result<Bytes> Client::DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                  ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                                  const media::MediaType& media_type, const std::string& mms_type,
                                                  bool allow_no_hash, const media::DownloadOptions& opts) {
  return media_->DownloadMediaWithPath(ctx, direct_path, enc_file_hash, file_hash, media_key, media_type, mms_type,
                                       allow_no_hash, opts);
}

// For a caller that has a path and nothing else: the hashes and the key go as empty views and both
// types as empty strings. `allow_no_hash` is true because there is no hash to give.
base::Result<Bytes> Client::DownloadMediaWithOnlyPath(const base::Context& ctx, const std::string& direct_path,
                                                      const media::DownloadOptions& opts) {
  return media_->DownloadMediaWithPath(ctx, direct_path, {}, {}, {}, "", "", true, opts);
}

// The file is the caller's, lent by reference for the call; the status tells only success or the
// error, and the content is to be found in the file.
base::Status Client::DownloadToFile(const base::Context& ctx, const media::DownloadableMessage& msg, media::File& file,
                                    const media::DownloadOptions& opts) {
  return media_->DownloadToFile(ctx, msg, file, opts);
}

base::Status Client::DownloadFBToFile(const base::Context& ctx,
                                      const WAMediaTransport::WAMediaTransport_Integral& transport,
                                      const media::MediaType& media_type, media::File& file,
                                      const media::DownloadOptions& opts) {
  // The same unpacking as in `DownloadFB`, with the same order of hashes and key and
  // `allow_no_hash` again false; only the destination differs.
  return media_->DownloadMediaWithPathToFile(ctx, transport.directpath(), AsBytes(transport.fileencsha256()),
                                             AsBytes(transport.filesha256()), AsBytes(transport.mediakey()),
                                             media_type, media::mediaTypeToMMSType(media_type), false, file, opts);
}

base::Status Client::DownloadMediaWithPathToFile(const base::Context& ctx, const std::string& direct_path,
                                                 ByteView enc_file_hash, ByteView file_hash, ByteView media_key,
                                                 const media::MediaType& media_type, const std::string& mms_type,
                                                 media::File& file, bool allow_no_hash,
                                                 const media::DownloadOptions& opts) {
  // `media_` takes `allow_no_hash` before the file, the reverse of this method's own parameters,
  // so the two can't be passed on in the order they came.
  return media_->DownloadMediaWithPathToFile(ctx, direct_path, enc_file_hash, file_hash, media_key, media_type,
                                             mms_type, allow_no_hash, file, opts);
}

base::Status Client::DownloadMediaWithOnlyPathToFile(const base::Context& ctx, const std::string& direct_path,
                                                     media::File& file, const media::DownloadOptions& opts) {
  // Empty hashes, key and types with `allow_no_hash` true, as in `DownloadMediaWithOnlyPath`.
  return media_->DownloadMediaWithPathToFile(ctx, direct_path, {}, {}, {}, "", "", true, file, opts);
}

base::Result<media::UploadResponse> Client::Upload(const base::Context& ctx, ByteView plaintext,
                                                   const media::MediaType& media_type) {
  return media_->Upload(ctx, plaintext, media_type);
}

// `temp_file` is a pointer, so a caller may give none; a null is handed on unchanged.
base::Result<media::UploadResponse> Client::UploadReader(const base::Context& ctx, media::Reader& plaintext,
                                                         media::File* temp_file, const media::MediaType& media_type) {
  return media_->UploadReader(ctx, plaintext, temp_file, media_type);
}

base::Result<media::UploadResponse> Client::UploadNewsletter(const base::Context& ctx, ByteView data,
                                                             const media::MediaType& media_type) {
  return media_->UploadNewsletter(ctx, data, media_type);
}

// Asks for a source that can seek as well as read, and has no temporary file parameter, unlike
// `UploadReader`.
base::Result<media::UploadResponse> Client::UploadNewsletterReader(const base::Context& ctx, media::ReadSeeker& data,
                                                                   const media::MediaType& media_type) {
  return media_->UploadNewsletterReader(ctx, data, media_type);
}

base::Status Client::DeleteMedia(const base::Context& ctx, const media::MediaType& media_type,
                                 const std::string& direct_path, ByteView enc_file_hash,
                                 const std::string& enc_handle) {
  // `direct_path` and `enc_handle` are both strings, kept apart by the hash between them; keep
  // that order when changing the call.
  return media_->DeleteMedia(ctx, media_type, direct_path, enc_file_hash, enc_handle);
}

base::Status Client::SendMediaRetryReceipt(const base::Context& ctx, const types::MessageInfo& message,
                                           ByteView media_key) {
  return media_->SendMediaRetryReceipt(ctx, message, media_key);
}

}  // namespace pellix
