// Errors of the socket package.
#pragma once

#include "base/error.h"

namespace pellix::socket {

inline const base::Error& ErrDialFailed = base::Error::Sentinel("failed to dial whatsapp web websocket");
inline const base::Error& ErrFrameTooLarge = base::Error::Sentinel("frame too large");
inline const base::Error& ErrSocketAlreadyOpen = base::Error::Sentinel("frame socket is already open");
inline const base::Error& ErrSocketClosed = base::Error::Sentinel("frame socket is closed");

// Payload of a dial error that got an HTTP answer instead of the web-socket upgrade.
struct ErrWithStatusCode {
  int StatusCode = 0;
};

// A failure at the network level (refused, reset, unreachable, timed out...), as the reconnect logic asks.
struct NetworkError {};

}  // namespace pellix::socket
