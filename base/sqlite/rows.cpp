/*
 * Reads the cells of a query row as typed values, or as errors that name the column. Each plain
 * getter asks Cell for the value, which turns away a bad index or NULL, then tries the stored
 * types it accepts and otherwise returns a Mismatch. The optional getters pass the plain ones to
 * Nullable, which answers NULL before calling them.
 */
#include "base/sqlite/rows.h"

#include <fmt/format.h>

namespace base::sqlite {
namespace {

// Default-made rows have no names pointer. The vector is static because Columns hands out a
// reference to it.
const std::vector<std::string>& NoColumns() {
  static const std::vector<std::string> none;
  return none;
}

// The numbers are positions in the Value variant, so reordering its types would mislabel errors
// without breaking the build.
const char* TypeName(const Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

template <class T, class Get>
Result<std::optional<T>> Nullable(const Row& row, size_t i, Get get) {
  // A bad index is not taken for NULL: it goes on to the getter, whose Cell call reports it.
  if (i < row.size() && row.IsNull(i)) return std::optional<T>();
  auto v = (row.*get)(i);
  if (!v) return Fail(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

Row::Row(ColumnNames columns, std::vector<Value> values) : columns_(std::move(columns)), values_(std::move(values)) {}

const std::vector<std::string>& Row::Columns() const { return columns_ ? *columns_ : NoColumns(); }

bool Row::IsNull(size_t i) const { return i < values_.size() && std::holds_alternative<std::monostate>(values_[i]); }

Error Row::Mismatch(size_t i, const char* have, const char* want) const {
  std::string name = columns_ && i < columns_->size() ? (*columns_)[i] : std::string();
  return Error::New(fmt::format("sql: column index {}, name {}: cannot read {} as {}", i, Quote(name), have, want));
}

// The pointer leads into values_, so it is good only while this row lives and is not assigned to.
Result<const Value*> Row::Cell(size_t i, const char* want, bool allow_null) const {
  if (i >= values_.size()) {
    return Fail(Error::New(fmt::format("sql: column index {} out of range ({} columns)", i, values_.size())));
  }
  const Value& v = values_[i];
  if (!allow_null && std::holds_alternative<std::monostate>(v)) return Fail(Mismatch(i, "NULL", want));
  return &v;
}

Result<int64_t> Row::GetInt64(size_t i) const {
  auto cell = Cell(i, "int64", false);
  if (!cell) return Fail(cell.error());
  // No conversion from real: a stored 3.0 is an error here, not 3.
  if (auto* n = std::get_if<int64_t>(*cell)) return *n;
  return Fail(Mismatch(i, TypeName(**cell), "int64"));
}

Result<double> Row::GetDouble(size_t i) const {
  auto cell = Cell(i, "double", false);
  if (!cell) return Fail(cell.error());
  if (auto* d = std::get_if<double>(*cell)) return *d;
  // Integers beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
  if (auto* n = std::get_if<int64_t>(*cell)) return static_cast<double>(*n);
  return Fail(Mismatch(i, TypeName(**cell), "double"));
}

Result<bool> Row::GetBool(size_t i) const {
  auto cell = Cell(i, "bool", false);
  if (!cell) return Fail(cell.error());
  // A 2 fails this test and ends as "cannot read integer as bool".
  if (auto* n = std::get_if<int64_t>(*cell); n && (*n == 0 || *n == 1)) return *n == 1;
  return Fail(Mismatch(i, TypeName(**cell), "bool"));
}

Result<std::string> Row::GetText(size_t i) const {
  auto cell = Cell(i, "text", false);
  if (!cell) return Fail(cell.error());
  if (auto* s = std::get_if<std::string>(*cell)) return *s;
  // The bytes are copied as they are, with no check that they form valid UTF-8.
  if (auto* b = std::get_if<Blob>(*cell)) return std::string(b->begin(), b->end());
  return Fail(Mismatch(i, TypeName(**cell), "text"));
}

Result<Blob> Row::GetBlob(size_t i) const {
  auto cell = Cell(i, "blob", false);
  if (!cell) return Fail(cell.error());
  if (auto* b = std::get_if<Blob>(*cell)) return *b;
  if (auto* s = std::get_if<std::string>(*cell)) return Blob(s->begin(), s->end());
  return Fail(Mismatch(i, TypeName(**cell), "blob"));
}

Result<std::optional<int64_t>> Row::GetNullInt64(size_t i) const { return Nullable<int64_t>(*this, i, &Row::GetInt64); }
Result<std::optional<double>> Row::GetNullDouble(size_t i) const { return Nullable<double>(*this, i, &Row::GetDouble); }
Result<std::optional<bool>> Row::GetNullBool(size_t i) const { return Nullable<bool>(*this, i, &Row::GetBool); }
Result<std::optional<std::string>> Row::GetNullText(size_t i) const {
  return Nullable<std::string>(*this, i, &Row::GetText);
}
Result<std::optional<Blob>> Row::GetNullBlob(size_t i) const { return Nullable<Blob>(*this, i, &Row::GetBlob); }

const std::vector<std::string>& Rows::Columns() const { return columns_ ? *columns_ : NoColumns(); }

}  // namespace base::sqlite
