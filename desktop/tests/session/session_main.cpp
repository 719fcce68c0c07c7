// Tests that need a desktop session: a D-Bus session bus with an unlocked keyring, and an X display. CTest runs
// them through scripts/with-desktop-session.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
