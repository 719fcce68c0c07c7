/*
 * Asks the daemon and the gateway for their health and turns each JSON answer into a typed record
 * or a ClientError. A client's health() sends one GET, sorts the outcome by transport failure,
 * status and body, and hands the body text to a decoder. The decoder compacts the text, then runs
 * a table of keys and readers through ReadRecord, where the first failure ends the read and no
 * partly filled record gets out. The daemon's records refuse unknown keys, while the gateway's
 * records and its error body skip them.
 */
#include "client/health.h"

#include <functional>
#include <set>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json/input.h"
#include "base/json/writer.h"

namespace tolm::client {

namespace {

using base::Fail;
using base::Status;
using base::json::Input;
using base::json::Kind;

base::Error Invalid(std::string text) { return base::Error::New(std::move(text)); }

// One row of a record's key table. The read functions capture the record being filled by
// reference, so a table must not outlive the ReadRecord call it is built for.
struct Member {
  std::string_view key;
  bool required;
  std::function<Status(const Input&)> read;
};

// Reads an object record: each known key once; unknown keys rejected or skipped.
Status ReadRecord(const Input& in, std::string_view type, bool reject_unknown, const std::vector<Member>& members) {
  if (in.kind() != Kind::kObject) {
    return Fail(Invalid("invalid type: " + std::string(base::json::KindName(in.kind())) + ", expected " +
                        std::string(type)));
  }
  // Only known keys are entered, so an unknown key may repeat in a record that skips such keys.
  // std::less<> lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> seen;
  Status s = in.ForEachMember([&](std::string_view key, const Input& value) -> Status {
    for (const auto& m : members) {
      if (m.key != key) continue;
      if (!seen.emplace(key).second) return Fail(Invalid("duplicate field `" + std::string(key) + "`"));
      return m.read(value);
    }
    if (reject_unknown) return Fail(Invalid("unknown field `" + std::string(key) + "`"));
    return base::Ok();
  });
  if (!s) return s;
  // Waits until the whole object is walked, because keys may come in any order. A required key
  // that holds null counts as present here; its own reader has already refused the null by its
  // kind.
  for (const auto& m : members) {
    if (m.required && !seen.contains(m.key)) return Fail(Invalid("missing field `" + std::string(m.key) + "`"));
  }
  return base::Ok();
}

Status ReadString(const Input& in, std::string& out) {
  if (in.kind() != Kind::kString) {
    return Fail(Invalid("invalid type: " + std::string(base::json::KindName(in.kind())) + ", expected a string"));
  }
  out = in.String();
  return base::Ok();
}

// Null and an absent key end alike: null clears the value here, and without the key this reader
// does not run, so the field keeps its default of none.
Status ReadOptionalString(const Input& in, std::optional<std::string>& out) {
  if (in.IsNull()) {
    out.reset();
    return base::Ok();
  }
  std::string s;
  if (Status st = ReadString(in, s); !st) return st;
  out = std::move(s);
  return base::Ok();
}

Status ReadBool(const Input& in, bool& out) {
  if (in.kind() != Kind::kBool) {
    return Fail(Invalid("invalid type: " + std::string(base::json::KindName(in.kind())) + ", expected a boolean"));
  }
  out = in.Text() == "true";
  return base::Ok();
}

// Compares by exact bytes, so "up" matches its entry while "UP" ends as an unknown variant. `out`
// is written only on a match.
template <class E>
Status ReadEnum(const Input& in, E& out, std::initializer_list<std::pair<std::string_view, E>> values) {
  std::string s;
  if (Status st = ReadString(in, s); !st) return st;
  for (const auto& [name, v] : values) {
    if (name == s) {
      out = v;
      return base::Ok();
    }
  }
  return Fail(Invalid("unknown variant `" + s + "`"));
}

// An object of names to records; a name given twice keeps the last value.
template <class T, class ReadValue>
Status ReadComponents(const Input& in, std::map<std::string, T>& out, ReadValue read_value) {
  if (in.kind() != Kind::kObject) {
    return Fail(Invalid("invalid type: " + std::string(base::json::KindName(in.kind())) + ", expected a map"));
  }
  return in.ForEachMember([&](std::string_view name, const Input& value) -> Status {
    // A fresh value for each name, so a repeated name replaces the whole record and inherits
    // nothing: if the first "db" has a detail and the second has none, the result has none. The
    // earlier value must still be valid, since a failure in it ends the read.
    T v;
    if (Status s = read_value(value, v); !s) return s;
    out.insert_or_assign(std::string(name), std::move(v));
    return base::Ok();
  });
}

// Works in two stages: Compact judges the text as JSON, then `read` judges the record's shape.
// `read` fills a local, so a failure on the last key drops the values already stored and returns
// the error alone.
template <class T, class Read>
base::Result<T> Decode(std::string_view body, Read read) {
  auto compact = base::json::Compact(body);  // rejects trailing text other than white space
  if (!compact) return Fail(compact.error());
  const Input in = Input::FromCompact(*compact);
  T out{};
  if (Status s = read(in, out); !s) return Fail(s.error());
  return out;
}

Status ReadDaemonComponent(const Input& in, HealthResponseComponentsValue& v) {
  return ReadRecord(in, "HealthResponseComponentsValue", true,
                    {{"status", true,
                      [&](const Input& x) {
                        return ReadEnum(x, v.status,
                                        {{"up", HealthResponseComponentStatus::Up},
                                         {"down", HealthResponseComponentStatus::Down}});
                      }},
                     {"gate", true, [&](const Input& x) { return ReadBool(x, v.gate); }},
                     {"detail", false, [&](const Input& x) { return ReadOptionalString(x, v.detail); }}});
}

// Status stays free text here, so a word the daemon's reader would refuse, such as "weird", is
// accepted.
Status ReadGatewayComponent(const Input& in, HealthComponent& v) {
  return ReadRecord(in, "HealthComponent", false,
                    {{"status", true, [&](const Input& x) { return ReadString(x, v.status); }},
                     {"gate", true, [&](const Input& x) { return ReadBool(x, v.gate); }},
                     {"detail", false, [&](const Input& x) { return ReadOptionalString(x, v.detail); }}});
}

// Leaves http_status at 0 and the response, headers and body empty; the caller adds what its kind
// carries.
ClientError Error(ClientError::Kind kind, base::Error error) {
  ClientError e;
  e.kind = kind;
  e.error = std::move(error);
  return e;
}

// Does not look at body_error, so the body kept here can be shorter than what the service meant to
// send. Setting http_status is what gives status() its value for this kind.
ClientError Unexpected(HttpResponse&& r) {
  ClientError e = Error(ClientError::Kind::UnexpectedResponse,
                        base::Error::New("unexpected response status " + std::to_string(r.status)));
  e.http_status = r.status;
  e.headers = std::move(r.headers);
  e.body = std::move(r.body);
  return e;
}

const Headers kHealthHeaders = {{"Accept", "application/json"}, {"api-version", "1.0.0"}};

// Reads the 200 body as the record.
template <class T>
HealthResult<T> ReadReply(HttpResponse&& r, base::Result<T> (*decode)(std::string_view)) {
  // Checked before decoding, so that a body cut short is reported as Body rather than as a
  // malformed record.
  if (r.body_error) return std::unexpected(Error(ClientError::Kind::Body, *r.body_error));
  auto record = decode(r.body);
  if (!record) {
    ClientError e = Error(ClientError::Kind::InvalidPayload, record.error());
    e.body = std::move(r.body);
    return std::unexpected(std::move(e));
  }
  return HealthReply<T>{std::move(*record), r.status, std::move(r.headers)};
}

}  // namespace

base::Result<HealthResponse> DecodeHealthResponse(std::string_view body) {
  return Decode<HealthResponse>(body, [](const Input& in, HealthResponse& v) {
    return ReadRecord(in, "HealthResponse", true,
                      {{"components", true,
                        [&](const Input& x) { return ReadComponents(x, v.components, ReadDaemonComponent); }},
                       {"status", true, [&](const Input& x) {
                          return ReadEnum(x, v.status,
                                          {{"ok", HealthResponseStatus::Ok},
                                           {"not_ready", HealthResponseStatus::NotReady}});
                        }}});
  });
}

base::Result<HealthOutput> DecodeHealthOutput(std::string_view body) {
  return Decode<HealthOutput>(body, [](const Input& in, HealthOutput& v) {
    return ReadRecord(in, "HealthOutput", false,
                      {{"status", true, [&](const Input& x) { return ReadString(x, v.status); }},
                       {"components", true, [&](const Input& x) {
                          return ReadComponents(x, v.components, ReadGatewayComponent);
                        }}});
  });
}

base::Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  return Decode<ErrorResponse>(body, [](const Input& in, ErrorResponse& v) {
    return ReadRecord(in, "ErrorResponse", false,
                      {{"code", true, [&](const Input& x) { return ReadString(x, v.code); }},
                       {"message", true, [&](const Input& x) { return ReadString(x, v.message); }},
                       {"details", false, [&](const Input& x) -> Status {
                          if (x.IsNull()) {
                            v.details.reset();
                          } else {
                            // Details may be any JSON value, so no kind is checked; the value's
                            // text is parsed into a tree that the record holds.
                            v.details = boost::json::parse(x.Text());
                          }
                          return base::Ok();
                        }}});
  });
}

