/*
 * Registers URL schemes by writing two files: a desktop entry that runs the program with the link,
 * and mimeapps.list, where each scheme's default handler is set to that entry.
 * register_url_schemes and is_registered build the entry's name through the same helper, so what
 * one writes the other finds. The remaining functions read the schemes from the settings and pick
 * links of those schemes out of the start arguments.
 */
#include "desktop/framework/deep_link.h"

#include <fstream>

#include "desktop/framework/desktop_entry.h"

namespace tolm::desktop::framework {
namespace fs = std::filesystem;

namespace {

std::string EntryName(const DeepLinkRegistration& reg) { return reg.identifier + "-handler.desktop"; }

// A file that cannot be opened gives no lines, so a missing mimeapps.list is treated as an empty
// one.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A letter first, then letters, digits, "+", "-" or ".". This keeps ";", "=" and line breaks out
// of the files the scheme is written into.
bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

base::Status register_url_schemes(const DeepLinkRegistration& reg, const std::vector<std::string>& schemes) {
  std::string mime;
  for (const std::string& s : schemes) {
    if (!ValidScheme(s)) return base::Fail(base::Error::New("deep link: invalid scheme " + base::Quote(s)));
    mime += "x-scheme-handler/" + s + ";";
  }
  auto exec = exec_line(reg.program, {});
  if (!exec) return base::Fail(exec.error());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + reg.name + "\nExec=" + *exec +
                            " %u\nMimeType=" + mime + "\nNoDisplay=true\nTerminal=false\n";
  // Written before mimeapps.list, so that a failure here leaves the list as it was.
  if (auto ok = write_file(reg.data_home / "applications" / EntryName(reg), entry); !ok) return ok;

  // mimeapps.list: our line for each scheme in [Default Applications], everything else as it was.
  const fs::path list = reg.config_home / "mimeapps.list";
  std::vector<std::string> lines = ReadLines(list);
  auto ours = [&](const std::string& line) {
    for (const std::string& s : schemes) {
      // The "=" ends the match, so "tolm" does not claim a line for "tolmx".
      if (line.starts_with("x-scheme-handler/" + s + "=")) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  bool in_defaults = false, placed = false;
  auto place = [&] {
    for (const std::string& s : schemes) out.push_back("x-scheme-handler/" + s + "=" + EntryName(reg));
    placed = true;
  };
  for (const std::string& line : lines) {
    if (line.starts_with("[")) {
      if (in_defaults && !placed) place();
      in_defaults = line == "[Default Applications]";
      out.push_back(line);
      // Our lines go directly under the header and older ones for the same schemes are dropped
      // below, so registering again gives the same text.
      if (in_defaults) place();
      continue;
    }
    if (in_defaults && ours(line)) continue;
    out.push_back(line);
  }
  if (!placed) {
    out.push_back("[Default Applications]");
    place();
  }
  std::string text;
  for (const std::string& l : out) text += l + "\n";
  return write_file(list, text);
}

bool is_registered(const DeepLinkRegistration& reg, const std::string& scheme) {
  bool in_defaults = false;
  for (const std::string& line : ReadLines(reg.config_home / "mimeapps.list")) {
    if (line.starts_with("[")) in_defaults = line == "[Default Applications]";
    if (in_defaults && line == "x-scheme-handler/" + scheme + "=" + EntryName(reg)) return true;
  }
  return false;
}

// Items that are not strings are skipped; a missing or mistyped level above them gives an empty
// list.
std::vector<std::string> deep_link_schemes(const config::ModuleSettings& settings) {
  std::vector<std::string> schemes;
  auto it = settings.find("deep-link");
  if (it == settings.end() || !it->second.is_object()) return schemes;
  const boost::json::value* desktop = it->second.as_object().if_contains("desktop");
  const boost::json::value* list =
      desktop && desktop->is_object() ? desktop->as_object().if_contains("schemes") : nullptr;
  if (!list || !list->is_array()) return schemes;
  for (const boost::json::value& v : list->as_array()) {
    if (v.is_string()) schemes.emplace_back(v.as_string());
  }
  return schemes;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (size_t i = 1; i < args.size(); ++i) {
    for (const std::string& s : schemes) {
      if (args[i].starts_with(s + ":")) links.push_back(args[i]);
    }
  }
  return links;
}

}  // namespace tolm::desktop::framework
