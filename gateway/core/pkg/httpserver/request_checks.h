// What the server decides from a request's head alone, before it reads the body: whether the framing and the
// expectations are ones it can honour, and how an absolute-form target reads as an origin-form one.
#pragma once

#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>

namespace tolm::gateway::core::httpserver {

struct HeadVerdict {
  // Set: answer with this status and reason, then close the connection; the body is never read.
  int refuse_status = 0;
  std::string refuse_reason{};
  // The client waits for an interim "100 Continue" before it sends the body.
  bool send_continue = false;
  // An absolute-form target: the origin-form target and the authority that replace the received ones.
  std::optional<std::string> target{};
  std::optional<std::string> host{};
};

// Pure: looks only at the head.
//  - Host: an HTTP/1.1 request without one, or any request with more than one, is refused (400).
//  - Transfer-Encoding: only chunked is implemented. Another coding is refused (501); chunked that is not the last
//    coding or comes twice, an empty list, a list sent over HTTP/1.0, or a list together with Content-Length make
//    the body's end uncertain and are refused (400).
//  - Expect: "100-continue" asks for the interim answer (never sent to HTTP/1.0 clients); any other expectation is
//    refused (417).
//  - A target of the form "http://authority/path?query" reads as "/path?query" with that authority as the host.
HeadVerdict CheckRequestHead(const boost::beast::http::request_header<>& head);

}  // namespace tolm::gateway::core::httpserver
