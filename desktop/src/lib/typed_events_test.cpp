/*
 * Checks what the console registration holds and how typed events use it, with a recording
 * application taking the emits. The registration test compares lists and counts exactly, so a
 * change to the bindings has to be matched here. The emit tests mount the registry first, except
 * the one that expects the throw.
 */
#include "desktop/src/lib/typed_events.h"

#include <gtest/gtest.h>

#include "testkit/desktop/recording_app.h"

namespace tolm::desktop {
namespace {

TEST(TypedEventsTest, RegistrationListsCommandsInOrderAndEventsByName) {
  const auto r = console_bindings();
  std::vector<std::string> commands;
  for (const auto& c : r.commands) commands.push_back(c.name);
  EXPECT_EQ(commands, (std::vector<std::string>{"secret_get", "secret_set", "secret_delete", "boot_failures",
                                                "retry_boot", "release_data_dir_lock", "host_ports",
                                                "supervision_state", "pending_update", "restart_for_update",
                                                "system_precondition_statuses", "repair_system_precondition",
                                                "window_chrome"}));
  int documented = 0, fallible = 0;
  for (const auto& c : r.commands) {
    EXPECT_FALSE(c.asynchronous) << c.name;
    // Each bool adds 0 or 1, so the sums count the commands that have a doc text and those marked
    // fallible.
    documented += !c.doc.empty();
    fallible += c.fallible;
  }
  EXPECT_EQ(documented, 4);
  EXPECT_EQ(fallible, 4);

  std::vector<std::string> events;
  for (const auto& [name, e] : r.events) events.push_back(name);
  EXPECT_EQ(events, (std::vector<std::string>{"boot-failed", "supervision-changed", "update-ready"}));

  EXPECT_EQ(r.types.size(), 13u);
  for (const auto& t : r.types) {
    // A field of a named type must find that type in the same registration, or the contract would
    // refer to something it does not define.
    for (const auto& f : t.fields) {
      if (f.type.base == TypeRef::Base::Named) {
        EXPECT_NE(r.FindType(f.type.named), nullptr) << f.type.named;
      }
    }
  }
  const TypeEntry* failure = r.FindType("SidecarFailure");
  ASSERT_NE(failure, nullptr);
  std::vector<std::string> nullable;
  for (const auto& f : failure->fields) {
    if (f.type.nullable) nullable.push_back(f.name);
  }
  EXPECT_EQ(nullable, (std::vector<std::string>{"logPath", "remedy"}));
}

TEST(TypedEventsTest, RegisteringAnEventNameTwiceIsRefused) {
  auto r = console_bindings();
  // The bindings already hold update-ready, so adding it again must throw.
  EXPECT_THROW(r.AddEvent({"update-ready", "UpdateReady", typeid(UpdateReady)}), std::logic_error);
}

TEST(TypedEventsTest, EmitResolvesTheNameFromTheMountedRegistry) {
  testkit::RecordingApp app;
  MountEvents(app, console_bindings());
  ASSERT_TRUE(EmitTyped(app, UpdateReady{"0.8.0"}).has_value());
  ASSERT_TRUE(EmitTyped(app, SupervisionChanged{SupervisionState::Healthy()}).has_value());
  const auto events = app.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "update-ready");
  EXPECT_EQ(events[0].payload, R"({"version":"0.8.0"})");
  EXPECT_EQ(events[1].name, "supervision-changed");
  EXPECT_EQ(events[1].payload, R"({"state":{"kind":"healthy"}})");
}

TEST(TypedEventsTest, EmitBeforeTheMountIsAProgrammingError) {
  testkit::RecordingApp app;
  // The application's state holds no registry yet, so the name lookup throws before anything is
  // emitted.
  EXPECT_THROW((void)EmitTyped(app, BootFailed{}), std::logic_error);
}

TEST(TypedEventsTest, RefusedEmitReturnsTheFrameworkError) {
  testkit::RecordingApp app;
  // With the registry mounted the name lookup passes, so the failure comes from the refused emit,
  // as a returned status and not an exception.
  MountEvents(app, console_bindings());
  app.RefuseEmits(true);
  EXPECT_FALSE(EmitTyped(app, BootFailed{}).has_value());
}

}  // namespace
}  // namespace tolm::desktop
