// Every waiting period of the client in one table, so that tests can shrink them; the defaults are the production
// values.
#pragma once

#include <chrono>

namespace pellix {

using std::chrono::milliseconds;

struct Timings {
  // The service's answer to the first handshake message.
  milliseconds HandshakeAnswer{20'000};
  // How long a disconnect waits for the handler-queue loop to end.
  milliseconds HandlerQueueWait{5'000};
  // A node handler slower than this is reported when it ends.
  milliseconds SlowHandler{5'000};
  // While a handler runs, a warning every tick; after this many ticks the next node is handled anyway.
  milliseconds HandlerTick{30'000};
  int HandlerTicks = 10;
  // Default wait of an info query.
  milliseconds DefaultIQTimeout{75'000};
  // How long an interrupted request waits for the client to be logged in again before its one resend.
  milliseconds ResendWait{5'000};
  // Reconnect delay per failed attempt since the last login.
  milliseconds ReconnectStep{2'000};
  // Keep-alive: the pause between pings is drawn from [min, max); a ping waits for its answer up to the deadline; a
  // failure this long after the last answer forces a reconnect.
  milliseconds KeepAliveIntervalMin{20'000};
  milliseconds KeepAliveIntervalMax{30'000};
  milliseconds KeepAliveResponseDeadline{10'000};
  milliseconds KeepAliveMaxFailTime{180'000};
  // A second pre-key upload this soon after the last one is skipped while the server holds enough keys.
  milliseconds PreKeyUploadRaceWindow{600'000};
  // The phone is asked for one missing app-state key at most this often.
  milliseconds AppStateKeyRequestInterval{86'400'000};
  // How long the QR channel shows the first of the usual six codes, and every other code.
  milliseconds QRFirstCodeTimeout{60'000};
  milliseconds QRCodeTimeout{20'000};
  // How long a message send waits for the server's ack when the caller gives no time-out.
  milliseconds MessageSendTimeout{75'000};
  // The history-sync loop ends after this long without a notification.
  milliseconds HistorySyncIdle{60'000};
  // What a history blob's download may take besides the time its size needs at the floor rate.
  milliseconds HistorySyncDownload{60'000};
  // How long an undecryptable message may still decrypt before the own phone is asked for it.
  milliseconds RequestFromPhoneDelay{5'000};
};

}  // namespace pellix
