// Statement conventions of the device store: numbered parameters written "$1", "$2", ... are sent to SQLite as
// "?1", "?2", ..., and every statement runs in the transaction the context carries, if any.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"
#include "pellix/store/errors.h"

namespace pellix::sqlstore {

// Each "$" followed by a digit becomes "?".
std::string Q(std::string_view sql);

// A write's outcome without its counts.
inline base::Status Done(const base::Result<base::sqlite::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

using store::ErrDeviceIDMustBeSet;
inline const base::Error& ErrInvalidLength = base::Error::Sentinel("database returned byte array with illegal length");

}  // namespace pellix::sqlstore
