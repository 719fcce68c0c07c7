// The media hosts and their authorisation, as the server gives them for a while.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace pellix::media {

struct MediaConnHost {
  std::string Hostname;
};

// Replaced whole on every query; readers keep the record they were given.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  base::Time FetchedAt;
  std::vector<MediaConnHost> Hosts;

  base::Time Expiry() const;
};

}  // namespace pellix::media
