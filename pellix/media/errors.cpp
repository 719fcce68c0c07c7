/*
 * Builds the transfer errors as typed values with a text, so that the retry and host decisions can
 * go by type and status code instead of wording.
 */
#include "pellix/media/errors.h"

namespace pellix::media {

base::Error MakeDownloadHTTPError(DownloadHTTPError e) {
  // The text is made first, because the next line moves `e` away.
  std::string text = e.Message();
  return base::Error::With(std::move(e), std::move(text));
}

bool IsDownloadHTTPError(const base::Error& err, const DownloadHTTPError& target) {
  const auto* e = err.As<DownloadHTTPError>();
  return e != nullptr && e->StatusCode == target.StatusCode;
}

base::Error MakeNetworkError(std::string text) { return base::Error::With(NetworkError{}, std::move(text)); }

}  // namespace pellix::media
