#include "desktop/assetgen/collect.h"

#include <algorithm>
#include <set>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "desktop/config/brotli.h"
#include "desktop/config/console_assets.h"

namespace tolm::desktop::assetgen {
namespace fs = std::filesystem;

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < needle.size() && eq; ++j) eq = Lower(hay[i + j]) == needle[j];
    if (eq) return i;
  }
  return std::string_view::npos;
}

bool IsScript(const fs::path& p) { return p.extension() == ".js" || p.extension() == ".mjs"; }
bool IsPage(const fs::path& p) { return p.extension() == ".html"; }

base::Result<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Error::New("assetgen: cannot read " + p.string()));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = FindNoCase(html, "<script", pos)) != std::string_view::npos) {
    const size_t tag_end = html.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    const size_t close = FindNoCase(html, "</script", tag_end);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(pos, tag_end - pos);
    if (FindNoCase(tag, " src=", 0) == std::string_view::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

base::Result<AssetBundle> collect_assets(const fs::path& root, const std::vector<ExtraAsset>& extra) {
  std::vector<ExtraAsset> files;  // every file with its URL path
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back({"/" + fs::relative(it->path(), root).generic_string(), it->path()});
  }
  if (ec) return base::Fail(base::Error::New("assetgen: cannot list " + root.string() + ": " + ec.message()));
  files.insert(files.end(), extra.begin(), extra.end());

  AssetBundle bundle;
  std::unordered_map<std::string, size_t> by_content;
  std::set<std::string> paths;
  for (const auto& [path, file] : files) {
    if (!path.starts_with("/") || !paths.insert(path).second) {
      return base::Fail(base::Error::New("assetgen: the URL path " + path + " does not begin with / or is given twice"));
    }
    auto bytes = ReadFile(file);
    if (!bytes) return base::Fail(bytes.error());
    auto [it, fresh] = by_content.emplace(*bytes, bundle.streams.size());
    if (fresh) bundle.streams.push_back(config::brotli_encode(*bytes));
    bundle.entries.push_back({path, it->second});
    if (IsPage(file)) {
      std::vector<std::string> hashes;
      for (std::string_view s : inline_scripts(*bytes)) hashes.push_back(config::policy_hash_source(s));
      if (!hashes.empty()) bundle.page_hashes.emplace(path, std::move(hashes));
    }
  }
  std::sort(bundle.entries.begin(), bundle.entries.end(),
            [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  for (const BundleEntry& e : bundle.entries) {
    if (!IsScript(e.path)) continue;
    auto text = config::brotli_decode(bundle.streams[e.stream]);
    if (!text) return base::Fail(text.error());
    bundle.script_hashes.push_back(config::policy_hash_source(*text));
  }
  return bundle;
}

namespace {

std::string CString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string emit_table_source(const AssetBundle& bundle) {
  std::ostringstream o;
  o << "// Generated from the console's files when the shell is built. Do not edit.\n"
       "#include \"desktop/config/console_assets.h\"\n\n"
       "namespace tolm::desktop::config {\nnamespace {\n\n";
  for (size_t i = 0; i < bundle.streams.size(); ++i) {
    o << "const uint8_t kStream" << i << "[] = {";
    for (size_t j = 0; j < bundle.streams[i].size(); ++j) {
      if (j % 24 == 0) o << "\n   ";
      o << ' ' << static_cast<unsigned>(bundle.streams[i][j]) << ',';
    }
    o << "\n};\n";
  }
  o << "\nconst AssetEntry kEntries[] = {\n";
  for (const BundleEntry& e : bundle.entries) {
    o << "    {" << CString(e.path) << ", kStream" << e.stream << "},\n";
  }
  o << "};\n\nconst PolicyHash kGlobalHashes[] = {\n";
  for (const std::string& h : bundle.script_hashes) o << "    {HashKind::kScript, " << CString(h) << "},\n";
  if (bundle.script_hashes.empty()) o << "    {HashKind::kScript, \"\"},\n";
  o << "};\n";
  size_t n = 0;
  for (const auto& [page, hashes] : bundle.page_hashes) {
    o << "\nconst PolicyHash kPage" << n++ << "[] = {\n";
    for (const std::string& h : hashes) o << "    {HashKind::kScript, " << CString(h) << "},\n";
    o << "};\n";
  }
  o << "\nconst PageHashes kPages[] = {\n";
  n = 0;
  for (const auto& [page, hashes] : bundle.page_hashes) o << "    {" << CString(page) << ", kPage" << n++ << "},\n";
  if (bundle.page_hashes.empty()) o << "    {\"\", {}},\n";
  o << "};\n\n}  // namespace\n\n"
       "ConsoleAssets embedded_console_assets() {\n"
       "  return ConsoleAssets(kEntries, std::span(kGlobalHashes, "
    << bundle.script_hashes.size() << "), std::span(kPages, " << bundle.page_hashes.size()
    << "));\n}\n\n}  // namespace tolm::desktop::config\n";
  return o.str();
}

}  // namespace tolm::desktop::assetgen
