/*
 * Builds type-mismatch errors and reads doubles, times and UUIDs from JSON. Each Read assigns its
 * target only after a successful parse, so null and failures leave the old value. A wrong kind
 * gives an error with a TypeMismatch payload, while a time or UUID text that does not parse
 * returns the parser's own error.
 */
#include "base/json/codec.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json/number.h"
#include "base/json/record.h"

namespace base::json {

Error MismatchError(TypeMismatch mismatch) {
  // The text is formatted first because mismatch is moved into the payload below.
  std::string text = fmt::format("json: cannot unmarshal {} into {} of type {}", mismatch.value,
                                 mismatch.field.empty() ? std::string("value") : "field " + mismatch.field,
                                 mismatch.type);
  return Error::With(std::move(mismatch), std::move(text));
}

namespace detail {
// The error must itself carry a TypeMismatch; its causes are not searched. Paths grow from the
// inside out: field "b" prefixed with key "a" becomes "a.b".
Error PrefixField(const Error& error, std::string_view key) {
  TypeMismatch m = *error.Payload<TypeMismatch>();
  m.field = m.field.empty() ? std::string(key) : fmt::format("{}.{}", key, m.field);
  return MismatchError(std::move(m));
}
}  // namespace detail

Status Codec<double>::Read(const Input& in, double& v) {
  if (in.IsNull()) return Ok();
  if (in.kind() != Kind::kNumber) return Mismatch(in, "double");
  const std::string_view text = in.Text();
  const std::optional<double> parsed = ParseDouble(text);
  if (!parsed) return Fail(MismatchError({"number " + std::string(text), "double", {}}));
  v = *parsed;
  return Ok();
}

Status Codec<base::Time>::Read(const Input& in, base::Time& v) {
  if (in.IsNull()) return Ok();
  if (in.kind() != Kind::kString) return Mismatch(in, "time");
  Result<base::Time> t = base::Time::ParseRFC3339(in.String());
  if (!t) return Fail(t.error());
  v = *t;
  return Ok();
}

Status Codec<base::Uuid>::Read(const Input& in, base::Uuid& v) {
  if (in.IsNull()) return Ok();
  if (in.kind() != Kind::kString) return Mismatch(in, "uuid");
  Result<base::Uuid> u = base::Uuid::Parse(in.String());
  if (!u) return Fail(u.error());
  v = *u;
  return Ok();
}

}  // namespace base::json
