// The one operation the shell uses of each local service: `health`, with its records, their strict readers and the
// error values through which it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "client/http_client.h"

namespace tolm::client {

// Daemon records: unknown keys are rejected.
enum class HealthResponseStatus : uint8_t { Ok = 0, NotReady = 1 };
enum class HealthResponseComponentStatus : uint8_t { Up = 0, Down = 1 };

struct HealthResponseComponentsValue {
  HealthResponseComponentStatus status = HealthResponseComponentStatus::Up;
  bool gate = false;
  std::optional<std::string> detail;
};

struct HealthResponse {
  std::map<std::string, HealthResponseComponentsValue> components;
  HealthResponseStatus status = HealthResponseStatus::Ok;
};

// Gateway records: unknown keys are skipped.
struct HealthComponent {
  std::string status;
  bool gate = false;
  std::optional<std::string> detail;
};

struct HealthOutput {
  std::string status;
  std::map<std::string, HealthComponent> components;
};

struct ErrorResponse {
  std::string code;
  std::string message;
  std::optional<boost::json::value> details;  // absent and null both mean none
};

// Strict readers of a whole body: a record key given twice, a missing required key, a value of the wrong type, an
// unknown enumeration string or trailing text other than white space fail. Inside "components" a name given twice
// keeps the last value.
base::Result<HealthResponse> DecodeHealthResponse(std::string_view body);
base::Result<HealthOutput> DecodeHealthOutput(std::string_view body);
base::Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

template <class T>
struct HealthReply {
  T record;
  uint16_t status = 0;
  Headers headers;
};

struct ClientError {
  enum class Kind {
    Communication,       // no answer: bad URL, refused, reset, closed, no answer within the bound
    ErrorResponse,       // gateway only: 400-599 whose body decoded as ErrorResponse
    Body,                // the body could not be read to its end
    InvalidPayload,      // the body does not decode as the expected record
    UnexpectedResponse,  // a status the operation does not declare
  };
  Kind kind = Kind::Communication;
  base::Error error = base::Error::New("");
  std::optional<client::ErrorResponse> response;
  uint16_t http_status = 0;  // ErrorResponse, UnexpectedResponse
  Headers headers;
  std::string body;  // InvalidPayload: the raw body; UnexpectedResponse: the body as received

  // The HTTP status, for an error response and an unexpected response only.
  std::optional<uint16_t> status() const;
};

template <class T>
using HealthResult = std::expected<HealthReply<T>, ClientError>;

inline constexpr std::string_view kHealthPath = "/health";

// A surface: a base URL (no trailing slash) and the shared HTTP client.
struct DaemonClient {
  std::string base_url;
  std::shared_ptr<const HttpClient> http;
  // `bound` is the caller's limit on the whole exchange, when it needs one.
  HealthResult<HealthResponse> health(std::optional<std::chrono::milliseconds> bound = std::nullopt) const;
};

struct GatewayClient {
  std::string base_url;
  std::shared_ptr<const HttpClient> http;
  HealthResult<HealthOutput> health(std::optional<std::chrono::milliseconds> bound = std::nullopt) const;
};

// The cloud surface: carried, no operation used by the shell.
struct CloudClient {
  std::string base_url;
  std::shared_ptr<const HttpClient> http;
};

}  // namespace tolm::client
