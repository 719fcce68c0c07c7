// The public operations of receiving, forwarded to the receiver.
#include "pellix/client.h"
#include "pellix/receive/receiver.h"

namespace pellix {

// The receiver does the work and its status comes back unchanged; receiver_ is dereferenced
// unchecked, so it must be set before the call.
base::Status Client::SendProtocolMessageReceipt(const base::Context& ctx, const std::string& id,
                                                const std::string& type) {
  return receiver_->SendProtocolMessageReceipt(ctx, id, type);
}

// Goes through the receiver's history sync part. The notification pointer is moved on, so this
// function gives up its share of it.
base::Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> Client::DownloadHistorySync(
    const base::Context& ctx, std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> notification,
    bool synchronous_storage) {
  return receiver_->historySync().DownloadHistorySync(ctx, std::move(notification), synchronous_storage);
}

// Takes the same path as DownloadHistorySync and hands the status through.
base::Status Client::SendHistorySyncServerErrorReceipt(const base::Context& ctx, const std::string& id,
                                                       const std::string& media_key) {
  return receiver_->historySync().SendHistorySyncServerErrorReceipt(ctx, id, media_key);
}

}  // namespace pellix
