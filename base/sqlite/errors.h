// Error values of the SQLite layer: sentinels, the result-code payload and transaction-phase markers.
#pragma once

#include "base/error.h"

struct sqlite3;

namespace base {
class Context;
}

namespace base::sqlite {

// Carried by every error that SQLite reported, so callers can test for busy, constraint, interrupt, ...
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

inline const Error& kNoRows = Error::Sentinel("sql: no rows in result set");
inline const Error& kTxDone = Error::Sentinel("sql: transaction has already been committed or rolled back");
inline const Error& kClosed = Error::Sentinel("sql: database is closed");

// Marks the error that RunInTx returns when it could not begin or could not commit, so that a caller can word it
// ("...: begin: %w"). The marker sits on the returned error itself (check with Payload, not As); its text is the
// cause's text, and the cause stays reachable.
enum class TxPhase { kBegin, kCommit };
struct TxFailure {
  TxPhase phase;
};

// The error for result code `rc` on `db`, with SQLite's message and the codes as payload. When `ctx` has ended the
// context's error becomes the cause ("interrupted: context canceled"), so Is(kCanceled) holds.
Error ErrorFromCode(sqlite3* db, int rc, const Context* ctx = nullptr);

}  // namespace base::sqlite
