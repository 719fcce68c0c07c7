/*
 * Owns one SQLite statement and carries values into and out of it. A caller prepares from a
 * script, binds, steps, and copies each row out with Current; Prepare shortens the script, so
 * calling it again walks through the statements. Rows hold copies and can outlive the statement.
 */
#include "base/sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/sqlite/errors.h"

namespace base::sqlite {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Frees the statement held so far, or does nothing for null. On self-assignment this would
    // destroy the very statement being kept, hence the test above.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view& sql) {
  if (sql.empty()) return Statement();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(ErrorFromCode(db, rc));
  }
  // For "SELECT 1; SELECT 2" the tail starts after the semicolon, so 9 characters go and " SELECT
  // 2" remains. An error above leaves sql as it was.
  sql.remove_prefix(tail != nullptr ? static_cast<size_t>(tail - sql.data()) : sql.size());
  return Statement(stmt);
}

// Text that fails to prepare counts as not blank. sql is a copy, so the caller's view does not
// move.
bool Statement::IsBlank(sqlite3* db, std::string_view sql) {
  auto next = Prepare(db, sql);
  return next && !*next;
}

int Statement::ParamCount() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::Bind(std::span<const Value> args) {
  const int want = ParamCount();
  // Checked first, since SQLite would run with unbound parameters as NULL.
  if (static_cast<size_t>(want) != args.size()) {
    return Fail(Error::New(fmt::format("sql: expected {} arguments, got {}", want, args.size())));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[i];
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, i + 1, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLite numbers parameters from 1, args from 0. SQLITE_STATIC makes it keep the pointer
      // without copying.
      rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      // A zero-length blob needs a non-null pointer, or SQLite binds NULL.
      static const uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(stmt_, i + 1, b->empty() ? &kEmpty : b->data(), b->size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt_, i + 1);
    }
    if (rc != SQLITE_OK) return Fail(ErrorFromCode(sqlite3_db_handle(stmt_), rc));
  }
  return Ok();
}

int Statement::Step() { return sqlite3_step(stmt_); }

bool Statement::ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// The result is dropped because it only repeats the last step's failure.
void Statement::Reset() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

ColumnNames Statement::Names() const {
  auto names = std::make_shared<std::vector<std::string>>();
  const int n = sqlite3_column_count(stmt_);
  names->reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names->emplace_back(name != nullptr ? name : "");
  }
  return names;
}

Row Statement::Current(const ColumnNames& names) const {
  // Zero when no row is ready, which gives an empty row.
  const int n = sqlite3_data_count(stmt_);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The length is passed so that zero bytes inside the text survive.
        values.emplace_back(std::string(text != nullptr ? text : "", sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case SQLITE_BLOB: {
        auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
        // SQLite returns null for a zero-length blob; it stays a blob here, not NULL.
        values.emplace_back(data != nullptr ? Blob(data, data + sqlite3_column_bytes(stmt_, i)) : Blob());
        break;
      }
      default:
        values.emplace_back(std::monostate{});
    }
  }
  return Row(names, std::move(values));
}

}  // namespace base::sqlite
