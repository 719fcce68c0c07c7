// Errors of the media transfers beyond the client's sentinels.
#pragma once

#include <string>

#include "base/error.h"

namespace pellix::media {

// A download request answered with a status other than 200. Errors of this kind match by status code.
struct DownloadHTTPError {
  int StatusCode = 0;
  std::string RetryAfter;  // the answer's "Retry-After" header, empty when absent
  std::string Message() const { return "download failed with status code " + std::to_string(StatusCode); }
};
base::Error MakeDownloadHTTPError(DownloadHTTPError e);
// True when the chain holds a DownloadHTTPError with the status of `target`.
bool IsDownloadHTTPError(const base::Error& err, const DownloadHTTPError& target);

inline const DownloadHTTPError ErrMediaDownloadFailedWith403{403, {}};
inline const DownloadHTTPError ErrMediaDownloadFailedWith404{404, {}};
inline const DownloadHTTPError ErrMediaDownloadFailedWith410{410, {}};

// A failure to get any answer from a host (connect, TLS, reset, time-out): worth another try.
struct NetworkError {};
base::Error MakeNetworkError(std::string text);

// The blob is larger than the caller's ceiling, by its announced length or by what arrived.
inline const base::Error& ErrMediaTooLarge = base::Error::Sentinel("media is larger than the download limit");
// A direct path that cannot go into a URL as it is.
inline const base::Error& ErrInvalidDirectPath = base::Error::Sentinel("media direct path has invalid characters");
// The media connection lists no host to talk to.
inline const base::Error& ErrNoMediaHosts = base::Error::Sentinel("media connection has no hosts");

}  // namespace pellix::media
