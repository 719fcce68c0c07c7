#include "base/sqlite/errors.h"

#include <sqlite3.h>

#include "base/context.h"

namespace base::sqlite {

Error ErrorFromCode(sqlite3* db, int rc, const Context* ctx) {
  int extended = rc;
  std::string message;
  // The connection's message belongs to this failure only when its code matches; otherwise use the generic text.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    extended = sqlite3_extended_errcode(db);
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  SqliteError payload{.code = extended & 0xff, .extended_code = extended};
  if (ctx != nullptr) {
    if (auto done = ctx->Err()) {
      return Error::With(payload, message + ": " + done->Text(), *done);
    }
  }
  return Error::With(payload, std::move(message));
}

}  // namespace base::sqlite
