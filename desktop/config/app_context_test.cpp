/*
 * Checks the two outcomes of run_on_context_thread: a real context built on a separate thread, and
 * a throwing build that ends the process.
 */
#include "desktop/config/app_context.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolm::desktop::config {
namespace {

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  size_t stack = 0;
  bool other_thread = false;
  AppContext ctx = run_on_context_thread([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    // Reads the attributes of the running thread, so the test sees the stack it really got.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(embedded_console_assets());
  });
  EXPECT_TRUE(other_thread);
  // At least, not exactly, because the system may round a stack size up.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(ctx.config.identifier, "app.tolm.desktop");
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->Lookup("/index.html").has_value());
}

TEST(ContextThreadDeathTest, APanickingBuildExitsWith101) {
  // The death test runs the call in a child process, so the exit leaves the test runner alive.
  EXPECT_EXIT(run_on_context_thread([]() -> AppContext { throw std::runtime_error("bad pattern"); }),
              ::testing::ExitedWithCode(101), "generated context panicked during creation");
}

}  // namespace
}  // namespace tolm::desktop::config
