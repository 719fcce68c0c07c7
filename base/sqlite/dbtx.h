// The statement interface shared by the pooled database handle and a transaction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/errors.h"
#include "base/sqlite/rows.h"
#include "base/sqlite/value.h"

namespace base::sqlite {

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Statements with positional parameters ("?" or "?N"); arguments are bound, never spliced into the text.
// A context that has already ended fails the call before anything runs; one that ends while a statement runs
// interrupts it, and the call fails with the context's error.
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Exactly one statement; all its rows.
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Value> args) {
    return DoQuery(ctx, sql, args, std::numeric_limits<size_t>::max());
  }
  // Exactly one statement; its first row, or kNoRows.
  Result<Row> QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // One statement with arguments, or a script of several statements without arguments.
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Value> args) {
    return DoExec(ctx, sql, args);
  }

  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, A&&... args) {
    std::array<Value, sizeof...(A)> values{ToValue(std::forward<A>(args))...};
    return QueryArgs(ctx, sql, values);
  }
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, A&&... args) {
    std::array<Value, sizeof...(A)> values{ToValue(std::forward<A>(args))...};
    return QueryRowArgs(ctx, sql, values);
  }
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, A&&... args) {
    std::array<Value, sizeof...(A)> values{ToValue(std::forward<A>(args))...};
    return ExecArgs(ctx, sql, values);
  }

 protected:
  virtual Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Value> args,
                               size_t max_rows) = 0;
  virtual Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Value> args) = 0;
};

inline Result<Row> DBTX::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  auto rows = DoQuery(ctx, sql, args, 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kNoRows);
  return (*rows)[0];
}

}  // namespace base::sqlite
