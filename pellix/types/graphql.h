// Answers of the service's GraphQL-style query interface, and their errors as error values.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"

namespace pellix::types {

struct GraphQLErrorExtensions {
  int64_t ErrorCode = 0;
  bool IsRetryable = false;
  std::string Severity;
  static constexpr auto Fields() {
    using base::json::Field;
    using G = GraphQLErrorExtensions;
    return std::tuple{Field{.name = "ErrorCode", .key = "error_code", .member = &G::ErrorCode},
                      Field{.name = "IsRetryable", .key = "is_retryable", .member = &G::IsRetryable},
                      Field{.name = "Severity", .key = "severity", .member = &G::Severity}};
  }
};

struct GraphQLError {
  GraphQLErrorExtensions Extensions;
  std::string Message;
  std::vector<std::string> Path;

  // "<code> <message> (<severity>)".
  std::string Text() const;
  // An error value with this text that carries the record as its payload.
  base::Error AsError() const;

  static constexpr auto Fields() {
    using base::json::Field;
    using G = GraphQLError;
    return std::tuple{Field{.name = "Extensions", .key = "extensions", .member = &G::Extensions},
                      Field{.name = "Message", .key = "message", .member = &G::Message},
                      Field{.name = "Path", .key = "path", .member = &G::Path}};
  }
};

struct GraphQLErrors : std::vector<GraphQLError> {
  // "" for none, the error's text for one, "<first> (and N other errors)" for more.
  std::string Text() const;
  // One error value whose causes are the elements, in order.
  base::Error AsError() const;
};

struct GraphQLResponse {
  base::json::RawJson Data;
  GraphQLErrors Errors;
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{Field{.name = "Data", .key = "data", .member = &GraphQLResponse::Data},
                      Field{.name = "Errors", .key = "errors", .member = &GraphQLResponse::Errors}};
  }
};

}  // namespace pellix::types

template <>
struct base::json::Codec<pellix::types::GraphQLErrors> {
  static base::Status Write(Writer& w, const pellix::types::GraphQLErrors& v) {
    return Codec<std::vector<pellix::types::GraphQLError>>::Write(w, v);
  }
  static base::Status Read(const Input& in, pellix::types::GraphQLErrors& v) {
    return Codec<std::vector<pellix::types::GraphQLError>>::Read(in, v);
  }
  static bool IsEmpty(const pellix::types::GraphQLErrors& v) { return v.empty(); }
};
