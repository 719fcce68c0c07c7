// The record every info query is built from.
#pragma once

#include <chrono>
#include <string>

#include "pellix/binary/node.h"
#include "pellix/types/jid.h"

namespace pellix {

struct infoQuery {
  std::string Namespace{};
  std::string Type{};
  types::JID To{};
  types::JID Target{};
  std::string ID{};
  std::string SMaxID{};
  binary::Value Content{};
  std::chrono::milliseconds Timeout{0};  // 0: the default
  bool NoRetry = false;
};

}  // namespace pellix
