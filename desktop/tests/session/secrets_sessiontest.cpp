// The secret commands against a real keyring over the Secret Service, cross-checked with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "desktop/src/commands/secrets.h"

namespace tolm::desktop::commands {
namespace {

// Stores, reads and deletes keyring entries through the three secret commands, and checks them
// from outside with secret-tool under the same service and username. Get, Set and Delete flatten a
// command's result into one string, so a single expectation covers value, absence and error text.
// The keyring outlives the run, so the tests delete the entries they store.
const std::string kService = "app.tolm.desktop.sessiontest";

// Only standard output is returned and the exit status is dropped, so a lookup that finds nothing
// reads as an empty string.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Get(const std::string& key) {
  auto got = secret_get(kService, key);
  if (got.error) return "error " + *got.error;
  // The outer level is the command's success, the inner one whether an entry exists. The prefix
  // keeps a stored "null" ("value null") apart from a missing entry ("null").
  return *got.value ? "value " + **got.value : "null";
}

std::string Set(const std::string& key, const std::string& value) {
  auto r = secret_set(kService, key, value);
  return r.error ? "error " + *r.error : "ok";
}

std::string Delete(const std::string& key) {
  auto r = secret_delete(kService, key);
  return r.error ? "error " + *r.error : "ok";
}

TEST(SecretStore, RoundTripOverwriteAndDoubleDelete) {
  EXPECT_EQ(Get("never-set"), "null");
  EXPECT_EQ(Set("api-token", "first"), "ok");
  EXPECT_EQ(Set("api-token", "second"), "ok");
  EXPECT_EQ(Get("api-token"), "value second");
  // Another client finds it by the service and the key, under the target name.
  EXPECT_EQ(Shell("secret-tool lookup service " + kService + " username api-token"), "second");
  EXPECT_EQ(Shell("secret-tool search service " + kService + " username api-token 2>&1 | grep '^attribute.target'"),
            "attribute.target = api-token." + kService + "\n");
  EXPECT_EQ(Delete("api-token"), "ok");
  EXPECT_EQ(Get("api-token"), "null");
  EXPECT_EQ(Shell("secret-tool lookup service " + kService + " username api-token"), "");
  // Deleting an entry that is already gone succeeds.
  EXPECT_EQ(Delete("api-token"), "ok");
}

TEST(SecretStore, ValuesComeBackUnchangedAndLimitsLeaveTheStoredValue) {
  const std::string astral = "chave \xF0\x9F\x94\x91 ok\nsegunda linha";
  EXPECT_EQ(Set("astral", astral), "ok");
  EXPECT_EQ(Get("astral"), "value " + astral);

  // The limit counts UTF-16 bytes: 1280 ASCII characters take 2560 and fit, 1281 take 2562 and are
  // refused.
  const std::string at_limit(1280, 'x');
  EXPECT_EQ(Set("sized", at_limit), "ok");
  EXPECT_EQ(Set("sized", std::string(1281, 'y')),
            "error Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(Get("sized"), "value " + at_limit);

  const std::string long_key(514, 'k');
  EXPECT_EQ(Set(long_key, "v"), "error Attribute 'user' is longer than platform limit of 513 chars");
  EXPECT_EQ(Shell("secret-tool lookup service " + kService + " username " + long_key), "");
  EXPECT_EQ(Set(std::string(513, 'k'), "v"), "ok");
  EXPECT_EQ(Delete(std::string(513, 'k')), "ok");
  EXPECT_EQ(Delete("astral"), "ok");
  EXPECT_EQ(Delete("sized"), "ok");
}

TEST(SecretStore, AValueThatIsNotTextIsReported) {
  // The octal escapes give bytes 0xFF and 0xFE, which never occur in UTF-8. The attributes match
  // those of the command's own entries, so Get finds this one.
  Shell("printf '\\377\\376' | secret-tool store --label=bad service " + kService + " username raw target raw." +
        kService);
  EXPECT_EQ(Get("raw"), "error Data is not UTF-8 encoded");
  EXPECT_EQ(Delete("raw"), "ok");
}

}  // namespace
}  // namespace tolm::desktop::commands
