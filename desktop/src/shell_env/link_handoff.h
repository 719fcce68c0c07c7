// Links to the running shell. The desktop starts the program once per "tolm://" link it opens; while a shell holds
// the data directory, that start is a second process which must not run. The running shell owns the app's name
// on the session bus, and the second process hands its links over there and ends, touching nothing of the first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/src/lib/app_handle.h"

typedef struct _GApplication GApplication;

namespace tolm::desktop::shell_env {

// The event that hands received links to the pages; the payload is the JSON array of the links.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class LinkReceiver {
 public:
  using OnLinks = std::function<void(std::vector<std::string> links)>;

  // Owns `app_id` on the session bus, taking it over from a shell that is ending. `on_links` runs on the thread
  // that runs the default main context, once per later start that brings links. An error when there is no session
  // bus or the name cannot be had.
  static base::Result<std::unique_ptr<LinkReceiver>> Claim(const std::string& app_id, OnLinks on_links);
  ~LinkReceiver();
  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;

 private:
  explicit LinkReceiver(OnLinks on_links) : on_links_(std::move(on_links)) {}
  static void OnOpen(GApplication*, void* files, int count, char* hint, void* self);

  OnLinks on_links_;
  GApplication* app_ = nullptr;
};

// From a second process: asks the process that owns `app_id` on the session bus to open the links, and waits up to
// `bound` for its answer, which it gives once the links are handed to its pages. The process that calls it never
// owns the name, not even for a moment. An error when there is no bus, no process owns the name, or the owner does
// not answer (it is ending, as a shell that restarts itself does, or it hangs).
base::Status hand_over_links(const std::string& app_id, const std::vector<std::string>& links,
                             std::chrono::milliseconds bound);

// Hands received links to every page of the application as kNewUrlEvent.
base::Status deliver_links(AppHandle& app, const std::vector<std::string>& links);

}  // namespace tolm::desktop::shell_env
