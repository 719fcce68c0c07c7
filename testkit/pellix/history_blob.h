// A history chunk as the phone leaves it for a linked device: compressed, encrypted and stored at a media host, and
// the notification that names it.
#pragma once

#include <string>

#include "pellix/media/blob.h"
#include "pellix/util/bytes.h"
#include "testkit/deflate.h"
#include "testkit/pellix/media_host.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace testkit {

// Stores the chunk's blob at `path` of the host; the notification's direct path carries a query, as the phone's do.
inline WAWebProtobufsE2E::HistorySyncNotification HistoryBlob(MediaHost& host, const std::string& path,
                                                              const WAWebProtobufsHistorySync::HistorySync& history) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  auto enc = pellix::media::encryptMedia(pellix::ToBytes(Deflate(history.SerializeAsString())), "WhatsApp History Keys");
  if (!enc) return n;
  host.Put(path, enc->Blob);
  n.set_directpath(path + "?ccb=11-4");
  n.set_mediakey(pellix::ToString(enc->MediaKey));
  n.set_filesha256(pellix::ToString(enc->FileSHA256));
  n.set_fileencsha256(pellix::ToString(enc->FileEncSHA256));
  n.set_filelength(enc->Blob.size());
  return n;
}

}  // namespace testkit
