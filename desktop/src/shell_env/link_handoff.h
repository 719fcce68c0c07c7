// Links to the running shell. The desktop starts the program once per "tolm://" link it opens; while a shell holds
// the data directory, that start is a second process which must not run. The running shell owns its data
// directory's names on the session bus, and the second process hands its links over there and ends, touching
// nothing of the first. Each data directory has names of its own: a link goes to the shell of its own folder only.
#pragma once

#include <chrono>
#include <filesystem>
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

// The session-bus name of the shell of `data_dir`: `app_id`, ".f" and 16 hex digits of the SHA-256 of the folder's
// identity on disk, its device and inode numbers, so every path that reaches the folder (another spelling, a link, a
// bind mount) gives the name of the one shell that holds it. The folder is to exist: a missing one is named by its
// canonical path instead, which differs from the name it gets once it exists.
std::string link_bus_name(const std::string& app_id, const std::filesystem::path& data_dir);

// Every name the shell of `data_dir` owns, in the order a later start asks them: first the folder's own
// (link_bus_name), then that of its path, `app_id`, ".p" and 16 hex digits of the SHA-256 of the folder's canonical
// path. The folder removed and made anew while its shell runs (its data cleared) is a folder of another name, but
// its path is still the running shell's; no two folders have one path at one time.
std::vector<std::string> link_bus_names(const std::string& app_id, const std::filesystem::path& data_dir);

class LinkReceiver {
 public:
  using OnLinks = std::function<void(std::vector<std::string> links)>;

  // Owns `bus_name` on the session bus; only the holder of the data directory's lock claims it, taking it over from
  // the shell before it that is ending. `on_links` runs on the thread that runs the default main context, once per
  // later start that brings links. An error when there is no session bus or the name cannot be had.
  static base::Result<std::unique_ptr<LinkReceiver>> Claim(const std::string& bus_name, OnLinks on_links);
  ~LinkReceiver();
  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;

 private:
  explicit LinkReceiver(OnLinks on_links) : on_links_(std::move(on_links)) {}
  static void OnOpen(GApplication*, void* files, int count, char* hint, void* self);

  OnLinks on_links_;
  GApplication* app_ = nullptr;
};

struct HandOver {
  enum Outcome {
    kHanded,      // the shell took the links
    kNoShell,     // nobody owns the name, or the owner ended without answering: asking again is safe
    kUnanswered,  // no bus, or the owner did not answer within the bound: it may still take them, never ask again
  };
  Outcome outcome;
  std::string why;  // what went wrong, for every outcome but kHanded
};

// From a second process: asks the process that owns the first of `bus_names` on the session bus to open the links,
// and waits up to `bound` for its answer, which it gives once the links are handed to its pages. Only when nobody
// owns that name does it ask the owner of the next one. The process that calls it never owns a name, not even for a
// moment.
HandOver hand_over_links(const std::vector<std::string>& bus_names, const std::vector<std::string>& links,
                         std::chrono::milliseconds bound);

// Whether a shell owns one of `bus_names` on the session bus, that is runs on that data folder or on its path: a
// process owns the name and answers as the application within `bound`, or gives no answer in that time (a shell
// that hangs). False when there is no session bus to ask.
bool a_shell_owns(const std::vector<std::string>& bus_names, std::chrono::milliseconds bound);

// Hands received links to every page of the application as kNewUrlEvent.
base::Status deliver_links(AppHandle& app, const std::vector<std::string>& links);

}  // namespace tolm::desktop::shell_env