// For the other kinds http_status is still 0, and none keeps that 0 from being taken for a status.
// A 200 whose body does not decode therefore gives none as well.
std::optional<uint16_t> ClientError::status() const {
  if (kind == Kind::ErrorResponse || kind == Kind::UnexpectedResponse) return http_status;
  return std::nullopt;
}

// Only 200 is read as a record. Any other status, 503 included, becomes UnexpectedResponse with
// its body left undecoded.
HealthResult<HealthResponse> DaemonClient::health(std::optional<std::chrono::milliseconds> bound) const {
  auto r = http->Get(base_url + std::string(kHealthPath), kHealthHeaders, bound);
  if (!r) return std::unexpected(Error(ClientError::Kind::Communication, r.error()));
  if (r->status != 200) return std::unexpected(Unexpected(std::move(*r)));
  return ReadReply<HealthResponse>(std::move(*r), DecodeHealthResponse);
}

HealthResult<HealthOutput> GatewayClient::health(std::optional<std::chrono::milliseconds> bound) const {
  auto r = http->Get(base_url + std::string(kHealthPath), kHealthHeaders, bound);
  if (!r) return std::unexpected(Error(ClientError::Kind::Communication, r.error()));
  if (r->status == 200) return ReadReply<HealthOutput>(std::move(*r), DecodeHealthOutput);
  // What remains after 200 is split by range: 204, 302 and 600 are unexpected, while 400 and 599
  // both go on to be decoded as an error body.
  if (r->status < 400 || r->status > 599) return std::unexpected(Unexpected(std::move(*r)));
  if (r->body_error) return std::unexpected(Error(ClientError::Kind::Body, *r->body_error));
  auto decoded = DecodeErrorResponse(r->body);
  if (!decoded) {
    ClientError e = Error(ClientError::Kind::InvalidPayload, decoded.error());
    e.body = std::move(r->body);
    return std::unexpected(std::move(e));
  }
  // The message takes the code out of `decoded`, so it must be built before the record is moved
  // into the error below.
  ClientError e = Error(ClientError::Kind::ErrorResponse,
                        base::Error::New("error response " + std::to_string(r->status) + ": " + decoded->code));
  e.response = std::move(*decoded);
  e.http_status = r->status;
  e.headers = std::move(r->headers);
  return std::unexpected(std::move(e));
}

}  // namespace tolm::client
