// How controllers answer: one line of JSON on success, the application error mapping on failure.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/record.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

// Content-Type "application/json" and the status, without a body (the 204 answers).
void RespondJSON(ResponseWriter& w, int status);

// Content-Type "application/json", the status and the value as compact JSON followed by a line feed; a value that
// cannot be encoded answers 500 with the plain text "failed to encode response" instead.
template <class T>
void RespondJSON(ResponseWriter& w, int status, const T& value) {
  base::Result<std::string> body = base::json::Marshal(value);
  if (!body) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    (void)w.Write("failed to encode response\n");
    return;
  }
  body->push_back('\n');
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(*body);  // a client that went away is not an error of ours
}

// The HTTP error mapping, unchanged.
inline void RespondError(ResponseWriter& w, const base::Error& err) { MapErrorToHTTP(w, err); }
// The same for an error met while serving r, so that a request ended from outside answers 503 (see MapErrorToHTTP).
inline void RespondError(ResponseWriter& w, const Request& r, const base::Error& err) { MapErrorToHTTP(w, r, err); }

// A plain-text answer: the text and a line feed, as the router's own 404 and 405 answers are written.
void PlainError(ResponseWriter& w, std::string_view text, int status);

}  // namespace tolm::gateway::core
