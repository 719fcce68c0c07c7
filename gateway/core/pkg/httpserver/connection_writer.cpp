/*
 * Turns a handler's header and body writes into the bytes of one HTTP/1.x answer. Writes collect
 * in body_ until Finish, which then knows the full length, or until the first Flush, which sends
 * the head and switches to streaming. Status and headers freeze at the first WriteHeader, whether
 * explicit or implied by Write, Flush or Finish. A failed send is kept in broken_, and later
 * writes return that same error.
 */
#include <boost/beast/http/status.hpp>

#include "gateway/core/pkg/httpserver/server_impl.h"
#include "gateway/core/pkg/httputil/request.h"

namespace tolm::gateway::core::httpserver {

void ConnectionWriter::SetHeader(std::string_view name, std::string_view value) {
  if (!header_sent_) headers_.Set(name, std::string(value));
}

void ConnectionWriter::WriteHeader(int status) {
  if (header_sent_) return;
  header_sent_ = true;
  status_ = status;
}

base::Status ConnectionWriter::Write(std::string_view data) {
  if (!header_sent_) WriteHeader(200);
  if (broken_) return base::Fail(*broken_);
  if (!BodyAllowed()) return base::Fail(base::Error::New("http: request method or response status code does not allow body"));
  if (head_) {
    head_bytes_ += data.size();  // a HEAD answer tells the length its GET would have had, and sends no body
  } else {
    body_.append(data);
  }
  // Only a streaming answer goes out early, once 65536 bytes have gathered; before the first Flush
  // the body keeps growing so that Finish can state its length.
  if (streaming_ && body_.size() >= (64u << 10)) return Flush();
  return base::Ok();
}

std::string ConnectionWriter::Head(std::optional<size_t> content_length) {
  if (session_.ServerClosing()) keep_alive_ = false;  // the last answer on this connection says so
  const auto status = static_cast<http::status>(status_);
  std::string reason(http::obsolete_reason(status));
  if (reason == "<unknown-status>") reason = "status code " + std::to_string(status_);
  std::string out = (version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status_) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers_.Lines()) {
    // These three describe framing and connection reuse, which are decided below; a handler's own
    // values could contradict the bytes sent.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (content_length) {
    if (BodyAllowed()) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  } else if (BodyAllowed() && version_ != 10) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive_) {
    out += "Connection: close\r\n";
  } else if (EqualFold(headers_.Get("Connection"), "keep-alive")) {
    // A handler may say so itself (the event stream does); anything else it sets there is the server's business.
    out += "Connection: keep-alive\r\n";
  }
  return out + "\r\n";
}

base::Status ConnectionWriter::SendNow(std::string data) {
  if (broken_) return base::Fail(*broken_);
  if (inline_) {
    held_ += data;
    return base::Ok();
  }
  base::Status s = session_.Send(std::move(data));
  if (!s) broken_ = s.error();
  return s;
}

static std::string Chunk(std::string_view data) {
  char size[32];
  // The size is hexadecimal: 26 bytes give "1a". Empty data would give the zero chunk that ends
  // the body, so callers check for it first.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

base::Status ConnectionWriter::Flush() {
  if (!header_sent_) WriteHeader(200);
  if (broken_) return base::Fail(*broken_);
  std::string out;
  if (!streaming_) {
    streaming_ = true;
    // Without chunked encoding (HTTP/1.0) the end of the stream is the end of the connection.
    if (version_ == 10 || !BodyAllowed()) keep_alive_ = keep_alive_ && BodyAllowed() && version_ != 10;
    out = Head(std::nullopt);
  }
  if (!body_.empty()) {
    out += version_ == 10 ? body_ : Chunk(body_);
    body_.clear();
  }
  if (out.empty()) return base::Ok();
  return SendNow(std::move(out));
}

std::optional<std::string> ConnectionWriter::Finish() {
  if (broken_) return std::nullopt;
  if (!header_sent_) WriteHeader(200);
  // If Flush ran inline, the head and earlier chunks are here and must precede the rest.
  std::string out = std::move(held_);
  if (streaming_) {
    if (!body_.empty()) out += version_ == 10 ? body_ : Chunk(body_);
    if (version_ != 10 && BodyAllowed()) out += "0\r\n\r\n";
    return out;
  }
  // For HEAD the counted bytes give the length; body_ has stayed empty, so the append below adds
  // nothing.
  out += Head(head_ ? head_bytes_ : body_.size());
  out += body_;
  return out;
}

}  // namespace tolm::gateway::core::httpserver
