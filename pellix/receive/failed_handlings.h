// How often each message that the client's handlers refused has been tried, so that a message that keeps coming back
// and can never be stored is seen in the log for what it is.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "pellix/types/message.h"

namespace pellix::receive {

class FailedHandlings {
 public:
  // One more refused handling of the message; the tries so far, this one included.
  int64_t Add(const types::MessageInfo& info);
  // The message was handled: its tally goes.
  void Forget(const types::MessageInfo& info);

 private:
  static std::string Key(const types::MessageInfo& info);

  std::mutex mu_;
  std::map<std::string, int64_t> tries_;  // guarded by mu_; by chat, sender and message id
};

}  // namespace pellix::receive
