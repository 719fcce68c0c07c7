/*
 * Assembles the complete AppContext from compiled-in values and the given console assets, and can
 * run such a build on a thread of its own. build_app_context fills the configuration first, then
 * parses the version and resolves the permissions; a value that fails there goes through Panic,
 * which throws. run_on_context_thread hands a ThreadJob by pointer to ContextThreadMain, which
 * stores the finished context in it for the joining caller.
 */
#include "desktop/config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "desktop/config/build_values.h"
#include "desktop/config/identity.h"

namespace tolm::desktop::config {
namespace {

// Where a parse failure of the built-in values is reported from.
constexpr const char* kBuildLocation = "src/lib:49:19";

// Thrown on the context thread, this ends the process with code 101; thrown from a direct call of
// build_app_context, it reaches the caller as an ordinary exception.
[[noreturn]] void Panic(const std::string& what) { throw std::runtime_error(what + " at " + kBuildLocation); }

PackagingSettings packaging_settings() {
  return PackagingSettings{
      .icons = {"icons/icon.icns", "icons/icon.ico", "icons/32x32.png", "icons/128x128.png"},
      .external_bins = {"binaries/tolm-daemon", "binaries/tolm-gateway"},
  };
}

}  // namespace

AppContext build_app_context(ConsoleAssets assets) {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);

  config.app.windows = console_windows();
  config.app.security = security_settings(kCloudOrigin, kAnalyticsOrigin);
  config.app.with_global_scripting = true;

  auto dev_url = boost::urls::parse_uri("http://localhost:5173/");
  if (!dev_url) Panic("development URL: " + dev_url.error().message());
  config.build.dev_url = *dev_url;
  config.build.frontend_dist = "../../console/dist/client";

  config.bundle = packaging_settings();
  config.plugins = module_settings(kUpdateEndpoint, kUpdatePublicKey);

  // On the heap the record keeps its address while the owning AppContext is moved, as happens on
  // the way out of the context thread.
  auto held_assets = std::make_unique<const ConsoleAssets>(std::move(assets));

  auto version = SemVer::Parse(kVersion);
  if (!version) Panic(version.error().Text());
  PackageIdentity package{
      .name = std::string(kProductName),
      .version = *version,
      .authors = "",
      .description = "Desktop shell of the Tolm console: a web view over the console and its two local services",
      .package_name = std::string(kPackageName),
  };

  auto resolved = resolved_permissions();
  if (!resolved) Panic(resolved.error().Text());
  PermissionAuthority authority(permission_catalogue(), std::move(*resolved));

  return AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .icon = std::nullopt,
      .default_window_icon = default_window_icon(),
      .authority = std::move(authority),
      .assets = std::move(held_assets),
      .scripts = &global_scripts(),
  };
}

namespace {

// Lives on the stack of run_on_context_thread; result stays empty until build returns.
struct ThreadJob {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
};

void* ContextThreadMain(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // An exception leaving a thread's start function would end in std::terminate, so both handlers
  // stop the process here with a defined exit code.
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", e.what());
    // _Exit runs no destructors or atexit handlers, so the message is flushed explicitly.
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

AppContext run_on_context_thread(std::function<AppContext()> build) {
  ThreadJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &ContextThreadMain, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The join must come before the read: the thread writes into job, which is local to this frame.
  // Afterwards result is set, since a failed build never returns.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace tolm::desktop::config
