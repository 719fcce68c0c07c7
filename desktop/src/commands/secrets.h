// The operator's secrets in the desktop's credential store (the Secret Service): one item per key, addressed by the
// target name "{key}.{app identifier}", with the store's size limits checked before the store is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm::desktop::commands {

// The limits, in bytes: the key (user name), the target name, and the value counted as UTF-16 code units times two.
inline constexpr size_t kUserLimit = 513;
inline constexpr size_t kTargetLimit = 32767;
inline constexpr size_t kSecretLimit = 2560;

// The result of a secret command: the value (or nothing), or the store's error text for the console.
template <class T>
struct SecretAnswer {
  std::optional<T> value;
  std::optional<std::string> error;
};

// `service` is the app identifier.
SecretAnswer<std::optional<std::string>> secret_get(std::string_view service, std::string_view key);
SecretAnswer<bool> secret_set(std::string_view service, std::string_view key, std::string_view value);
SecretAnswer<bool> secret_delete(std::string_view service, std::string_view key);

// The limit text for the first field over its limit, or nothing.
std::optional<std::string> CheckSecretLimits(std::string_view service, std::string_view key,
                                             const std::string_view* value);
// Number of UTF-16 code units of valid UTF-8 text.
size_t Utf16Units(std::string_view text);

}  // namespace tolm::desktop::commands
