/*
 * Parses, prints and orders semantic versions. Parse() cuts the build metadata and then the
 * pre-release off the end of the text, so that just the three numbers remain, and Text() joins the
 * pieces again. Compare() walks the pre-releases one identifier at a time and shares ParseNumber()
 * with Parse().
 */
#include "desktop/config/semver.h"

#include <algorithm>
#include <charconv>

namespace tolm::desktop::config {
namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (!IsIdentChar(c)) {
      return false;
    } else {
      ++run;
    }
  }
  return run > 0;
}

// Refuses an empty string, a leading zero ("01", though "0" passes), trailing characters and
// values beyond 64 bits.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<SemVer> SemVer::Parse(std::string_view text) {
  auto bad = [&](const char* why) {
    return base::Fail(base::Error::New(std::string("semver: ") + why + " in " + base::Quote(text)));
  };
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut first because it may hold a "-" itself: in "1.0.0+a-b" the dash starts
  // no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!ValidIdentifiers(v.build)) return bad("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!ValidIdentifiers(v.pre)) return bad("invalid pre-release");
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return bad("expected major.minor.patch");
    if (!ParseNumber(rest.substr(0, dot), *parts[i])) return bad("invalid number");
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string SemVer::Text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Can return zero for versions that operator== tells apart, such as "1.0.0+a" and "1.0.0+b".
int Compare(const SemVer& a, const SemVer& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() && !y.empty()) {
    const std::string_view xi = x.substr(0, x.find('.')), yi = y.substr(0, y.find('.'));
    // min() covers the last identifier, which has no dot after it to skip.
    x.remove_prefix(std::min(x.size(), xi.size() + 1));
    y.remove_prefix(std::min(y.size(), yi.size() + 1));
    uint64_t xn = 0, yn = 0;
    const bool xnum = ParseNumber(xi, xn), ynum = ParseNumber(yi, yn);
    int c = 0;
    // A number ranks below a word, so "1" is older than "alpha"; two words compare by their
    // characters.
    if (xnum && ynum) c = three(xn, yn);
    else if (xnum != ynum) c = xnum ? -1 : 1;
    else c = xi.compare(yi) < 0 ? -1 : (xi == yi ? 0 : 1);
    if (c) return c;
  }
  // When one list runs out first, the longer one is newer: "alpha" is older than "alpha.1".
  return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
}

}  // namespace tolm::desktop::config
