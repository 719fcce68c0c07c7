/*
 * Reads, stores and deletes secrets through libsecret's blocking calls. Each command first runs
 * CheckSecretLimits, then addresses the item by the same three attributes (target, service and
 * username), and last turns a GError into text for the console. The attributes must stay identical
 * across the three commands, or a stored item could no longer be read or deleted. Nothing is
 * cached here: each call goes to the store.
 */
#include "desktop/src/commands/secrets.h"

#include <libsecret/secret.h>

#include "desktop/src/lib/text.h"

namespace tolm::desktop::commands {
namespace {

// Items of any schema match on these attributes, so `secret-tool` finds them by service and user name.
const SecretSchema* Schema() {
  // Static, because the returned pointer must stay valid after this function ends. The row with
  // the null name marks the end of the attribute list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Key "token" and service "app.x" give "token.app.x". The same string also serves as the item's
// label when it is stored.
std::string Target(std::string_view service, std::string_view key) {
  return std::string(key) + "." + std::string(service);
}

// No session bus or no Secret Service on it: the store is out of reach, rather than failing.
bool Unreachable(const GError* err) {
  // Spawn errors belong here because GLib may try to launch a session bus and fail. Any other
  // error counts as a failure of a store that was reached.
  return err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR || err->domain == G_SPAWN_ERROR ||
         g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
}

// Takes ownership of `err`, which must not be null. The text is complete before the error is
// freed, because both the message and the domain are read from it.
std::string ErrorText(GError* err) {
  const std::string cause = err->message ? err->message : "unknown error";
  const std::string text = Unreachable(err) ? "Couldn't access platform secure storage: " + cause
                                            : "Platform secure storage failure: " + cause;
  g_error_free(err);
  return text;
}

}  // namespace

// Counts without decoding: each character has exactly one byte that is not a continuation byte,
// and that byte tells whether it needs one unit or two. For C3 A9 F0 9F 98 80, C3 adds 1, F0 adds
// 2 and the other four bytes are skipped, giving 3.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;         // four-byte sequences are surrogate pairs
  }
  return units;
}

std::optional<std::string> CheckSecretLimits(std::string_view service, std::string_view key,
                                             const std::string_view* value) {
  auto over = [](std::string_view name, size_t limit) {
    return "Attribute '" + std::string(name) + "' is longer than platform limit of " + std::to_string(limit) +
           " chars";
  };
  // The key is checked first, so a key that breaks both limits is reported as "user".
  if (key.size() > kUserLimit) return over("user", kUserLimit);
  const std::string target = Target(service, key);
  // The limit covers the key, the dot and the service together: a one-byte key leaves 32,765 bytes
  // for the service.
  if (target.empty() || target.size() > kTargetLimit) return over("target", kTargetLimit);
  // Reading and deleting pass a null `value` and skip this check. 1,280 units make 2,560 bytes and
  // fit; 1,281 make 2,562 and are refused.
  if (value && Utf16Units(*value) * 2 > kSecretLimit) return over("password encoded as UTF-16", kSecretLimit);
  return std::nullopt;
}

SecretAnswer<std::optional<std::string>> secret_get(std::string_view service, std::string_view key) {
  if (auto limit = CheckSecretLimits(service, key, nullptr)) return {.error = *limit};
  // The attributes go to a C interface that needs terminated strings, which a string_view does not
  // promise.
  const std::string target = Target(service, key), svc(service), user(key);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(Schema(), nullptr, &err, "target", target.c_str(),
                                                          "service", svc.c_str(), "username", user.c_str(), nullptr);
  if (err) return {.error = ErrorText(err)};
  // Null without an error means no item matched. The outer optional is set and the inner one
  // empty, which keeps "nothing stored" apart from a failure, where `value` is unset.
  if (!value) return {.value = std::optional<std::string>()};
  gsize size = 0;
  // The bytes belong to `value`, so they are copied out before the reference is dropped.
  const gchar* bytes = secret_value_get(value, &size);
  std::string text(bytes, size);
  secret_value_unref(value);
  // The item may have been written by another program and need not hold text.
  if (!ValidUtf8(text)) return {.error = "Data is not UTF-8 encoded"};
  return {.value = std::optional<std::string>(std::move(text))};
}

// Storing under a key that already has an item replaces that item's secret, since the attributes
// are the same. On success the answer is `true`; on failure only `error` is set.
SecretAnswer<bool> secret_set(std::string_view service, std::string_view key, std::string_view value) {
  if (auto limit = CheckSecretLimits(service, key, &value)) return {.error = *limit};
  const std::string target = Target(service, key), svc(service), user(key);
  GError* err = nullptr;
  // Stored with its length, so a value holding a NUL character comes back whole.
  SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain");
  const gboolean ok = secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), secret,
                                                        nullptr, &err, "target", target.c_str(), "service",
                                                        svc.c_str(), "username", user.c_str(), nullptr);
  // Dropped before the results are looked at, so the error paths release it too.
  secret_value_unref(secret);
  if (err) return {.error = ErrorText(err)};
  if (!ok) return {.error = "Platform secure storage failure: the item was not stored"};
  return {.value = true};
}

SecretAnswer<bool> secret_delete(std::string_view service, std::string_view key) {
  if (auto limit = CheckSecretLimits(service, key, nullptr)) return {.error = *limit};
  const std::string target = Target(service, key), svc(service), user(key);
  GError* err = nullptr;
  // Nothing stored under the key is no failure.
  secret_password_clear_sync(Schema(), nullptr, &err, "target", target.c_str(), "service", svc.c_str(), "username",
                             user.c_str(), nullptr);
  // The call's own result is ignored because it is also false when nothing matched; only `err`
  // tells of a failure.
  if (err) return {.error = ErrorText(err)};
  return {.value = true};
}

}  // namespace tolm::desktop::commands
