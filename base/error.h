// Errors as values: a text, an ordered list of causes and an optional typed payload.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace base {

// An immutable error value, cheap to copy (one shared node). Identity matters for sentinels: an `Error` kept in a
// named constant is matched by `Is` anywhere in a chain, whatever other error repeats its text.
class Error {
 public:
  // A plain error.
  static Error New(std::string text);
  // A plain error for a named constant (a sentinel), made once and never destroyed: a thread that its owner could not
  // wait for (an object ended on one of its own threads) may still copy it while the process exits and destroys its
  // globals.
  static const Error& Sentinel(std::string text) { return *new Error(New(std::move(text))); }
  // "prefix: <cause text>", with the cause reachable as the next link.
  static Error Wrap(std::string_view prefix, Error cause);
  // An error whose full text the caller has already formatted (typically ending in the cause's text), with the
  // cause reachable as the next link.
  static Error WithCause(std::string text, Error cause);
  // Several errors at once: texts joined by line feeds, every one reachable, searched in order.
  static Error Join(std::vector<Error> errors);
  // An error that carries a typed payload (an application error, a protocol error, ...).
  template <class P>
  static Error With(P payload, std::string text, std::optional<Error> cause = std::nullopt);

  const std::string& Text() const { return node_->text; }
  // The first wrapped error, or null.
  const Error* Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }
  std::span<const Error> Causes() const { return node_->causes; }

  // True when this error or any error it wraps (depth first) is the very same value as `sentinel`.
  bool Is(const Error& sentinel) const;
  // The first payload of type P in this error or the errors it wraps, depth first; null when there is none.
  template <class P>
  const P* As() const;
  // The payload of this error alone, without looking at its causes.
  template <class P>
  const P* Payload() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* FindPayload(std::type_index type) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline Status Ok() { return {}; }

// The text in double quotes with C-style escapes, as the "%q" verb prints it: \a \b \f \n \r \t \v \\ \",
// other control characters and invalid UTF-8 bytes as \xNN, U+007F and non-printing runes as \u/\U escapes.
std::string Quote(std::string_view text);

template <class P>
Error Error::With(P payload, std::string text, std::optional<Error> cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  if (cause) node->causes.push_back(std::move(*cause));
  node->payload = std::make_shared<const P>(std::move(payload));
  node->payload_type = typeid(P);
  return Error(std::move(node));
}

template <class P>
const P* Error::As() const {
  return static_cast<const P*>(FindPayload(typeid(P)));
}

template <class P>
const P* Error::Payload() const {
  return node_->payload_type == typeid(P) ? static_cast<const P*>(node_->payload.get()) : nullptr;
}

}  // namespace base
