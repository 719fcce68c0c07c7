/*
 * Builds desktop entry text and puts it on disk. Autostart holds no state beyond its paths and
 * names: enabled or not is read from the entry file on every call, and switching means writing or
 * removing that file. exec_line must succeed before Enable writes anything, and write_file
 * replaces the target in one rename, so a reader sees the old text or the new.
 */
#include "desktop/framework/desktop_entry.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolm::desktop::framework {
namespace fs = std::filesystem;

namespace {

// The variable counts only when it is an absolute path: "cfg" or an empty value falls back to the
// folder under HOME.
base::Result<fs::path> XdgDir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail(base::Error::New(std::string("no ") + var + " and no HOME"));
  return fs::path(home) / fallback;
}

}  // namespace

base::Result<fs::path> config_home() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
base::Result<fs::path> data_home() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

base::Result<std::string> exec_line(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& word : words) {
    // A line break would end the Exec line and let the rest of the word pass as a key of its own.
    if (word.find_first_of("\n\r") != std::string::npos) {
      return base::Fail(base::Error::New("desktop entry: line break in " + base::Quote(word)));
    }
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : word) {
      // Inside quotes these four are escaped with a backslash; the entry format then doubles every backslash.
      if (c == '"' || c == '`' || c == '$' || c == '\\') line += "\\\\";
      if (c == '%') line += '%';  // a literal percent is written twice: single ones are field codes
      line += c;
      // A backslash has put three into the line by now; this is the fourth, so d\e becomes d\\\\e.
      if (c == '\\') line += c;
    }
    line += '"';
  }
  return line;
}

base::Status write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(base::Error::New("create " + path.parent_path().string() + ": " + ec.message()));
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(getpid());
  {
    // The inner block closes the file before the rename, and flush brings write errors out while
    // the target is still untouched.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return base::Fail(base::Error::New("write " + tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(base::Error::New("write " + path.string() + ": " + ec.message()));
  }
  return base::Ok();
}

Autostart::Autostart(fs::path config_home, std::string identifier, std::string name, fs::path program)
    : config_home_(std::move(config_home)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)) {}

fs::path Autostart::EntryPath() const { return config_home_ / "autostart" / (identifier_ + ".desktop"); }

base::Result<bool> Autostart::IsEnabled() const {
  std::ifstream in(EntryPath());
  // No entry means disabled; an entry without either of the two lines below counts as enabled.
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

base::Status Autostart::Enable() const {
  auto exec = exec_line(program_, {});
  if (!exec) return base::Fail(exec.error());
  return write_file(EntryPath(), "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + *exec +
                                     "\nX-GNOME-Autostart-enabled=true\n");
}

base::Status Autostart::Disable() const {
  std::error_code ec;
  // remove reports no error for a file that is absent, so disabling twice succeeds.
  fs::remove(EntryPath(), ec);
  if (ec) return base::Fail(base::Error::New("autostart: remove " + EntryPath().string() + ": " + ec.message()));
  return base::Ok();
}

}  // namespace tolm::desktop::framework
