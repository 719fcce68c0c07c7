// Result rows, read in full before the statement ends, with typed getters that report NULL and type mismatches.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite/value.h"

namespace base::sqlite {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One result row. Getters take the column index; text and blob read as each other, an integer reads as double,
// and 0/1 as bool; anything else, NULL for a non-optional getter, or an index out of range is an error.
class Row {
 public:
  Row() = default;
  Row(ColumnNames columns, std::vector<Value> values);

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& Columns() const;
  const Value& At(size_t i) const { return values_.at(i); }  // throws on a bad index
  bool IsNull(size_t i) const;

  Result<int64_t> GetInt64(size_t i) const;
  Result<double> GetDouble(size_t i) const;
  Result<bool> GetBool(size_t i) const;
  Result<std::string> GetText(size_t i) const;
  Result<Blob> GetBlob(size_t i) const;

  // NULL gives nullopt.
  Result<std::optional<int64_t>> GetNullInt64(size_t i) const;
  Result<std::optional<double>> GetNullDouble(size_t i) const;
  Result<std::optional<bool>> GetNullBool(size_t i) const;
  Result<std::optional<std::string>> GetNullText(size_t i) const;
  Result<std::optional<Blob>> GetNullBlob(size_t i) const;

 private:
  Result<const Value*> Cell(size_t i, const char* want, bool allow_null) const;
  Error Mismatch(size_t i, const char* have, const char* want) const;

  ColumnNames columns_;
  std::vector<Value> values_;
};

// All rows of one query, in the order SQLite produced them.
class Rows {
 public:
  Rows() = default;
  Rows(ColumnNames columns, std::vector<Row> rows) : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  ColumnNames columns_;
  std::vector<Row> rows_;
};

}  // namespace base::sqlite
