/*
 * Turns quoted decimal strings into times and integers and times back into text, with the unit
 * given as a count per second.
 */
#include "pellix/types/json_forms.h"

#include "base/strconv.h"

namespace pellix::types::detail {

base::Result<base::Time> ParseJSONTime(std::string_view text, int64_t units_per_second) {
  if (text.empty() || text == "0") return base::Time{};
  auto n = base::ParseInt64(text);
  if (!n) return base::Fail(base::Error::Wrap("jsontime", n.error()));
  const int64_t sec = *n / units_per_second;
  int64_t rest = *n % units_per_second;
  // The remainder is scaled to nanoseconds: at 1000000 units, "1700000000123456" gives 1700000000
  // seconds and 123456 * 1000 = 123456000 ns.
  return base::Time::Unix(sec, rest * (1000000000 / units_per_second));
}

std::string FormatJSONTime(const base::Time& t, int64_t units_per_second) {
  if (t.IsZero()) return "0";
  // Integer division drops what is finer than the unit.
  return std::to_string(t.Unix() * units_per_second + t.Nanosecond() / (1000000000 / units_per_second));
}

}  // namespace pellix::types::detail

base::Status base::json::Codec<pellix::types::StringInt64>::Read(const Input& in, pellix::types::StringInt64& v) {
  if (in.IsNull()) return base::Ok();
  if (in.kind() != Kind::kString) return Mismatch(in, "int64");
  auto n = base::ParseInt64(in.String());
  if (!n) return base::Fail(n.error());
  v.value = *n;
  return base::Ok();
}
