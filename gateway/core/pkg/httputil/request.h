// One HTTP request as handlers see it: method, path, query, headers, the whole body and its contexts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tolm::gateway::core {

// Header lines in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) { lines_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every line of that name with one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Percent-decodes s; with plus_as_space a '+' reads as a space (query-string rules). Nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

struct Request {
  std::string method;
  std::string target;     // the request-target as received
  std::string raw_path;   // the path part of the target, still escaped
  std::string path;       // the path, percent-decoded
  std::string raw_query;  // after '?', without it
  Headers headers;
  std::string body;
  // A body was announced but not read: the server judged the request from its head (see HeadTest).
  bool body_unread = false;
  std::string remote_addr;  // host:port of the peer
  // Ends when the request's work is no longer wanted: the client closed the connection, or the handler returned
  // (the server gives each request its own).
  base::Context ctx;
  // Ends when the server begins an orderly stop: long-lived answers (event streams) end on it so that a stop
  // never waits on a client that keeps its stream open.
  base::Context shutdown;
  // Values of the route's wildcard segments, set by the router.
  std::map<std::string, std::string, std::less<>> path_values;

  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded with query-string rules; nullopt when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// Splits a request-target into the fields of req (raw_path, path, raw_query).
void SetTarget(Request& req, std::string target);

}  // namespace tolm::gateway::core
