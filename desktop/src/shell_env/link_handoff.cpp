#include "desktop/src/shell_env/link_handoff.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/json/writer.h"

namespace tolm::desktop::shell_env {
namespace {

std::string TakeError(GError* err, std::string_view fallback) {
  std::string text = err ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return text;
}

bool NameHasOwner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Where GLib exports an application's interface: the id with "." as "/" and "-" as "_".
std::string ObjectPath(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// The folder's path with every link resolved (the folder need not exist), without a trailing slash.
std::string CanonicalText(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  if (ec) canonical = std::filesystem::absolute(dir, ec).lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

std::string NameOf(const std::string& app_id, std::string_view kind, const std::string& text) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string name = app_id + std::string(kind) + std::string(digest, 16);
  g_free(digest);
  return name;
}

// Whether an error from the owner of a name says that no shell is there: the owner is gone (between two calls, or
// before it answered), or it is another program that has no application at the application's place. A timeout says
// nothing of the kind: a shell may be busy.
bool NoShellAnswered(const GError* err) {
  return err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                 g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE));
}

HandOver HandOverTo(GDBusConnection* bus, const std::string& bus_name, const std::vector<std::string>& links,
                    std::chrono::milliseconds bound) {
  if (!g_application_id_is_valid(bus_name.c_str())) {
    return {HandOver::kUnanswered, "not an application id: " + base::Quote(bus_name)};
  }
  const std::string no_owner = "no running shell owns " + bus_name + " on the session bus";
  if (!NameHasOwner(bus, bus_name)) return {HandOver::kNoShell, no_owner};
  // The application interface's own "Open", called on the owner directly, so its answer is awaited: a shell that
  // is ending never gives one. This process never asks for the name and never starts a program on the bus's behalf.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& link : links) g_variant_builder_add(&uris, "s", link.c_str());
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), ObjectPath(bus_name).c_str(), "org.gtk.Application", "Open",
      g_variant_new("(assa{sv})", &uris, "", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(bound.count()), nullptr, &err);
  if (reply) {
    g_variant_unref(reply);
    return {HandOver::kHanded, ""};
  }
  // An owner that is gone or is no shell opened nothing; one that did not answer in time may still open them.
  const bool gone = NoShellAnswered(err);
  const std::string why = "the running shell did not answer: " + TakeError(err, "no reply");
  return {gone ? HandOver::kNoShell : HandOver::kUnanswered, gone ? no_owner + " (" + why + ")" : why};
}

}  // namespace

std::string link_bus_name(const std::string& app_id, const std::filesystem::path& data_dir) {
  // A bind mount shows one folder under two paths that no resolution of links joins; its lock file is the same, and
  // so must its name be.
  if (struct stat st{}; ::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return NameOf(app_id, ".f", "dev " + std::to_string(st.st_dev) + " ino " + std::to_string(st.st_ino));
  }
  return NameOf(app_id, ".f", CanonicalText(data_dir));
}

std::vector<std::string> link_bus_names(const std::string& app_id, const std::filesystem::path& data_dir) {
  return {link_bus_name(app_id, data_dir), NameOf(app_id, ".p", CanonicalText(data_dir))};
}

base::Result<std::unique_ptr<LinkReceiver>> LinkReceiver::Claim(const std::string& bus_name, OnLinks on_links) {
  if (!g_application_id_is_valid(bus_name.c_str())) {
    return base::Fail(base::Error::New("not an application id: " + base::Quote(bus_name)));
  }
  std::unique_ptr<LinkReceiver> receiver(new LinkReceiver(std::move(on_links)));
  // Only the holder of the folder's lock claims the name. The shell before it gives the lock back when it ends, a
  // moment before the bus sees it go: the successor takes the name over from it.
  receiver->app_ = g_application_new(
      bus_name.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_ALLOW_REPLACEMENT |
                                                       G_APPLICATION_REPLACE));
  g_signal_connect(receiver->app_, "open", G_CALLBACK(&LinkReceiver::OnOpen), receiver.get());
  GError* err = nullptr;
  if (!g_application_register(receiver->app_, nullptr, &err)) {
    return base::Fail(base::Error::New("session bus: " + TakeError(err, "registration failed")));
  }
  if (g_application_get_is_remote(receiver->app_)) {
    return base::Fail(base::Error::New("another process owns " + bus_name + " on the session bus"));
  }
  return receiver;
}

LinkReceiver::~LinkReceiver() {
  if (!app_) return;
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);  // gives the name back
}

void LinkReceiver::OnOpen(GApplication*, void* files, int count, char*, void* self) {
  auto* receiver = static_cast<LinkReceiver*>(self);
  std::vector<std::string> links;
  for (int i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(static_cast<GFile**>(files)[i]);
    if (uri) links.emplace_back(uri);
    g_free(uri);
  }
  if (!links.empty()) receiver->on_links_(std::move(links));
}

HandOver hand_over_links(const std::vector<std::string>& bus_names, const std::vector<std::string>& links,
                         std::chrono::milliseconds bound) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return {HandOver::kUnanswered, "session bus: " + TakeError(err, "none")};
  HandOver handed{HandOver::kNoShell, "no name to hand the links to"};
  std::string nobody;
  for (const std::string& name : bus_names) {
    handed = HandOverTo(bus, name, links, bound);
    if (handed.outcome != HandOver::kNoShell) break;
    nobody += (nobody.empty() ? "" : "; ") + handed.why;
  }
  g_object_unref(bus);
  if (handed.outcome == HandOver::kNoShell && !nobody.empty()) handed.why = nobody;
  return handed;
}

bool a_shell_owns(const std::vector<std::string>& bus_names, std::chrono::milliseconds bound) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const bool owned = std::ranges::any_of(bus_names, [&](const std::string& name) {
    if (!g_application_id_is_valid(name.c_str()) || !NameHasOwner(bus, name)) return false;
    // A shell's application answers for itself, once its event loop runs; a program that only took the name does
    // not have it.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), ObjectPath(name).c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gtk.Application", "Busy"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(bound.count()), nullptr, &err);
    if (reply) g_variant_unref(reply);
    const bool shell = reply || !NoShellAnswered(err);
    if (err) g_error_free(err);
    return shell;
  });
  g_object_unref(bus);
  return owned;
}

base::Status deliver_links(AppHandle& app, const std::vector<std::string>& links) {
  std::string payload;
  base::json::Writer w(payload);
  w.BeginArray();
  for (const std::string& link : links) w.String(link);
  w.EndArray();
  return app.Emit(kNewUrlEvent, std::move(payload));
}

}  // namespace tolm::desktop::shell_env
