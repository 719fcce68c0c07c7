// Driving a window's page from a test on the event-loop thread: pump the loop until a state holds, and run script
// in a page to read its answer.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/webview/webview_app.h"

namespace testkit {

// Runs the event loop until cond holds; false after `bound`.
inline bool PumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The JSON of what `body` returns in the window's page; the script's error text when it throws.
inline std::string Eval(tolm::desktop::webview::WebviewApp& app, std::string_view label, std::string body) {
  std::optional<std::string> out;
  app.CallScript(label, std::move(body),
                 [&](base::Result<std::string> r) { out = r ? *r : "error: " + r.error().Text(); });
  EXPECT_TRUE(PumpUntil([&] { return out.has_value(); })) << "script did not finish";
  return out.value_or("");
}

inline bool EvalUntil(tolm::desktop::webview::WebviewApp& app, std::string_view label, const std::string& body,
                      const std::string& want) {
  std::string last;
  const bool ok = PumpUntil([&] { return (last = Eval(app, label, body)) == want; });
  if (!ok) ADD_FAILURE() << body << " gave " << last << ", wanted " << want;
  return ok;
}

}  // namespace testkit
