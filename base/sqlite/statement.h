// One prepared SQLite statement: preparation from a script, parameter binding, stepping and reading rows.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sqlite/rows.h"
#include "base/sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Prepares the first statement of `sql` and leaves the rest of the text in `sql`. An empty result (no
  // statement) means the text held only white space and comments.
  static Result<Statement> Prepare(sqlite3* db, std::string_view& sql);
  // True when `sql` holds no further statement.
  static bool IsBlank(sqlite3* db, std::string_view sql);

  explicit operator bool() const { return stmt_ != nullptr; }
  int ParamCount() const;
  // Binds exactly ParamCount() values; the values must outlive the statement's execution.
  Status Bind(std::span<const Value> args);
  // sqlite3_step's result code.
  int Step();
  // The statement does not write to the database.
  bool ReadOnly() const;
  // Back to before the first step (ends its read of the database); the bindings stay.
  void Reset();
  int ColumnCount() const;
  ColumnNames Names() const;
  Row Current(const ColumnNames& names) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace base::sqlite
